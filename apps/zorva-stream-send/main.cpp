// zorva-stream-send: streams audio to Zorvane Meter receivers over TCP.
//
//   zorva-stream-send [--name NAME] [--port N] [--file WAV | --tone HZ] [--level DBFS]
//                     [--rate HZ] [--channels N] [--frames N] [--no-announce]
//
// Serves any number of receivers on one port, announces itself by DNS-SD as
// "_zorvane._tcp" under NAME, and sends in real time, one audio frame per
// frame duration, a WAV file (looped) or a sine tone. Every receiver gets the
// source name when it connects. A receiver's startTestTone replaces the
// programme by the requested tone for at most its duration (answered with
// testToneStarted to every receiver); stopTestTone, or the end of the
// duration, brings the programme back (testToneStopped).
//
// Prints "listening on port N" first, then one line per event.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <sndfile.h>

#include "core/AudioFrame.h"
#include "core/ControlMessage.h"
#include "core/MacStreamDiscovery.h"
#include "platform/DnsSdClient.h"

namespace {

using zorva::AudioFrameHeader;
using zorva::ControlMessage;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::tcp;

std::mutex printLock;
void say(const std::string& line) {
    std::lock_guard lock(printLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr,
                 "usage: zorva-stream-send [--name NAME] [--port N] [--file WAV | --tone HZ] [--level DBFS]\n"
                 "                         [--rate HZ] [--channels N] [--frames N] [--no-announce]\n");
    return 2;
}

struct Options {
    std::string name = "Zorvane Sender";
    int port = 0;
    std::string file;
    double toneHz = 1000.0;
    double levelDBFS = -20.0;
    int rate = 48000;
    int channels = 2;
    int frames = 1024;
    bool announce = true;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    auto number = [](const char* text, double& out) {
        char* end = nullptr;
        out = std::strtod(text, &end);
        return end && *end == '\0' && std::isfinite(out);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        double value = 0;
        if (arg == "--no-announce") {
            o.announce = false;
        } else if (arg == "--name" && hasValue) {
            o.name = argv[++i];
        } else if (arg == "--file" && hasValue) {
            o.file = argv[++i];
        } else if (hasValue && number(argv[i + 1], value) &&
                   (arg == "--port" || arg == "--tone" || arg == "--level" || arg == "--rate" || arg == "--channels" ||
                    arg == "--frames")) {
            ++i;
            if (arg == "--port") o.port = int(value);
            if (arg == "--tone") o.toneHz = value;
            if (arg == "--level") o.levelDBFS = value;
            if (arg == "--rate") o.rate = int(value);
            if (arg == "--channels") o.channels = int(value);
            if (arg == "--frames") o.frames = int(value);
        } else {
            return std::nullopt;
        }
    }
    if (o.port < 0 || o.port > 65535 || o.frames < 1 || o.frames > AudioFrameHeader::maxFrameCount) return std::nullopt;
    if (o.name.empty()) return std::nullopt;
    return o;
}

// ---------------------------------------------------------------------------
// Programme sources: interleaved float frames at a fixed rate.

class Source {
public:
    virtual ~Source() = default;
    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    // Fills frames × channels interleaved samples.
    virtual void read(float* out, int frames) = 0;
};

class ToneSource final : public Source {
public:
    ToneSource(int rate, int channels, double freqHz, double levelDBFS)
        : rate_(rate), channels_(channels), freqHz_(freqHz), amplitude_(std::pow(10.0, levelDBFS / 20.0)) {}
    int sampleRate() const override { return rate_; }
    int channels() const override { return channels_; }
    void read(float* out, int frames) override {
        const double step = 2.0 * std::numbers::pi * freqHz_ / rate_;
        for (int f = 0; f < frames; ++f) {
            const float s = float(amplitude_ * std::sin(phase_));
            phase_ += step;
            if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
            for (int c = 0; c < channels_; ++c) out[f * channels_ + c] = s;
        }
    }

private:
    int rate_;
    int channels_;
    double freqHz_;
    double amplitude_;
    double phase_ = 0.0;
};

class FileSource final : public Source {
public:
    static std::unique_ptr<FileSource> open(const std::string& path, std::string& error) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file) {
            error = sf_strerror(nullptr);
            return nullptr;
        }
        const AudioFrameHeader probe{std::uint32_t(info.samplerate), std::uint16_t(info.channels), 1, 0};
        if (info.channels > AudioFrameHeader::maxChannels || !probe.isPlausible() || info.frames <= 0) {
            sf_close(file);
            error = "unsupported file: " + std::to_string(info.channels) + " channels at " +
                    std::to_string(info.samplerate) + " Hz, " + std::to_string(info.frames) + " frames";
            return nullptr;
        }
        return std::unique_ptr<FileSource>(new FileSource(file, info));
    }
    ~FileSource() override { sf_close(file_); }
    int sampleRate() const override { return info_.samplerate; }
    int channels() const override { return info_.channels; }
    // Loops at the end of the file.
    void read(float* out, int frames) override {
        int done = 0;
        while (done < frames) {
            const sf_count_t got = sf_readf_float(file_, out + std::size_t(done) * std::size_t(info_.channels), frames - done);
            if (got <= 0) {
                if (sf_seek(file_, 0, SEEK_SET) < 0 || ++emptyReads_ > 2) break;
                continue;
            }
            emptyReads_ = 0;
            done += int(got);
        }
        std::fill(out + std::size_t(done) * std::size_t(info_.channels), out + std::size_t(frames) * std::size_t(info_.channels), 0.0f);
    }

