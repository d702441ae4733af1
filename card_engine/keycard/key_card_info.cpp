/*
 * Converts a KeyCardInfo to and from its fixed 156-byte record. Each field sits at a fixed offset.
 * The five 32-bit numbers are written one byte at a time, lowest byte first, and the three texts
 * are copied raw at their full declared width. Encode and decode visit the same offsets with
 * matching helpers and cover all twelve fields, so decoding an encoded record gives a struct equal
 * to the original under its defaulted operator==.
 */
#include "card_engine/keycard/key_card_info.h"

#include <algorithm>

namespace {

// Field offsets within the stored record.
constexpr std::size_t kOffIssuingUnit = 0;
// The issuing-unit text fills bytes 0 to 35, so the four single-byte fields take 36 to 39.
constexpr std::size_t kOffKind = 36;
constexpr std::size_t kOffCustomerType = 37;
constexpr std::size_t kOffRootMark = 38;
constexpr std::size_t kOffReserved = 39;
// From here every 32-bit field starts on a multiple of 4.
constexpr std::size_t kOffOperator = 40;
constexpr std::size_t kOffValidFrom = 44;
constexpr std::size_t kOffValidTo = 48;
constexpr std::size_t kOffEnterprise = 52;
constexpr std::size_t kOffApplication = 56;
constexpr std::size_t kOffCustomerName = 60;
// The address ends at 108 + 48 = 156, which is kKeyCardInfoSize, with no gap in the record.
constexpr std::size_t kOffCustomerAddress = 108;

// Byte order is fixed whatever the host's: 20121119 (0x0133061F) is stored as 1F 06 33 01.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more shifted by 24
// stays unsigned.
std::uint32_t GetLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Copies all N bytes, trailing zeros included, so the stored width always equals the array's
// declared width.
template <std::size_t N>
void PutText(std::uint8_t* p, const char (&field)[N]) {
    std::copy(field, field + N, reinterpret_cast<char*>(p));
}

// Adds no terminator: a field full to its width stays unterminated, which InfoText allows for.
template <std::size_t N>
void GetText(char (&field)[N], const std::uint8_t* p) {
    std::copy(p, p + N, reinterpret_cast<unsigned char*>(field));
}

}  // namespace

// The fixed-extent span accepts no buffer of another size, so every offset below stays inside it;
// every byte of out is written, the reserved byte included.
void EncodeKeyCardInfo(const KeyCardInfo& info, std::span<std::uint8_t, kKeyCardInfoSize> out) {
    std::uint8_t* p = out.data();
    PutText(p + kOffIssuingUnit, info.issuingUnit);
    p[kOffKind] = static_cast<std::uint8_t>(info.kind);
    p[kOffCustomerType] = info.customerType;
    p[kOffRootMark] = info.rootMark;
    p[kOffReserved] = info.reserved;
    PutLe32(p + kOffOperator, info.operatorId);
    PutLe32(p + kOffValidFrom, info.validFrom);
    PutLe32(p + kOffValidTo, info.validTo);
    PutLe32(p + kOffEnterprise, info.enterpriseId);
    PutLe32(p + kOffApplication, info.applicationId);
    PutText(p + kOffCustomerName, info.customerName);
    PutText(p + kOffCustomerAddress, info.customerAddress);
}

KeyCardInfo DecodeKeyCardInfo(std::span<const std::uint8_t, kKeyCardInfoSize> bytes) {
    const std::uint8_t* p = bytes.data();
    KeyCardInfo info;
    GetText(info.issuingUnit, p + kOffIssuingUnit);
    // Read back signed, so a stored 0xFF becomes -1, the same int8_t it was written from.
    info.kind = static_cast<std::int8_t>(p[kOffKind]);
    info.customerType = p[kOffCustomerType];
    info.rootMark = p[kOffRootMark];
    info.reserved = p[kOffReserved];
    info.operatorId = GetLe32(p + kOffOperator);
    info.validFrom = GetLe32(p + kOffValidFrom);
    info.validTo = GetLe32(p + kOffValidTo);
    info.enterpriseId = GetLe32(p + kOffEnterprise);
    info.applicationId = GetLe32(p + kOffApplication);
    GetText(info.customerName, p + kOffCustomerName);
    GetText(info.customerAddress, p + kOffCustomerAddress);
    return info;
}
