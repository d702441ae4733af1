/*
 * Helpers shared by the purse operations: parsing the AID, big-endian packing, the BCD transaction
 * time, the session key with its MAC, and reading a failed command's status word. Each key
 * operation builds its own DES schedule and wipes it before returning. ClearStatus and CardRefused
 * work as a pair: clear before the transaction command, then judge only that command's status.
 */
#include "card_engine/epurse/purse_common.h"

#include "card_engine/crypto/des.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/convert.h"

#include <string.h>  // explicit_bzero

#include <cstdio>
#include <ctime>

namespace epurse {

bool ParseAid(const char* text, Aid& aid) {
    // strnlen stops at 33, so an overlong text is not scanned to its end. A length of exactly 32
    // rules out 31 and 33 digits, and HexToBytes must yield 16 bytes, which rules out non-hex
    // characters.
    if (text == nullptr || strnlen(text, 33) != 32) return false;
    return HexToBytes(32, text, aid.data(), aid.size()) == 16;
}

void ShowAidRefused(const char* step) {
    char text[256];
    std::snprintf(text, sizeof text, "[%s]处理出错,应用标识须为32位十六进制数字", step);
    ShowMessage(text);
}

void PutBe32(std::uint32_t value, std::uint8_t out[4]) {
    // Most significant byte first: 500 becomes 00 00 01 F4.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t GetBe32(const std::uint8_t in[4]) {
    return std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 | in[3];
}

std::uint16_t GetBe16(const std::uint8_t in[2]) { return static_cast<std::uint16_t>(in[0] << 8 | in[1]); }

TransactionTime TakeTransactionTime() {
    const platform::LocalTime t = platform::Now();
    TransactionTime out;
    IntToBcd(2, t.year, out.bcd);
    IntToBcd(1, t.month, out.bcd + 2);
    IntToBcd(1, t.day, out.bcd + 3);
    IntToBcd(1, t.hour, out.bcd + 4);
    IntToBcd(1, t.minute, out.bcd + 5);
    IntToBcd(1, t.second, out.bcd + 6);
    // The seconds come from the same reading t as the BCD bytes, so both describe one moment.
    out.seconds = static_cast<std::uint32_t>(platform::ToCalendarTime(t));
    return out;
}

SessionKey::~SessionKey() { explicit_bzero(key_, sizeof key_); }

void SessionKey::Derive(std::span<const std::uint8_t, 16> key, const std::uint8_t block[8]) {
    TripleDesSchedule schedule;
    TripleDesSetKey(key.data(), schedule);
    TripleDesEncryptEcb(8, key_, block, schedule);
    explicit_bzero(schedule, sizeof schedule);
}

void SessionKey::Set(const std::uint8_t bytes[8]) {
    for (int i = 0; i < 8; ++i) key_[i] = bytes[i];
}

void SessionKey::Mac(std::span<const std::uint8_t> data, std::uint8_t mac[4]) const {
    std::uint8_t padded[40] = {};
    const std::size_t n = data.size() < 32 ? data.size() : 32;
    for (std::size_t i = 0; i < n; ++i) padded[i] = data[i];
    // An 80 byte always follows the data, then zeros up to a multiple of 8: 15 bytes become 16, 18
    // become 24, and 16 become 24. The 40-byte buffer fits 32 bytes of data plus one padding
    // block.
    padded[n] = 0x80;
    DesKeySchedule schedule;
    DesSetKey(key_, schedule);
    DesMac((n / 8 + 1) * 8, mac, schedule, padded);
    explicit_bzero(&schedule, sizeof schedule);
}

bool SameMac(const std::uint8_t a[4], const std::uint8_t b[4]) {
    unsigned diff = 0;
    // The loop ORs every XOR without stopping early, so its running time does not depend on where
    // the bytes differ.
    for (int i = 0; i < 4; ++i) diff |= unsigned(a[i] ^ b[i]);
    return diff == 0;
}

void ClearStatus(CPCSC& card) {
    card.Sw1 = 0;
    card.Sw2 = 0;
}

bool CardRefused(const CPCSC& card) {
    const std::uint8_t sw1 = card.Sw1;
    return sw1 == 0x62 || sw1 == 0x64 || (sw1 >= 0x67 && sw1 <= 0x6F) || sw1 == 0x93 || sw1 == 0x94;
}

}  // namespace epurse
