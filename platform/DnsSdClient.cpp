#include "platform/DnsSdClient.h"

#include <optional>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace zorva {

// Everything below is touched by the owner's thread before the poll thread
// starts and after it has been joined, and by the poll thread in between.
struct DnsSdClient::Impl {
    struct Browse {
        std::string type;
        BrowseHandler handler;
        AvahiServiceBrowser* browser = nullptr;
    };
    struct Resolve {
        Service service;
        ResolveHandler handler;
        AvahiServiceResolver* resolver = nullptr;
        bool answered = false;
    };
    struct Publish {
        std::string name;
        std::string type;
        std::uint16_t port = 0;
        PublishHandler handler;
        AvahiEntryGroup* group = nullptr;
    };

    DaemonPolicy policy;
    StateHandler onState;
    std::optional<Browse> browse;
    std::optional<Resolve> resolve;
    std::optional<Publish> publish;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiTimeout* restartTimeout = nullptr;  // followed: starts a new client after the daemon left
    bool started = false;
    bool stopped = false;
    bool failed = false;

    void report(State state, const std::string& error = {}) {
        if (onState) onState(state, error);
    }

    // A failure for good: the state, and the answer a lookup still owes.
    void fail(int error) {
        if (failed) return;
        failed = true;
        const std::string text = avahi_strerror(error);
        report(State::failed, text);
        answer({{}, 0, text, error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED});
    }

    void answer(Resolved result) {
        if (!resolve || resolve->answered) return;
        resolve->answered = true;
        resolve->handler(std::move(result));
    }

    bool createClient() {
        // Without a daemon the client either fails at once or waits for one.
        const auto flags = policy == DaemonPolicy::required ? AvahiClientFlags(0) : AVAHI_CLIENT_NO_FAIL;
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), flags, &Impl::onClient, this, &error);
        if (!client) fail(error);
        return client != nullptr;
    }

    static void onClient(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (self->failed) return;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                // Browsing and lookups work while the daemon registers its
                // own host name; an announcement waits until it has one.
                self->startLookups(client);
                if (self->publish) {
                    if (state == AVAHI_CLIENT_S_RUNNING) self->announce(client);
                    else if (self->publish->group) avahi_entry_group_reset(self->publish->group);
                }
                if (!self->failed) self->report(State::running);
                return;
            case AVAHI_CLIENT_CONNECTING: self->report(State::connecting); return;
            case AVAHI_CLIENT_FAILURE: {
                const int error = avahi_client_errno(client);
                if (self->policy == DaemonPolicy::followed && error == AVAHI_ERR_DISCONNECTED) {
                    // The client cannot be freed from its own callback:
                    // start over from a timeout.
                    self->report(State::disconnected, avahi_strerror(error));
                    const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
                    if (!self->restartTimeout) {
                        struct timeval now {};
                        self->restartTimeout = api->timeout_new(api, &now, &Impl::onRestart, self);
                    }
                    return;
                }
                self->fail(error);
                return;
            }
        }
    }

    static void onRestart(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        avahi_threaded_poll_get(self->poll)->timeout_free(timeout);
        self->restartTimeout = nullptr;
        self->freeClient();
        self->createClient();
    }

    // Frees the client and, with it, everything made on it.
    void freeClient() {
        if (client) avahi_client_free(client);
        client = nullptr;
        if (browse) browse->browser = nullptr;
        if (resolve) resolve->resolver = nullptr;
        if (publish) publish->group = nullptr;
    }

    void startLookups(AvahiClient* client) {
        if (browse && !browse->browser) {
            browse->browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse->type.c_str(),
                                                        nullptr, AvahiLookupFlags(0), &Impl::onBrowse, this);
            if (!browse->browser) {
                BrowseEvent event;
                event.kind = BrowseEvent::Kind::failed;
                event.error = avahi_strerror(avahi_client_errno(client));
                browse->handler(event);
            }
        }
        if (resolve && !resolve->resolver && !resolve->answered) {
            const Service& s = resolve->service;
            const AvahiIfIndex interface = s.interfaceIndex >= 0 ? s.interfaceIndex : AVAHI_IF_UNSPEC;
            resolve->resolver = avahi_service_resolver_new(client, interface, AVAHI_PROTO_UNSPEC, s.name.c_str(),
                                                           s.type.c_str(), s.domain.empty() ? nullptr : s.domain.c_str(),
                                                           AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Impl::onResolved, this);
            if (!resolve->resolver) answer({{}, 0, avahi_strerror(avahi_client_errno(client)), false});
        }
    }

    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        BrowseEvent out;
        switch (event) {
            case AVAHI_BROWSER_NEW:
            case AVAHI_BROWSER_REMOVE:
                if (!name || !type || !domain) return;
                out.kind = event == AVAHI_BROWSER_NEW ? BrowseEvent::Kind::added : BrowseEvent::Kind::removed;
                out.service = {name, type, domain, int(interface)};
                out.protocol = int(protocol);
                break;
            case AVAHI_BROWSER_FAILURE:
                out.kind = BrowseEvent::Kind::failed;
                out.error = avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser)));
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW: return;
        }
        self->browse->handler(out);
    }

    static void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char*, const AvahiAddress* address,
                           std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
            self->answer({{}, 0, avahi_strerror(error), error == AVAHI_ERR_TIMEOUT});
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        std::string host = text;
        // A link-local IPv6 address is only meaningful with its interface.
        if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0 && interface >= 0)
            host += "%" + std::to_string(interface);
        self->answer({std::move(host), port, {}, false});
    }

    void announce(AvahiClient* client) {
        auto& p = *publish;
        if (!p.group) p.group = avahi_entry_group_new(client, &Impl::onGroup, this);
        if (!p.group) {
            reportPublish(PublishEvent::Kind::failed, avahi_strerror(avahi_client_errno(client)));
            return;
        }
        avahi_entry_group_reset(p.group);
        const int rc = avahi_entry_group_add_service(p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     p.name.c_str(), p.type.c_str(), nullptr, nullptr, p.port, nullptr);
        if (rc == AVAHI_ERR_COLLISION) {
            takeAlternativeName();
            announce(client);
            return;
        }
        if (rc < 0 || avahi_entry_group_commit(p.group) < 0)
            reportPublish(PublishEvent::Kind::failed, avahi_strerror(avahi_client_errno(client)));
    }

    static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: self->reportPublish(PublishEvent::Kind::established); break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                self->takeAlternativeName();
                self->announce(avahi_entry_group_get_client(group));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->reportPublish(PublishEvent::Kind::failed,
                                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    // After a name collision: Avahi's next name in its series ("Name #2", …).
    void takeAlternativeName() {
        char* alternative = avahi_alternative_service_name(publish->name.c_str());
        if (!alternative) return;
        publish->name = alternative;
        avahi_free(alternative);
        reportPublish(PublishEvent::Kind::renamed);
    }

    void reportPublish(PublishEvent::Kind kind, const std::string& error = {}) {
        PublishEvent event;
        event.kind = kind;
        event.name = publish->name;
        event.error = error;
        publish->handler(event);
    }
};

