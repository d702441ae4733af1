// The wallet of an M1 user card: credit, deduction, balance, the wash and the small wallets.
#include "card_engine/log/log.h"
#include "card_engine/m1card/m1_card.h"
#include "card_engine/m1card/m1_internal.h"
#include "card_engine/message/show_message.h"
#include "card_engine/purse_register/purse_register.h"
#include "card_engine/util/convert.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdio>

using namespace m1card;

namespace {

enum class Kind { Credit, Deduction };

// The daily-log lines of the credit (1 to 8 as the platform has always written them) and of the
// deduction (only where it leaves its transaction incomplete).
void LogStep(Kind kind, int line, std::int32_t balance, std::uint32_t appSerial, std::uint32_t amount,
             std::uint32_t operationId) {
    // clang-format off
    static const char* const kCredit[] = {
        "open m1 card faile",
        "reset m1 card faile",
        "m1 card app_serial_id check faile",
        "m1 card auth faile",
        "m1 card read e-wallet faile",
        "m1 card write e-wallet faile",
        "m1 card write backup e-wallet faile",
        "m1 card write list faile",
        "m1 card balance would exceed its limit",
    };
    // clang-format on
    const char* name = kind == Kind::Credit ? "M1CardByCreditLoad" : "M1CardByDeduction";
    const char* amountName = kind == Kind::Credit ? "creditamount" : "deductionamount";
    LogWrite("[%s %d]%s,blance:%d,card_serial_num:%d,%s:%d,OperationID:%d", name, line, kCredit[line - 1], balance,
             static_cast<int>(appSerial), amountName, static_cast<int>(amount), static_cast<int>(operationId));
}

struct WalletRead {
    M1WalletBlock wallet;
    M1Block primary{};
    M1Block backup{};
    bool backupUsed = false;
};

// Reads both copies of the wallet block after the wallet sector was authenticated, by the copy
// rule of m1_card.h: block 1 when its check byte holds; its copy when block 1 cannot be read, or
// fails its check byte while `writeInDoubt` (the register holds a write of this wallet that was
// started and not settled); else -3 after a message, and nothing is taken.
int ReadWallet(PCSC_M1& reader, const M1SectorLayout& layout, bool writeInDoubt, WalletRead* out) {
    const auto first = static_cast<std::uint8_t>(layout.work[1] * 4 + 1);
    const bool primaryRead = reader.MifareRead(first, out->primary) == 0;
    if (primaryRead && M1BlockSealed(out->primary)) {
        out->wallet = M1WalletBlock::Parse(out->primary);
        // The copy is read too, so that a transaction repairs it when it differs.
        if (reader.MifareRead(first + 1, out->backup) != 0) out->backup.fill(0);
        return 0;
    }
    if (primaryRead && !writeInDoubt) {
        // Written by something other than this engine (or damaged) after its last write: the
        // copy is older and would bring back a balance the card no longer has.
        ShowMessage(
            "M1卡钱包数据的校验字节与本系统写入的不符，且本系统没有未完成的写入，不能以备份数据代替，"
            "本次操作未执行，请检查该卡钱包！");
        LogWrite("[M1 Wallet]wallet block %d fails its check byte and no write of ours is in doubt: nothing taken",
                 first);
        return -3;
    }
    if (reader.MifareRead(first + 1, out->backup) == 0 && M1BlockSealed(out->backup)) {
        out->wallet = M1WalletBlock::Parse(out->backup);
        out->backupUsed = true;
        LogWrite("[M1 Wallet]wallet block %d %s, its copy in block %d taken, balance:%u", first,
                 primaryRead ? "fails its check byte" : "unreadable", first + 1, out->wallet.balance);
        return 0;
    }
    if (primaryRead) {
        ShowMessage("M1卡钱包数据校验错误，且备份数据也无效，无法读取余额，请检查该卡！");
        LogWrite("[M1 Wallet]wallet block %d and its copy both fail their check byte", first);
    }
    return -3;
}

purse::CardKey RegisterKey(std::uint32_t appSerial, const M1SectorLayout& layout) {
    std::uint8_t bcd[4];
    IntToBcd(4, static_cast<std::int32_t>(appSerial), bcd);
    // The M1 wallet has no application identifier of its own: "M1" and its wallet sector.
    return {{bcd, bcd + 4}, {'M', '1', layout.work[1]}};
}

bool WriteInDoubtOnUid(const M1SectorLayout& layout, std::uint32_t uid) {
    purse::Register reg;
    reg.Open();  // a register that cannot be read holds nothing to go by
    const purse::CardKey sector = RegisterKey(0, layout);
    for (const purse::InDoubt& e : reg.Entries())
        if (e.key.application == sector.application && e.uid == uid && !purse::IsUncleared(reg.Path(), e.key))
            return true;
    return false;
}

struct Transaction {
    Kind kind;
    std::int32_t* balance;
    std::uint16_t* serial;
    const CardOpContext& ctx;
    const M1SectorLayout& layout;
    M1Key walletKeyA;
    M1Key idKeyA;
    std::uint32_t amount;
    std::uint32_t operationId;
    std::uint32_t appSerial;
    std::int32_t* incomplete;

