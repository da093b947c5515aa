// zorva-stream-receive: finds stream senders, or receives one and prints
// what it shows, as JSON lines.
//
//   zorva-stream-receive list [--seconds N]
//       Browses for senders and prints the list each time it changes:
//       {"services":[{"name":"Studio","id":"Studio._zorvane._tcp.local%eth0"}],"scanning":true}
//
//   zorva-stream-receive connect <service name | host:port> [--seconds N] [--gain DB]
//       Connects (by discovery for a name) and prints once a second
//       {"connected":true,"sourceName":"Studio","sampleRate":48000,"channels":2,"peakDBL":-6.0,...}
//       and each reported error as it comes: {"error":"Connection failed: …","eventID":"…"}
//       It ends when the connection does: with status 1 when it ended in an
//       error (every error the receiver reports ends its connection), with 0
//       when the sender closed the stream.
//
// --seconds N stops after N seconds (0, the default, runs until interrupted).

#include <signal.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/MacStreamDiscovery.h"
#include "core/MacStreamReceiver.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"

namespace {

using namespace zorva;
using json::Json;

int usage() {
    std::fprintf(stderr,
                 "usage: zorva-stream-receive list [--seconds N]\n"
                 "       zorva-stream-receive connect <service name | host:port> [--seconds N] [--gain DB]\n");
    return 2;
}

void printLine(const Json& value) {
    if (const auto text = json::dumpCompact(value)) {
        std::fprintf(stdout, "%s\n", text->c_str());
        std::fflush(stdout);
    }
}

// A level for JSON: not-a-number (no reading) becomes null.
Json level(float value) { return std::isfinite(value) ? json::fromFloat(value) : Json(nullptr); }

// host:port or [v6]:port; none when the text does not end in a port.
std::optional<NetworkEndpoint> parseHostPort(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    if (!end || *end != '\0' || port < 1 || port > 65535) return std::nullopt;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) return std::nullopt;  // a bare v6 address needs brackets
    return NetworkEndpoint::hostPort(host, std::uint16_t(port));
}

// Waits for SIGINT/SIGTERM, until the time is up (0: no limit), or until
// `ended` (asked every 0.1 s) says so.
void waitForEnd(double seconds, const std::function<bool()>& ended = nullptr) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    double left = seconds;
    for (;;) {
        const double slice = (seconds > 0) ? std::min(left, 0.1) : 0.1;
        if (seconds > 0 && left <= 0) return;
        if (ended && ended()) return;
        timespec ts{time_t(slice), long((slice - double(time_t(slice))) * 1e9)};
        if (sigtimedwait(&set, nullptr, &ts) > 0) return;
        left -= slice;
    }
}

Json servicesJson(const std::vector<DiscoveredService>& services) {
    Json list = Json::array();
    for (const auto& service : services) list.push_back({{"name", service.displayName}, {"id", service.id}});
    return list;
}

int list(double seconds) {
    auto discovery = MacStreamDiscovery::create();
    Subscription servicesSubscription;
    Subscription errorSubscription;
    Dispatch::main().sync([&] {
        // Observers run before the value takes effect; the new list is their argument.
        servicesSubscription = discovery->services.observe([&](const std::vector<DiscoveredService>& services) {
            printLine({{"services", servicesJson(services)}, {"scanning", discovery->isScanning.get()}});
        });
        errorSubscription = discovery->lastError.observe([](const std::optional<std::string>& error) {
            if (error) printLine({{"error", *error}});
        });
        discovery->start();
    });
    waitForEnd(seconds);
    Dispatch::main().sync([&] {
        printLine({{"services", servicesJson(discovery->services.get())}, {"scanning", discovery->isScanning.get()}});
        servicesSubscription.reset();
        errorSubscription.reset();
        discovery->stop();
        discovery.reset();
    });
    Dispatch::shutdownMainLoop();
    return 0;
}

