// Byte helpers of the tests around the simulated cards: hexadecimal text to bytes, joining, and
// any byte container as Bytes.
#pragma once

#include "sim/card/card.h"

#include <initializer_list>
#include <string>

namespace sim::test_bytes {

// Hexadecimal text to bytes; spaces are ignored.
inline Bytes H(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != ' ') hex += c;
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <typename C>
Bytes B(const C& c) {
    return Bytes(c.begin(), c.end());
}

}  // namespace sim::test_bytes
