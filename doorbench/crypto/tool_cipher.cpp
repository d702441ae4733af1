/*
 * Builds the tool's MAC and 3DES on the card engine's DES. Each entry point turns its hexadecimal
 * texts into bytes and checks the sizes. SplitKey then makes three key schedules, and Des packs
 * each 8-byte block into two 32-bit halves for the engine and unpacks the result in place.
 * formatpwd uses no cipher; it only turns a password into a key text.
 */
#include "doorbench/crypto/tool_cipher.h"

#include "card_engine/crypto/des.h"
#include "doorbench/crypto/hex_text.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace doorbench {

namespace {

// The three DES keys of a key text: 8 bytes give K1 = K2 = K3; 16 bytes K1, K2, K1; 24 bytes K1,
// K2, K3. The block cipher is the card engine's FIPS 46-3 DES; the key forms, padding and limits
// here are the tool's own.
struct TripleKey {
    DesKeySchedule k1, k2, k3;
};

// The length is checked before any schedule is made. For 16 bytes, k2 takes offset 8 and k3 offset
// 0, giving K1, K2, K1.
TripleKey SplitKey(const Bytes& key) {
    if (key.size() != 8 && key.size() != 16 && key.size() != 24)
        throw std::invalid_argument("密钥长度必须是8、16或24字节");
    TripleKey t{};
    DesSetKey(key.data(), t.k1);
    DesSetKey(key.data() + (key.size() == 8 ? 0 : 8), t.k2);
    DesSetKey(key.data() + (key.size() == 24 ? 16 : 0), t.k3);
    return t;
}

enum class Direction { Encrypt, Decrypt };

// Byte 0 becomes the most significant byte of left, so the halves are big-endian.
void Des(const DesKeySchedule& key, std::uint8_t block[8], Direction direction) {
    std::uint32_t left = 0, right = 0;
    for (int i = 0; i < 4; ++i) {
        left = (left << 8) | block[i];
        right = (right << 8) | block[4 + i];
    }
    if (direction == Direction::Encrypt) DesEncryptBlock(key, left, right);
    else DesDecryptBlock(key, left, right);
    for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<std::uint8_t>(left >> (24 - 8 * i));
        block[4 + i] = static_cast<std::uint8_t>(right >> (24 - 8 * i));
    }
}

}  // namespace

std::string MyMac(std::string_view data, std::string_view key) {
    Bytes bytes = HexToBytes(RemoveBlanks(data));
    const TripleKey k = SplitKey(HexToBytes(RemoveBlanks(key)));
    // The limit counts bytes after hex conversion, not digits. 495 bytes plus the 0x80 make 496,
    // exactly 62 blocks.
    if (bytes.size() > kMaxMacDataBytes) throw std::invalid_argument("MAC数据超过495字节");
    // 0x80 is always added, even to whole blocks: 8 data bytes become 16, and empty data becomes
    // the single block 80 00 00 00 00 00 00 00.
    bytes.push_back(0x80);
    while (bytes.size() % 8 != 0) bytes.push_back(0x00);
    std::uint8_t h[8] = {};
    // Chains the blocks under K1 from a zero start. Only the final value then goes through K2
    // decrypt and K3 encrypt. With an 8-byte key the last two steps cancel to one K1 encryption,
    // the same as a plain DES chain.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 8) {
        for (int i = 0; i < 8; ++i) h[i] ^= bytes[offset + i];
        Des(k.k1, h, Direction::Encrypt);
    }
    Des(k.k2, h, Direction::Decrypt);
    Des(k.k3, h, Direction::Encrypt);
    return BytesToHex(h, 4);
}

std::string Ecb_3Des_Asc(std::string_view data, std::string_view key) {
    Bytes bytes = HexToBytes(RemoveBlanks(data));
    const TripleKey k = SplitKey(HexToBytes(RemoveBlanks(key)));
    if (bytes.size() > kMaxTripleDesDataBytes) throw std::invalid_argument("3DES数据超过1024字节");
    while (bytes.size() % 8 != 0) bytes.push_back(0x00);
    for (std::size_t offset = 0; offset < bytes.size(); offset += 8) {
        std::uint8_t* block = bytes.data() + offset;
        Des(k.k1, block, Direction::Encrypt);
        Des(k.k2, block, Direction::Decrypt);
        // Each block is enciphered on its own, so equal input blocks give equal output blocks.
        Des(k.k3, block, Direction::Encrypt);
    }
    return BytesToHex(bytes);
}

std::string formatpwd(std::string_view password) {
    // Seventeen zeros are appended, then the text is cut to 16 characters: "1234" becomes
    // "1234000000000000", and a password longer than 16 loses its tail.
    const std::string padded = (std::string(password) + "00000000000000000").substr(0, 16);
    std::string key;
    for (unsigned char c : padded) {
        char pair[3];
        // Since c is unsigned char, every character gives exactly two digits: '1' (0x31) gives
        // "31", and 16 characters give 32 digits.
        std::snprintf(pair, sizeof pair, "%.2X", c);
        key += pair;
    }
    return key;
}

}  // namespace doorbench
