/*
 * Reads and writes the data of an issued CPU user card: whether the platform application is
 * present, the card kind, the limit-password block, the transaction list, the holder's personal
 * record and the expiry date. Each public function opens its own CPCSC on ctx.UserCardSlot and
 * selects the application by its parsed AID before doing anything else. Secured writes pick
 * maintenance key 0x20 or 0x21 from HasWalletDataFile. The key comes from the HSM, a PSAM or the
 * user mother card. The two mother-card writes share PrepareMotherCardWrite, which leaves a
 * connected, selected card and a filled ScopedKey for the caller's UpdateBinaryMac.
 */
#include "card_engine/cpuuser/cpu_user_data.h"

#include "card_engine/cpuuser/cpu_user_issue.h"
#include "card_engine/cpuuser/cpu_user_records.h"
#include "card_engine/crypto/des.h"
#include "card_engine/epurse/purse_common.h"
#include "card_engine/hsm/hsm_card_commands.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/keycard/key_tables.h"
#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"
#include "card_engine/util/convert.h"
#include "card_engine/util/security_mode.h"

#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstring>
#include <span>

namespace {

using Key = std::span<const std::uint8_t, 16>;

// Number of diversifier blocks passed with the 24-byte diversifier from BuildDiversifier24 to
// every HSM command here.
constexpr int kHsmBlocks = 3;
constexpr std::uint8_t kKeyIndexNewer = 0x20;  // maintenance key 32
constexpr std::uint8_t kKeyIndexOlder = 0x21;  // maintenance key 33
// Offset in file 0019 (kSfiExtra) of the 8-byte limit-password block; both the HSM/mother-card
// path and the PSAM command header use it.
constexpr std::uint8_t kLimitPasswordOffset = 28;
// Records read by ReadCpuTradeList at most; fewer when the card answers 6A 83 first.
constexpr int kTradeRecords = 10;
// Bytes each record must have, since the line format reads r[0] to r[22]; vendor 5 cards are also
// asked for exactly this length.
constexpr std::size_t kTradeRecordSize = 23;

const char* const kNoCardInserted = "无法检测到新的用户卡，请确定卡已插好！";
const char* const kNoApplicationStep = "修改用户卡私有信息失败(AID应用目录不存在)";

// A 16-byte key wiped when it goes out of scope.
struct ScopedKey {
    // Zero-initialised, so a password shorter than 6 bytes leaves zero bytes in the limit-password
    // key.
    std::uint8_t bytes[16] = {};
    // Runs on every return path, so keys held in a local ScopedKey never outlive the function that
    // filled them.
    ~ScopedKey() { explicit_bzero(bytes, sizeof bytes); }
    Key span() const { return Key(bytes, 16); }
};

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void PutBe32(std::uint32_t v, std::uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Newer cards have a readable file 0014; their file writes use maintenance key 32, older cards 33.
bool HasWalletDataFile(CPCSC& card) {
    // Only whether the read succeeds matters; the bytes read are discarded.
    std::uint8_t buffer[8];
    std::size_t length = 0;
    return card.ReadBinarySfi(kSfiWalletData, sizeof buffer, buffer, &length);
}

// Appends to a NUL-terminated text of `size` bytes, cutting what does not fit.
void Append(char* text, std::size_t size, const char* line) {
    // strnlen bounded by size treats an unterminated buffer as full instead of running past it.
    const std::size_t used = strnlen(text, size);
    // Needs room for at least one character plus the NUL; with size 10 and 9 bytes used, nothing
    // is appended.
    if (used + 1 >= size) return;
    // snprintf cuts the line to the room left and always terminates, so `text` is never overrun.
    std::snprintf(text + used, size - used, "%s", line);
}

// The connected card opened with the application main key: key id 1 on vendor-4 cards of
// version 0, an 8-byte challenge for vendor 5.
int AuthenticateWithMainKey(CPCSC& card, int vendor, int version) {
    const KeyBytes mainKey(kAppMainKeyText);
    // Vendor 4 version 0 gives key id 1 with a 4-byte challenge; vendor 5 gives key id 0 with 8;
    // every other combination gives key id 0 with 4.
    const std::uint8_t kid = vendor == 4 && version == 0 ? 1 : 0;
    const std::uint8_t challenge = vendor == 5 ? 8 : 4;
    return card.ExternalAuthenticate(kid, challenge, Key(mainKey.data(), 16));
}

// The MAC that proves a limit password: [password 6][version][password 6] as the key.
void LimitPasswordBlock(const char* password, std::uint32_t version, std::int32_t serial, std::uint32_t uid,
                        std::uint8_t block[8]) {
    // Key layout: bytes 0–5 password, 6–9 version big-endian, 10–15 password again. Bytes a
    // shorter password leaves stay zero.
    ScopedKey key;
    const std::size_t n = password == nullptr ? 0 : strnlen(password, 6);
    std::memcpy(key.bytes, password, n);
    PutBe32(version, key.bytes + 6);
    std::memcpy(key.bytes + 10, password, n);
    // MAC input of two 8-byte blocks: 4 BCD bytes of the serial, 4 UID bytes, then 80 followed by
    // zeros as padding.
    std::uint8_t data[16] = {};
    IntToBcd(4, serial, data);
    PutBe32(uid, data + 4);
    data[8] = 0x80;
    TripleDesSchedule schedule;
    TripleDesSetKey(key.bytes, schedule);
    const std::uint8_t iv[8] = {};
    // The block's first four bytes are the version; TripleDesMac fills the last four.
    PutBe32(version, block);
    TripleDesMac(sizeof data, schedule, iv, data, block + 4);
    // The key schedule is derived from the password and is wiped like the key.
    explicit_bzero(&schedule, sizeof schedule);
}

}  // namespace

// 1 when the platform AID selects, 0 when it does not, -1 when Connect returns 0 (no card).
int DetectPlatformApp(const CardOpContext& ctx) {
    CPCSC card;
    if (card.Connect(ctx.UserCardSlot) == 0) {
        ShowMessage(kNoCardInserted);
        return -1;
    }
    return card.SelectDfName(kPlatformAid) ? 1 : 0;
}

// A UID of 0 from Connect means no card: returns 0 with no message and the text untouched. The
// text is written only when both the pointer and size are usable.
int DetectCardKind(const CardOpContext& ctx, char* text, std::size_t textSize) {
    CPCSC card;
    const std::uint32_t uid = card.Connect(ctx.UserCardSlot);
    if (uid == 0) return 0;
    const int kind = card.SelectDfName(kPlatformAid) ? 1 : 2;
    if (text != nullptr && textSize > 0) std::snprintf(text, textSize, "%d,%u", kind, uid);
    return kind;
}

// An unparsable AID returns -2 before any reader is opened. With no card, Connect yields 0, *uid
// gets 0 and the failing select also returns -2.
int SetLimitPassword(std::uint32_t* uid, std::uint32_t version, const CardOpContext& ctx, const char* aidText,
                     const char* password, std::int32_t serial, std::uint32_t enterpriseId) {
    static const char* const kNoApplication = "该CPU用户卡没有装载指定的应用目录，设置密码失败！";
    std::uint8_t aid[16];
    if (!ParseUserCardAid(aidText, aid)) {
        ShowMessage(kNoApplication);
        return -2;
    }
    CPCSC card;
    const std::uint32_t connected = card.Connect(ctx.UserCardSlot);
    if (uid != nullptr) *uid = connected;
    if (!card.SelectDfName(aid)) {
        ShowMessage(kNoApplication);
        return -2;
    }
    std::uint8_t block[8];
    // Computed before the key source is chosen, so every security mode writes the same 8 bytes.
    LimitPasswordBlock(password, version, serial, connected, block);
    ProbeCardVersion(card);  // as the card terminals do; the block goes to file 0019 whatever it says

    int result = 0;
    const int mode = GetSecurityMode();
    // Each branch yields 0 or a nonzero failure, and all write to kSfiExtra at offset 28 under key
    // index 0x21. The PSAM branch builds that header itself in EncryptBinWithPsam.
    switch (mode) {
    case kSecurityModeHsm: {
        std::uint8_t diversifier[24];
        BuildDiversifier24(diversifier, enterpriseId, serial);
        result = HsmUpdateBinaryMac(diversifier, "置用户限额密码", card, kSfiExtra, kHsmBlocks, kKeyIndexOlder, block,
                                    sizeof block, kLimitPasswordOffset);
        break;
    }
    case kSecurityModePsam: {
        std::uint8_t cardNumber[8];
        MakeUserCardNumber(serial, cardNumber);
        result = EncryptBinWithPsam(cardNumber, ctx, card, block);
        break;
    }
    default: {
        ScopedKey key;
        // The mother-card key is diversified by the serial for key index 0x21 and wiped by
        // ScopedKey when the branch ends.
        result = DiversifyByUserMotherCard(ctx, serial, key.bytes, kKeyIndexOlder);
        if (result == 0) result = card.UpdateBinaryMac(block, kSfiExtra, kLimitPasswordOffset, key.span());
        break;
    }
    }
    // The block is wiped before the result is examined, so it is cleared on failure too.
    explicit_bzero(block, sizeof block);
    if (result != 0) {
        // The HSM's commands show their own failure; one failure shows one message.
        if (!(mode == kSecurityModeHsm && HsmFailureShown(result))) card.ShowApduError("发用户卡写EF 16");
        return 103;
    }
    return 0;
}

// Fetches the card's challenge first, builds the secured command, has the PSAM MAC
// challenge-plus-command, then sends the command with the first 4 MAC bytes appended.
int EncryptBinWithPsam(const std::uint8_t cardNumber[8], const CardOpContext& ctx, CPCSC& card,
                       const std::uint8_t block[8]) {
    std::uint8_t challenge[8];
    if (!card.GetChallenge(8, challenge)) return -2;
    // Header 04 D6, P1 = 0x80 + SFI (short-file addressing), P2 = offset 28, Lc 0x0C = 8 data
    // bytes + 4 MAC bytes; 17 bytes in all.
    std::uint8_t command[5 + 8 + 4] = {0x04, 0xD6, static_cast<std::uint8_t>(0x80 + kSfiExtra), kLimitPasswordOffset,
                                       0x0C};
    std::memcpy(command + 5, block, 8);
    // What the PSAM MACs: the challenge as initial value, then the command padded with 80 00 ..
    std::uint8_t crypt[24] = {};
    std::memcpy(crypt, challenge, 8);
    std::memcpy(crypt + 8, command, 13);
    // 8 challenge bytes + 13 command bytes = 21, so 80 goes at index 21 and two zero bytes pad the
    // input to three 8-byte blocks.
    crypt[21] = 0x80;

    CPCSC sam;
    // The PSAM is opened only after the card's challenge is held; failing to connect or select
    // DfId3 returns -12.
    if (sam.Connect(ctx.SamSlot) == 0 || !sam.SelectFile(ctx.DfId3)) {
        sam.ShowApduError("");
        return -12;
    }
    if (sam.SamDesInit(0x28, 0x01, std::span<const std::uint8_t, 8>(cardNumber, 8)) != 0) {
        ShowMessage("使用维护密钥加密BIN文件失败，INIT_DES失败!");
        return -1;
    }
    std::uint8_t mac[8] = {};
    std::size_t macLength = 0;
    // Fewer than 4 MAC bytes counts as a failure because the command carries exactly 4.
    if (sam.SamDesCrypt(0x05, crypt, mac, &macLength) != 0 || macLength < 4) {
        ShowMessage("使用维护密钥加密BIN文件失败，DES加密失败!");
        return -1;
    }
    std::memcpy(command + 13, mac, 4);
    if (!card.Exchange(command, sizeof command).StatusIs(0x90, 0x00)) {
        ShowMessage("RunAPDU 失败!");
        return -3;
    }
    return 0;
}

// Lines are appended to what `result` already holds. On a failed record read the lines appended so
// far stay and 3 is returned; *uid is written only when all reads end normally.
int ReadCpuTradeList(std::uint32_t* uid, const char* aidText, const CardOpContext& ctx, int vendor, char* result,
                     std::size_t resultSize) {
    std::uint8_t aid[16];
    if (!ParseUserCardAid(aidText, aid)) {
        epurse::ShowAidRefused("发用户卡打开AID");
        CardParseLog("%s", "该卡不存在应用目录!\n");
        return 2;
    }
    CPCSC card;
    const std::uint32_t connected = card.Connect(ctx.UserCardSlot);
    if (connected == 0) {
        ShowMessage("无法检测到新的用户卡，请确定卡已放好！");
        return 1;
    }
    if (!card.SelectDfName(aid)) {
        card.ShowApduError("发用户卡打开AID");
        CardParseLog("%s", "该卡不存在应用目录!\n");
        return 2;
    }
    const int version = ProbeCardVersion(card);
    CardParseLog("%s", version == 1 ? "卡版本属于澜州电讯岚芯通2011版本\n" : "卡版本属于澜州电讯岚芯通2011年前版本\n");
    // The result is ignored; the records are read whether or not the authentication succeeded.
    AuthenticateWithMainKey(card, vendor, version);  // some cards want it before their records are read

    for (int i = 0; i < kTradeRecords; ++i) {
        std::uint8_t r[256];
        std::size_t n = 0;
        // Vendor 5 cards are asked for 23 bytes; others are sent length 0.
        if (!card.ReadRecord(static_cast<std::uint8_t>(i), vendor == 5 ? kTradeRecordSize : 0, r, &n)) {
            // 6A 83 (record not found) ends the list normally with the "***" line; any other error
            // aborts with code 3.
            if (card.Sw1 == 0x6A && card.Sw2 == 0x83) {
                Append(result, resultSize, "***\r\n");
                break;
            }
            card.ShowApduError("请CPU卡消费流水记录失败！");
            return 3;
        }
        if (n < kTradeRecordSize) {  // a record too short for its fields is no record
            card.ShowApduError("请CPU卡消费流水记录失败！");
            return 3;
        }
        // The amount prints as the signed 32-bit number the host has always been given.
        const auto amount = static_cast<std::int32_t>(std::uint32_t(r[5]) << 24 | std::uint32_t(r[6]) << 16 |
                                                      std::uint32_t(r[7]) << 8 | r[8]);
        const std::uint32_t terminal =
            std::uint32_t(r[12]) << 24 | std::uint32_t(r[13]) << 16 | std::uint32_t(r[14]) << 8 | r[15];
        char line[96];
        // Fields: bytes 0–1 serial, 5–8 amount, 9 type as hex, 12–15 terminal unsigned, 16–22 BCD
        // date and time printed digit for digit with %02x.
        std::snprintf(line, sizeof line, "%d,%ld,%02x,%u,%02x%02x-%02x-%02x %02x:%02x:%02x\r\n", r[0] << 8 | r[1],
                      static_cast<long>(amount), r[9], terminal, r[16], r[17], r[18], r[19], r[20], r[21], r[22]);
        Append(result, resultSize, line);
    }
    if (uid != nullptr) *uid = connected;
    return 0;
}

// Builds the record before connecting. Uses the HSM only, with key 0x20 or 0x21 by
// HasWalletDataFile, and writes ctx.PersonalFileId at offset 0. An HSM failure returns 4 with no
// message from this function.
int SetPersonalInfo(const CardOpContext& ctx, const char* name, const char* certNumber, std::uint8_t certType,
                    const char* furtherInfo, std::uint8_t cardClass, std::uint8_t subClass, const char* aidText,
                    std::uint32_t enterpriseId, std::int32_t serial, std::uint32_t* uid) {
    std::uint8_t aid[16];
    if (!ParseUserCardAid(aidText, aid)) {
        epurse::ShowAidRefused(kNoApplicationStep);
        return 3;
    }
    std::uint8_t record[kPersonalInfoSize];
    BuildPersonalInfoRecord(name, record, certNumber, certType, furtherInfo, cardClass, subClass);
    CPCSC card;
    const std::uint32_t connected = card.Connect(ctx.UserCardSlot);
    if (connected == 0) {
        ShowMessage(kNoCardInserted);
        return 2;
    }
    if (!card.SelectDfName(aid)) {
        card.ShowApduError(kNoApplicationStep);
        return 3;
    }
    const int keyIndex = HasWalletDataFile(card) ? kKeyIndexNewer : kKeyIndexOlder;
    std::uint8_t diversifier[24];
    BuildDiversifier24(diversifier, enterpriseId, serial);
    if (HsmUpdateBinaryMac(diversifier, "设置用户卡个性化信息", card, static_cast<std::uint8_t>(ctx.PersonalFileId),
                           kHsmBlocks, keyIndex, record, sizeof record, 0) != 0)
        return 4;
    if (uid != nullptr) *uid = connected;
    return 0;
}

namespace {

// The part of the personal-data and expiry-date writes that comes before the write: connect,
// select, the key from the user mother card, and on vendor-1 cards without file 0014 the
// external authentication. 0, or the operation's code.
struct MotherCardWrite {
    // Shown when DiversifyByUserMotherCard fails (code 1).
    const char* keyFailure;   // message when the mother card gives no key
    // nullptr keeps a failed authentication silent; code 5 is still returned.
    const char* authFailure;  // message when the external authentication fails, or nullptr
};

// Fills *connected as soon as Connect returns, so later failures still report the UID. It fills
// `key` for the caller's write and leaves the card connected and selected on success.
int PrepareMotherCardWrite(CPCSC& card, std::uint32_t* connected, ScopedKey& key, const CardOpContext& ctx, int vendor,
                           const char* aidText, std::int32_t serial, const MotherCardWrite& texts) {
    std::uint8_t aid[16];
    if (!ParseUserCardAid(aidText, aid)) {
        epurse::ShowAidRefused(kNoApplicationStep);
        return 3;
    }
    *connected = card.Connect(ctx.UserCardSlot);
    if (*connected == 0) {
        ShowMessage(kNoCardInserted);
        return 2;
    }
    if (!card.SelectDfName(aid)) {
        card.ShowApduError(kNoApplicationStep);
        return 3;
    }
    const bool newer = HasWalletDataFile(card);
    if (DiversifyByUserMotherCard(ctx, serial, key.bytes, newer ? kKeyIndexNewer : kKeyIndexOlder) != 0) {
        ShowMessage(texts.keyFailure);
        return 1;
    }
    // Only vendor-1 cards without file 0014 need this, always with version 0, so key id 0 and a
    // 4-byte challenge.
    if (vendor == 1 && !newer && AuthenticateWithMainKey(card, vendor, 0) != 0) {
        if (texts.authFailure != nullptr) ShowMessage(texts.authFailure);
        return 5;
    }
    return 0;
}

}  // namespace

// Builds the record before touching any card. *uid is set only when the write succeeds.
int SetPersonalInfoByMotherCard(const char* name, const char* certNumber, std::uint8_t certType,
                                const char* furtherInfo, std::uint8_t cardClass, std::uint8_t subClass,
                                const CardOpContext& ctx, int vendor, const char* aidText, std::int32_t serial,
                                std::uint32_t* uid) {
    std::uint8_t record[kPersonalInfoSize];
    BuildPersonalInfoRecord(name, record, certNumber, certType, furtherInfo, cardClass, subClass);
    CPCSC card;
    std::uint32_t connected = 0;
    ScopedKey key;
    static constexpr MotherCardWrite kTexts{"生成安全认证指令失败,无法改写个性化信息内容！",
                                            "握奇旧版本卡外部认证失败,无法改写个性化信息内容！"};
    if (int code = PrepareMotherCardWrite(card, &connected, key, ctx, vendor, aidText, serial, kTexts); code != 0)
        return code;
    if (card.UpdateBinaryMac(record, static_cast<std::uint8_t>(ctx.PersonalFileId), 0, key.span()) != 0) {
        card.ShowApduError("发用户卡写EF 16");
        return 4;
    }
    card.Disconnect();
    if (uid != nullptr) *uid = connected;
    return 0;
}

int SetExpiryDate(const char* aidText, const CardOpContext& ctx, int vendor, std::int32_t serial, std::uint32_t* uid,
                  std::uint32_t expiryDate) {
    std::uint8_t date[4];
    // The decimal number is turned into 4 BCD bytes, so 12345678 becomes 12 34 56 78.
    IntToBcd(4, static_cast<std::int32_t>(expiryDate), date);
    CPCSC card;
    std::uint32_t connected = 0;
    ScopedKey key;
    static constexpr MotherCardWrite kTexts{"安全认证失败,无法改卡有效截止日期信息内容！", nullptr};
    if (int code = PrepareMotherCardWrite(card, &connected, key, ctx, vendor, aidText, serial, kTexts); code != 0)
        return code;
    // Writes at kPublicExpiryOffset of ctx.InfoFileId with the mother-card key; a failure returns
    // 9.
    if (card.UpdateBinaryMac(date, static_cast<std::uint8_t>(ctx.InfoFileId), kPublicExpiryOffset, key.span()) != 0) {
        card.ShowApduError("修改卡有效截止日期写EF 15");
        return 9;
    }
    card.Disconnect();
    if (uid != nullptr) *uid = connected;
    return 0;
}
