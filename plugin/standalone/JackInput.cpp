#include "plugin/standalone/JackInput.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <jack/jack.h>

namespace zorva {

namespace {

std::string statusText(jack_status_t status) {
    if (status & JackServerFailed)
        return "no JACK server is running (start one, or PipeWire's JACK, and try again)";
    if (status & JackNameNotUnique) return "the client name is taken";
    if (status & JackVersionError) return "the JACK server speaks another protocol version";
    if (status & JackShmFailure) return "JACK's shared memory could not be reached";
    return "the JACK server refused the client";
}

void quiet(const char*) {}
// JACK's messages once the client runs are worth seeing, in our voice.
void toStderr(const char* message) { std::fprintf(stderr, "zorvane-meter: JACK: %s\n", message); }

}  // namespace

std::unique_ptr<JackInput> JackInput::open(const std::string& clientName, std::string& error) {
    jack_status_t status{};
    // A server that is not there is said once, below, not in JACK's words
    // about sockets and shared memory.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    // JackNoStartServer: a missing server is an error, never a server started
    // behind the user's back (which would also make this call slow).
    jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    jack_set_error_function(toStderr);
    if (client == nullptr) {
        error = statusText(status);
        return nullptr;
    }
    std::unique_ptr<JackInput> input(new JackInput(client));
    for (int c = 0; c < kChannels; ++c) {
        const std::string name = "in_" + std::to_string(c + 1);
        input->ports_[c] = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (input->ports_[c] == nullptr) {
            error = "cannot register the input port " + name;
            return nullptr;
        }
    }
    jack_set_process_callback(client, &JackInput::processCallback, input.get());
    jack_on_shutdown(client, &JackInput::shutdownCallback, input.get());
    return input;
}

JackInput::JackInput(jack_client_t* client) : client_(client) {}

JackInput::~JackInput() {
    // Deactivating first: no process call runs once close begins.
    if (consumer_ != nullptr && !serverGone()) jack_deactivate(client_);
    jack_client_close(client_);
}

double JackInput::sampleRate() const { return double(jack_get_sample_rate(client_)); }

std::string JackInput::clientName() const { return jack_get_client_name(client_); }

std::vector<std::string> JackInput::inputPortNames() const {
    std::vector<std::string> names;
    for (auto* port : ports_) names.emplace_back(jack_port_name(port));
    return names;
}

bool JackInput::start(Consumer consumer, void* context, std::string& error) {
    consumer_ = consumer;
    consumerContext_ = context;
    if (jack_activate(client_) != 0) {
        consumer_ = nullptr;
        error = "the JACK server would not start the client";
        return false;
    }
    return true;
}

bool JackInput::connectToCapture(std::string& error) {
    const char** sources =
        jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
    std::vector<std::string> found;
    for (int i = 0; sources != nullptr && sources[i] != nullptr; ++i) found.emplace_back(sources[i]);
    jack_free(sources);
    if (found.empty()) {
        error = "the JACK server has no capture ports to connect";
        return false;
    }
    bool connected = true;
    for (int c = 0; c < kChannels; ++c)
        connected = connect(c, found[std::min<std::size_t>(std::size_t(c), found.size() - 1)]) && connected;
    if (!connected) error = "cannot connect the capture ports";
    return connected;
}

bool JackInput::connect(int input, const std::string& source) {
    if (input < 0 || input >= kChannels || jack_port_by_name(client_, source.c_str()) == nullptr) return false;
    const int rc = jack_connect(client_, source.c_str(), jack_port_name(ports_[input]));
    return rc == 0 || rc == EEXIST;
}

std::vector<std::vector<std::string>> JackInput::connections() const {
    std::vector<std::vector<std::string>> all;
    for (auto* port : ports_) {
        std::vector<std::string> sources;
        if (const char** names = jack_port_get_all_connections(client_, port)) {
            for (int i = 0; names[i] != nullptr; ++i) sources.emplace_back(names[i]);
            jack_free(names);
        }
        all.push_back(std::move(sources));
    }
    return all;
}

int JackInput::processCallback(std::uint32_t frames, void* opaque) {
    auto* self = static_cast<JackInput*>(opaque);
    const float* buffers[kChannels];
    bool connected = false;
    for (int c = 0; c < kChannels; ++c) {
        buffers[c] = static_cast<const float*>(jack_port_get_buffer(self->ports_[c], frames));
        connected = connected || jack_port_connected(self->ports_[c]) > 0;
    }
    if (connected && !self->heardConnection_.load(std::memory_order_relaxed))
        self->heardConnection_.store(true, std::memory_order_release);
    for (std::uint32_t at = 0; at < frames;) {
        const int n = int(std::min<std::uint32_t>(frames - at, kMaxPieceFrames));
        const float* piece[kChannels];
        for (int c = 0; c < kChannels; ++c) piece[c] = buffers[c] + at;
        self->consumer_(self->consumerContext_, piece, n);
        at += std::uint32_t(n);
    }
    return 0;
}

void JackInput::shutdownCallback(void* opaque) {
    static_cast<JackInput*>(opaque)->serverGone_.store(true, std::memory_order_release);
}

}  // namespace zorva
