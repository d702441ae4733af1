// The ISO/IEC 7816-4 file and security commands of CPCSC.
#include "card_engine/commands/command_rules.h"
#include "card_engine/crypto/des.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace {
// Hi and Lo split a 16-bit file id into the two data bytes sent after Lc 02, high byte first; fid
// 0xDF03 gives DF then 03.
std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
}  // namespace

// The rule accepts any 90xx or 61xx without fetching, so a 61 1C answer is a success. SW2 goes to
// sw2 before the status is judged, so a refused 6A 82 still leaves 82 there.
bool CPCSC::SelectFile(std::uint16_t fid, std::uint8_t* sw2) {
    const std::uint8_t command[] = {0x00, 0xA4, 0x00, 0x00, 0x02, Hi(fid), Lo(fid)};
    return RunCommand(card_rules::kSelectFile, command, {}, nullptr, sw2) == 0;
}

// Lc 10 announces the 16 name bytes that follow the header; the status is judged as for
// SelectFile.
bool CPCSC::SelectDfName(std::span<const std::uint8_t, 16> name, std::uint8_t* sw2) {
    std::uint8_t command[5 + 16] = {0x00, 0xA4, 0x04, 0x00, 0x10};
    std::copy(name.begin(), name.end(), command + 5);
    return RunCommand(card_rules::kSelectDfName, command, {}, nullptr, sw2) == 0;
}

// P1 is 0x80 + sfi, so sfi 0x16 gives P1 96. The rule does not record SW1 SW2. Given a length, the
// call is a probe: whatever the card brings is taken and its count reported.
bool CPCSC::ReadBinarySfi(std::uint8_t sfi, std::uint8_t le, std::span<std::uint8_t> out, std::size_t* length) {
    const std::uint8_t command[] = {0x00, 0xB0, static_cast<std::uint8_t>(0x80 + sfi), 0x00, le};
    std::size_t got = 0;
    if (RunCommand(card_rules::kReadBinarySfi, command, out, &got) != 0) return false;
    if (length != nullptr) {
        *length = got;
        return true;
    }
    // Without length, success needs out to hold le bytes and the reply to bring at least le; le 6
    // answered 00 01 90 00 gives got 2 and false.
    return le <= out.size() && got >= le;
}

// Le 9C asks for the 156-byte record, and the rule's replyLength 156 turns a reply of 155 bytes
// into a failure.
bool CPCSC::ReadInfoFile(std::span<std::uint8_t, 156> out) {
    const std::uint8_t command[] = {0x00, 0xB0, 0x00, 0x00, 0x9C};
    return RunCommand(card_rules::kReadInfoFile, command, out) == 0;
}

// Returns RunCommand's code: 0, -3 when the exchange fails, -4 when the status is refused.
int CPCSC::WriteInfoFile(std::span<const std::uint8_t, 156> record) {
    std::uint8_t command[5 + 156] = {0x00, 0xD6, 0x00, 0x00, 0x9C};
    std::copy(record.begin(), record.end(), command + 5);
    return RunCommand(card_rules::kWriteInfoFile, command);
}

// P1 is index + 1, so index 0 reads record 1. A 61xx answer is followed by GET RESPONSE with Le =
// SW2, and that reply must bring exactly that many bytes.
bool CPCSC::ReadRecord(std::uint8_t index, std::uint8_t le, std::span<std::uint8_t> out, std::size_t* length) {
    const std::uint8_t command[] = {0x00, 0xB2, static_cast<std::uint8_t>(index + 1), 0xC4, le};
    return RunCommand(card_rules::kReadRecord, command, out, length) == 0;
}

// Only 90 00 is accepted and nothing is recorded; the reply length is not checked, and out takes
// at most its own size.
bool CPCSC::GetResponse(std::uint8_t le, std::span<std::uint8_t> out) {
    const std::uint8_t command[] = {0x00, 0xC0, 0x00, 0x00, le};
    return RunCommand(card_rules::kGetResponse, command, out) == 0;
}

bool CPCSC::GetChallenge(std::uint8_t le, std::span<std::uint8_t> out) {
    // A challenge longer than the caller's buffer, or than any card gives, is not asked for.
    if (le == 0 || le > 8 || le > out.size()) return false;
    const std::uint8_t command[] = {0x00, 0x84, 0x00, 0x00, le};
    std::size_t length = 0;
    // The count must equal le: a request for 4 answered 11 22 90 00 gives length 2 and false.
    return RunCommand(card_rules::kGetChallenge, command, out, &length) == 0 && length == le;
}

// ChallengeBlock zero-fills 8 bytes before the card writes its challenge, so a 4-byte challenge is
// enciphered padded with four zeros. kid goes in P2. The result is -2 when no challenge is had,
// including lengths 0 or above 8.
int CPCSC::ExternalAuthenticate(std::uint8_t kid, std::uint8_t challengeLength, std::span<const std::uint8_t, 16> key) {
    std::uint8_t challenge[8];
    if (!ChallengeBlock(challengeLength, challenge)) return -2;
    std::uint8_t command[5 + 8] = {0x00, 0x82, 0x00, kid, 0x08};
    TripleDesSchedule schedule;
    TripleDesSetKey(key.data(), schedule);
    TripleDesEncryptEcb(8, command + 5, challenge, schedule);
    explicit_bzero(&schedule, sizeof schedule);
    return RunCommand(card_rules::kExternalAuthenticate, command);
}

// P1 names the file by short id and P2 is the offset: sfi 15 and offset 02 give the header 04 D6
// 95 02.
int CPCSC::UpdateBinaryMac(std::span<const std::uint8_t> data, std::uint8_t sfi, std::uint8_t offset,
                           std::span<const std::uint8_t, 16> key) {
    return SecuredUpdate(static_cast<std::uint8_t>(0x80 + sfi), offset, data, key);
}

// P1 P2 00 00 write at offset 0 of the selected file.
int CPCSC::UpdateBinaryMacLong(std::span<const std::uint8_t> data, std::span<const std::uint8_t, 16> key) {
    return SecuredUpdate(0x00, 0x00, data, key);
}

// Same command shape as SelectFile, but only 90 00 is accepted; anything else is -4.
int CPCSC::DeleteFile(std::uint16_t fid) {
    const std::uint8_t command[] = {0x00, 0xE4, 0x00, 0x00, 0x02, Hi(fid), Lo(fid)};
    return RunCommand(card_rules::kDeleteFile, command);
}
