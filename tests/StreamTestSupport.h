#pragma once
// What the network stream tests share: the bytes a sender writes, a small
// sender on loopback, a thread-safe list of what a handler received, and
// starting a tool as a child process.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "core/AudioFrame.h"
#include "core/ControlMessage.h"

extern char** environ;

namespace zorva::test {

using Bytes = std::vector<std::uint8_t>;

constexpr double kStreamTimeout = 5.0;  // seconds; every wait below is bounded by it

// --- Building the byte stream a sender writes ---

// Distinct values per channel and frame, so a buffer shows where it came from.
inline float testSample(std::uint32_t channel, std::uint64_t frame) {
    return float(std::int64_t((frame * 7 + channel * 13) % 2001) - 1000) / 1024.0f;
}

// One audio frame of `frames` frames starting at stream frame `first`.
inline Bytes audioFrame(std::uint32_t rate, std::uint16_t channels, std::uint16_t frames, std::uint64_t first,
                        const std::function<float(std::uint32_t, std::uint64_t)>& sample = testSample) {
    Bytes bytes;
    AudioFrameHeader{rate, channels, frames, std::uint32_t(first)}.write(bytes);
    for (std::uint64_t f = first; f < first + frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) appendLE(bytes, sample(c, f));
    return bytes;
}

inline Bytes wire(const ControlMessage& message) { return *message.encodeToWire(); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// --- A small sender on 127.0.0.1: accepts one receiver and writes bytes ---

class TestPeer {
    using tcp = asio::ip::tcp;

public:
    TestPeer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) { acceptor_.non_blocking(true); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Waits (bounded) for the receiver to connect.
    bool accept() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStreamTimeout);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            acceptor_.accept(socket_, error);
            if (!error) {
                socket_.non_blocking(false);
                socket_.set_option(tcp::no_delay(true));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Writes the bytes in pieces of `chunk` bytes (all at once for 0).
    void send(const Bytes& bytes, std::size_t chunk = 0) {
        std::error_code error;
        if (chunk == 0) {
            asio::write(socket_, asio::buffer(bytes), error);
            return;
        }
        for (std::size_t at = 0; at < bytes.size() && !error; at += chunk)
            asio::write(socket_, asio::buffer(bytes.data() + at, std::min(chunk, bytes.size() - at)), error);
    }

    // What the receiver sent, up to `count` bytes within the time limit.
    Bytes read(std::size_t count) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStreamTimeout);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0) continue;
            std::uint8_t chunk[4096];
            std::error_code error;
            const std::size_t n = socket_.read_some(asio::buffer(chunk, std::min(sizeof chunk, count - got.size())), error);
            if (error) break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // True when the receiver closes its side within the time limit.
    bool seesClose() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStreamTimeout);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0) continue;
            std::uint8_t chunk[4096];
            std::error_code error;
            socket_.read_some(asio::buffer(chunk), error);
            if (error) return true;  // eof or reset
        }
        return false;
    }

    // An orderly close (FIN).
    void close() {
        std::error_code error;
        socket_.shutdown(tcp::socket::shutdown_both, error);
        socket_.close(error);
    }

    // The peer vanishes: the connection is reset (RST).
    void abort() {
        std::error_code error;
        socket_.set_option(asio::socket_base::linger(true, 0), error);
        socket_.close(error);
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket_{io_};
};


// Thread-safe list of what a handler received.
template <class T>
class Collected {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool waitForCount(std::size_t count, double timeoutSeconds = kStreamTimeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return items_.size() >= count; });
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// --- Tools as child processes ---

// A started process; its standard output is readable through `out`.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    // Its exit status, once it has ended within the time limit; -1 when it
    // had to be killed, or did not exit normally.
    int waitForExit(double timeoutSeconds = kStreamTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        int status = 0;
        while (pid > 0) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    // Everything it wrote, up to its end.
    std::string readAll() {
        std::string text;
        char chunk[4096];
        std::size_t n;
        while (out && (n = std::fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
        return text;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (out) fclose(out);
    }
};

inline bool spawn(Child& child, const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        child.pid = -1;
        close(pipeFds[0]);
        return false;
    }
    child.out = fdopen(pipeFds[0], "r");
    return true;
}

}  // namespace zorva::test
