/*
 * Builds endpoints of either kind and turns them into display text and a hash; each factory fills
 * only its own kind's fields and leaves the rest at their defaults, which equality and hashing
 * also take in.
 */
#include "core/NetworkEndpoint.h"

#include <net/if.h>

#include <utility>

#include "platform/Hash.h"

namespace zorva {

NetworkEndpoint NetworkEndpoint::hostPort(std::string host, std::uint16_t port) {
    NetworkEndpoint endpoint;
    endpoint.kind = Kind::hostPort;
    endpoint.host = std::move(host);
    endpoint.port = port;
    return endpoint;
}

NetworkEndpoint NetworkEndpoint::service(std::string name, std::string type, std::string domain, int interfaceIndex) {
    NetworkEndpoint endpoint;
    endpoint.kind = Kind::service;
    endpoint.name = std::move(name);
    endpoint.type = std::move(type);
    endpoint.domain = std::move(domain);
    // Every negative index becomes -1, so services given as -1 and -5 compare equal and hash
    // alike.
    endpoint.interfaceIndex = interfaceIndex < 0 ? -1 : interfaceIndex;
    return endpoint;
}

std::string NetworkEndpoint::description() const {
    if (kind == Kind::hostPort) {
        // A colon in the host marks an IPv6 literal, whose own colons would otherwise run into the
        // port's: "::1" with port 80 gives "[::1]:80".
        const bool bracketed = host.find(':') != std::string::npos;
        return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    std::string text = name + "." + type + "." + domain;
    if (interfaceIndex >= 0) {
        char ifname[IF_NAMESIZE] = {};
        // The index is the DNS-SD daemon's; when it names no interface here
        // (another network namespace), the number stands in.
        if (if_indextoname(unsigned(interfaceIndex), ifname)) text += "%" + std::string(ifname);
        else text += "%" + std::to_string(interfaceIndex);
    }
    return text;
}

std::size_t NetworkEndpoint::hash() const {
    // Covers the same fields as the defaulted operator==; a field hashed here but left out of the
    // comparison would let equal endpoints hash differently.
    std::size_t h = std::hash<int>{}(int(kind));
    hashCombine(h, std::hash<std::string>{}(host));
    hashCombine(h, std::hash<std::uint16_t>{}(port));
    hashCombine(h, std::hash<std::string>{}(name));
    hashCombine(h, std::hash<std::string>{}(type));
    hashCombine(h, std::hash<std::string>{}(domain));
    hashCombine(h, std::hash<int>{}(interfaceIndex));
    return h;
}

}  // namespace zorva
