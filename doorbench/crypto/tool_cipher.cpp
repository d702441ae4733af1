#include "doorbench/crypto/tool_cipher.h"

#include "doorbench/crypto/des_block.h"
#include "doorbench/crypto/hex_text.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace doorbench {

namespace {

struct TripleKey {
    std::array<std::uint8_t, 8> k1, k2, k3;
};

// 8 bytes: K1 = K2 = K3; 16 bytes: K1, K2, K1; 24 bytes: K1, K2, K3.
TripleKey SplitKey(const Bytes& key) {
    if (key.size() != 8 && key.size() != 16 && key.size() != 24)
        throw std::invalid_argument("密钥长度必须是8、16或24字节");
    TripleKey t{};
    auto part = [&](std::size_t index, std::array<std::uint8_t, 8>& out) {
        const std::size_t offset = key.size() == 8 ? 0 : index * 8;
        for (std::size_t i = 0; i < 8; ++i) out[i] = key[offset + i];
    };
    part(0, t.k1);
    part(1, t.k2);
    if (key.size() == 24) part(2, t.k3);
    else t.k3 = t.k1;
    return t;
}

void Des(const std::array<std::uint8_t, 8>& key, std::uint8_t block[8], DesDirection direction) {
    std::uint8_t out[8];
    DesBlock(key.data(), block, out, direction);
    for (int i = 0; i < 8; ++i) block[i] = out[i];
}

}  // namespace

std::string MyMac(std::string_view data, std::string_view key) {
    Bytes bytes = HexToBytes(RemoveBlanks(data));
    const TripleKey k = SplitKey(HexToBytes(RemoveBlanks(key)));
    if (bytes.size() > kMaxMacDataBytes) throw std::invalid_argument("MAC数据超过495字节");
    bytes.push_back(0x80);
    while (bytes.size() % 8 != 0) bytes.push_back(0x00);
    std::uint8_t h[8] = {};
    for (std::size_t offset = 0; offset < bytes.size(); offset += 8) {
        for (int i = 0; i < 8; ++i) h[i] ^= bytes[offset + i];
        Des(k.k1, h, DesDirection::Encrypt);
    }
    Des(k.k2, h, DesDirection::Decrypt);
    Des(k.k3, h, DesDirection::Encrypt);
    return BytesToHex(h, 4);
}

std::string Ecb_3Des_Asc(std::string_view data, std::string_view key) {
    Bytes bytes = HexToBytes(RemoveBlanks(data));
    const TripleKey k = SplitKey(HexToBytes(RemoveBlanks(key)));
    if (bytes.size() > kMaxTripleDesDataBytes) throw std::invalid_argument("3DES数据超过1024字节");
    while (bytes.size() % 8 != 0) bytes.push_back(0x00);
    for (std::size_t offset = 0; offset < bytes.size(); offset += 8) {
        std::uint8_t* block = bytes.data() + offset;
        Des(k.k1, block, DesDirection::Encrypt);
        Des(k.k2, block, DesDirection::Decrypt);
        Des(k.k3, block, DesDirection::Encrypt);
    }
    return BytesToHex(bytes);
}

std::string formatpwd(std::string_view password) {
    const std::string padded = (std::string(password) + "00000000000000000").substr(0, 16);
    std::string key;
    for (unsigned char c : padded) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%.2X", c);
        key += pair;
    }
    return key;
}

}  // namespace doorbench
