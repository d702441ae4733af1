// The CPU user card profile with its e-purse (PBOC kind), as a card vendor delivers it: an
// application directory named by its AID and protected by the vendor's transport key, files 0015
// (30 bytes), 0016 (75 bytes), on newer (version-1) cards 0014 and 0019 (256 bytes each), the
// cyclic transaction record file 0018 (23-byte records, newest first) and the purse.
//
// How the card knows what a written key is for depends on its maker (`KeyNaming`):
//  - InRecord: the key record's first attribute byte (or P1 of the write) is the key's type:
//    39 the application main key, F6 (or 36 on older cards) the maintenance keys, F4 the TAC
//    keys, F9 the external-authentication key, FF the load keys and FE the purchase keys, Q (1
//    or 2, P2 of the write) their index.
//  - ByCommand: P1 of the write names the key and P2 its number, whatever the record holds:
//    39 the main key (number 0) or an external-authentication key (its number), 36 the
//    maintenance keys, 08 the TAC keys, 07 the load keys, 06 the purchase keys.
// Files 0015, 0016 and 0014 are written with a MAC under maintenance key 1, file 0019 under
// maintenance key 2 on version-1 cards (key 1 on older ones). Cards whose maker keeps a key index
// file carry file 0017 (6 bytes, MAC under maintenance key 1) as well.
//
// Purse commands, with the load key, purchase key and TAC key of index 1 as the commands name:
//  - INITIALIZE FOR LOAD (80 50 00 02): session key SK = 3DES(load key, random 4 || online
//    counter 2 || 80 00); answers balance, online counter, key version, algorithm, random, MAC1
//    = MAC_SK(balance || amount || type || terminal).
//  - CREDIT FOR LOAD (80 52): checks MAC2 = MAC_SK(amount || type || terminal || date || time),
//    93 02 and nothing changed when wrong; adds the amount, writes a record, answers the TAC over
//    new balance || online counter || amount || type || terminal || date || time.
//  - INITIALIZE FOR PURCHASE (80 50 01 02): 94 01 when the amount exceeds the balance; answers
//    balance, offline counter, overdraft limit, key version, algorithm, random.
//  - DEBIT FOR PURCHASE (80 54): SK = 3DES(purchase key, random || offline counter || last two
//    bytes of the terminal transaction number as received); checks MAC1 = MAC_SK(amount || type
//    || terminal || date || time), 93 02 and nothing changed when wrong; takes the amount,
//    writes a record, answers the TAC over amount || type || terminal || terminal transaction
//    number || date || time, and MAC2 = MAC_SK(amount).
//  - GET BALANCE (80 5C 00 02 04).
// MAC is the single-DES MAC of sim/crypto (PurseMac), the TAC that MAC under the TAC key's left
// half XOR right half. An initialisation is followed only by its own second command: any other
// command ends the transaction.
#pragma once

#include "sim/cpucard/cpu_card.h"

namespace sim::cpucard {

// How a maker's card tells its keys apart: by the type byte of the key record in the common codes
// (InRecord), by the write command's P1 and P2 (ByCommand), or by the type codes of makers 3 and 4
// (Maker3: 04 main, 03 maintenance, 34 TAC, 05 external authentication, 3F credit, 3E purchase;
// Maker4: 39 main at index 0 and external authentication above, 36 and F6 maintenance, 25 TAC,
// 26 credit, 27 purchase).
enum class KeyNaming { InRecord, ByCommand, Maker3, Maker4 };

// What sets a maker's cards apart.
struct UserCardMaker {
    KeyNaming naming = KeyNaming::InRecord;
    bool keyIndexFile = false;  // file 0017
    // The size of the file 0019 that the maker's older (version-0) cards come with, MAC under
    // maintenance key 1; 0: they come without it (the issue creates it).
    std::size_t olderFile0019 = 0;
};

class UserCard : public CpuCard {
public:
    // version 1: newer card with 0014 and 0019; version 0: older card without 0014, and without
    // 0019 unless its maker puts one there (else an issue creates 0019 of the size its command
    // names); version 2: a faulty card with 0014 only.
    UserCard(const Bytes& aid, const Key16& transportKey, int version, Bytes uid, UserCardMaker maker = {});

    std::string Profile() const override { return "usercard"; }
    KeyUse UseOf(const Key& key) const override;
    // The key naming is kept in the card image ("keys bycommand"; none for InRecord).
    void SaveProfileState(std::map<std::string, std::string>& out) const override;
    void LoadProfileState(const std::map<std::string, std::string>& in) override;

    // The application directory and its purse (tests read them to check what changed).
    Directory* Application();
    const Purse& GetPurse();

protected:
    std::optional<Bytes> ProfileCommand(const Apdu& a) override;
    void BeforeCommand(const Apdu& a) override;
    void ResetSession() override;

private:
    Bytes Initialize(const Apdu& a);
    Bytes CreditForLoad(const Apdu& a);
    Bytes DebitForPurchase(const Apdu& a);
    Bytes GetBalance(const Apdu& a);
    void AddRecord(std::uint16_t serial, const Bytes& amount, std::uint8_t type, const Bytes& terminal,
                   const Bytes& dateTime);

    struct Transaction {
        bool load = false;
        std::uint8_t type = 0;
        Bytes amount;    // 4 bytes
        Bytes terminal;  // 6 bytes
        Bytes random;    // 4 bytes
        Key16 key{};     // load or purchase key
        Key16 tacKey{};
    };
    std::optional<Transaction> transaction_;
    KeyNaming naming_;
};

}  // namespace sim::cpucard
