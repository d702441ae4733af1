/*
 * PSAM profile: DES INIT stores a session key that DES CRYPT uses until reset, and INIT SAM FOR
 * PURCHASE records a pending purchase that the next CREDIT SAM FOR PURCHASE consumes.
 * BeforeCommand drops that purchase before any command other than 80 72 or GET RESPONSE, so the
 * INIT reply can be fetched and then credited. The transaction number survives reset and is kept
 * in the card image through the profile state.
 */
#include "sim/cpucard/psam.h"

#include "sim/cpucard/key_card.h"
#include "sim/crypto/diversify.h"

#include <algorithm>
#include <stdexcept>

namespace sim::cpucard {
namespace {

const Bytes kPsamAtr = {0x3B, 0x6C, 0x00, 0x02, 0x4E, 0x4F, 0x52, 0x49, 0x58, 0x2D, 0x53, 0x41, 0x00, 0x01, 0x00, 0x01};

// Takes no bounds check; callers check lengths first, e.g. InitForPurchase requires 28 bytes, so
// offset 20 plus 8 fits exactly.
template <std::size_t N>
std::array<std::uint8_t, N> Take(const Bytes& b, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

}  // namespace

Psam::Psam(const Key16& transportKey) : CpuCard(kPsamAtr, {}) {
    Directory& mf = Mf();
    mf.hasKeyFile = true;
    mf.keys.push_back(Key{0x00, 0x00, {0x00, 0x00, 0x00}, transportKey});
    // Both files start zeroed and are writable only by secured UPDATE BINARY under MF maintenance
    // key 1.
    mf.files.push_back(MacProtectedFile(0x0015, 14, 1));
    mf.files.push_back(MacProtectedFile(0x0016, 6, 1));
    auto df03 = std::make_unique<Directory>();
    df03->fid = 0xDF03;
    df03->parent = &mf;
    df03->hasKeyFile = true;
    mf.children.push_back(std::move(df03));
}

KeyUse Psam::UseOf(const Key& key) const { return TypeIndexKeyUse(key); }

void Psam::SaveProfileState(std::map<std::string, std::string>& out) const {
    out["transaction-number"] = std::to_string(transactionNumber_);
}

void Psam::LoadProfileState(const std::map<std::string, std::string>& in) {
    const auto it = in.find("transaction-number");
    if (it == in.end()) throw std::runtime_error("PSAM image without transaction-number");
    std::size_t used = 0;
    // stoull throws on text that is not a number; the used-count check rejects trailing characters
    // such as "12x", and values above 32 bits are refused.
    const unsigned long long n = std::stoull(it->second, &used);
    if (used != it->second.size() || n > 0xFFFFFFFFull)
        throw std::runtime_error("PSAM transaction-number out of range");
    transactionNumber_ = static_cast<std::uint32_t>(n);
}

void Psam::BeforeCommand(const Apdu& a) {
    // GET RESPONSE (INS C0) is let through for any class.
    if (!(a.cla == 0x80 && a.ins == 0x72) && a.ins != 0xC0) purchase_.reset();
}

void Psam::ResetSession() {
    // The transaction number is not session state and is kept.
    sessionKey_.reset();
    purchase_.reset();
}

std::optional<Bytes> Psam::ProfileCommand(const Apdu& a) {
    if (a.cla != 0x80) return std::nullopt;
    switch (a.ins) {
    case 0x1A: return DesInit(a);
    case 0xFA: return DesCrypt(a);
    case 0x70: return InitForPurchase(a);
    case 0x72: return CreditForPurchase(a);
    default: return std::nullopt;
    }
}

Bytes Psam::DesInit(const Apdu& a) {
    if (a.data.size() != 8 || a.le) return Status(sw::kWrongLength);
    // P1 and P2 are the type and index, looked up directly in the current directory; no
    // authentication is checked here.
    const Key* key = CurrentDf().FindKey(a.p1, a.p2);
    if (key == nullptr) return Status(sw::kKeyNotFound);
    sessionKey_ = crypto::Diversify(key->value, Take<8>(a.data, 0));
    return Status(sw::kOk);
}

Bytes Psam::DesCrypt(const Apdu& a) {
    if (a.data.empty() || a.data.size() % 8 != 0) return Status(sw::kWrongLength);
    if (!sessionKey_) return Status(sw::kConditionsNotSatisfied);
    if (a.p1 == 0x00) return ReplyWithData(crypto::TripleDesEncrypt(*sessionKey_, a.data));
    if (a.p1 == 0x05) {
        // Mode 05 needs the 8-byte initial value plus at least one block, e.g. 24 bytes give a MAC
        // over the last 16.
        if (a.data.size() < 16) return Status(sw::kWrongLength);
        const crypto::Block mac = crypto::RetailMac(*sessionKey_, std::span(a.data).subspan(8), Take<8>(a.data, 0));
        return ReplyWithData(Bytes(mac.begin(), mac.end()));
    }
    return Status(sw::kWrongP1P2);
}

// Data: random 4, offline counter 2, amount 4, transaction type 1, date 4, time 3, key version 1,
// algorithm 1, user card number 8.
Bytes Psam::InitForPurchase(const Apdu& a) {
    if (a.data.size() != 28) return Status(sw::kWrongLength);
    // Offset 18 is the key version; the user card number at offsets 20 to 27 diversifies the key.
    const Key* key = CurrentDf().FindKey(0x22, a.data[18]);
    if (key == nullptr) return Status(sw::kKeyNotFound);
    const ElementaryFile* terminal = Mf().FindFile(0x0016);
    if (terminal == nullptr || terminal->data.size() < 6) return Status(sw::kFileNotFound);

    const Key16 cardKey = crypto::Diversify(key->value, Take<8>(a.data, 20));
    const std::uint32_t number = transactionNumber_;
    // Big-endian; e.g. number 0x00000102 gives 00 00 01 02, and the session input takes its last
    // two bytes 01 02.
    const Bytes serial = {static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
                          static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    const crypto::Block input = {a.data[0], a.data[1], a.data[2], a.data[3],
                                 a.data[4], a.data[5], serial[2], serial[3]};
    Purchase p;
    p.sessionKey = crypto::SessionKey(cardKey, input);
    p.amount.assign(a.data.begin() + 6, a.data.begin() + 10);

    // MAC1 covers amount (4), type (1), terminal number (6), date and time (7): 18 bytes.
    Bytes macData(a.data.begin() + 6, a.data.begin() + 11);  // amount, type
    macData.insert(macData.end(), terminal->data.begin(), terminal->data.begin() + 6);
    macData.insert(macData.end(), a.data.begin() + 11, a.data.begin() + 18);  // date, time
    const auto mac1 = crypto::PurseMac(p.sessionKey, macData);

    // Counted only after every check has passed; unsigned arithmetic wraps 0xFFFFFFFF to 0.
    transactionNumber_ = number + 1;
    Bytes reply = serial;
    reply.insert(reply.end(), mac1.begin(), mac1.end());
    Bytes out = ReplyWithData(std::move(reply));
    purchase_ = std::move(p);
    return out;
}

Bytes Psam::CreditForPurchase(const Apdu& a) {
    if (a.data.size() != 4) return Status(sw::kWrongLength);
    if (!purchase_) return Status(sw::kConditionsNotSatisfied);
    const auto expected = crypto::PurseMac(purchase_->sessionKey, purchase_->amount);
    // Dropped before comparing, so each purchase allows one CREDIT attempt whether the MAC is
    // right or wrong.
    purchase_.reset();
    if (!crypto::EqualConstantTime(expected, a.data)) return Status(sw::kMacInvalid);
    return Status(sw::kOk);
}

}  // namespace sim::cpucard