private:
    FileSource(SNDFILE* file, SF_INFO info) : file_(file), info_(info) {}
    SNDFILE* file_;
    SF_INFO info_;
    int emptyReads_ = 0;
};

// ---------------------------------------------------------------------------
// DNS-SD announcement (its own thread). Waits for the daemon when there is
// none, renames itself on a name collision, and announces again after the
// daemon restarts. Destroying it withdraws the announcement.

std::unique_ptr<zorva::DnsSdClient> announce(const std::string& name, std::uint16_t port) {
    using zorva::DnsSdClient;
    auto client = std::make_unique<DnsSdClient>(DnsSdClient::DaemonPolicy::followed,
                                                [](DnsSdClient::State state, const std::string& error) {
                                                    switch (state) {
                                                        case DnsSdClient::State::connecting:
                                                            say("waiting for the DNS-SD daemon");
                                                            break;
                                                        case DnsSdClient::State::disconnected:
                                                            say("DNS-SD daemon gone; waiting for it");
                                                            break;
                                                        case DnsSdClient::State::failed:
                                                            say("announcement failed: " + error);
                                                            break;
                                                        case DnsSdClient::State::running: break;
                                                    }
                                                });
    client->publish(name, zorva::MacStreamDiscovery::serviceType, port, [](const DnsSdClient::PublishEvent& event) {
        switch (event.kind) {
            case DnsSdClient::PublishEvent::Kind::established: say("announced as " + event.name); break;
            case DnsSdClient::PublishEvent::Kind::renamed: say("name taken, renamed to " + event.name); break;
            case DnsSdClient::PublishEvent::Kind::failed: say("announcement failed: " + event.error); break;
        }
    });
    client->start();
    return client;
}

// ---------------------------------------------------------------------------
// The server: clients, the real-time frame clock and the test tone.

class Server {
public:
    Server(asio::io_context& io, const Options& options, std::unique_ptr<Source> programme)
        : io_(io), options_(options), programme_(std::move(programme)), acceptor_(io), timer_(io) {}

