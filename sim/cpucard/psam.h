// The PSAM profile: a CPU card that keeps keys by type and version in its application directory
// (DF03) and computes with them for a terminal:
//  - DES INIT (80 1A type version 08 + 8 bytes) diversifies the key of that type and version by
//    the 8 bytes into the session key;
//  - DES CRYPT (80 FA P1 00 n data) enciphers whole blocks with the session key (P1 00), or
//    gives the retail MAC of the data after the first 8 bytes with those 8 bytes as initial
//    value (P1 05);
//  - INIT SAM FOR PURCHASE (80 70 00 00 1C) diversifies the purchase key (type 22, the version
//    given in the data) by the user card number, derives the session key from the user card's
//    random number, its offline counter and the last two bytes of the PSAM's terminal
//    transaction number, and answers that number (4 bytes) and MAC1;
//  - CREDIT SAM FOR PURCHASE (80 72 00 00 04) checks the user card's MAC2 of that purchase.
// The terminal number is the content of EF 0016 at the MF; the terminal transaction number
// counts up with every INIT SAM FOR PURCHASE.
#pragma once

#include "sim/cpucard/cpu_card.h"

namespace sim::cpucard {

class Psam : public CpuCard {
public:
    // A blank PSAM: MF with the transport key as main key, EF 0015 (14 bytes) and EF 0016
    // (6 bytes, the terminal number) written under the MF maintenance key, and an empty DF03.
    explicit Psam(const Key16& transportKey);

    std::string Profile() const override { return "psam"; }
    KeyUse UseOf(const Key& key) const override;
    void SaveProfileState(std::map<std::string, std::string>& out) const override;
    void LoadProfileState(const std::map<std::string, std::string>& in) override;

    std::uint32_t TransactionNumber() const { return transactionNumber_; }

protected:
    std::optional<Bytes> ProfileCommand(const Apdu& a) override;
    void BeforeCommand(const Apdu& a) override;
    void ResetSession() override;

private:
    Bytes DesInit(const Apdu& a);
    Bytes DesCrypt(const Apdu& a);
    Bytes InitForPurchase(const Apdu& a);
    Bytes CreditForPurchase(const Apdu& a);

    std::uint32_t transactionNumber_ = 1;
    std::optional<Key16> sessionKey_;
    struct Purchase {
        crypto::Key8 sessionKey{};
        Bytes amount;
    };
    std::optional<Purchase> purchase_;
};

}  // namespace sim::cpucard
