/*
 * Builds the user card profile on top of CpuCard: an application DF with the transport key,
 * MAC-protected binary files, a 23-byte record file and a purse. It answers the purse commands
 * INITIALIZE, CREDIT FOR LOAD, DEBIT FOR PURCHASE and GET BALANCE. UseOf maps stored key types to
 * roles under four naming schemes, and the purse commands look keys up by role. The scheme is the
 * profile state written to an image. Initialize leaves a Transaction in transaction_, which only
 * the matching credit or debit consumes; BeforeCommand and ResetSession drop it otherwise.
 */
#include "sim/cpucard/user_card.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace sim::cpucard {
namespace {

const Bytes kUserCardAtr = {0x3B, 0x6C, 0x00, 0x02, 0x4E, 0x4F, 0x52, 0x49,
                            0x58, 0x2D, 0x55, 0x43, 0x00, 0x01, 0x00, 0x01};
// 2+3+4+1+6+4+3 = 23 bytes, laid out as above AddRecord.
constexpr std::size_t kRecordLength = 23;
constexpr std::size_t kRecordCount = 10;

// Low n bytes of v, most significant first; higher bytes are dropped, e.g. Be(0x12345, 2) gives 23
// 45.
Bytes Be(std::uint32_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// Reads up to four bytes; with more, earlier bytes are shifted out of the 32 bits.
std::uint32_t FromBe(const Bytes& b) {
    std::uint32_t v = 0;
    for (auto x : b) v = v << 8 | x;
    return v;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The input must have at least eight bytes; here it is always 4 random + 2 counter + 2.
crypto::Block ToBlock(const Bytes& b) {
    crypto::Block out{};
    std::copy_n(b.begin(), 8, out.begin());
    return out;
}

}  // namespace

// Throws for an AID outside 1 to 16 bytes. Version 1 adds files 0014 and 0019, and version 2 only
// 0014. Version 0 gets 0019 only if the maker gives olderFile0019 a size.
UserCard::UserCard(const Bytes& aid, const Key16& transportKey, int version, Bytes uid, UserCardMaker maker)
    : CpuCard(kUserCardAtr, std::move(uid)), naming_(maker.naming) {
    if (aid.empty() || aid.size() > 16) throw std::invalid_argument("AID must have 1 to 16 bytes");
    auto app = std::make_unique<Directory>();
    app->fid = 0x3F01;
    app->name = aid;
    app->parent = &Mf();
    app->hasKeyFile = true;
    // Type 39 index 0 is mapped to the main role by every naming scheme in UseOf.
    app->keys.push_back(Key{0x39, 0x00, {}, transportKey});
    app->files.push_back(MacProtectedFile(0x0015, 30, 1));
    app->files.push_back(MacProtectedFile(0x0016, 75, 1));
    if (version == 1 || version == 2) app->files.push_back(MacProtectedFile(0x0014, 256, 1));
    if (version == 1) app->files.push_back(MacProtectedFile(0x0019, 256, 2));
    if (version == 0 && maker.olderFile0019 != 0)
        app->files.push_back(MacProtectedFile(0x0019, maker.olderFile0019, 1));
    if (maker.keyIndexFile) app->files.push_back(MacProtectedFile(0x0017, 6, 1));
    ElementaryFile records;
    records.fid = 0x0018;
    records.sfi = 0x18;
    records.isRecordFile = true;
    records.recordLength = kRecordLength;
    records.recordCapacity = kRecordCount;
    app->files.push_back(std::move(records));
    // An empty purse marks this DF as the application; Application finds it by this field.
    app->purse = Purse{};
    Mf().children.push_back(std::move(app));
}

KeyUse UserCard::UseOf(const Key& key) const {
    if (naming_ == KeyNaming::Maker3) {
        switch (key.type) {
        case 0x04: return {KeyRole::Main, 0};
        case 0x03: return {KeyRole::Maintenance, key.index};
        case 0x34: return {KeyRole::Tac, key.index};
        case 0x05: return {KeyRole::ExternalAuth, key.index};
        case 0x3F: return {KeyRole::Credit, key.index};
        case 0x3E: return {KeyRole::Purchase, key.index};
        case 0x39: return {KeyRole::Main, 0};  // the transport key as the maker delivers the card
        default: return {KeyRole::Other, key.index};
        }
    }
    if (naming_ == KeyNaming::Maker4) {
        switch (key.type) {
        case 0x39: return key.index == 0 ? KeyUse{KeyRole::Main, 0} : KeyUse{KeyRole::ExternalAuth, key.index};
        case 0x36:
        case 0xF6: return {KeyRole::Maintenance, key.index};
        case 0x25: return {KeyRole::Tac, key.index};
        case 0x26: return {KeyRole::Credit, key.index};
        case 0x27: return {KeyRole::Purchase, key.index};
        default: return {KeyRole::Other, key.index};
        }
    }
    if (naming_ == KeyNaming::ByCommand) {
        switch (key.type) {
        case 0x39: return key.index == 0 ? KeyUse{KeyRole::Main, 0} : KeyUse{KeyRole::ExternalAuth, key.index};
        case 0x36: return {KeyRole::Maintenance, key.index};
        case 0x08: return {KeyRole::Tac, key.index};
        case 0x07: return {KeyRole::Credit, key.index};
        case 0x06: return {KeyRole::Purchase, key.index};
        default: return {KeyRole::Other, key.index};
        }
    }
    switch (key.type) {
    case 0x39: return {KeyRole::Main, 0};
    // A type 36 key stored with index 0 answers as maintenance key 1.
    case 0x36: return {KeyRole::Maintenance, static_cast<std::uint8_t>(key.index == 0 ? 1 : key.index)};
    case 0xF6: return {KeyRole::Maintenance, key.index};
    case 0xF4: return {KeyRole::Tac, key.index};
    case 0xF9: return {KeyRole::ExternalAuth, key.index};
    case 0xFF: return {KeyRole::Credit, key.index};
    case 0xFE: return {KeyRole::Purchase, key.index};
    default: return {KeyRole::Other, key.index};
    }
}

void UserCard::SaveProfileState(std::map<std::string, std::string>& out) const {
    // The default scheme writes no entry, and LoadProfileState reads a missing entry as the
    // default, so the two agree.
    if (naming_ == KeyNaming::ByCommand) out["keys"] = "bycommand";
    if (naming_ == KeyNaming::Maker3) out["keys"] = "maker3";
    if (naming_ == KeyNaming::Maker4) out["keys"] = "maker4";
}

void UserCard::LoadProfileState(const std::map<std::string, std::string>& in) {
    // Set first, so an image without an entry never keeps the scheme the card was built with.
    naming_ = KeyNaming::InRecord;
    if (const auto it = in.find("keys"); it != in.end()) {
        if (it->second == "bycommand") naming_ = KeyNaming::ByCommand;
        else if (it->second == "maker3") naming_ = KeyNaming::Maker3;
        else if (it->second == "maker4") naming_ = KeyNaming::Maker4;
        else throw std::runtime_error("user card with unknown key naming " + it->second);
    }
}

// First child of the MF with a purse; null if none has one.
Directory* UserCard::Application() {
    for (auto& d : Mf().children)
        if (d->purse) return d.get();
    return nullptr;
}

const Purse& UserCard::GetPurse() {
    Directory* app = Application();
    if (app == nullptr) throw std::logic_error("card has no purse");
    return *app->purse;
}

void UserCard::BeforeCommand(const Apdu& a) {
    // GET RESPONSE keeps the transaction, so a held-back reply can be fetched between initialise
    // and credit or debit.
    if (!transaction_ || a.ins == 0xC0) return;
    // A load continues only with 80 52 and a purchase only with 80 54; any other command, a new
    // initialise included, drops it.
    const bool continues = a.cla == 0x80 && (transaction_->load ? a.ins == 0x52 : a.ins == 0x54);
    if (!continues) transaction_.reset();
}

void UserCard::ResetSession() { transaction_.reset(); }

std::optional<Bytes> UserCard::ProfileCommand(const Apdu& a) {
    // Other classes and instructions return nullopt, leaving the command to the base card.
    if (a.cla != 0x80) return std::nullopt;
    switch (a.ins) {
    case 0x50: return Initialize(a);
    case 0x52: return CreditForLoad(a);
    case 0x54: return DebitForPurchase(a);
    case 0x5C: return GetBalance(a);
    default: return std::nullopt;
    }
}

Bytes UserCard::GetBalance(const Apdu& a) {
    // No data and Le exactly 4 are required.
    if (!a.data.empty() || !a.le || *a.le != 4) return Status(sw::kWrongLength);
    if (a.p1 != 0x00 || (a.p2 != 0x01 && a.p2 != 0x02)) return Status(sw::kWrongP1P2);
    if (!CurrentDf().purse) return Status(sw::kConditionsNotSatisfied);
    return WithStatus(Be(CurrentDf().purse->balance, 4));
}

// Data: key index 1, amount 4, terminal number 6.
Bytes UserCard::Initialize(const Apdu& a) {
    if (a.data.size() != 11) return Status(sw::kWrongLength);
    if ((a.p1 != 0x00 && a.p1 != 0x01) || (a.p2 != 0x01 && a.p2 != 0x02)) return Status(sw::kWrongP1P2);
    Directory& app = CurrentDf();
    if (!app.purse) return Status(sw::kConditionsNotSatisfied);
    Purse& purse = *app.purse;
    Transaction t;
    t.load = a.p1 == 0x00;
    // A load keeps P2 as the type; a purchase turns P2 02 into 06 and P2 01 into 05.
    t.type = t.load ? a.p2 : (a.p2 == 0x02 ? 0x06 : 0x05);
    t.amount.assign(a.data.begin() + 1, a.data.begin() + 5);
    t.terminal.assign(a.data.begin() + 5, a.data.end());
    const std::uint8_t keyIndex = a.data[0];
    const Key* key = FindKey(app, t.load ? KeyRole::Credit : KeyRole::Purchase, keyIndex);
    const Key* tac = FindKey(app, KeyRole::Tac, 1);
    if (key == nullptr || tac == nullptr) return Status(sw::kKeyIndexNotSupported);
    t.key = key->value;
    t.tacKey = tac->value;
    const std::uint32_t amount = FromBe(t.amount);
    // Refuses a load that would pass 32 bits: with a balance of 0xFFFFFFF0, at most 0x0F may be
    // loaded.
    if (t.load && amount > 0xFFFFFFFFu - purse.balance) return Status(sw::kWrongData);
    if (!t.load && amount > purse.balance) return Status(sw::kInsufficientFunds);
    t.random = Random(4);

    Bytes reply;
    if (t.load) {
        // CreditForLoad rebuilds this session key from the same random and online counter. This
        // works because the counter changes only after a credit succeeds.
        const crypto::Key8 sk =
            crypto::SessionKey(t.key, ToBlock(Cat({t.random, Be(purse.onlineCounter, 2), {0x80, 0x00}})));
        const auto mac1 = crypto::PurseMac(sk, Cat({Be(purse.balance, 4), t.amount, {t.type}, t.terminal}));
        reply = Cat({Be(purse.balance, 4),
                     Be(purse.onlineCounter, 2),
                     {keyIndex, 0x00},
                     t.random,
                     Bytes(mac1.begin(), mac1.end())});
    } else {
        // Balance, offline counter, overdraft limit, key index with 00 and random. A purchase
        // initialise carries no MAC.
        reply = Cat({Be(purse.balance, 4),
                     Be(purse.offlineCounter, 2),
                     Be(purse.overdraftLimit, 3),
                     {keyIndex, 0x00},
                     t.random});
    }
    Bytes out = ReplyWithData(std::move(reply));
    // Stored only after every check passed, so a refused initialise leaves nothing pending.
    transaction_ = std::move(t);
    return out;
}

// Data: date 4, time 3, MAC2 4.
Bytes UserCard::CreditForLoad(const Apdu& a) {
    if (a.data.size() != 11) return Status(sw::kWrongLength);
    if (!transaction_ || !transaction_->load || !CurrentDf().purse) return Status(sw::kConditionsNotSatisfied);
    // Taken out before the MAC check, so a wrong MAC2 also ends the transaction and cannot be
    // retried.
    const Transaction t = *std::exchange(transaction_, std::nullopt);
    Purse& purse = *CurrentDf().purse;
    const Bytes dateTime(a.data.begin(), a.data.begin() + 7);
    const crypto::Key8 sk =
        crypto::SessionKey(t.key, ToBlock(Cat({t.random, Be(purse.onlineCounter, 2), {0x80, 0x00}})));
    const auto mac2 = crypto::PurseMac(sk, Cat({t.amount, {t.type}, t.terminal, dateTime}));
    if (!crypto::EqualConstantTime(mac2, std::span(a.data).subspan(7, 4))) return Status(sw::kMacInvalid);

    // The counter before the load is the serial in the TAC and the record. The counter wraps from
    // 65535 to 0.
    const std::uint16_t serial = purse.onlineCounter;
    purse.balance += FromBe(t.amount);
    purse.onlineCounter = static_cast<std::uint16_t>(serial + 1);
    AddRecord(serial, t.amount, t.type, t.terminal, dateTime);
    const auto tac =
        crypto::Tac(t.tacKey, Cat({Be(purse.balance, 4), Be(serial, 2), t.amount, {t.type}, t.terminal, dateTime}));
    return ReplyWithData(Bytes(tac.begin(), tac.end()));
}

// Data: terminal transaction number 4, date 4, time 3, MAC1 4.
Bytes UserCard::DebitForPurchase(const Apdu& a) {
    if (a.data.size() != 15) return Status(sw::kWrongLength);
    if (!transaction_ || transaction_->load || !CurrentDf().purse) return Status(sw::kConditionsNotSatisfied);
    const Transaction t = *std::exchange(transaction_, std::nullopt);
    Purse& purse = *CurrentDf().purse;
    const Bytes number(a.data.begin(), a.data.begin() + 4);
    const Bytes dateTime(a.data.begin() + 4, a.data.begin() + 11);
    const crypto::Key8 sk =
        crypto::SessionKey(t.key, ToBlock(Cat({t.random, Be(purse.offlineCounter, 2), {number[2], number[3]}})));
    const auto mac1 = crypto::PurseMac(sk, Cat({t.amount, {t.type}, t.terminal, dateTime}));
    if (!crypto::EqualConstantTime(mac1, std::span(a.data).subspan(11, 4))) return Status(sw::kMacInvalid);
    const std::uint32_t amount = FromBe(t.amount);
    // The balance is read afresh here, so it is checked again against the amount.
    if (amount > purse.balance) return Status(sw::kInsufficientFunds);

    const std::uint16_t serial = purse.offlineCounter;
    purse.balance -= amount;
    purse.offlineCounter = static_cast<std::uint16_t>(serial + 1);
    AddRecord(serial, t.amount, t.type, t.terminal, dateTime);
    const auto tac = crypto::Tac(t.tacKey, Cat({t.amount, {t.type}, t.terminal, number, dateTime}));
    // Same session key as MAC1, over the amount alone.
    const auto mac2 = crypto::PurseMac(sk, t.amount);
    Bytes reply(tac.begin(), tac.end());
    reply.insert(reply.end(), mac2.begin(), mac2.end());
    return ReplyWithData(std::move(reply));
}

// Record: transaction serial 2, overdraft limit 3, amount 4, type 1, terminal 6, date 4, time 3.
void UserCard::AddRecord(std::uint16_t serial, const Bytes& amount, std::uint8_t type, const Bytes& terminal,
                         const Bytes& dateTime) {
    // Looks in the current DF. Without a record file the transaction still succeeds but is not
    // recorded.
    ElementaryFile* file = CurrentDf().FindFile(0x0018);
    if (file == nullptr || !file->isRecordFile) return;
    Bytes record = Cat({Be(serial, 2), Be(CurrentDf().purse->overdraftLimit, 3), amount, {type}, terminal, dateTime});
    record.resize(file->recordLength, 0x00);
    // Newest at the front; past capacity the oldest is cut off, so record 1 is the latest.
    file->records.insert(file->records.begin(), std::move(record));
    if (file->records.size() > file->recordCapacity) file->records.resize(file->recordCapacity);
}

}  // namespace sim::cpucard
