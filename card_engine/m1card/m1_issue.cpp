// Detection, the block writers, the application-serial check, the identification blocks and the
// issue of an M1 user card.
#include "card_engine/m1card/m1_card.h"
#include "card_engine/m1card/m1_internal.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/convert.h"

#include <string.h>  // explicit_bzero

#include <cstdio>

namespace m1card {

// The UID goes through `uid` before it is tested, so `uid` must not be null, and a caller sees 0
// when no card answered.
int OpenM1Card(PCSC_M1& reader, const CardOpContext& ctx, const char* noCard, std::uint32_t* uid) {
    *uid = reader.Connect(ctx.UserCardSlot);
    if (*uid == 0) {
        reader.Disconnect();
        ShowMessage(noCard);
        return 1;
    }
    // The card is activated here, before any MifareAuth or read that follows.
    if (reader.MifareReset() != 0) {
        reader.Disconnect();
        ShowMessage(kResetFailed);
        return 2;
    }
    return 0;
}

}  // namespace m1card

using namespace m1card;

namespace {

// Authenticates the block and then writes it. It returns -1 when the authentication was refused,
// meaning no write was sent, and -2 when the write failed. The wallet transaction relies on this
// distinction when it decides whether to read the block back. The progress callback runs only
// after a successful write, and `loud` decides whether the reader shows its APDU error.
int WriteBlock(M1Key key, PCSC_M1& reader, const CardOpContext& ctx, std::uint8_t block, std::uint8_t keyType,
               const M1Block& data, bool loud) {
    if (reader.MifareAuth(keyType, block, key) != 0) {
        if (loud) reader.ShowApduError("");
        return -1;
    }
    if (reader.MifareWrite(block, data) != 0) {
        if (loud) reader.ShowApduError("");
        return -2;
    }
    if (ctx.OnProgress) ctx.OnProgress(ctx.ProgressArg);
    return 0;
}

}  // namespace

// Only the UID is taken: the reader is released at once, with no reset or authentication. The UID
// is stored low byte first, twice. For example, 0x11223344 gives 44 33 22 11 44 33 22 11.
int DetectM1UserCard(const CardOpContext& ctx, std::uint8_t cardData[8]) {
    PCSC_M1 reader;
    const std::uint32_t uid = reader.Connect(ctx.UserCardSlot);
    reader.Disconnect();
    if (uid == 0) {
        ShowMessage(kNoUserCard);
        return 1;
    }
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 4; ++i) cardData[half * 4 + i] = static_cast<std::uint8_t>(uid >> (8 * i));
    return 0;
}

int WriteM1Block(M1Key key, PCSC_M1& reader, const CardOpContext& ctx, std::uint8_t block, std::uint8_t keyType,
                 const M1Block& data) {
    return WriteBlock(key, reader, ctx, block, keyType, data, true);
}

int WriteM1BlockQuiet(M1Key key, PCSC_M1& reader, const CardOpContext& ctx, std::uint8_t block, std::uint8_t keyType,
                      const M1Block& data) {
    return WriteBlock(key, reader, ctx, block, keyType, data, false);
}

// Prints the first four bytes as hex digits and parses the leading decimal digits, so a BCD serial
// reads back as its decimal value. For example, bytes 12 34 56 78 give 12345678. Parsing stops at
// the first nibble from A to F, so bytes 12 3A give 123. A read failure and a mismatch both return
// -3.
int CheckM1AppSerial(M1Key keyA, PCSC_M1& reader, std::uint8_t block, std::uint32_t expected) {
    if (reader.MifareAuth(kM1KeyTypeA, block, keyA) != 0) {
        ShowMessage("校验M1卡应用序列号认证失败！");
        return -2;
    }
    M1Block data{};
    if (reader.MifareRead(block, data) != 0) {
        ShowMessage("读取M1卡应用序列号失败！");
        return -3;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02x%02x", data[0], data[1], data[2], data[3]);
    unsigned long long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value != expected) {
        ShowMessage("M1卡上保存的应用序列号与需要操作业务的应用序列号不一致，请确认是否卡搞乱了！");
        return -3;
    }
    return 0;
}

// The holder block is block 2 of the identity sector, written with that sector's key B.
int WriteM1HolderBlock(M1Key idKeyB, PCSC_M1& reader, const CardOpContext& ctx, const M1SectorLayout& layout,
                       const char* certificate, const char* name) {
    return WriteM1Block(idKeyB, reader, ctx, static_cast<std::uint8_t>(layout.work[0] * 4 + 2), kM1KeyTypeB,
                        M1HolderBlock(certificate, name));
}

// Read-modify-write of block 0 of the identity sector: only byte 5 changes. An authentication
// failure returns -2, a read failure -3, and any failure of the write itself (which authenticates
// again) returns -11.
int UpdateM1InfoBlock(const M1SectorLayout& layout, PCSC_M1& reader, M1Key idKeyB, const CardOpContext& ctx,
                      std::uint8_t infoByte) {
    const auto block = static_cast<std::uint8_t>(layout.work[0] * 4);
    if (reader.MifareAuth(kM1KeyTypeB, block, idKeyB) != 0) return -2;
    M1Block data{};
    if (reader.MifareRead(block, data) != 0) return -3;
    data[5] = infoByte;
    return WriteM1Block(idKeyB, reader, ctx, block, kM1KeyTypeB, data) == 0 ? 0 : -11;
}