    // The credit writes every line; the deduction only those of a transaction left incomplete.
    void Log(int line) const {
        if (kind == Kind::Credit || line == 7 || line == 8)
            LogStep(kind, line, *balance, appSerial, amount, operationId);
    }
    std::uint8_t WalletBlockNumber() const { return static_cast<std::uint8_t>(layout.work[1] * 4 + 1); }
    // The record of this transaction, written now.
    TradeRecordM1 RecordNow(std::uint16_t newSerial, std::uint32_t operation) const {
        TradeRecordM1 record;
        record.serial = newSerial;
        record.amount = amount;
        record.kind = kind == Kind::Credit ? kM1KindCredit : kM1KindDeduction;
        record.operationId = operation;
        record.time = M1RecordTimeNow();
        return record;
    }
};

// Writes the copy and the record of a transaction whose wallet block is written. Sets the
// incomplete flag, with a message and a log line, when either fails.
void FinishTransaction(const Transaction& t, PCSC_M1& reader, const M1Block& walletBlock, std::uint8_t recordBlock,
                       const TradeRecordM1& record, bool writeCopy) {
    const std::uint8_t copy = t.WalletBlockNumber() + 1;
    if (writeCopy && WriteM1Block(t.walletKeyA, reader, t.ctx, copy, kM1KeyTypeA, walletBlock) != 0) {
        ShowMessage(t.kind == Kind::Credit ? "充值写卡余额备份数据失败，由于该卡余额已修改，但充值步骤未完成！"
                                           : "冲正写卡余额备份数据失败，由于该卡余额已修改，但冲正步骤未完成！");
        *t.incomplete = 1;
        t.Log(7);
        return;
    }
    if (WriteM1Block(t.walletKeyA, reader, t.ctx, recordBlock, kM1KeyTypeA, record.Build()) != 0) {
        ShowMessage(t.kind == Kind::Credit ? "充值写卡充值清单数据失败，由于该卡余额已修改，但充值步骤未完成！"
                                           : "冲正写卡流水清单数据失败，由于该卡余额已修改，但冲正步骤未完成！");
        *t.incomplete = 1;
        t.Log(8);
    }
}

enum class Outcome { Done, NotDone, Unclear };

// What the wallet shows of a transaction recorded before its wallet write.
Outcome Settle(const purse::InDoubt& doubt, const M1WalletBlock& wallet) {
    const std::uint32_t after = doubt.direction == purse::Direction::Credit ? doubt.balanceBefore + doubt.amount
                                                                            : doubt.balanceBefore - doubt.amount;
    if (wallet.serial == doubt.counterBefore && wallet.balance == doubt.balanceBefore) return Outcome::NotDone;
    if (wallet.serial == NextM1Counter(doubt.counterBefore) && wallet.balance == after) return Outcome::Done;
    return Outcome::Unclear;
}

const char* OutcomeName(Outcome o) {
    return o == Outcome::Done ? "done" : o == Outcome::NotDone ? "not done" : "unclear";
}

void ShowRegisterUnusable(const purse::Register& reg) {
    std::string text = "交易登记文件无法使用，为避免重复扣款或充值，本次交易未执行：" + reg.Describe();
    ShowMessage(text.c_str());
    LogWrite("[M1 Wallet]purse register unusable, nothing written: %s", reg.Describe().c_str());
}

int RunTransaction(const Transaction& t) {
    // A failure before the wallet is read leaves an earlier transaction of the card unsettled.
    auto stopped = [&t](int line, int code) {
        t.Log(line);
        ShowM1StillInDoubt(t.appSerial, t.layout);
        return code;
    };
    PCSC_M1 reader;
    std::uint32_t uid = 0;
    switch (OpenM1Card(reader, t.ctx, kNoMotherCard, &uid)) {
    case 1: return stopped(1, -1);
    case 2: return stopped(2, -4);
    default: break;
    }
    struct Release {
        PCSC_M1& r;
        ~Release() { r.Disconnect(); }
    } release{reader};

    if (CheckM1AppSerial(t.idKeyA, reader, static_cast<std::uint8_t>(t.layout.work[0] * 4 + 1), t.appSerial) != 0)
        return stopped(3, -5);
    const std::uint8_t walletBlock = t.WalletBlockNumber();
    if (reader.MifareAuth(kM1KeyTypeA, walletBlock, t.walletKeyA) != 0) return stopped(4, -2);

    purse::Register reg;
    const purse::CardKey key = RegisterKey(t.appSerial, t.layout);
    const purse::Direction direction = t.kind == Kind::Credit ? purse::Direction::Credit : purse::Direction::Debit;
    if (!reg.Open() || !reg.HasRoomFor(key)) {
        ShowRegisterUnusable(reg);
        return -11;
    }
    if (purse::IsUncleared(reg.Path(), key)) {
        // The record left by a transaction of this process whose outcome was known: no write in
        // doubt, and settling it would take this transaction for its repetition.
        if (reg.Find(key) != nullptr && !reg.Clear(key)) {
            ShowRegisterUnusable(reg);
            return -11;
        }
        purse::ForgetUncleared(reg.Path(), key);
    }
    WalletRead read;
    if (ReadWallet(reader, t.layout, reg.Find(key) != nullptr, &read) != 0) return stopped(5, -3);
    M1WalletBlock wallet = read.wallet;

    // A transaction of this card left in doubt is settled from the wallet before anything else.
    if (const purse::InDoubt* doubt = reg.Find(key)) {
        const purse::InDoubt earlier = *doubt;
        const Outcome outcome = Settle(earlier, wallet);
        LogWrite("[M1 Wallet]earlier %s of %u (operation %u) on card %u settled: %s, balance:%u",
                 earlier.direction == purse::Direction::Credit ? "credit" : "deduction", earlier.amount,
                 earlier.reference, t.appSerial, OutcomeName(outcome), wallet.balance);
        if (!reg.Clear(key)) {
            ShowRegisterUnusable(reg);
            return -11;
        }
        if (outcome == Outcome::Unclear) {
            ShowMessage("该卡上次未确认结果的交易无法从卡上判明是否已完成，本次交易未执行，请核对该卡余额与交易明细！");
            return -3;
        }
        if (outcome == Outcome::Done && earlier.direction == direction && earlier.amount == t.amount) {
            // This is the repetition of a transaction that the card carried out: report it done,
            // and finish what the card is still missing of it.
            *t.balance = static_cast<std::int32_t>(earlier.balanceBefore);
            *t.serial = wallet.serial;
            const TradeRecordM1 record = t.RecordNow(wallet.serial, earlier.reference);
            const auto recordBlock = static_cast<std::uint8_t>(wallet.nextRecord - 1);
            bool valid = false;
            if (M1RecordBlockFor(recordBlock, t.layout, &valid) == recordBlock && valid) {
                FinishTransaction(t, reader, wallet.Build(), recordBlock, record, read.backup != wallet.Build());
            }
            return 0;
        }
        if (outcome == Outcome::Done) {
            ShowMessage(earlier.direction == purse::Direction::Credit ? "该卡上次未确认结果的充值交易已在卡上完成。"
                                                                      : "该卡上次未确认结果的冲正交易已在卡上完成。");
        }
    }

    *t.balance = static_cast<std::int32_t>(wallet.balance);
    if (t.kind == Kind::Deduction) {
        if (wallet.balance < t.amount) {
            char text[256];
            std::snprintf(text, sizeof text, "目前卡上余额只有%0.2f元，无法冲正所输入的金额，请检查确认冲正金额!",
                          wallet.balance / 100.0);
            ShowMessage(text);
            return -4;
        }
    } else if (t.amount > kM1MaxBalance - std::min(wallet.balance, kM1MaxBalance)) {
        char text[256];
        std::snprintf(text, sizeof text, "目前卡上余额为%0.2f元，充值后将超出卡上余额上限%0.2f元，无法充值!",
                      wallet.balance / 100.0, kM1MaxBalance / 100.0);
        ShowMessage(text);
        t.Log(9);
        return -4;
    }

    const M1WalletBlock before = wallet;
    wallet.balance = t.kind == Kind::Credit ? wallet.balance + t.amount : wallet.balance - t.amount;
    wallet.counter = NextM1Counter(wallet.counter);
    wallet.serial = NextM1Counter(wallet.serial);
    *t.serial = wallet.serial;
    bool pointerValid = false;
    const std::uint8_t recordBlock = M1RecordBlockFor(wallet.nextRecord, t.layout, &pointerValid);
    if (!pointerValid)
        LogWrite("[M1 Wallet]next record block %d of card %u is not a detail block, the records start again at %d",
                 wallet.nextRecord, t.appSerial, recordBlock);
    wallet.nextRecord = static_cast<std::uint8_t>(recordBlock + 1);
    const M1Block newBlock = wallet.Build();

    // Written ahead: should the card leave before the write is known to have happened, the next
    // transaction on it finds out from the wallet whether it did.
    purse::InDoubt doubt;
    doubt.key = key;
    doubt.direction = direction;
    doubt.amount = t.amount;
    doubt.balanceBefore = before.balance;
    doubt.counterBefore = before.serial;
    doubt.reference = t.operationId;
    doubt.uid = uid;
    if (!reg.Record(doubt)) {
        ShowRegisterUnusable(reg);
        return -11;
    }
    if (const int written = WriteM1BlockQuiet(t.walletKeyA, reader, t.ctx, walletBlock, kM1KeyTypeA, newBlock);
        written != 0) {
        char failure[128];
        reader.FormatApduError(failure, "");
        // The write's own status word; a write whose answer was lost leaves the authentication's.
        const std::uint8_t sw1 = reader.Sw1;
        const std::uint8_t sw2 = reader.Sw2;
        // A refused authentication sent no write. A failed write may have been carried out with
        // only its answer lost: look once more.
        M1Block now{};
        const bool asked = written == -1 || (reader.MifareAuth(kM1KeyTypeA, walletBlock, t.walletKeyA) == 0 &&
                                             reader.MifareRead(walletBlock, now) == 0);
        if (!asked) {
            ShowMessage(failure);
            ShowMessage(t.kind == Kind::Credit
                            ? "充值写卡时卡片离开，无法确定余额是否已修改！请将该卡放好后重新充值同一金额，"
                              "系统会先核对该卡，已完成的充值不会重复。"
                            : "冲正写卡时卡片离开，无法确定余额是否已修改！请将该卡放好后重新冲正同一金额，"
                              "系统会先核对该卡，已完成的冲正不会重复。");
            LogWrite("[M1 Wallet]%s of %u (operation %u) on card %u in doubt: the card left during the wallet write",
                     t.kind == Kind::Credit ? "credit" : "deduction", t.amount, t.operationId, t.appSerial);
            t.Log(6);
            return -11;
        }
        if (written == -1 || now != newBlock) {
            ShowMessage(failure);
            if (!reg.Clear(key)) {
                purse::NoteUncleared(reg.Path(), key);
                ShowMessage((reg.Describe() + "，请在此卡的下一笔交易之前更正该文件!").c_str());
            }
            t.Log(6);
            return -11;
        }
        if (!(sw1 == 0x90 && sw2 == 0x00)) {
            // The card answered with a status word that leaves the write in doubt, and the block
            // read back shows it written: the operator is told why the transaction stands.
            char text[256];
            std::snprintf(text, sizeof text, "%s写卡应答%02x %02x，已读回核对：余额已写入，%s",
                          t.kind == Kind::Credit ? "充值" : "冲正", sw1, sw2,
                          t.kind == Kind::Credit ? "充值已完成。" : "冲正已完成。");
            ShowMessage(text);
            LogWrite("[M1 Wallet]wallet block %d of card %u was written though the card answered %02x %02x",
                     walletBlock, t.appSerial, sw1, sw2);
        } else {
            LogWrite("[M1 Wallet]wallet block %d of card %u was written though its answer was lost", walletBlock,
                     t.appSerial);
        }
    }
    if (!reg.Clear(key)) {
        purse::NoteUncleared(reg.Path(), key);
        ShowMessage((reg.Describe() + "，请在此卡的下一笔交易之前更正该文件!").c_str());
        LogWrite("[M1 Wallet]purse register not cleared after the wallet write: %s", reg.Describe().c_str());
    }

    FinishTransaction(t, reader, newBlock, recordBlock, t.RecordNow(wallet.serial, t.operationId), true);
    return 0;
}

}  // namespace