// Browses until a sender of this name appears (exact name first, then
// ignoring case), for at most `timeoutSeconds`; gives up at once when the
// browser fails (the error is printed).
std::optional<NetworkEndpoint> findService(const std::string& name, double timeoutSeconds) {
    auto discovery = MacStreamDiscovery::create();
    Dispatch::main().sync([&] { discovery->start(); });
    std::optional<NetworkEndpoint> found;
    bool failed = false;
    for (double waited = 0; waited < timeoutSeconds && !found && !failed; waited += 0.05) {
        struct timespec ts {0, 50'000'000};
        nanosleep(&ts, nullptr);
        Dispatch::main().sync([&] {
            if (const auto& error = discovery->lastError.get()) {
                printLine({{"error", *error}});
                failed = true;
            }
            for (const auto& service : discovery->services.get())
                if (service.displayName == name) found = service.endpoint;
            if (!found)
                for (const auto& service : discovery->services.get())
                    if (MacStreamDiscovery::compareCaseInsensitive(service.displayName, name) == 0) found = service.endpoint;
        });
    }
    Dispatch::main().sync([&] {
        discovery->stop();
        discovery.reset();
    });
    return found;
}

int connect(const std::string& target, double seconds, float gainDB) {
    std::optional<NetworkEndpoint> endpoint = parseHostPort(target);
    if (!endpoint) {
        endpoint = findService(target, 10.0);
        if (!endpoint) {
            printLine({{"error", "No sender named \"" + target + "\" found"}});
            Dispatch::shutdownMainLoop();
            return 1;
        }
    }
    auto receiver = MacStreamReceiver::create();
    Subscription errorSubscription;
    Subscription connectedSubscription;
    std::unique_ptr<TimerSource> reportTimer;
    // Main loop: how the connection has gone so far.
    bool failed = false;
    bool wasConnected = false;
    bool closed = false;
    Dispatch::main().sync([&] {
        receiver->gainCompensationDB = gainDB;
        // lastError is assigned before errorEventID, so it is current here.
        errorSubscription = receiver->errorEventID.observe([&, r = receiver.get()](const Uuid& id) {
            printLine({{"error", r->lastError.get().value_or("")}, {"eventID", id.string()}});
            failed = true;
        });
        connectedSubscription = receiver->isConnected.observe([&](const bool& connected) {
            if (connected) wasConnected = true;
            else if (wasConnected) closed = true;
        });
        reportTimer = TimerSource::start(Dispatch::main(), 1.0, 1.0, 0.05, [r = receiver.get()] {
            const auto correlation = r->stereoCorrelation.get();
            printLine({{"connected", r->isConnected.get()},
                       {"sourceName", r->sourceName.get() ? Json(*r->sourceName.get()) : Json(nullptr)},
                       {"sampleRate", r->sampleRate.get()},
                       {"channels", r->channelCount.get()},
                       {"peakDBL", level(r->peakDBL.get())},
                       {"peakDBR", level(r->peakDBR.get())},
                       {"rmsDBL", level(r->rmsDBL.get())},
                       {"rmsDBR", level(r->rmsDBR.get())},
                       {"crestDBL", level(r->crestDBL.get())},
                       {"crestDBR", level(r->crestDBR.get())},
                       {"correlation", correlation ? level(*correlation) : Json(nullptr)},
                       {"meterResets", r->meterResetCounter.get()}});
        });
    });
    receiver->connect(*endpoint);
    waitForEnd(seconds, [&] {
        bool ended = false;
        Dispatch::main().sync([&] { ended = failed || closed; });
        return ended;
    });
    receiver->disconnect();
    Dispatch::main().sync([&] {
        reportTimer.reset();
        errorSubscription.reset();
        connectedSubscription.reset();
    });
    Dispatch::waitUntilIdle(2.0);
    receiver.reset();
    Dispatch::shutdownMainLoop();
    // The flag is read after the main loop has stopped: nothing writes it any more.
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Signals are taken by sigtimedwait on this thread; every other thread
    // (started later) inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string command = argv[1];
    std::string target;
    double seconds = 0;
    float gainDB = 0;
    int i = 2;
    if (command == "connect") {
        if (argc < 3) return usage();
        target = argv[2];
        i = 3;
    } else if (command != "list") {
        return usage();
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        char* end = nullptr;
        const double value = std::strtod(argv[i + 1], &end);
        if (!end || *end != '\0' || !std::isfinite(value)) return usage();
        ++i;
        if (arg == "--seconds" && value >= 0) seconds = value;
        else if (arg == "--gain" && command == "connect") gainDB = float(value);
        else return usage();
    }
    return command == "list" ? list(seconds) : connect(target, seconds, gainDB);
}
