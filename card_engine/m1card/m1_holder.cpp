// Personal data and the trade list of an issued M1 user card.
#include "card_engine/m1card/m1_card.h"
#include "card_engine/m1card/m1_internal.h"
#include "card_engine/message/show_message.h"

#include <cstdio>
#include <cstring>
#include <ctime>

using namespace m1card;

// Opens the card and then writes two blocks of the identity sector (layout.work[0]) with its key
// B. The holder block is block 2, and byte 5 of block 0 is patched only if that write succeeded.
// It returns 1 when no card is found or the reset fails; OpenM1Card has already released the
// reader in that case, so no Disconnect is needed. Otherwise it returns the first writer's nonzero
// code or 0, and `uid` is filled only on 0.
int SetM1PersonalInfo(const char* certificate, std::uint32_t* uid, const CardOpContext& ctx,
                      const M1SectorLayout& layout, M1Key idKeyB, const char* name, std::uint8_t infoByte) {
    PCSC_M1 reader;
    std::uint32_t cardUid = 0;
    if (OpenM1Card(reader, ctx, kNoUserCard, &cardUid) != 0) return 1;
    int result = WriteM1HolderBlock(idKeyB, reader, ctx, layout, certificate, name);
    if (result == 0) result = UpdateM1InfoBlock(layout, reader, idKeyB, ctx, infoByte);
    reader.Disconnect();
    if (result == 0 && uid) *uid = cardUid;
    return result;
}

namespace {

// Appends the text, cut to the room left (the result always ends in NUL).
void Append(char* out, std::size_t outSize, const char* text) {
    // With no room even for the terminating NUL, nothing can be written.
    if (outSize == 0) return;
    // strnlen is bounded to outSize - 1, so even an unterminated buffer leaves room for the NUL.
    // For example, with outSize 10 and "abcdefgh" already in `out`, used is 8 and snprintf gets
    // size 2: it writes one character and the NUL.
    const std::size_t used = strnlen(out, outSize - 1);
    std::snprintf(out + used, outSize - used, "%s", text);
}

}  // namespace

// Appends one CSV line for each of nine records: blocks 0 to 2 of the three detail sectors
// work[2], work[3] and work[4], each read with the wallet key A. `out` must already hold a string,
// usually empty, because lines are appended to it. Returns -1 only when the card cannot be opened.
int ReadM1TradeList(char* out, std::size_t outSize, std::uint32_t* uid, const CardOpContext& ctx,
                    const M1SectorLayout& layout, M1Key walletKeyA) {
    PCSC_M1 reader;
    std::uint32_t cardUid = 0;
    if (OpenM1Card(reader, ctx, kNoUserCard, &cardUid) != 0) return -1;
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 3; ++n) {
            // The block number is sector * 4 + n. For example, work[2] = 5 with n = 2 gives block
            // 22. Block 3 of each sector is the trailer and is never read here.
            const auto block = static_cast<std::uint8_t>(layout.work[2 + i] * 4 + n);
            const char* failure = nullptr;
            M1Block data{};
            if (reader.MifareAuth(kM1KeyTypeA, block, walletKeyA) != 0) {
                failure = "对第%d扇区认证失败！";
            } else if (reader.MifareRead(block, data) != 0) {
                failure = "读取第%d扇区的流水清单记录失败！";
            }
            if (failure) {
                char text[128];
                // The %d in the message receives the loop index i (0 to 2), not the sector number
                // layout.work[2 + i].
                std::snprintf(text, sizeof text, failure, i);
                ShowMessage(text);
                reader.Disconnect();
                if (uid) *uid = cardUid;
                // Lines appended before the failure stay in `out`. The return value is still 0, so
                // the trailing "***" is the only sign in the output that the list stopped early.
                Append(out, outSize, "***\r\n");
                return 0;
            }
            const TradeRecordM1 r = TradeRecordM1::Parse(data);
            std::tm tm{};
            // A time that cannot be converted falls back to an all-zero tm, which prints as
            // 1900-01-00 00:00:00.
            if (!M1RecordLocalTime(r.time, &tm)) tm = std::tm{};
            char line[128];
            // operationId goes through int32 first, so any value above 0x7FFFFFFF prints as a
            // negative number.
            std::snprintf(line, sizeof line, "%d,%u,%02X,%ld,%04d-%02d-%02d %02d:%02d:%02d,%02X\r\n", r.serial,
                          r.amount, r.kind, static_cast<long>(static_cast<std::int32_t>(r.operationId)),
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r.check);
            Append(out, outSize, line);
        }
    }
    reader.Disconnect();
    if (uid) *uid = cardUid;
    return 0;
}