void ShowM1StillInDoubt(std::uint32_t appSerial, const M1SectorLayout& layout) {
    purse::Register reg;
    reg.Open();  // a register that cannot be read tells nothing; one that is read-only still does
    const purse::InDoubt* doubt = reg.Find(RegisterKey(appSerial, layout));
    if (doubt == nullptr) return;
    char text[512];
    std::snprintf(text, sizeof text,
                  doubt->direction == purse::Direction::Credit
                      ? "该卡上次未确认结果的充值(应用序列号%u,金额%u分)仍未核对：请将该卡放好后重新充值同一金额，"
                        "系统会先核对该卡，已完成的充值不会重复。"
                      : "该卡上次未确认结果的冲正(应用序列号%u,金额%u分)仍未核对：请将该卡放好后重新冲正同一金额，"
                        "系统会先核对该卡，已完成的冲正不会重复。",
                  appSerial, doubt->amount);
    ShowMessage(text);
}

int M1CardByCreditLoad(std::int32_t* balance, std::uint16_t* serial, const CardOpContext& ctx,
                       const M1SectorLayout& layout, M1Key walletKeyA, M1Key idKeyA, std::uint32_t amount,
                       std::uint32_t operationId, std::uint32_t appSerial, std::int32_t* incomplete) {
    return RunTransaction(
        {Kind::Credit, balance, serial, ctx, layout, walletKeyA, idKeyA, amount, operationId, appSerial, incomplete});
}

