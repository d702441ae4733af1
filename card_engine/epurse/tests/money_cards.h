// The cards and the four money operations of the e-purse retry tests, shared by the test and by
// the host program that runs one operation in a process of its own (purse_host.cpp): a user card
// personalised with keys of the shared diversification, a PSAM holding their parents, a card
// that shows a new random UID at each activation, and one call per operation.
#pragma once

#include "card_engine/epurse/epurse.h"
#include "sim/card/test_bytes.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"
#include "sim/crypto/diversify.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace money_test {

using sim::Bytes;
using sim::test_bytes::Cat;
using sim::test_bytes::H;

inline const char* const kContactless = "Watchdata W5181 Contactless Reader";
inline const char* const kSam = "Watchdata W5181 SAM Reader";
inline const char* const kAidText = "D15600010180000000000001A0B0C0D0";
inline const Bytes kAid = H("D15600010180000000000001A0B0C0D0");
inline const Bytes kTransport = H("C80E3A91F25B7D06E4A9C13B8F5D2E70");
inline const Bytes kMotherLoad = H("1F2E3D4C5B6A79880123456789ABCDEF");
inline const Bytes kMotherPurchase = H("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
inline const Bytes kTacKey = H("5A5B5C5D5E5F60616263646566676869");
// Application serial number 20130001: "8600020" "20130001" and the Luhn digit 4.
inline constexpr std::uint32_t kSerial = 20130001;
inline const Bytes kCardNumber = H("8600020201300014");
inline const Bytes kOtherCardNumber = H("8600020201300022");
inline const Bytes kTerminal = H("000000003039");
inline const Bytes kPsamTerminal = H("112233445566");
inline const Bytes kFixedUid = H("11223344");
inline constexpr std::uint32_t kStartBalance = 1200;

inline sim::crypto::Key16 K(const Bytes& b) {
    sim::crypto::Key16 k{};
    std::copy_n(b.begin(), 16, k.begin());
    return k;
}

inline sim::crypto::Block Blk(const Bytes& b) {
    sim::crypto::Block k{};
    std::copy_n(b.begin(), 8, k.begin());
    return k;
}

// The card's keys come from its serial number's card number, which the PSAM form also uses; a
// second card given another number in its file 0015 keeps these keys.
inline const sim::crypto::Key16 kLoadKey = sim::crypto::Diversify(K(kMotherLoad), Blk(kCardNumber));
inline const sim::crypto::Key16 kPurchaseKey = sim::crypto::Diversify(K(kMotherPurchase), Blk(kCardNumber));

// An issued user card with both applications: its number in file 0015, load, purchase and TAC
// keys, and a purse. `UserCardType` may be a user card that misbehaves on purpose.
template <typename UserCardType = sim::cpucard::UserCard>
std::shared_ptr<UserCardType> MakeUserCard(const Bytes& uid, const Bytes& cardNumber,
                                           std::uint32_t balance = kStartBalance) {
    auto u = std::make_shared<UserCardType>(kAid, K(kTransport), 1, uid);
    sim::cpucard::Directory* app = u->Application();
    app->PutKey(sim::cpucard::Key{0xFF, 0x01, {}, kLoadKey});
    app->PutKey(sim::cpucard::Key{0xFE, 0x01, {}, kPurchaseKey});
    app->PutKey(sim::cpucard::Key{0xF4, 0x01, {}, K(kTacKey)});
    app->purse->balance = balance;
    app->FindFile(0x0015)->data = Cat({Bytes{'0', '0', '2', '0', '0', '0', '0', '1', 0x02, 0x05, 0x00, 0x00},
                                       cardNumber, H("20130601 20231231 05 43")});
    return u;
}

// A PSAM with its terminal number and the parents of the card's load and purchase keys.
template <typename PsamType = sim::cpucard::Psam>
std::shared_ptr<PsamType> MakePsam() {
    auto p = std::make_shared<PsamType>(K(kTransport));
    p->Mf().FindFile(0x0016)->data = kPsamTerminal;
    sim::cpucard::Directory* df03 = p->Mf().FindChild(0xDF03);
    df03->PutKey(sim::cpucard::Key{0x27, 0x12, {}, K(kMotherLoad)});
    df03->PutKey(sim::cpucard::Key{0x22, 0x01, {}, K(kMotherPurchase)});
    return p;
}

// A contactless card that shows a new random UID (08 and three random bytes) at each activation.
class RandomUidCard : public sim::Card {
public:
    explicit RandomUidCard(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) { Reset(); }
    Bytes Atr() const override { return inner_->Atr(); }
    Bytes Uid() const override { return uid_; }
    void Reset() override {
        inner_->Reset();
        std::uniform_int_distribution<int> byte(0, 255);
        uid_ = {0x08, std::uint8_t(byte(random_)), std::uint8_t(byte(random_)), std::uint8_t(byte(random_))};
    }
    Bytes Transmit(const Bytes& command) override { return inner_->Transmit(command); }

private:
    std::shared_ptr<sim::Card> inner_;
    std::mt19937 random_{std::random_device{}()};
    Bytes uid_;
};

enum class Op { LoadKey, LoadPsam, DeductKey, DeductPsam };

inline const char* NameOf(Op op) {
    switch (op) {
    case Op::LoadKey: return "load-key";
    case Op::LoadPsam: return "load-psam";
    case Op::DeductKey: return "deduct-key";
    case Op::DeductPsam: return "deduct-psam";
    }
    return "";
}

inline bool IsLoad(Op op) { return op == Op::LoadKey || op == Op::LoadPsam; }
inline bool IsPsamForm(Op op) { return op == Op::LoadPsam || op == Op::DeductPsam; }
inline std::uint32_t AmountOf(Op op) { return IsLoad(op) ? 500 : 300; }

// What an operation returned.
struct Outcome {
    int code = 0;
    std::int32_t balance = -1;
    std::uint16_t counter = 0;
    std::uint32_t number = 0;  // a deduction's terminal transaction number
};

inline Outcome Run(Op op, std::uint32_t amount) {
    const CardOpContext context;
    Outcome o;
    o.counter = 0xEEEE;
    DeductionReceipt receipt;
    std::array<std::uint8_t, 6> terminalOut{};
    const auto terminal = std::span<const std::uint8_t, 6>(kTerminal.data(), 6);
    switch (op) {
    case Op::LoadKey:
        o.code = CreditLoadKeyCard(terminal, kLoadKey, context, kAidText, amount, &o.balance, &o.counter);
        break;
    case Op::LoadPsam:
        o.code = CreditLoadPsam(terminalOut, &o.balance, context, kAidText, kSerial, amount, &o.counter);
        break;
    case Op::DeductKey:
        o.code = ReverseKeyCard(terminal, kPurchaseKey, context, kAidText, amount, &o.balance, &o.counter, &receipt);
        break;
    case Op::DeductPsam:
        o.code = ReversePsam(&o.balance, &o.counter, context, kAidText, kSerial, amount, &receipt);
        break;
    }
    o.number = receipt.transactionNumber;
    return o;
}

}  // namespace money_test
