// What CPU user cards and PSAMs answer: every card operation of the engine that reads a user
// card, a PSAM or a key card (the e-purse balance, loads and deductions in both forms, the
// detections, the trade list, the personal data, the limit password, the expiry date, the card
// check, the issues and the PSAM issues and washes) runs against cards behind the PC/SC seam that
// answer each command with bytes the input chooses. The HSM behind the HSM forms is the simulated
// HSM interface server. Nothing may be written past an output; a text output stays within its
// size and ends in a NUL; a balance is the one the card gave; an operation that reports success
// had every write it sent accepted, a load or deduction hands back the purse before it (and a
// deduction its receipt) and leaves the register of transactions in doubt as the card's answer
// says; and the purse MACs of the key forms are checked against the simulators' own purse
// cryptography. The seeds are the answers of simulated cards.
#include "card_engine/cpuuser/cpu_user_data.h"
#include "card_engine/cpuuser/cpu_user_issue.h"
#include "card_engine/epurse/epurse.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/log/log.h"
#include "card_engine/psam/psam_issue.h"
#include "card_engine/purse_register/purse_register.h"
#include "card_engine/util/security_mode.h"
#include "fuzz/fuzz_hsm.h"
#include "fuzz/fuzz_readers.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "sim/crypto/des.h"
#include "sim/hsm/hsm_sim_server.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Cards that answer each command, whichever reader it goes to, from the input: a length byte
// below F0 and that many bytes; F0 stands for 90 00, F1 for a transmit that fails (the card
// left), F2 n for a reply of F0 + n bytes. Any other byte from F3 on, and the end of the input,
// answer 6A 82.
class ScriptedCards : public fuzz::FuzzReaders {
public:
    void Script(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        at_ = 0;
        exchanges.clear();
    }