int M1CardByDeduction(std::int32_t* balance, std::uint16_t* serial, const CardOpContext& ctx,
                      const M1SectorLayout& layout, M1Key walletKeyA, M1Key idKeyA, std::uint32_t amount,
                      std::uint32_t operationId, std::uint32_t appSerial, std::int32_t* incomplete) {
    return RunTransaction({Kind::Deduction, balance, serial, ctx, layout, walletKeyA, idKeyA, amount, operationId,
                           appSerial, incomplete});
}

std::int32_t GetM1Balance(const CardOpContext& ctx, M1Key walletKeyA, const M1SectorLayout& layout) {
    PCSC_M1 reader;
    std::uint32_t uid = 0;
    switch (OpenM1Card(reader, ctx, kNoUserCard, &uid)) {
    case 1: return -1;
    case 2: return -4;
    default: break;
    }
    std::int32_t result = -2;
    if (reader.MifareAuth(kM1KeyTypeA, static_cast<std::uint8_t>(layout.work[1] * 4 + 1), walletKeyA) == 0) {
        // Only a write of ours in doubt lets the copy stand for a block 1 that fails its check
        // byte. The balance reads no application serial: the register is asked for a record of
        // this wallet sector made on a card with this UID (M1 cards keep theirs).
        WalletRead read;
        result = ReadWallet(reader, layout, WriteInDoubtOnUid(layout, uid), &read) == 0
                     ? static_cast<std::int32_t>(read.wallet.balance)
                     : -3;
    }
    reader.Disconnect();
    return result;
}