    bool listen(std::string& error) {
        std::error_code ec;
        const tcp::endpoint endpoint(tcp::v4(), std::uint16_t(options_.port));
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        return true;
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void run() {
        acceptNext();
        nextTick_ = std::chrono::steady_clock::now();
        scheduleTick();
    }

    void stop() {
        std::error_code ignored;
        acceptor_.close(ignored);
        timer_.cancel();
        for (const auto& client : clients_) client->socket.close(ignored);
        clients_.clear();
    }

private:
    struct Client {
        explicit Client(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::string peer;
        std::deque<std::shared_ptr<const Bytes>> outgoing;
        std::size_t queuedBytes = 0;
        bool writing = false;
        Bytes received;
        std::array<std::uint8_t, 4096> readBuffer{};
    };
    using ClientPtr = std::shared_ptr<Client>;

    // A receiver that falls this far behind loses audio frames; control
    // messages may use a little more room, so that a test-tone answer still
    // goes out. Either way the sender's memory stays bounded, whatever a
    // receiver does.
    std::size_t maxQueuedBytes(bool control) const {
        const std::size_t audio = std::size_t(2 * programme_->sampleRate()) * std::size_t(programme_->channels()) * 4u;
        return control ? audio + (std::size_t(1) << 20) : audio;
    }

    void acceptNext() {
        auto client = std::make_shared<Client>(io_);
        acceptor_.async_accept(client->socket, [this, client](const std::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            if (!error) {
                std::error_code ignored;
                client->socket.set_option(tcp::no_delay(true), ignored);
                const auto remote = client->socket.remote_endpoint(ignored);
                client->peer = remote.address().to_string() + ":" + std::to_string(remote.port());
                clients_.insert(client);
                say("receiver connected from " + client->peer);
                sendTo(client, ControlMessage::sourceName(options_.name));
                if (toneRemainingFrames_ > 0) sendTo(client, ControlMessage::testToneStarted());
                readFrom(client);
            }
            acceptNext();
        });
    }

    void drop(const ClientPtr& client) {
        if (!clients_.erase(client)) return;
        std::error_code ignored;
        client->socket.close(ignored);
        say("receiver gone: " + client->peer);
    }

    void readFrom(const ClientPtr& client) {
        client->socket.async_read_some(asio::buffer(client->readBuffer), [this, client](const std::error_code& error,
                                                                                      std::size_t n) {
            if (error) {
                drop(client);
                return;
            }
            client->received.insert(client->received.end(), client->readBuffer.begin(),
                                    client->readBuffer.begin() + std::ptrdiff_t(n));
            for (;;) {
                const auto result = ControlMessage::parse(client->received);
                using Outcome = ControlMessage::ParseResult::Outcome;
                if (result.outcome == Outcome::needMore) break;
                if (result.outcome != Outcome::ok) {
                    say("receiver " + client->peer + " sent something that is not a control message");
                    drop(client);
                    return;
                }
                client->received.erase(client->received.begin(), client->received.begin() + result.consumedBytes);
                handle(*result.message);
            }
            if (clients_.count(client)) readFrom(client);
        });
    }

    void handle(const ControlMessage& message) {
        if (const auto* tone = message.as<ControlMessage::StartTestTone>()) {
            const double nyquist = programme_->sampleRate() / 2.0;
            if (!(tone->freqHz > 0 && tone->freqHz < nyquist) || !(tone->maxDurationS > 0)) {
                say("test tone request refused: out of range");
                return;
            }
            // Never above full scale, never longer than an hour.
            const double level = std::clamp(tone->levelDBFS, -120.0, 0.0);
            const double seconds = std::min(tone->maxDurationS, 3600.0);
            testTone_ = std::make_unique<ToneSource>(programme_->sampleRate(), programme_->channels(), tone->freqHz, level);
            toneRemainingFrames_ = std::int64_t(seconds * programme_->sampleRate());
            say("test tone " + std::to_string(tone->freqHz) + " Hz at " + std::to_string(level) + " dBFS");
            broadcast(ControlMessage::testToneStarted());
        } else if (message.is<ControlMessage::StopTestTone>()) {
            endTestTone();
        }
    }

    void endTestTone() {
        const bool wasOn = toneRemainingFrames_ > 0;
        toneRemainingFrames_ = 0;
        testTone_.reset();
        if (wasOn) say("test tone stopped");
        // Answered even when no tone ran, so a receiver never waits for it.
        broadcast(ControlMessage::testToneStopped());
    }

    void broadcast(const ControlMessage& message) {
        for (const auto& client : std::vector<ClientPtr>(clients_.begin(), clients_.end())) sendTo(client, message);
    }

    void sendTo(const ClientPtr& client, const ControlMessage& message) {
        if (auto wire = message.encodeToWire()) enqueue(client, std::make_shared<const Bytes>(std::move(*wire)), true);
    }

    void enqueue(const ClientPtr& client, std::shared_ptr<const Bytes> bytes, bool control) {
        if (client->queuedBytes + bytes->size() > maxQueuedBytes(control)) return;
        client->queuedBytes += bytes->size();
        client->outgoing.push_back(std::move(bytes));
        writeNext(client);
    }

    void writeNext(const ClientPtr& client) {
        if (client->writing || client->outgoing.empty()) return;
        client->writing = true;
        asio::async_write(client->socket, asio::buffer(*client->outgoing.front()),
                          [this, client](const std::error_code& error, std::size_t) {
                              client->writing = false;
                              if (error) {
                                  drop(client);
                                  return;
                              }
                              client->queuedBytes -= client->outgoing.front()->size();
                              client->outgoing.pop_front();
                              writeNext(client);
                          });
    }

    // One audio frame per frame duration, on absolute deadlines so that the
    // rate does not drift; after a stall (more than a second late) the clock
    // restarts from now instead of bursting.
    void scheduleTick() {
        const auto frameDuration =
            std::chrono::duration<double>(double(options_.frames) / double(programme_->sampleRate()));
        nextTick_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(frameDuration);
        const auto now = std::chrono::steady_clock::now();
        if (nextTick_ < now - std::chrono::seconds(1)) nextTick_ = now;
        timer_.expires_at(nextTick_);
        timer_.async_wait([this](const std::error_code& error) {
            if (error) return;
            sendFrame();
            scheduleTick();
        });
    }

    void sendFrame() {
        const int channels = programme_->channels();
        samples_.resize(std::size_t(options_.frames) * std::size_t(channels));
        // The programme keeps its place while the tone plays.
        programme_->read(samples_.data(), options_.frames);
        if (testTone_) {
            testTone_->read(samples_.data(), options_.frames);
            toneRemainingFrames_ -= options_.frames;
            if (toneRemainingFrames_ <= 0) endTestTone();
        }
        auto frame = std::make_shared<Bytes>();
        frame->reserve(std::size_t(AudioFrameHeader::headerSize) + samples_.size() * 4);
        AudioFrameHeader{std::uint32_t(programme_->sampleRate()), std::uint16_t(channels), std::uint16_t(options_.frames),
                         sequence_++}
            .write(*frame);
        for (float s : samples_) zorva::appendLE(*frame, s);
        std::shared_ptr<const Bytes> shared = std::move(frame);
        for (const auto& client : std::vector<ClientPtr>(clients_.begin(), clients_.end())) enqueue(client, shared, false);
    }

    asio::io_context& io_;
    const Options options_;
    std::unique_ptr<Source> programme_;
    std::unique_ptr<Source> testTone_;
    std::int64_t toneRemainingFrames_ = 0;
    tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point nextTick_;
    std::set<ClientPtr> clients_;
    std::vector<float> samples_;
    std::uint32_t sequence_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options) return usage();
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Source> programme;
    if (!options->file.empty()) {
        std::string error;
        programme = FileSource::open(options->file, error);
        if (!programme) {
            std::fprintf(stderr, "zorva-stream-send: %s: %s\n", options->file.c_str(), error.c_str());
            return 1;
        }
    } else {
        const AudioFrameHeader probe{std::uint32_t(std::max(options->rate, 0)), std::uint16_t(std::max(options->channels, 0)), 1, 0};
        if (options->rate <= 0 || options->channels <= 0 || !probe.isPlausible() ||
            !(options->toneHz > 0 && options->toneHz < options->rate / 2.0)) {
            std::fprintf(stderr, "zorva-stream-send: tone needs 8000 … 384000 Hz, 1 … 8 channels, 0 < tone < rate / 2\n");
            return 2;
        }
        programme = std::make_unique<ToneSource>(options->rate, options->channels, options->toneHz,
                                                 std::min(options->levelDBFS, 0.0));
    }

    asio::io_context io(1);
    Server server(io, *options, std::move(programme));
    std::string error;
    if (!server.listen(error)) {
        std::fprintf(stderr, "zorva-stream-send: cannot listen on port %d: %s\n", options->port, error.c_str());
        return 1;
    }
    say("listening on port " + std::to_string(server.port()));

    std::unique_ptr<zorva::DnsSdClient> announcer;
    if (options->announce) announcer = announce(options->name, server.port());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        server.stop();
        io.stop();
    });
    server.run();
    io.run();
    announcer.reset();  // withdraws the announcement
    return 0;
}
