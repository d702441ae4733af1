// What every card command of CPCSC shares: running a built command by its status rule, and the
// two secure-messaging forms (secured key write, secured UPDATE BINARY).
#include "card_engine/commands/command_rules.h"
#include "card_engine/crypto/des.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <vector>

namespace {

// Keys, key records and diversified keys pass through these buffers: clear them after use.
template <typename T>
void Wipe(T& object) {
    explicit_bzero(&object, sizeof object);
}

// Appends 80 and zeros up to the next multiple of 8 after the first n bytes of buf; returns the
// padded length. buf must hold n + 8 bytes.
std::size_t PadIso(std::uint8_t* buf, std::size_t n) {
    buf[n++] = 0x80;
    while (n % 8 != 0) buf[n++] = 0x00;
    return n;
}

}  // namespace

int CPCSC::RunCommand(const CardCommandRule& rule, std::span<const std::uint8_t> command, std::span<std::uint8_t> out,
                      std::size_t* length, std::uint8_t* sw2) {
    if (length != nullptr) *length = 0;
    ApduReply reply = Exchange(command.data(), command.size());
    if (!reply.transmitted) return -3;
    if (!reply.HasStatus()) return -4;  // a reply without a status word is a failed status
    if (rule.recordStatus) RecordStatus(reply);
    const std::uint8_t s1 = reply.Sw1();
    const std::uint8_t s2 = reply.Sw2();
    if (sw2 != nullptr) *sw2 = s2;

    const bool afterDone = (rule.accept & kFetch61AfterDone) != 0;
    const bool fetch = s1 == 0x61 && (rule.accept & (kFetch61 | kFetch61AfterDone)) != 0;
    const bool accepted = fetch || ((rule.accept & kAccept9000) && s1 == 0x90 && s2 == 0x00) ||
                          ((rule.accept & kAcceptAny90) && s1 == 0x90) || ((rule.accept & kAcceptAny61) && s1 == 0x61);
    if (!accepted) return -4;

    ApduReply fetched;
    const ApduReply* data = &reply;
    if (fetch) {
        const std::size_t le = s2 == 0 ? 256 : s2;
        const std::uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, s2};
        fetched = Exchange(getResponse, sizeof getResponse);
        if (!fetched.StatusIs(0x90, 0x00) || fetched.DataLength() != le) {
            int result = -4;
            if (afterDone) {
                // The card has done the transaction; only its receipt is missing.
                std::fill(out.begin(), out.end(), 0);
                result = 0;
            } else if (!fetched.transmitted) {
                result = -3;
            } else if (fetched.HasStatus() && !fetched.StatusIs(0x90, 0x00)) {
                RecordStatus(fetched);  // else the 61xx stays: the data did not match it
            }
            Wipe(reply);
            Wipe(fetched);
            return result;
        }
        data = &fetched;
    }

    int result = 0;
    if (rule.replyLength != 0 && data->DataLength() < rule.replyLength) {
        if (afterDone) {
            std::fill(out.begin(), out.end(), 0);
        } else {
            result = -4;
        }
    } else {
        const std::size_t n = std::min(data->DataLength(), out.size());
        std::copy_n(data->Data(), n, out.begin());
        if (length != nullptr) *length = n;
    }
    Wipe(reply);
    Wipe(fetched);
    return result;
}

bool CPCSC::ChallengeBlock(std::uint8_t length, std::uint8_t block[8]) {
    std::fill_n(block, 8, 0);
    if (length == 0 || length > 8) return false;
    return GetChallenge(length, std::span(block, length));
}

int CPCSC::SecuredKeyWrite(std::span<const std::uint8_t, 4> header, std::span<const std::uint8_t> record,
                           std::span<const std::uint8_t, 16> protect) {
    // header, Lc, the enciphered record (24 or 32 bytes), room for the fill, then the MAC
    std::uint8_t command[5 + 32 + 8] = {};
    std::uint8_t macInput[5 + 32 + 8] = {};
    if (record.size() != 24 && record.size() != 32) return -4;
    TripleDesSchedule schedule;
    TripleDesSetKey(protect.data(), schedule);

    std::uint8_t challenge[8];
    if (!ChallengeBlock(4, challenge)) {
        Wipe(schedule);
        return -2;
    }
    std::copy(header.begin(), header.end(), command);
    command[4] = static_cast<std::uint8_t>(record.size() + 4);
    TripleDesEncryptEcb(record.size(), command + 5, record.data(), schedule);
    const std::size_t length = 5 + record.size();
    std::copy_n(command, length, macInput);
    const std::size_t padded = PadIso(macInput, length);
    TripleDesMac(padded, schedule, challenge, macInput, command + length);

    const int result = RunCommand(card_rules::kWriteKey, std::span(command, length + 4));
    Wipe(schedule);
    Wipe(command);
    Wipe(macInput);
    return result;
}

int CPCSC::SecuredUpdate(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data,
                         std::span<const std::uint8_t, 16> key) {
    if (data.empty() || data.size() > 251) return -4;  // Lc = n + 4 must fit its byte
    std::uint8_t challenge[8];
    if (!ChallengeBlock(4, challenge)) return -2;

    // On the heap: header, data, room for the fill (the MAC input) or the MAC (the command).
    std::vector<std::uint8_t> command(data.size() + 16);
    std::vector<std::uint8_t> macInput(data.size() + 16);
    command[0] = 0x04;
    command[1] = 0xD6;
    command[2] = p1;
    command[3] = p2;
    command[4] = static_cast<std::uint8_t>(data.size() + 4);
    std::copy(data.begin(), data.end(), command.begin() + 5);
    const std::size_t length = 5 + data.size();
    std::copy_n(command.begin(), length, macInput.begin());
    const std::size_t padded = PadIso(macInput.data(), length);

    TripleDesSchedule schedule;
    TripleDesSetKey(key.data(), schedule);
    TripleDesMac(padded, schedule, challenge, macInput.data(), command.data() + length);
    Wipe(schedule);
    return RunCommand(card_rules::kUpdateBinaryMac, std::span(command.data(), length + 4));
}