namespace {

bool IsWorkSector(const M1SectorLayout& layout, int s) {
    for (std::uint8_t w : layout.work)
        if (w == s) return true;
    return false;
}

bool IsReserved(const M1SectorLayout& layout, int s) {
    for (int i = 0; i < layout.reservedCount && i < 16; ++i)
        if (layout.reservedSectors[i] == s) return true;
    return false;
}

// One block of the wash: with `key` as key B, and when that fails, after a reset, with the
// transport key as key A (the sector was never issued, or already washed). The second failure's
// code.
int WashBlock(PCSC_M1& reader, const CardOpContext& ctx, M1Key key, std::uint8_t block, const M1Block& data) {
    if (WriteM1BlockQuiet(key, reader, ctx, block, kM1KeyTypeB, data) == 0) return 0;
    reader.MifareReset();
    return WriteM1Block(M1Key(kM1TransportKey), reader, ctx, block, kM1KeyTypeA, data);
}

// The same for a protected sector, whose two attempts both write quietly.
int WashProtectedBlock(PCSC_M1& reader, const CardOpContext& ctx, M1Key key, std::uint8_t block, const M1Block& data) {
    if (WriteM1BlockQuiet(key, reader, ctx, block, kM1KeyTypeB, data) == 0) return 0;
    reader.MifareReset();
    return WriteM1BlockQuiet(M1Key(kM1TransportKey), reader, ctx, block, kM1KeyTypeA, data);
}

}  // namespace

