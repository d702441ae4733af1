// What CPU user cards and PSAMs answer: every card operation of the engine that reads a user
// card, a PSAM or a key card (the e-purse balance, loads and deductions in both forms, the
// detections, the trade list, the personal data, the limit password, the expiry date, the card
// check, the issues and the PSAM issues and washes) runs against cards behind the PC/SC seam that
// answer each command with bytes the input chooses. The HSM behind the HSM forms is the simulated
// HSM interface server. Nothing may be written past an output; a text output stays within its
// size and ends in a NUL; a balance is the one the card gave.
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
        lastCommand.clear();
        lastReply.clear();
    }

    LONG Transmit(SCARDHANDLE, DWORD, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        lastCommand.assign(send, send + sendLength);
        Bytes reply{0x6A, 0x82};
        if (at_ < size_) {
            const std::uint8_t length = data_[at_++];
            if (length == 0xF0) {
                reply = {0x90, 0x00};
            } else if (length == 0xF1) {
                lastReply.clear();
                return SCARD_W_REMOVED_CARD;
            } else if (length < 0xF0 || (length == 0xF2 && at_ < size_)) {
                const std::size_t wanted = length < 0xF0 ? length : 0xF0u + data_[at_++];
                const std::size_t n = std::min(wanted, size_ - at_);
                reply.assign(data_ + at_, data_ + at_ + n);
                at_ += n;
            }
        }
        lastReply = reply;
        if (*receiveLength < reply.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        if (!reply.empty()) std::memcpy(receive, reply.data(), reply.size());
        *receiveLength = static_cast<DWORD>(reply.size());
        return SCARD_S_SUCCESS;
    }

    Bytes lastCommand;
    Bytes lastReply;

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
    switch (operation) {
    case 0: {
        const std::int32_t read = GetCpuBalance(kAid, ctx);
        if (read != -1) {
            // Only a balance the card gave in answer to GET BALANCE.
            const Bytes& reply = rig.cards->lastReply;
            FUZZ_CHECK(rig.cards->lastCommand == (Bytes{0x80, 0x5C, 0x00, 0x02, 0x04}));
            FUZZ_CHECK(reply.size() >= 6 && reply[reply.size() - 2] == 0x90 && reply[reply.size() - 1] == 0x00);
            FUZZ_CHECK(static_cast<std::uint32_t>(read) ==
                       (std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 | std::uint32_t{reply[2]} << 8 |
                        reply[3]));
        }
        break;
    }
    case 1: CreditLoadKeyCard(terminal, kLoadKey, ctx, kAid, amount, &balance, &counter); break;
    case 2: {
        std::uint8_t terminalOut[6];
        CreditLoadPsam(terminalOut, &balance, ctx, kAid, 20130001, amount, &counter);
        break;
    }
    case 3: {
        DeductionReceipt receipt;
        ReverseKeyCard(terminal, kPurchaseKey, ctx, kAid, amount, &balance, &counter, &receipt);
        break;
    }
    case 4: {
        DeductionReceipt receipt;
        ReversePsam(&balance, &counter, ctx, kAid, 20130001, amount, &receipt);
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
    case 8: SetLimitPassword(&uid, 3, ctx, kAid, "123456", 20130001, 300); break;
    case 9: SetPersonalInfo(ctx, "ZHANG SAN", "110101199001011234", 1, "UNIT", 1, 2, kAid, 300, 20130001, &uid); break;
    case 10:
        SetPersonalInfoByMotherCard("ZHANG SAN", "110101199001011234", 1, "UNIT", 1, 2, ctx, vendor, kAid, 20130001,
                                    &uid);
        break;
    case 11: SetExpiryDate(kAid, ctx, vendor, 20130001, &uid, 20301231); break;
    case 12: CheckUserCardApp(kAid, ctx, kCardNumber); break;
    case 13:
        IssueCpuUserCardHsm(kTransport, kAid, ctx, 20130001, vendor, argument % 4, argument / 64 % 3 + 1, 300,
                            kCardNumber, 20130601, 20230601, 1, "ZHANG SAN", "110101199001011234", 1, "UNIT", 2, &uid);
        break;
    case 14: {
        EnterpriseKeyTable keys;
        KeyTable(keys);
        IssueCpuUserCardLocal(kTransport, kAid, ctx, vendor, argument % 4, argument / 64 % 3 + 1, kCardNumber, keys,
                              20130601, 20230601, 1, "ZHANG SAN", "110101199001011234", 1, "UNIT", 2, &uid);
        break;
    }
    case 15: IssuePsamHsm(0x01020304, ctx, 300, &connectValue); break;
    case 16: {
        EnterpriseKeyTable keys;
        KeyTable(keys);
        IssuePsamKeyCard(&connectValue, 0x01020304, ctx, keys);
        break;
    }
    case 17: WashPsamHsm(ctx, &connectValue, 300); break;
    case 18: {
        char mfKey[33 + 8];
        std::memset(mfKey, 0x5A, sizeof mfKey);
        if (VerifyPsamParent(ctx, 300, mfKey) == 0) FUZZ_CHECK(std::strlen(mfKey) == 32);
        for (std::size_t i = 33; i < sizeof mfKey; ++i) FUZZ_CHECK(mfKey[i] == 0x5A);
        break;
    }
    case 19: {
        char mfKey[33] = "0123456789ABCDEF0123456789ABCDEF";
        WashWatchdataPsam(ctx, mfKey, &connectValue);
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
    return 0;
}
