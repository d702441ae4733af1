// Sealing and opening of the HSM frame, against fixed vectors and against the simulator's
// independent OpenSSL implementation.
#include <gtest/gtest.h>

#include <random>

#include "card_engine/hsm/north_frame.h"
#include "sim/hsm/hsm_sim_frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two characters at a time as one hexadecimal byte; an odd trailing character is dropped.
Bytes Hex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Seals into a buffer of twice kNorthBufferSize and trims it to the returned length. A negative
// result, a refusal, gives an empty frame, which no expected vector equals.
Bytes Seal(const Bytes& payload) {
    Bytes frame(kNorthBufferSize * 2);
    int n = cm_north_seal(static_cast<int>(payload.size()), payload.data(), frame.data());
    frame.resize(n < 0 ? 0 : n);
    return frame;
}

// Bytes 0, 1, 2 and on, wrapping after 255, so a payload is fixed by its length alone.
Bytes Counting(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(NorthFrame, SealsTheReferenceVectors) {
    struct Case {
        size_t length;
        const char* frame;
    };
    // clang-format off
    const Case cases[] = {
        {0, "020C98A51AC7B183909C4CAC1627"},
        {7, "020C88F32E6D4A9DE4BF222F4274"},                   // no 80 in the block
        {8, "02149F204175918303C9D9C35A896366AE8D30A36151"},   // a second block, 80 at offset 9
    };
    // clang-format on
    for (const Case& c : cases) {
        // Lengths 0 and 7 both give 14-byte frames and 8 gives 22, so the frame grows by one
        // 8-byte block once the payload passes 7 bytes.
        EXPECT_EQ(Seal(Counting(c.length)), Hex(c.frame)) << "payload length " << c.length;
    }
}

TEST(NorthFrame, LongestPayloadFillsTheLargestFrameAndLongerIsRefused) {
    // 247 bytes is the longest accepted payload. Its frame is 254 bytes with LEN, the second byte,
    // equal to 254 - 2 = 252, and a payload one byte longer is refused with -1.
    Bytes frame = Seal(Counting(247));
    ASSERT_EQ(frame.size(), 254u);
    EXPECT_EQ(frame[1], 252);
    Bytes out(256);
    EXPECT_EQ(cm_north_open(frame.data(), 254, 256, out.data()), 247);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 247, Counting(247).begin()));

    Bytes tooLong = Counting(248);
    EXPECT_EQ(cm_north_seal(248, tooLong.data(), frame.data()), -1);
}

TEST(NorthFrame, AgreesWithTheSimulatorForEveryPayloadLength) {
    const auto keys = sim::hsm::DefaultFrameKeys();
    // A fixed seed gives the same payloads on every run, so a failing length reproduces.
    std::mt19937 random(7);
    for (size_t length = 0; length <= 247; ++length) {
        Bytes payload(length);
        for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
        Bytes ours = Seal(payload);
        // Each length 0 to 247 must match the simulator byte for byte. Then the simulator opens
        // our frame, and our opener must return the same payload.
        ASSERT_EQ(ours, sim::hsm::SealFrame(keys, payload)) << "payload length " << length;
        auto opened = sim::hsm::OpenFrame(keys, ours);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, payload);
        // Prefilled with 0xEE, so a payload byte the opener failed to write would show in the
        // comparison below.
        Bytes out(256, 0xEE);
        ASSERT_EQ(cm_north_open(ours.data(), static_cast<int>(ours.size()), 256, out.data()), static_cast<int>(length));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
    }
}

TEST(NorthFrame, OpenRejectsEachDefectWithItsCodeAndWritesNothing) {
    const auto keys = sim::hsm::DefaultFrameKeys();
    const Bytes good = Seal(Counting(10));  // C = 16, 22 bytes
    ASSERT_EQ(good.size(), 22u);
    // Seals a block whose length byte is replaced, through the simulator, so its MAC is valid and
    // only the length-byte check can refuse it.
    auto withBlock = [&](int lengthByte) {
        Bytes block = sim::hsm::PlainBlock(Counting(10));
        block[0] = static_cast<std::uint8_t>(lengthByte);
        return sim::hsm::SealBlock(keys, block);
    };
    auto changed = [&](size_t at, std::uint8_t mask) {
        Bytes frame = good;
        frame[at] ^= mask;
        return frame;
    };
    // Drops the last byte and rewrites LEN to the new n - 2, so only the whole-blocks rule fails.
    Bytes truncated(good.begin(), good.end() - 1);
    truncated[1] = static_cast<std::uint8_t>(truncated.size() - 2);
    // LEN 4 equals n - 2 for these 6 bytes, so only the one-block minimum fails.
    Bytes tiny = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00};

    struct Case {
        const char* what;
        Bytes frame;
        // The capacity given to cm_north_open; 21 is one less than the 22-byte good frame.
        int capacity;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {"longer than the capacity", good, 21, -1},
        {"first byte not 02", changed(0, 0x01), 256, -2},
        {"LEN not n - 2", changed(1, 0x01), 256, -3},
        {"not whole blocks", truncated, 256, -3},
        {"shorter than one block", tiny, 256, -3},
        {"ciphertext changed", changed(5, 0x10), 256, -4},
        {"MAC changed", changed(21, 0x80), 256, -4},
        {"length byte below C - 8", withBlock(7), 256, -5},
        {"length byte above C", withBlock(17), 256, -5},
    };
    // clang-format on
    for (const Case& c : cases) {
        Bytes out(256, 0xEE);
        EXPECT_EQ(cm_north_open(c.frame.data(), static_cast<int>(c.frame.size()), c.capacity, out.data()), c.expected)
            << c.what;
        // A refusal must leave every byte of the output as prefilled.
        EXPECT_EQ(out, Bytes(256, 0xEE)) << c.what;
    }
}

TEST(NorthFrame, LengthByteEqualToTheBlockIsAcceptedWithATrailingZero) {
    Bytes block = sim::hsm::PlainBlock(Counting(10));
    // 16 equals C, the upper bound. Opening returns 16: the 15 block bytes after the length byte,
    // then one zero byte.
    block[0] = 16;
    Bytes frame = sim::hsm::SealBlock(sim::hsm::DefaultFrameKeys(), block);
    Bytes out(256, 0xEE);
    ASSERT_EQ(cm_north_open(frame.data(), static_cast<int>(frame.size()), 256, out.data()), 16);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 15, block.begin() + 1));
    EXPECT_EQ(out[15], 0x00);
}

}  // namespace
