// What the e-purse operations share: the AID text, byte orders, the session key and the purse
// MAC, the transaction time, the step failure message, and the two reader connections.
#pragma once

#include "card_engine/reader/cpcsc.h"
#include "platform/clock/clock.h"

#include <array>
#include <cstdint>
#include <span>

namespace epurse {

using Aid = std::array<std::uint8_t, 16>;

// Exactly 32 hexadecimal digits (either case) to 16 bytes; false for any other text.
bool ParseAid(const char* text, Aid& aid);

// Shows "[step]处理出错,应用标识须为32位十六进制数字" for an AID text that is refused.
void ShowAidRefused(const char* step);

void PutBe32(std::uint32_t value, std::uint8_t out[4]);
std::uint32_t GetBe32(const std::uint8_t in[4]);
std::uint16_t GetBe16(const std::uint8_t in[2]);

// The transaction's moment: the date and time as 7 BCD bytes YYYYMMDDhhmmss and the same moment
// in seconds since 1970 (both from the one clock of the process).
struct TransactionTime {
    std::uint8_t bcd[7] = {};
    std::uint32_t seconds = 0;
};
TransactionTime TakeTransactionTime();

// An 8-byte purse session key; wiped when it goes out of scope.
class SessionKey {
public:
    SessionKey() = default;
    ~SessionKey();
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;

    // Two-key triple DES of `block` under `key`.
    void Derive(std::span<const std::uint8_t, 16> key, const std::uint8_t block[8]);
    // Takes the 8 bytes as they are (computed by a PSAM).
    void Set(const std::uint8_t bytes[8]);

    // Single-DES CBC-MAC with a zero initial value over the data padded with 80 00 .., first 4
    // bytes. At most 32 data bytes.
    void Mac(std::span<const std::uint8_t> data, std::uint8_t mac[4]) const;

private:
    std::uint8_t key_[8] = {};
};

// Compares two MACs in time independent of where they differ.
bool SameMac(const std::uint8_t a[4], const std::uint8_t b[4]);

// How a failed CREDIT FOR LOAD or DEBIT FOR PURCHASE reads (call ClearStatus before the
// command). True: the card refused it with a status word that leaves its memory as it was
// (62 xx and 64 xx, the checking errors 67 xx to 6F xx, the purse refusals 93 xx and 94 xx), so
// it did nothing. False: the outcome is in doubt: no proper answer came back, or a status word
// that says the card's memory may have changed (63 xx, 65 xx such as 65 81 memory failure) or
// that no rule reads as unchanged. A transaction in doubt is settled from the card's counters.
void ClearStatus(CPCSC& card);
bool CardRefused(const CPCSC& card);

}  // namespace epurse