    LONG Transmit(SCARDHANDLE, DWORD, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        exchanges.push_back({Bytes(send, send + sendLength), {}, false});
        Bytes reply{0x6A, 0x82};
        if (at_ < size_) {
            const std::uint8_t length = data_[at_++];
            if (length == 0xF0) {
                reply = {0x90, 0x00};
            } else if (length == 0xF1) {
                return SCARD_W_REMOVED_CARD;
            } else if (length < 0xF0 || (length == 0xF2 && at_ < size_)) {
                const std::size_t wanted = length < 0xF0 ? length : 0xF0u + data_[at_++];
                const std::size_t n = std::min(wanted, size_ - at_);
                reply.assign(data_ + at_, data_ + at_ + n);
                at_ += n;
            }
        }
        if (*receiveLength < reply.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        exchanges.back().reply = reply;
        exchanges.back().transmitted = true;
        if (!reply.empty()) std::memcpy(receive, reply.data(), reply.size());
        *receiveLength = static_cast<DWORD>(reply.size());
        return SCARD_S_SUCCESS;
    }

    struct Exchange {
        Bytes command;
        Bytes reply;
        bool transmitted;
    };
    std::vector<Exchange> exchanges;  // of the current input, in order

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

struct Rig {
    std::shared_ptr<ScriptedCards> cards = std::make_shared<ScriptedCards>();
    sim::hsm::HsmSimServer hsm;
    std::string folder;

    Rig() {
        fuzz::InstallQuietMessages();
        // The terminal transaction number is the fixed time in seconds since 1970.
        setenv("TZ", "UTC", 1);
        tzset();
        platform::SetFixedTime({2024, 5, 17, 10, 30, 0, 0});
        folder = fuzz::InputFile(nullptr, 0) + ".d";
        SetLogRoot(folder);
        purse::SetRegisterPath(folder + "/register.txt");
        // The simulated HSM's cipher library set up on this thread rather than on the server's,
        // which would keep the set-up's per-thread state past its end (the library's leak).
        sim::crypto::DesEncryptBlock({}, {});
        fuzz::StartHsmClient(hsm.Start(), CurrentHsmSettings().replyWaitMs);
        platform::SetPcscApi(cards);
    }
    // Everything stopped and joined at exit, so that the leak check sees no thread still running.
    ~Rig() {
        platform::SetPcscApi(nullptr);
        cm_north_destroy();
        std::filesystem::remove_all(folder);
    }

    // The log and the register start empty for every input.
    void Fresh() {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

const char* const kAid = "D1560000401020300000001100000000";
const char* const kTransport = "6E09A3F57C21D8B46E09A3F57C21D8B4";
const std::uint8_t kCardNumber[8] = {0x86, 0x00, 0x02, 0x02, 0x01, 0x30, 0x00, 0x14};
// The load and purchase keys of the simulated user card whose answers the seeds hold, so that a
// seed's MAC1 checks out and the transaction goes on to its second command.
const std::uint8_t kLoadKey[16] = {0xEC, 0x33, 0x4F, 0xA4, 0x4F, 0xF5, 0x4E, 0xAC,
                                   0xEC, 0xC3, 0x0D, 0xEA, 0x3F, 0xCA, 0x95, 0xE7};
const std::uint8_t kPurchaseKey[16] = {0xB1, 0x03, 0xB3, 0x82, 0x07, 0xDD, 0x9B, 0x0F,
                                       0x08, 0x84, 0x1F, 0x81, 0x0E, 0xF5, 0x94, 0x26};

// A text output of `size` bytes in a larger buffer: nothing past it, and a NUL within it.
struct TextOut {
    explicit TextOut(std::size_t size) : size(size), bytes(size + 16, '\x5A') { bytes[0] = '\0'; }
    char* data() { return bytes.data(); }
    void Check() const {
        for (std::size_t i = size; i < bytes.size(); ++i) FUZZ_CHECK(bytes[i] == '\x5A');
        FUZZ_CHECK(std::memchr(bytes.data(), '\0', size) != nullptr);
    }
    std::size_t size;
    std::vector<char> bytes;
};

// Whether a command changes what the card holds: an UPDATE BINARY, a key write, a CREDIT FOR
// LOAD or a DEBIT FOR PURCHASE.
bool Writes(const Bytes& command) {
    if (command.size() < 2) return false;
    const unsigned head = command[0] << 8 | command[1];
    return head == 0x04D6 || head == 0x00D6 || head == 0x84D4 || head == 0x80D4 || head == 0x8052 || head == 0x8054;
}

// A status word after CREDIT FOR LOAD or DEBIT FOR PURCHASE that says the card did nothing.
bool MoneyRefused(std::uint8_t sw1) {
    return sw1 == 0x62 || sw1 == 0x64 || (sw1 >= 0x67 && sw1 <= 0x6F) || sw1 == 0x93 || sw1 == 0x94;
}

bool MoneyCommand(const Bytes& command) {
    return command.size() >= 2 && command[0] == 0x80 && (command[1] == 0x52 || command[1] == 0x54);
}

// An operation that reports success had every write it sent accepted: no card that answered a
// write with a refusal (a status word other than 90 00 or 61 xx) is reported as written. A money
// command answered with a status that leaves it in doubt (63 xx, 65 xx, ...) may be reported
// done, once the card's counters show it; one that the card refused may not.
void CheckWritesAccepted(const std::vector<ScriptedCards::Exchange>& exchanges) {
    for (const auto& exchange : exchanges) {
        if (!Writes(exchange.command) || !exchange.transmitted || exchange.reply.size() < 2) continue;
        const std::uint8_t sw1 = exchange.reply[exchange.reply.size() - 2];
        const std::uint8_t sw2 = exchange.reply[exchange.reply.size() - 1];
        if (MoneyCommand(exchange.command)) {
            FUZZ_CHECK(!MoneyRefused(sw1));
        } else {
            FUZZ_CHECK((sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61);
        }
    }
}

// The data a command got: its reply's, or where it was answered 61 xx, the GET RESPONSE's.
Bytes DataOf(const std::vector<ScriptedCards::Exchange>& exchanges, std::size_t i) {
    const Bytes* reply = &exchanges[i].reply;
    if (reply->size() >= 2 && (*reply)[reply->size() - 2] == 0x61 && i + 1 < exchanges.size())
        reply = &exchanges[i + 1].reply;
    return reply->size() < 2 ? Bytes{} : Bytes(reply->begin(), reply->end() - 2);
}

// A load with the key handed in, against the purse's rules computed apart (sim/crypto): CREDIT
// FOR LOAD goes out only after a MAC1 that the load key proves, and carries the MAC2 of the
// session key over amount, type 02, terminal and the date and time it sends.
void CheckKeyLoad(const std::vector<ScriptedCards::Exchange>& exchanges, std::uint32_t amount,
                  const std::uint8_t terminal[6]) {
    Bytes init;
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const Bytes& command = exchanges[i].command;
        if (command.size() >= 4 && command[0] == 0x80 && command[1] == 0x50 && command[2] == 0x00 && command[3] == 0x02)
            init = DataOf(exchanges, i);
        if (command.size() < 2 || command[0] != 0x80 || command[1] != 0x52) continue;
        // Balance 4, online counter 2, key version, algorithm, random 4, MAC1 4.
        FUZZ_CHECK(init.size() >= 16 && command.size() == 17 && command[4] == 0x0B);
        sim::crypto::Key16 key;
        std::copy(kLoadKey, kLoadKey + 16, key.begin());
        const sim::crypto::Block input = {init[8], init[9], init[10], init[11], init[4], init[5], 0x80, 0x00};
        const sim::crypto::Key8 session = sim::crypto::SessionKey(key, input);
        Bytes signed1(init.begin(), init.begin() + 4);
        for (int b = 3; b >= 0; --b) signed1.push_back(static_cast<std::uint8_t>(amount >> (8 * b)));
        signed1.push_back(0x02);
        signed1.insert(signed1.end(), terminal, terminal + 6);
        const auto mac1 = sim::crypto::PurseMac(session, signed1);
        FUZZ_CHECK(std::equal(mac1.begin(), mac1.end(), init.begin() + 12));
        Bytes signed2(signed1.begin() + 4, signed1.end());
        signed2.insert(signed2.end(), command.begin() + 5, command.begin() + 12);
        const auto mac2 = sim::crypto::PurseMac(session, signed2);
        FUZZ_CHECK(std::equal(mac2.begin(), mac2.end(), command.begin() + 12));
    }
}

// A deduction with the key handed in: DEBIT FOR PURCHASE carries the MAC1 of the session key
// (purchase key over random, offline counter and the last two bytes of the transaction number
// it sends) over amount, type 06, terminal and the date and time it sends.
void CheckKeyPurchase(const std::vector<ScriptedCards::Exchange>& exchanges, std::uint32_t amount,
                      const std::uint8_t terminal[6]) {
    Bytes init;
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const Bytes& command = exchanges[i].command;
        if (command.size() >= 4 && command[0] == 0x80 && command[1] == 0x50 && command[2] == 0x01 && command[3] == 0x02)
            init = DataOf(exchanges, i);
        if (command.size() < 2 || command[0] != 0x80 || command[1] != 0x54) continue;
        // Balance 4, offline counter 2, overdraft limit 3, key version, algorithm, random 4.
        FUZZ_CHECK(init.size() >= 15 && command.size() == 21 && command[4] == 0x0F);
        sim::crypto::Key16 key;
        std::copy(kPurchaseKey, kPurchaseKey + 16, key.begin());
        const sim::crypto::Block input = {init[11], init[12], init[13],   init[14],
                                          init[4],  init[5],  command[7], command[8]};
        const sim::crypto::Key8 session = sim::crypto::SessionKey(key, input);
        Bytes signed1;
        for (int b = 3; b >= 0; --b) signed1.push_back(static_cast<std::uint8_t>(amount >> (8 * b)));
        signed1.push_back(0x06);
        signed1.insert(signed1.end(), terminal, terminal + 6);
        signed1.insert(signed1.end(), command.begin() + 9, command.begin() + 16);
        const auto mac1 = sim::crypto::PurseMac(session, signed1);
        FUZZ_CHECK(std::equal(mac1.begin(), mac1.end(), command.begin() + 16));
    }
}

// A load (p1 00) or deduction (p1 01) that reports success hands back the balance and counter
// that the card's first INITIALIZE of that kind answered: the purse before the transaction.
void CheckPurseBefore(const std::vector<ScriptedCards::Exchange>& exchanges, std::uint8_t p1, std::int32_t balance,
                      std::uint16_t counter) {
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const Bytes& command = exchanges[i].command;
        if (command.size() < 4 || command[0] != 0x80 || command[1] != 0x50 || command[2] != p1) continue;
        const Bytes init = DataOf(exchanges, i);
        FUZZ_CHECK(init.size() >= 6);
        FUZZ_CHECK(static_cast<std::uint32_t>(balance) == (std::uint32_t{init[0]} << 24 | std::uint32_t{init[1]} << 16 |
                                                           std::uint32_t{init[2]} << 8 | init[3]));
        FUZZ_CHECK(counter == (init[4] << 8 | init[5]));
        return;
    }
    FUZZ_CHECK(!"a transaction reported done without an INITIALIZE");
}

// The register of transactions in doubt after a load or deduction: empty once the card told
// what became of its CREDIT FOR LOAD or DEBIT FOR PURCHASE (done: 90 00 or 61 xx; refused: 62 xx,
// 64 xx, 67 xx to 6F xx, 93 xx, 94 xx); holding the transaction when it did not (no answer, or a
// status that leaves it in doubt such as 63 xx or 65 xx) and the card was not heard from again
// (no INITIALIZE answered afterwards) to settle it.
void CheckRegister(const std::vector<ScriptedCards::Exchange>& exchanges) {
    std::size_t money = exchanges.size();
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const Bytes& command = exchanges[i].command;
        if (MoneyCommand(command)) money = i;
    }
    if (money == exchanges.size()) return;
    purse::Register doubts;
    FUZZ_CHECK(doubts.Open());
    const auto& sent = exchanges[money];
    if (sent.transmitted && sent.reply.size() >= 2) {
        const std::uint8_t sw1 = sent.reply[sent.reply.size() - 2];
        const std::uint8_t sw2 = sent.reply[sent.reply.size() - 1];
        const bool done = (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61;
        const bool refused = MoneyRefused(sw1);
        if (done || refused) {
            FUZZ_CHECK(doubts.Entries().empty());
            return;
        }
    }
    for (std::size_t i = money + 1; i < exchanges.size(); ++i) {
        const auto& e = exchanges[i];
        const bool initialize = e.command.size() >= 2 && e.command[0] == 0x80 && e.command[1] == 0x50;
        if (initialize && e.transmitted && e.reply.size() >= 2) return;  // the card told one way or the other
    }
    FUZZ_CHECK(doubts.Entries().size() == 1);
}

// A deduction reported done hands back the transaction number it sent (the key form sends it
// least significant byte first, the PSAM form as the PSAM gave it) and, where the card answered
// DEBIT FOR PURCHASE with 90 00 and its eight bytes, the TAC and MAC2 in them.
void CheckReceipt(const std::vector<ScriptedCards::Exchange>& exchanges, const DeductionReceipt& receipt,
                  bool numberReversed) {
    const auto be32 = [](const std::uint8_t* b) {
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    };
    for (const auto& e : exchanges) {
        if (e.command.size() < 9 || e.command[0] != 0x80 || e.command[1] != 0x54) continue;
        const Bytes number = numberReversed ? Bytes(e.command.rend() - 9, e.command.rend() - 5)
                                            : Bytes(e.command.begin() + 5, e.command.begin() + 9);
        FUZZ_CHECK(receipt.transactionNumber == be32(number.data()));
        const Bytes& r = e.reply;
        if (r.size() >= 10 && r[r.size() - 2] == 0x90 && r[r.size() - 1] == 0x00) {
            FUZZ_CHECK(receipt.tac == be32(r.data()));
            FUZZ_CHECK(receipt.mac2 == be32(r.data() + 4));
        }
    }
}

void KeyTable(EnterpriseKeyTable& keys) {
    for (std::size_t i = 0; i < kKeyCount; ++i)
        for (int j = 0; j < 16; ++j) keys.slot[i][j] = static_cast<std::uint8_t>(i * 16 + j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The operation, one byte of its arguments, then the cards' answers.
    if (size < 2) return 0;
    Rig& rig = TheRig();
    rig.Fresh();
    const int operation = data[0] % 21;
    const std::uint8_t argument = data[1];
    rig.cards->Script(data + 2, size - 2);
    SetSecurityMode(argument % 3);

    const CardOpContext ctx;
    const std::uint8_t terminal[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const int vendor = argument % 6 + 1;
    const std::uint32_t amount = argument * 100u;
    std::int32_t balance = 0;
    std::uint16_t counter = 0;
    std::uint32_t uid = 0;
    std::uint32_t connectValue = 0;
    int written = -1;  // the result of an operation that writes to a card: 0 success
    DeductionReceipt receipt;
    switch (operation) {
    case 0: {
        const std::int32_t read = GetCpuBalance(kAid, ctx);
        if (read != -1) {
            // Only a balance the card gave in answer to GET BALANCE.
            const auto& last = rig.cards->exchanges.back();
            const Bytes& reply = last.reply;
            FUZZ_CHECK(last.command == (Bytes{0x80, 0x5C, 0x00, 0x02, 0x04}));
            FUZZ_CHECK(reply.size() >= 6 && reply[reply.size() - 2] == 0x90 && reply[reply.size() - 1] == 0x00);
            FUZZ_CHECK(static_cast<std::uint32_t>(read) ==
                       (std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 | std::uint32_t{reply[2]} << 8 |
                        reply[3]));
        }
        break;
    }
    case 1:
        written = CreditLoadKeyCard(terminal, kLoadKey, ctx, kAid, amount, &balance, &counter);
        CheckKeyLoad(rig.cards->exchanges, amount, terminal);
        break;
    case 2: {
        std::uint8_t terminalOut[6];
        written = CreditLoadPsam(terminalOut, &balance, ctx, kAid, 20130001, amount, &counter);
        break;
    }
    case 3: {
        written = ReverseKeyCard(terminal, kPurchaseKey, ctx, kAid, amount, &balance, &counter, &receipt);
        CheckKeyPurchase(rig.cards->exchanges, amount, terminal);
        break;
    }
    case 4: {
        written = ReversePsam(&balance, &counter, ctx, kAid, 20130001, amount, &receipt);
        break;
    }
    case 5: DetectPlatformApp(ctx); break;
    case 6: {
        TextOut text(argument % 40 + 1);
        DetectCardKind(ctx, text.data(), text.size);
        text.Check();
        break;
    }
    case 7: {
        TextOut text(argument + 1);
        ReadCpuTradeList(&uid, kAid, ctx, vendor, text.data(), text.size);
        text.Check();
        break;
    }
    case 8: written = SetLimitPassword(&uid, 3, ctx, kAid, "123456", 20130001, 300); break;
    case 9:
        written = SetPersonalInfo(ctx, "ZHANG SAN", "110101199001011234", 1, "UNIT", 1, 2, kAid, 300, 20130001, &uid);
        break;
    case 10:
        written = SetPersonalInfoByMotherCard("ZHANG SAN", "110101199001011234", 1, "UNIT", 1, 2, ctx, vendor, kAid,
                                              20130001, &uid);
        break;
    case 11: written = SetExpiryDate(kAid, ctx, vendor, 20130001, &uid, 20301231); break;
    case 12: CheckUserCardApp(kAid, ctx, kCardNumber); break;
    case 13:
        written = IssueCpuUserCardHsm(kTransport, kAid, ctx, 20130001, vendor, argument % 4, argument / 64 % 3 + 1, 300,
                                      kCardNumber, 20130601, 20230601, 1, "ZHANG SAN", "110101199001011234", 1, "UNIT",
                                      2, &uid);
        break;
    case 14: {
        EnterpriseKeyTable keys;
        KeyTable(keys);
        written =
            IssueCpuUserCardLocal(kTransport, kAid, ctx, vendor, argument % 4, argument / 64 % 3 + 1, kCardNumber, keys,
                                  20130601, 20230601, 1, "ZHANG SAN", "110101199001011234", 1, "UNIT", 2, &uid);
        break;
    }
    case 15: written = IssuePsamHsm(0x01020304, ctx, 300, &connectValue); break;
    case 16: {
        EnterpriseKeyTable keys;
        KeyTable(keys);
        written = IssuePsamKeyCard(&connectValue, 0x01020304, ctx, keys);
        break;
    }
    case 17: written = WashPsamHsm(ctx, &connectValue, 300); break;
    case 18: {
        char mfKey[33 + 8];
        std::memset(mfKey, 0x5A, sizeof mfKey);
        if (VerifyPsamParent(ctx, 300, mfKey) == 0) FUZZ_CHECK(std::strlen(mfKey) == 32);
        for (std::size_t i = 33; i < sizeof mfKey; ++i) FUZZ_CHECK(mfKey[i] == 0x5A);
        break;
    }
    case 19: {
        char mfKey[33] = "0123456789ABCDEF0123456789ABCDEF";
        written = WashWatchdataPsam(ctx, mfKey, &connectValue);
        break;
    }
    default: {
        EnterpriseKeyTable keys;
        ExportUserMotherKeys(ctx, keys, kCardNumber, 300);
        std::uint8_t out[16 + 4];
        std::memset(out, 0x5A, sizeof out);
        DiversifyByUserMotherCard(ctx, 20130001, out, 0x20);
        for (std::size_t i = 16; i < sizeof out; ++i) FUZZ_CHECK(out[i] == 0x5A);
        break;
    }
    }
    if (written == 0) CheckWritesAccepted(rig.cards->exchanges);
    if (operation >= 1 && operation <= 4) CheckRegister(rig.cards->exchanges);
    if (written == 0 && (operation == 3 || operation == 4)) CheckReceipt(rig.cards->exchanges, receipt, operation == 3);
    if (written == 0 && operation >= 1 && operation <= 4)
        CheckPurseBefore(rig.cards->exchanges, operation <= 2 ? 0x00 : 0x01, balance, counter);
    return 0;
}
