#pragma once
// Where the stream receiver connects: a host (name or address) and port, or
// a DNS-SD service instance as discovery reports it, looked up to host and
// port on connect.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Export.h"

namespace zorva {

struct ZORVA_API NetworkEndpoint {
    enum class Kind { hostPort, service };

    Kind kind = Kind::hostPort;
    // hostPort
    std::string host;
    std::uint16_t port = 0;
    // service: instance name, type ("_zorvane._tcp"), domain ("local"), and
    // the index of the interface it was seen on (-1: any)
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = -1;

    static NetworkEndpoint hostPort(std::string host, std::uint16_t port);
    static NetworkEndpoint service(std::string name, std::string type, std::string domain, int interfaceIndex = -1);

    bool isService() const { return kind == Kind::service; }
    // "host:port" ("[v6]:port"), or "name.type.domain" followed by
    // "%interface" when the interface is known.
    std::string description() const;

    bool operator==(const NetworkEndpoint&) const = default;
    std::size_t hash() const;
};

}  // namespace zorva

template <>
struct std::hash<zorva::NetworkEndpoint> {
    std::size_t operator()(const zorva::NetworkEndpoint& endpoint) const noexcept { return endpoint.hash(); }
};