int FormatM1Card(M1Key idKeyB, M1Key walletKeyB, const CardOpContext& ctx, const M1SectorLayout& layout,
                 M1Key protectedKeyB, M1Key transportKeyA, M1Key transportKeyB) {
    PCSC_M1 reader;
    std::uint32_t uid = 0;
    if (OpenM1Card(reader, ctx, kNoM1UserCard, &uid) != 0) return -1;
    const M1Block transport = M1Trailer(transportKeyA, kM1AccessTransport, transportKeyB);
    const M1Block zero{};
    int result = 0;
    // Work sectors are known by their role before the reserved list is looked at: a work sector
    // that the definition also names as reserved (in the other letter case) is still washed.
    for (int s = 0; s < 16 && result == 0; ++s) {
        const bool work = IsWorkSector(layout, s);
        if (!work && IsReserved(layout, s)) continue;
        reader.MifareReset();
        const auto base = static_cast<std::uint8_t>(s * 4);
        if (s == layout.work[0]) {
            result = WriteM1Block(idKeyB, reader, ctx, base, kM1KeyTypeB, zero);
            if (result == 0) result = WriteM1Block(idKeyB, reader, ctx, base + 1, kM1KeyTypeB, zero);
            if (result == 0) result = WriteM1BlockQuiet(idKeyB, reader, ctx, base + 2, kM1KeyTypeB, zero);
            if (result == 0) result = WriteM1BlockQuiet(idKeyB, reader, ctx, base + 3, kM1KeyTypeB, transport);
        } else {
            const M1Key key = work ? walletKeyB : protectedKeyB;
            const auto wash = work ? WashBlock : WashProtectedBlock;
            for (int n = s == 0 ? 1 : 0; n < 3 && result == 0; ++n)
                result = wash(reader, ctx, key, static_cast<std::uint8_t>(base + n), zero);
            if (result == 0) result = wash(reader, ctx, key, base + 3, transport);
        }
    }
    reader.Disconnect();
    return result;
}

int ActivateM1SmallWallet(M1Key newKeyA, M1Key newKeyB, const CardOpContext& ctx, const std::uint8_t sectors[2],
                          M1Key protectedKeyB) {
    PCSC_M1 reader;
    std::uint32_t uid = 0;
    if (OpenM1Card(reader, ctx, kNoM1UserCard, &uid) != 0) return -1;
    const M1Block trailer = M1Trailer(newKeyA, kM1AccessTransport, newKeyB);
    const std::uint8_t order[2] = {std::min(sectors[0], sectors[1]), std::max(sectors[0], sectors[1])};
    int result = 0;
    for (int i = 0; i < 2 && result == 0; ++i) {
        const auto base = static_cast<std::uint8_t>(order[i] * 4);
        for (int n = order[i] == 0 ? 1 : 0; n < 3 && result == 0; ++n)
            result =
                WriteM1Block(protectedKeyB, reader, ctx, static_cast<std::uint8_t>(base + n), kM1KeyTypeB, M1Block{});
        if (result == 0) result = WriteM1Block(protectedKeyB, reader, ctx, base + 3, kM1KeyTypeB, trailer);
    }
    reader.Disconnect();
    return result;
}
