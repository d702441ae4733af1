// KeyCardInfo: the 156-byte information record in a key card's information file (0015), which
// names the card's kind, its enterprise and application and its validity dates. On the card the
// numbers are little-endian and the texts GBK bytes cut at their field's width and padded with
// zeros (a text that fills its field has no terminator). The record is moved whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Kinds of key card, as the record's kind byte holds them.
enum KeyCardKind : std::int8_t {
    kRootCard = 0,  // the platform root card
    kEnterpriseMotherCard = 1,
    kUserMotherCard = 2,  // enterprise user mother card
};

inline constexpr std::size_t kKeyCardInfoSize = 156;

struct KeyCardInfo {
    char issuingUnit[36] = {};      // 发卡单位
    std::int8_t kind = 0;           // KeyCardKind
    std::uint8_t customerType = 0;  // 0 to 13, chosen when the enterprise mother card was issued
    std::uint8_t rootMark = 0;      // 1 on the root card
    std::uint8_t reserved = 0;
    std::uint32_t operatorId = 0;  // 操作工号
    std::uint32_t validFrom = 0;   // first valid day, YYYYMMDD
    std::uint32_t validTo = 0;     // last valid day, YYYYMMDD
    std::uint32_t enterpriseId = 0;
    std::uint32_t applicationId = 0;
    char customerName[48] = {};     // 客户名称
    char customerAddress[48] = {};  // 客户地址

    bool operator==(const KeyCardInfo&) const = default;
};

// The record as the card stores it, and back.
void EncodeKeyCardInfo(const KeyCardInfo& info, std::span<std::uint8_t, kKeyCardInfoSize> out);
KeyCardInfo DecodeKeyCardInfo(std::span<const std::uint8_t, kKeyCardInfoSize> bytes);

// Puts a text into a record field: its first N bytes (cut in the middle of a character if need
// be, as the card has always stored it), the rest of the field zeros.
template <std::size_t N>
void SetInfoText(char (&field)[N], std::string_view text) {
    std::size_t i = 0;
    for (; i < N && i < text.size(); ++i) field[i] = text[i];
    for (; i < N; ++i) field[i] = '\0';
}

// A text field's bytes up to its first zero, or the whole field when it has none.
template <std::size_t N>
std::string_view InfoText(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}
