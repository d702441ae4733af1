// Byte helpers of the card command tests: hexadecimal text to bytes, joining, and the fixed-size
// spans that the command methods take.
#pragma once

#include "sim/card/card.h"
#include "sim/card/test_bytes.h"
#include "sim/crypto/des.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>

namespace command_test {

using sim::Bytes;
using sim::test_bytes::B;
using sim::test_bytes::Cat;
using sim::test_bytes::H;

// An input of exactly N bytes.
template <std::size_t N>
std::span<const std::uint8_t, N> In(const Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

// An output of N bytes, filled with CC so that what the command leaves alone shows.
template <std::size_t N>
std::span<std::uint8_t, N> Out(Bytes& b) {
    b.assign(N, 0xCC);
    return std::span<std::uint8_t, N>(b.data(), N);
}

inline sim::crypto::Key16 K(const Bytes& b) {
    sim::crypto::Key16 k{};
    std::copy_n(b.begin(), 16, k.begin());
    return k;
}

}  // namespace command_test
