#include "core/MacStreamDiscovery.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "platform/DnsSdClient.h"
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
// The browse: a DNS-SD client for "_zorvane._tcp" and the result set it has
// reported so far. Like a Network-framework browser it reports states (ready,
// waiting, failed) and, after every change, the full current result set. Its
// callbacks run on the client's thread (the first state possibly on the
// thread that starts it); destroying it joins that thread.

class MacStreamDiscovery::Browser {
public:
    enum class State { ready, waiting, failed };
    using StateHandler = std::function<void(State state, const std::string& error)>;
    using ResultsHandler = std::function<void(std::vector<NetworkEndpoint> results)>;

    Browser(StateHandler stateHandler, ResultsHandler resultsHandler)
        : stateHandler_(std::move(stateHandler)), resultsHandler_(std::move(resultsHandler)),
          // Without a daemon the browse waits for one rather than failing.
          client_(DnsSdClient::DaemonPolicy::awaited, [this](DnsSdClient::State state, const std::string& error) {
              switch (state) {
                  case DnsSdClient::State::running: stateHandler_(State::ready, {}); break;
                  case DnsSdClient::State::connecting:
                  case DnsSdClient::State::disconnected: stateHandler_(State::waiting, error); break;
                  case DnsSdClient::State::failed: stateHandler_(State::failed, error); break;
              }
          }) {
        client_.browse(serviceType, [this](const DnsSdClient::BrowseEvent& event) { onBrowse(event); });
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void start() { client_.start(); }

private:
    // An instance as seen on one interface in one domain; its IPv4 and IPv6
    // sightings are one result.
    using Key = std::tuple<int, std::string, std::string, std::string>;  // interface, name, type, domain

    void onBrowse(const DnsSdClient::BrowseEvent& event) {
        using Kind = DnsSdClient::BrowseEvent::Kind;
        if (event.kind == Kind::failed) {
            stateHandler_(State::failed, event.error);
            return;
        }
        const auto& s = event.service;
        const Key key{s.interfaceIndex, s.name, s.type, s.domain};
        if (event.kind == Kind::added) {
            results_[key].insert(event.protocol);
        } else {
            auto it = results_.find(key);
            if (it == results_.end()) return;
            it->second.erase(event.protocol);
            if (!it->second.empty()) return;  // still seen over the other protocol
            results_.erase(it);
        }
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
    std::map<Key, std::set<int>> results_;  // the client's thread: the protocols of each result
    DnsSdClient client_;                    // last: stopped (joined) before the rest goes
};

// ---------------------------------------------------------------------------
// Discovery

std::shared_ptr<MacStreamDiscovery> MacStreamDiscovery::create() {
    return std::make_shared<MacStreamDiscovery>(Passkey{});
}

MacStreamDiscovery::MacStreamDiscovery(Passkey) : queue_("Zorvane.MacStreamDiscovery", QueuePriority::userInitiated) {}

// The browser goes first: its thread is joined before the queue it posts to.
MacStreamDiscovery::~MacStreamDiscovery() { browser_.reset(); }

void MacStreamDiscovery::start() {
    if (browser_) return;
    // What a browser posts applies only while it is the current one: after
    // stop() (or a stop() and start()) the list stays as the main loop left
    // it, and a late report cannot mark a newer browser idle.
    const std::uint64_t generation = ++browserGeneration_;
    std::weak_ptr<MacStreamDiscovery> weak = weak_from_this();
    auto poster = queue_.poster();
    browser_ = std::make_unique<Browser>(
        [weak, poster, generation](Browser::State state, const std::string& error) {
            poster.async([weak, state, error, generation] {
                Dispatch::main().async([weak, state, error, generation] {
                    auto self = weak.lock();
                    if (!self || !self->isCurrent(generation)) return;
                    switch (state) {
                        case Browser::State::ready:
                            self->isScanning = true;
                            self->lastError = std::nullopt;
                            break;
                        case Browser::State::failed:
                            self->isScanning = false;
                            self->lastError = "Browser failed: " + error;
                            break;
                        case Browser::State::waiting: break;
                    }
                });
            });
        },
        [weak, poster, generation](std::vector<NetworkEndpoint> endpoints) {
            poster.async([weak, endpoints = std::move(endpoints), generation] {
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
    browser_->start();
}

void MacStreamDiscovery::stop() {
    browser_.reset();  // cancels the browse and joins its thread
    services = std::vector<DiscoveredService>{};
    isScanning = false;
}

}  // namespace zorva
