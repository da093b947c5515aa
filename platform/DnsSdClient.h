#pragma once
// A client of the DNS-SD daemon (Avahi, on its own threaded poll): browses
// for a service type, looks one service instance up to an address and port,
// or announces a service. Each client has one thread of its own, which
// delivers every event; stop() (or destruction) joins it, and nothing of the
// client runs or stays allocated after that.
//
// Say what the client should do (browse, resolve, publish) before start();
// whatever was asked is made once the daemon answers, and made again after it
// comes back when the client follows the daemon.
//
// Threads:
//   owner        construction, browse(), resolve(), publish(), start(), stop()
//   poll thread  every handler (the states reported while start() runs, on
//                the owner's thread)

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API DnsSdClient {
public:
    // What the client does about the daemon.
    enum class DaemonPolicy {
        required,  // no daemon at start, or losing it: failed
        awaited,   // no daemon at start: connecting until one appears; losing it: failed
        followed,  // like awaited, and after losing it, connecting again until it is back
    };
    enum class State {
        connecting,    // waiting for the daemon
        running,       // the daemon answers; what was asked is under way
        disconnected,  // the daemon went away; the client waits for it again (followed only)
        failed,        // for good; the error says why
    };

    // A service instance as DNS-SD names it.
    struct Service {
        std::string name;    // instance name, "Studio"
        std::string type;    // "_zorvane._tcp"
        std::string domain;  // "local"; empty for the default domain
        int interfaceIndex = -1;  // the interface it was seen on; -1 for any
        bool operator==(const Service&) const = default;
    };

    struct BrowseEvent {
        enum class Kind { added, removed, failed };
        Kind kind = Kind::added;
        Service service;   // added, removed
        // The address family it was seen over: one instance seen over IPv4
        // and IPv6 on one interface is added (and removed) once for each.
        int protocol = 0;
        std::string error;  // failed
    };

    struct Resolved {
        std::string host;  // a numeric address, with %interface for an IPv6 link-local one
        std::uint16_t port = 0;
        std::string error;       // empty on success
        bool transient = false;  // a timeout, or no daemon: worth trying again later
    };

    struct PublishEvent {
        enum class Kind { established, renamed, failed };
        Kind kind = Kind::established;
        std::string name;   // the name announced (renamed: the new one, after a collision)
        std::string error;  // failed
    };

    using StateHandler = std::function<void(State state, const std::string& error)>;
    using BrowseHandler = std::function<void(const BrowseEvent& event)>;
    using ResolveHandler = std::function<void(Resolved result)>;
    using PublishHandler = std::function<void(const PublishEvent& event)>;

    explicit DnsSdClient(DaemonPolicy policy, StateHandler onState = nullptr);
    // stop()
    ~DnsSdClient();
    DnsSdClient(const DnsSdClient&) = delete;
    DnsSdClient& operator=(const DnsSdClient&) = delete;

    // Before start(). Reports every instance of `type` in the default domains.
    void browse(std::string type, BrowseHandler handler);
    // Before start(). Looks the instance up once; the handler runs exactly
    // once, also when the daemon cannot be reached.
    void resolve(Service service, ResolveHandler handler);
    // Before start(). Announces `name` on every interface; takes the next
    // free name ("Studio #2") when another host has it.
    void publish(std::string name, std::string type, std::uint16_t port, PublishHandler handler);

    // Connects to the daemon and starts the thread. Once only.
    void start();
    // Joins the thread and frees everything; no handler runs after it
    // returns. Must not be called from a handler.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorva
