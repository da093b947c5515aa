#include "platform/Uuid.h"

#include <sys/random.h>

#include <random>

namespace zorva {

Uuid Uuid::random() {
    Uuid uuid;
    if (getrandom(uuid.bytes.data(), uuid.bytes.size(), 0) != ssize_t(uuid.bytes.size())) {
        std::random_device device;
        for (auto& b : uuid.bytes) b = std::uint8_t(device());
    }
    uuid.bytes[6] = std::uint8_t((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = std::uint8_t((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string Uuid::string() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace zorva
