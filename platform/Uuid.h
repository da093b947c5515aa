#pragma once
// A 128-bit identifier, made from the kernel's random source.

#include <array>
#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace zorva {

// A 128-bit identifier; random() makes a version-4 (random) one.
struct ZORVA_API Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // Upper-case 8-4-4-4-12 hexadecimal form.
    std::string string() const;

    bool operator==(const Uuid&) const = default;
};

}  // namespace zorva