DnsSdClient::DnsSdClient(DaemonPolicy policy, StateHandler onState) : impl_(std::make_unique<Impl>()) {
    impl_->policy = policy;
    impl_->onState = std::move(onState);
}

DnsSdClient::~DnsSdClient() { stop(); }

void DnsSdClient::browse(std::string type, BrowseHandler handler) {
    if (impl_->started) return;
    impl_->browse = Impl::Browse{std::move(type), std::move(handler)};
}

void DnsSdClient::resolve(Service service, ResolveHandler handler) {
    if (impl_->started) return;
    impl_->resolve = Impl::Resolve{std::move(service), std::move(handler)};
}

void DnsSdClient::publish(std::string name, std::string type, std::uint16_t port, PublishHandler handler) {
    if (impl_->started) return;
    impl_->publish = Impl::Publish{std::move(name), std::move(type), port, std::move(handler)};
}

void DnsSdClient::start() {
    auto& d = *impl_;
    if (d.started || d.stopped) return;
    d.started = true;
    d.poll = avahi_threaded_poll_new();
    if (!d.poll) {
        d.fail(AVAHI_ERR_NO_MEMORY);
        return;
    }
    if (!d.createClient()) return;
    if (avahi_threaded_poll_start(d.poll) < 0) {
        d.freeClient();
        avahi_threaded_poll_free(d.poll);
        d.poll = nullptr;
        d.fail(AVAHI_ERR_FAILURE);
    }
}

void DnsSdClient::stop() {
    auto& d = *impl_;
    if (d.stopped) return;
    d.stopped = true;
    if (!d.poll) return;
    // Joins the poll thread (when it was started): no callback runs after this.
    avahi_threaded_poll_stop(d.poll);
    if (d.restartTimeout) avahi_threaded_poll_get(d.poll)->timeout_free(d.restartTimeout);
    d.restartTimeout = nullptr;
    if (d.browse && d.browse->browser) avahi_service_browser_free(d.browse->browser);
    if (d.resolve && d.resolve->resolver) avahi_service_resolver_free(d.resolve->resolver);
    if (d.publish && d.publish->group) avahi_entry_group_free(d.publish->group);  // withdraws the announcement
    d.freeClient();
    avahi_threaded_poll_free(d.poll);
    d.poll = nullptr;
}

}  // namespace zorva
