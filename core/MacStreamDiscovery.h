#pragma once
// Finds stream senders on the local network by DNS-SD: a browse for
// "_zorvane._tcp" in the default domains through the Avahi daemon. The
// results are published on the main loop as a list sorted by name, each
// entry carrying the endpoint that MacStreamReceiver::connect takes.
//
// Threads:
//   main loop        start(), stop(), every published value
//   discovery queue  turns the browser's result set into the sorted list
//   DNS-SD           the browser's own Avahi thread (DnsSdClient); it only
//                    hands events to the discovery queue
// Posted work holds the discovery weakly. stop() and destruction join the
// browser's thread, and destruction joins the queue: nothing of it runs
// afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/NetworkEndpoint.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/OwnedQueue.h"
#include "platform/Published.h"

namespace zorva {

// One browse result. Identified by `id`, the endpoint's textual description;
// a service endpoint shows its instance name, any other endpoint its
// description.
struct ZORVA_API DiscoveredService {
    std::string id;
    std::string displayName;
    NetworkEndpoint endpoint;

    explicit DiscoveredService(NetworkEndpoint endpoint);

    bool operator==(const DiscoveredService&) const = default;
    // Feeds id, displayName and endpoint, in this order.
    std::size_t hash() const;
};

class ZORVA_API MacStreamDiscovery final : public ObservableObject,
                                          public std::enable_shared_from_this<MacStreamDiscovery> {
    struct Passkey {};

public:
    static constexpr const char* serviceType = "_zorvane._tcp";

    // Posted work and the browser's callbacks hold the object weakly.
    static std::shared_ptr<MacStreamDiscovery> create();
    explicit MacStreamDiscovery(Passkey);
    // Cancels a browser that still exists; posts nothing.
    ~MacStreamDiscovery();
    MacStreamDiscovery(const MacStreamDiscovery&) = delete;
    MacStreamDiscovery& operator=(const MacStreamDiscovery&) = delete;

    // --- Published on the main loop ---
    // The current results, sorted by displayName without regard to case;
    // entries with equal names keep the browser's order. The same service
    // seen on two interfaces (or in two domains) is listed twice. Sightings
    // over IPv4 and IPv6 on one interface are one entry.
    Published<std::vector<DiscoveredService>> services{{}, this};
    // True while the browser is set up and browsing.
    Published<bool> isScanning{false, this};
    // "Browser failed: " and the reason; cleared when a browser is ready.
    Published<std::optional<std::string>> lastError{std::nullopt, this};

    // Main loop. Starts browsing unless a browser exists; a failed browser
    // stays until stop(), so start() does nothing after a failure until then.
    // Without a running daemon the browser waits for one to appear.
    void start();
    // Main loop. Ends browsing, empties the list and clears isScanning;
    // lastError is kept.
    void stop();

    // The list order: a stable sort by displayName, compared case-insensitively.
    static void sortServices(std::vector<DiscoveredService>& services);
    // Negative, zero or positive as a orders before, with or after b when
    // case is ignored.
    static int compareCaseInsensitive(const std::string& a, const std::string& b);

private:
    class Browser;  // the DNS-SD browse and its result set (defined with the discovery)

    bool isCurrent(std::uint64_t generation) const { return browser_ && browserGeneration_ == generation; }

    // Main loop: the browser start() made, and how many start() has made.
    std::unique_ptr<Browser> browser_;
    std::uint64_t browserGeneration_ = 0;
    // The browser's callbacks post onto it through its poster.
    OwnedQueue queue_;
};

}  // namespace zorva

template <>
struct std::hash<zorva::DiscoveredService> {
    std::size_t operator()(const zorva::DiscoveredService& service) const noexcept { return service.hash(); }
};
