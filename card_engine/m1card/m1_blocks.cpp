// The blocks of an M1 user card: trailers, identification blocks, wallet block, records, the
// check byte, the record ring and the record time.
#include "card_engine/m1card/m1_card.h"
#include "card_engine/m1card/m1_internal.h"
#include "card_engine/util/convert.h"
#include "platform/clock/clock.h"

#include <algorithm>
#include <cstring>
#include <ctime>

// Six FF bytes, used as key A and key B of a card in the transport state.
const std::array<std::uint8_t, 6> kM1TransportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Key A fills bytes 0-5, the access bytes 6-9 and key B 10-15. The fixed 6-byte spans make the
// three copies fill exactly 16 bytes.
M1Block M1Trailer(M1Key keyA, const std::array<std::uint8_t, 4>& access, M1Key keyB) {
    M1Block b{};
    std::copy(keyA.begin(), keyA.end(), b.begin());
    std::copy(access.begin(), access.end(), b.begin() + 6);
    std::copy(keyB.begin(), keyB.end(), b.begin() + 10);
    return b;
}

M1Block M1IdInfoBlock(const std::uint8_t serialBcd[4], std::uint8_t infoByte) {
    M1Block b{};
    std::copy_n(serialBcd, 4, b.begin());
    // A fixed byte, as M1SectorMapBlock writes at byte 7; bytes 6-15 stay zero.
    b[4] = 0x05;
    b[5] = infoByte;
    return b;
}

M1Block M1SectorMapBlock(const std::uint8_t serialBcd[4], const M1SectorLayout& layout) {
    M1Block b{};
    std::copy_n(serialBcd, 4, b.begin());
    // Each detail sector takes 5 bits. For detail sectors 3, 4, 5: (3<<10)|(4<<5)|5 = 0x0C85, so
    // byte 4 is 0x0C and byte 5 is 0x85.
    const unsigned packed =
        ((layout.work[2] & 0x1Fu) << 10) | ((layout.work[3] & 0x1Fu) << 5) | (layout.work[4] & 0x1Fu);
    b[4] = static_cast<std::uint8_t>(packed >> 8);
    b[5] = static_cast<std::uint8_t>(packed);
    b[6] = layout.work[1];
    b[7] = 0x05;
    return b;
}

M1Block M1HolderBlock(const char* certificate, const char* name) {
    M1Block b{};
    // strnlen caps each text at 8 bytes: an 8-byte text fills its half with no NUL, and a shorter
    // one is followed by zeros.
    if (certificate) std::memcpy(b.data(), certificate, strnlen(certificate, 8));
    if (name) std::memcpy(b.data() + 8, name, strnlen(name, 8));
    return b;
}

// byte 15 becomes LuhnDigit15 over bytes 0 to 14; M1BlockSealed recomputes it for comparison.
void SealM1Block(M1Block& block) { block[15] = static_cast<std::uint8_t>(LuhnDigit15(block.data())); }

bool M1BlockSealed(const M1Block& block) { return block[15] == LuhnDigit15(block.data()); }

M1WalletBlock M1WalletBlock::Parse(const M1Block& b) {
    M1WalletBlock w;
    // b[3] is cast first because the promoted int shifted by 24 could reach the sign bit for bytes
    // of 0x80 and above.
    w.balance = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    std::copy_n(b.begin() + 4, 4, w.keep1);
    w.counter = static_cast<std::uint16_t>(b[8] | (b[9] << 8));
    w.serial = static_cast<std::uint16_t>((b[10] << 8) | b[11]);
    w.nextRecord = b[12];
    std::copy_n(b.begin() + 13, 2, w.keep2);
    return w;
}

