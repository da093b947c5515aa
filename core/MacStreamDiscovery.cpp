#include "core/MacStreamDiscovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "platform/Hash.h"

namespace zorva {

// ---------------------------------------------------------------------------
// Results

DiscoveredService::DiscoveredService(NetworkEndpoint endpointIn)
    : id(endpointIn.description()),
      displayName(endpointIn.isService() ? endpointIn.name : id),
      endpoint(std::move(endpointIn)) {}

std::size_t DiscoveredService::hash() const {
    std::size_t h = std::hash<std::string>{}(id);
    hashCombine(h, std::hash<std::string>{}(displayName));
    hashCombine(h, endpoint.hash());
    return h;
}

namespace {

// The next code point of UTF-8 text; a byte that does not start a valid
// sequence stands for itself.
char32_t nextCodePoint(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return std::uint8_t(text[k]); };
    const std::uint8_t lead = byte(i);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + std::size_t(length) > text.size()) {
        ++i;
        return lead;
    }
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k < length; ++k) {
        const std::uint8_t next = byte(i + std::size_t(k));
        if ((next >> 6) != 0x2) {
            ++i;
            return lead;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    i += std::size_t(length);
    return cp;
}

// Simple case folding for the scripts whose capitals sit at a fixed distance
// from their small letters (Latin, Latin-1, Latin Extended-A, Greek, Cyrillic).
char32_t foldCase(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Pairs are (even, odd) up to U+0137 and from U+014A; (odd, even) between.
        const bool oddCapitals = c >= 0x139 && c <= 0x148;
        if (c >= 0x179) return (c % 2 == 1) ? c + 1 : c;
        return oddCapitals ? ((c % 2 == 1) ? c + 1 : c) : ((c % 2 == 0) ? c + 1 : c);
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

}  // namespace

int MacStreamDiscovery::compareCaseInsensitive(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = foldCase(nextCodePoint(a, i));
        const char32_t y = foldCase(nextCodePoint(b, j));
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

void MacStreamDiscovery::sortServices(std::vector<DiscoveredService>& services) {
    std::stable_sort(services.begin(), services.end(), [](const DiscoveredService& a, const DiscoveredService& b) {
        return compareCaseInsensitive(a.displayName, b.displayName) < 0;
    });
}

// ---------------------------------------------------------------------------
// The DNS-SD browser on Avahi. Like a Network-framework browser it reports
// states (ready, waiting, failed, cancelled) and, after every change, the
// full current result set. Callbacks run on the Avahi poll thread (or, for
// the first state, on the thread that calls start()). Start and cancel it on
// any thread but the poll thread.

class MacStreamDiscovery::Browser {
public:
    enum class State { setup, ready, waiting, failed, cancelled };
    using StateHandler = std::function<void(State state, const std::string& error)>;
    using ResultsHandler = std::function<void(std::vector<NetworkEndpoint> results)>;

    Browser(StateHandler stateHandler, ResultsHandler resultsHandler)
        : stateHandler_(std::move(stateHandler)), resultsHandler_(std::move(resultsHandler)) {}
    ~Browser() { cancel(); }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void start() {
        if (poll_ || cancelled_) return;
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            report(State::failed, avahi_strerror(AVAHI_ERR_NO_MEMORY));
            return;
        }
        int error = 0;
        // Without a daemon the client waits for one rather than failing.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &Browser::onClient, this, &error);
        if (!client_) {
            report(State::failed, avahi_strerror(error));
            return;
        }
        started_ = avahi_threaded_poll_start(poll_) == 0;
        if (!started_) report(State::failed, avahi_strerror(AVAHI_ERR_FAILURE));
    }

    void cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        // Joins the poll thread: no callback runs after this.
        if (started_) avahi_threaded_poll_stop(poll_);
        if (serviceBrowser_) avahi_service_browser_free(serviceBrowser_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
        serviceBrowser_ = nullptr;
        client_ = nullptr;
        poll_ = nullptr;
        report(State::cancelled, {});
        stateHandler_ = nullptr;
        resultsHandler_ = nullptr;
    }

private:
    // An instance as seen on one interface in one domain; its IPv4 and IPv6
    // sightings are one result.
    using Key = std::tuple<int, std::string, std::string, std::string>;  // interface, name, type, domain

    void report(State state, const std::string& error) {
        if (stateHandler_) stateHandler_(state, error);
    }

    static void onClient(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Browser*>(userdata);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                if (self->serviceBrowser_ || self->failed_) return;
                self->serviceBrowser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType,
                                                                  nullptr, AvahiLookupFlags(0), &Browser::onBrowse, self);
                if (!self->serviceBrowser_) self->fail(avahi_strerror(avahi_client_errno(client)));
                else self->report(State::ready, {});
                return;
            case AVAHI_CLIENT_CONNECTING: self->report(State::waiting, avahi_strerror(AVAHI_ERR_NO_DAEMON)); return;
            case AVAHI_CLIENT_FAILURE: self->fail(avahi_strerror(avahi_client_errno(client))); return;
        }
    }

    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browser*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW:
            case AVAHI_BROWSER_REMOVE: {
                if (!name || !type || !domain) return;
                const Key key{int(interface), name, type, domain};
                if (event == AVAHI_BROWSER_NEW) {
                    self->results_[key].insert(int(protocol));
                } else {
                    auto it = self->results_.find(key);
                    if (it == self->results_.end()) return;
                    it->second.erase(int(protocol));
                    if (!it->second.empty()) return;  // still seen over the other protocol
                    self->results_.erase(it);
                }
                self->reportResults();
                return;
            }
            case AVAHI_BROWSER_FAILURE:
                self->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
                return;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW: return;
        }
    }

    void fail(const std::string& error) {
        failed_ = true;
        report(State::failed, error);
    }

    void reportResults() {
        if (!resultsHandler_) return;
        std::vector<NetworkEndpoint> endpoints;
        endpoints.reserve(results_.size());
        for (const auto& [key, protocols] : results_) {
            const auto& [interface, name, type, domain] = key;
            endpoints.push_back(NetworkEndpoint::service(name, type, domain, interface));
        }
        resultsHandler_(std::move(endpoints));
    }

    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* serviceBrowser_ = nullptr;  // created once the daemon answers
    bool started_ = false;
    bool cancelled_ = false;
    bool failed_ = false;                          // poll thread
    std::map<Key, std::set<int>> results_;         // poll thread: the protocols of each result
};

