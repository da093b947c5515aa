#pragma once
// The standalone application's audio input: a JACK client with two input
// ports (in_1, in_2) and no output ports, so a meter can never feed what it
// hears back into the graph. Works with jackd and with PipeWire's JACK.
//
// The client never starts a server of its own: with none running, open()
// fails at once with a message saying so, instead of waiting or spawning one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace zorva {

class JackInput {
public:
    static constexpr int kChannels = 2;
    // The longest piece handed to the consumer: a JACK period longer than
    // this arrives in several calls, so buffers sized for it always do.
    static constexpr int kMaxPieceFrames = 8192;

    // JACK's process thread, with kChannels channels of 1 … kMaxPieceFrames
    // samples. Must be real-time safe.
    using Consumer = void (*)(void* context, const float* const* channels, int frames);

    // Opens the client (not yet running); none and the reason in `error`.
    // The server is the one JACK_DEFAULT_SERVER names, or the default one.
    static std::unique_ptr<JackInput> open(const std::string& clientName, std::string& error);
    ~JackInput();
    JackInput(const JackInput&) = delete;
    JackInput& operator=(const JackInput&) = delete;

    double sampleRate() const;
    // The name the server gave the client: another instance's name gets a
    // suffix ("Zorvane Meter-01").
    std::string clientName() const;
    // "client:in_1", "client:in_2".
    std::vector<std::string> inputPortNames() const;

    // Starts calling consumer; once, before anything is connected.
    bool start(Consumer consumer, void* context, std::string& error);

    // Connects the first two physical capture ports to in_1 and in_2 (a
    // single one to both). False with the reason when there are none.
    bool connectToCapture(std::string& error);
    // Connects `source` (a port's full name) to input `input`; false when
    // that port does not exist now.
    bool connect(int input, const std::string& source);
    // What feeds each input now, by full port name.
    std::vector<std::vector<std::string>> connections() const;

    // Some input port has had a connection in a cycle that was processed.
    bool heardConnection() const { return heardConnection_.load(std::memory_order_acquire); }
    // The server shut down or threw the client out.
    bool serverGone() const { return serverGone_.load(std::memory_order_acquire); }

private:
    explicit JackInput(jack_client_t* client);
    static int processCallback(std::uint32_t frames, void* self);
    static void shutdownCallback(void* self);

    jack_client_t* client_;              // main thread: opened and closed there
    jack_port_t* ports_[kChannels] = {};  // registered before start, never changed
    Consumer consumer_ = nullptr;         // set before activation
    void* consumerContext_ = nullptr;
    std::atomic<bool> heardConnection_{false};  // process thread writes
    std::atomic<bool> serverGone_{false};       // JACK's shutdown callback writes
};

}  // namespace zorva