// Writes, in order: the map block (identity block 1), a zeroed wallet block 0, the same wallet
// block into blocks 1 and 2, and an empty record into blocks 0 to 2 of work[2], work[3] and
// work[4]. Blocks 1 and 2 are the primary and the copy that ReadWallet compares. The first failure
// returns its code and leaves the earlier writes in place.
int InitM1Wallet(M1Key idKeyB, const CardOpContext& ctx, PCSC_M1& reader, const M1SectorLayout& layout,
                 M1Key walletKeyB, const std::uint8_t serialBcd[4]) {
    const std::uint8_t id = layout.work[0];
    const std::uint8_t wallet = layout.work[1];
    if (int r = WriteM1Block(idKeyB, reader, ctx, id * 4 + 1, kM1KeyTypeB, M1SectorMapBlock(serialBcd, layout)); r != 0)
        return r;
    if (int r = WriteM1Block(walletKeyB, reader, ctx, wallet * 4, kM1KeyTypeB, M1Block{}); r != 0) return r;
    M1WalletBlock initial;
    // The record pointer starts at the first block of the first detail sector; for example,
    // work[2] = 5 gives 20.
    initial.nextRecord = static_cast<std::uint8_t>(layout.work[2] * 4);
    const M1Block walletBlock = initial.Build();
    for (int copy = 1; copy <= 2; ++copy)
        if (int r = WriteM1Block(walletKeyB, reader, ctx, wallet * 4 + copy, kM1KeyTypeB, walletBlock); r != 0)
            return r;
    const M1Block empty = TradeRecordM1{}.Build();
    for (int detail = 2; detail <= 4; ++detail)
        for (int n = 0; n < 3; ++n)
            if (int r = WriteM1Block(walletKeyB, reader, ctx, layout.work[detail] * 4 + n, kM1KeyTypeB, empty); r != 0)
                return r;
    return 0;
}

int IssueM1Card(const CardOpContext& ctx, const M1SectorLayout& layout, std::uint32_t appSerial, M1Key transportKey,
                const EnterpriseKeyTable& keys, const char* certificate, const char* name, int appMode,
                std::uint8_t infoByte, std::uint32_t* uid) {
    // The card keeps 8 digits: a longer serial would be stored cut and fail every later check.
    if (appSerial > kM1MaxAppSerial) {
        ShowMessage("应用序列号超出范围(须小于100000000)，发卡失败！");
        return kM1IssueSerialTooLarge;
    }
    std::uint8_t serialBcd[4];
    // After the range check, the serial fits the eight BCD digits that CheckM1AppSerial later
    // reads back as decimal.
    IntToBcd(4, static_cast<std::int32_t>(appSerial), serialBcd);

    PCSC_M1 reader;
    std::uint32_t cardUid = 0;
    if (OpenM1Card(reader, ctx, kNoUserCard, &cardUid) != 0) return 1;

    M1Block idTrailer = M1Trailer(M1SlotKey(keys, kM1SlotIdA), kM1AccessIdAndProtected, M1SlotKey(keys, kM1SlotIdB));
    M1Block walletTrailer =
        M1Trailer(M1SlotKey(keys, kM1SlotWalletA), kM1AccessWallet, M1SlotKey(keys, kM1SlotWalletB));
    M1Block protectedTrailer =
        M1Trailer(M1SlotKey(keys, kM1SlotProtectedA), kM1AccessIdAndProtected, M1SlotKey(keys, kM1SlotProtectedB));
    const bool idOnly = appMode == kM1AppModeIdOnly;
    auto wipe = [&] {
        explicit_bzero(idTrailer.data(), idTrailer.size());
        explicit_bzero(walletTrailer.data(), walletTrailer.size());
        explicit_bzero(protectedTrailer.data(), protectedTrailer.size());
    };

    int result = 0;
    // Each trailer block (s * 4 + 3) is authenticated with the transport key A and replaced. After
    // that the sector answers only to the keys in the new trailer, which is why every write after
    // this loop uses keys taken from `keys`. Sectors that are neither work sectors nor listed as
    // protected are left untouched, and the loop stops at the first failure.
    for (int s = 0; s < 16 && result == 0; ++s) {
        const auto trailer = static_cast<std::uint8_t>(s * 4 + 3);
        if (s == layout.work[0]) {
            result = WriteM1Block(transportKey, reader, ctx, trailer, kM1KeyTypeA, idTrailer);
        } else if (s == layout.work[1] || s == layout.work[2] || s == layout.work[3] || s == layout.work[4]) {
            if (!idOnly) result = WriteM1Block(transportKey, reader, ctx, trailer, kM1KeyTypeA, walletTrailer);
        } else {
            // The i < 16 bound caps the scan of protectedSectors whatever protectedCount holds.
            for (int i = 0; i < layout.protectedCount && i < 16 && result == 0; ++i)
                if (layout.protectedSectors[i] == s)
                    result = WriteM1Block(transportKey, reader, ctx, trailer, kM1KeyTypeA, protectedTrailer);
        }
    }
    // The trailers are cleared whether the loop succeeded or not.
    wipe();
    const M1Key idKeyB = M1SlotKey(keys, kM1SlotIdB);
    if (result == 0) result = WriteM1HolderBlock(idKeyB, reader, ctx, layout, certificate, name);
    if (result == 0)
        result = WriteM1Block(idKeyB, reader, ctx, static_cast<std::uint8_t>(layout.work[0] * 4), kM1KeyTypeB,
                              M1IdInfoBlock(serialBcd, infoByte));
    // In ID-only mode the wallet and detail trailers were never written, so the wallet key B would
    // not open those sectors; the wallet is therefore set up only in the other modes.
    if (result == 0 && !idOnly)
        result = InitM1Wallet(idKeyB, ctx, reader, layout, M1SlotKey(keys, kM1SlotWalletB), serialBcd);
    reader.Disconnect();
    if (result == 0 && uid) *uid = cardUid;
    return result;
}