// The exact inverse of Parse's byte layout; keep1 and keep2 go back unchanged, and byte 15 is
// recomputed, not copied.
M1Block M1WalletBlock::Build() const {
    M1Block b{};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(balance >> (8 * i));
    std::copy_n(keep1, 4, b.begin() + 4);
    b[8] = static_cast<std::uint8_t>(counter);
    b[9] = static_cast<std::uint8_t>(counter >> 8);
    b[10] = static_cast<std::uint8_t>(serial >> 8);
    b[11] = static_cast<std::uint8_t>(serial);
    b[12] = nextRecord;
    std::copy_n(keep2, 2, b.begin() + 13);
    SealM1Block(b);
    return b;
}

TradeRecordM1 TradeRecordM1::Parse(const M1Block& b) {
    TradeRecordM1 r;
    r.serial = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    r.amount = b[2] | (b[3] << 8) | (b[4] << 16) | (static_cast<std::uint32_t>(b[5]) << 24);
    r.kind = b[6];
    r.operationId = (static_cast<std::uint32_t>(b[7]) << 24) | (b[8] << 16) | (b[9] << 8) | b[10];
    r.time = (static_cast<std::uint32_t>(b[11]) << 24) | (b[12] << 16) | (b[13] << 8) | b[14];
    // Kept as read, not verified here.
    r.check = b[15];
    return r;
}

M1Block TradeRecordM1::Build() const {
    M1Block b{};
    b[0] = static_cast<std::uint8_t>(serial >> 8);
    b[1] = static_cast<std::uint8_t>(serial);
    for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<std::uint8_t>(amount >> (8 * i));
    b[6] = kind;
    for (int i = 0; i < 4; ++i) b[7 + i] = static_cast<std::uint8_t>(operationId >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[11 + i] = static_cast<std::uint8_t>(time >> (24 - 8 * i));
    SealM1Block(b);
    return b;
}

// Skips 0 on wrap: 0xFFFF is followed by 1.
std::uint16_t NextM1Counter(std::uint16_t value) { return value == 0xFFFF ? 1 : static_cast<std::uint16_t>(value + 1); }

// Block = sector × 4 on a 16-sector card. With detail sectors 6, 7, 8: pointer 25 gives 25; 27
// (trailer of 6) gives 28; 35 (trailer of 8) wraps to 24; 10 (sector 2) gives 24 with valid false.
// `valid` may be null.
std::uint8_t M1RecordBlockFor(std::uint8_t pointer, const M1SectorLayout& layout, bool* valid) {
    const std::uint8_t sector = pointer / 4;
    const std::uint8_t* details = layout.work + 2;
    const std::uint8_t* found = std::find(details, details + 3, sector);
    if (valid) *valid = found != details + 3;
    if (found == details + 3) return static_cast<std::uint8_t>(details[0] * 4);
    if (pointer % 4 != 3) return pointer;
    const std::ptrdiff_t next = (found - details + 1) % 3;
    return static_cast<std::uint8_t>(details[next] * 4);
}

namespace {

// 2000-01-01 00:00:00 in local time, as the C library's calendar count.
std::time_t Epoch2000() { return platform::ToCalendarTime({2000, 1, 1, 0, 0, 0, 0}); }

}  // namespace

// Either conversion failing (-1), or a clock before 2000, gives 0; spans past 32 bits clamp to
// 0xFFFFFFFF. For example, 2000-01-01 00:01:00 gives 60.
std::uint32_t M1RecordTimeNow() {
    const std::time_t t = platform::ToCalendarTime(platform::Now());
    const std::time_t epoch = Epoch2000();
    if (t == static_cast<std::time_t>(-1) || epoch == static_cast<std::time_t>(-1) || t < epoch) return 0;
    const long long seconds = static_cast<long long>(t - epoch);
    return seconds > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(seconds);
}

namespace m1card {

// The trade list's time of a record.
bool M1RecordLocalTime(std::uint32_t seconds, std::tm* out) {
    // The inverse of M1RecordTimeNow: adds the seconds to the 2000 epoch and breaks the sum into
    // local time. It is false when either step fails.
    const std::time_t epoch = Epoch2000();
    if (epoch == static_cast<std::time_t>(-1)) return false;
    const std::time_t t = epoch + static_cast<std::time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

}  // namespace m1card