// ---------------------------------------------------------------------------
// Discovery

std::shared_ptr<MacStreamDiscovery> MacStreamDiscovery::create() {
    return std::make_shared<MacStreamDiscovery>(Passkey{});
}

MacStreamDiscovery::MacStreamDiscovery(Passkey)
    : queue_(std::make_shared<SerialQueue>("Zorvane.MacStreamDiscovery", QueuePriority::userInitiated)) {}

MacStreamDiscovery::~MacStreamDiscovery() {
    if (browser_) browser_->cancel();
}

void MacStreamDiscovery::start() {
    if (browser_) return;
    // What a browser posts applies only while it is the current one: after
    // stop() (or a stop() and start()) the list stays as the main loop left
    // it, and a late "cancelled" cannot mark a newer browser idle.
    const std::uint64_t generation = ++browserGeneration_;
    std::weak_ptr<MacStreamDiscovery> weak = weak_from_this();
    auto queue = queue_;
    auto browser = std::make_shared<Browser>(
        [weak, queue, generation](Browser::State state, const std::string& error) {
            queue->async([weak, state, error, generation] {
                Dispatch::main().async([weak, state, error, generation] {
                    auto self = weak.lock();
                    if (!self || !self->isCurrent(generation)) return;
                    switch (state) {
                        case Browser::State::setup:
                        case Browser::State::ready:
                            self->isScanning = true;
                            self->lastError = std::nullopt;
                            break;
                        case Browser::State::failed:
                            self->isScanning = false;
                            self->lastError = "Browser failed: " + error;
                            break;
                        case Browser::State::cancelled: self->isScanning = false; break;
                        case Browser::State::waiting: break;
                    }
                });
            });
        },
        [weak, queue, generation](std::vector<NetworkEndpoint> endpoints) {
            queue->async([weak, endpoints = std::move(endpoints), generation] {
                std::vector<DiscoveredService> list;
                list.reserve(endpoints.size());
                for (const auto& endpoint : endpoints) list.emplace_back(endpoint);
                sortServices(list);
                Dispatch::main().async([weak, list = std::move(list), generation]() mutable {
                    auto self = weak.lock();
                    if (self && self->isCurrent(generation)) self->services = std::move(list);
                });
            });
        });
    browser_ = browser;
    browser->start();
}

void MacStreamDiscovery::stop() {
    if (browser_) browser_->cancel();
    browser_.reset();
    services = std::vector<DiscoveredService>{};
    isScanning = false;
}

}  // namespace zorva
