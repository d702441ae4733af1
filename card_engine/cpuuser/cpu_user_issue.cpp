/*
 * Issues a CPU user card in two forms: through the HSM (HsmKeys) or from an enterprise key table
 * (TableKeys). Both entry points run Prepare to parse the AID, check the kind and build the public
 * and personal records, then RunIssue, which checks the transport key and runs an Issue. Issue
 * connects, selects, probes the card version, authenticates, loads keys, closes key writing on
 * vendor 3 and writes the files, in that order. All cryptograms and file MACs go through the
 * KeySource interface, so the steps are identical in both forms and only key computation and
 * message rules differ. CheckUserCardApp inspects the card's mark beforehand, and ProbeCardVersion
 * classifies cards.
 */
#include "card_engine/cpuuser/cpu_user_issue.h"

#include "card_engine/cpuuser/cpu_user_records.h"
#include "card_engine/cpuuser/vendor_keys.h"
#include "card_engine/epurse/purse_common.h"
#include "card_engine/hsm/hsm_card_commands.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <span>

namespace {

using Key = std::span<const std::uint8_t, 16>;
using Data = std::span<const std::uint8_t>;

// Both overloads assume 16 bytes; KeyBytes holds a 16-byte key parsed from text.
Key AsKey(const KeyBytes& key) { return Key(key.data(), 16); }
Key AsKey(const std::uint8_t (&key)[16]) { return Key(key, 16); }

// The HSM's protecting key of every user-card key load: its undiversified key 0x34, which is
// the fixed application main key that the issue writes locally before.
constexpr int kHsmProtectingKey = 0x34;
constexpr int kHsmBlocks = 3;  // diversifier blocks of the user card's keys

// Slot numbers index EnterpriseKeyTable::slot locally and select HSM keys. Pairs use consecutive
// slots: TAC 23/24, credit 13/14, purchase 8/9.
constexpr int kSlotExternalAuth = 2;
constexpr int kSlotTac = 23;
constexpr int kSlotCredit = 13;
constexpr int kSlotPurchase = 8;
constexpr int kSlotMaintenance32 = 32;
constexpr int kSlotMaintenance33 = 33;

const char* const kUnsupportedVendor = "目前发卡程序不支持该厂商的用户卡!";

// What the issue writes and how, fixed before the card is touched.
struct IssueData {
    // AID bytes parsed by Prepare.
    std::uint8_t aid[16] = {};
    int vendor = 0;
    // The card's existing mark as given by the caller, with kMarkErased already turned into
    // kMarkNone.
    std::uint8_t mark = 0;
    int kind = 0;
    // Borrowed from the caller; it must stay valid for the whole issue.
    const std::uint8_t* cardNumber = nullptr;
    // Built by Prepare before the card is touched; written by WriteFiles.
    std::uint8_t publicInfo[kPublicInfoSize] = {};
    std::uint8_t personalInfo[kPersonalInfoSize] = {};
};

// Names of one key load: the HSM command's step name, and the step name of the failure message
// that the issue shows itself in each form (nullptr: none in that form).
struct KeyStep {
    UserKeyKind kind;
    const char* hsmStep;
    // A nullptr here means the form relies on the key source's own message or shows none.
    const char* hsmFailure;
    const char* localFailure;
};

// Who computes the cryptograms of the application keys and the file MACs.
class KeySource {
public:
    virtual ~KeySource() = default;
    // Decides both which vendor key rows are allowed (Row) and which failure message names apply.
    virtual bool IsHsm() const = 0;
    // Whether the failure `result` of one of the operations below has shown its message already.
    virtual bool ShowedFailure(int result) const = 0;
    // EXTERNAL AUTHENTICATE with the external-authentication key (key id 1).
    virtual int AuthenticateWithExternalKey(CPCSC& card) = 0;
    // Loads application key `slot` with the row's command (protected by the application main key).
    virtual int LoadKey(CPCSC& card, const VendorKeyRow& row, std::uint8_t member, int slot, const char* hsmStep) = 0;
    // Secured UPDATE BINARY with the MAC under application key `slot`.
    virtual int UpdateFile(CPCSC& card, std::uint8_t sfi, std::uint8_t offset, Data data, int slot,
                           const char* hsmStep) = 0;
};

class HsmKeys : public KeySource {
public:
    // The diversifier is built once and reused by every command of this issue; applicationId has
    // already been range-checked.
    HsmKeys(std::uint32_t enterpriseId, std::uint32_t applicationId) {
        BuildDiversifier24(diversifier_, enterpriseId, static_cast<std::int32_t>(applicationId));
    }
    bool IsHsm() const override { return true; }
    bool ShowedFailure(int result) const override { return HsmFailureShown(result); }
    int AuthenticateWithExternalKey(CPCSC& card) override {
        return HsmExternalAuthenticate(1, card, "发卡补新的应用，对应用进行外部认证", diversifier_, kHsmBlocks,
                                       kSlotExternalAuth);
    }
    int LoadKey(CPCSC& card, const VendorKeyRow& row, std::uint8_t member, int slot, const char* hsmStep) override {
        std::uint8_t apduHead[5];
        std::uint8_t recordHead[8];
        // ConcreteHeads fills the APDU and record heads for this member and returns the count
        // passed on as the length.
        const std::size_t c = ConcreteHeads(row, member, apduHead, recordHead);
        // Every key load here is protected by HSM key 0x34, matching the application main key that
        // WriteMainKey loads locally.
        return HsmLoadKey(hsmStep, card, apduHead, recordHead, static_cast<int>(c), diversifier_, slot, kHsmBlocks,
                          kHsmProtectingKey, 0);
    }
    int UpdateFile(CPCSC& card, std::uint8_t sfi, std::uint8_t offset, Data data, int slot,
                   const char* hsmStep) override {
        return HsmUpdateBinaryMac(diversifier_, hsmStep, card, sfi, kHsmBlocks, slot, data.data(),
                                  static_cast<int>(data.size()), offset);
    }

private:
    std::uint8_t diversifier_[24] = {};
};

class TableKeys : public KeySource {
public:
    // Keeps a reference, so the caller's table must outlive this object.
    explicit TableKeys(const EnterpriseKeyTable& keys) : keys_(keys) {}
    bool IsHsm() const override { return false; }
    // Table operations show no message themselves, so Issue always shows its own step message
    // after a failure.
    bool ShowedFailure(int) const override { return false; }
    int AuthenticateWithExternalKey(CPCSC& card) override {
        // Always key id 1 with a 4-byte challenge, whatever the vendor.
        return card.ExternalAuthenticate(1, 4, AsKey(keys_.slot[kSlotExternalAuth]));
    }
    int LoadKey(CPCSC& card, const VendorKeyRow& row, std::uint8_t member, int slot, const char*) override {
        // The new key comes from the table slot; the load is protected by the local application
        // main key.
        return WriteVendorKey(card, row, member, AsKey(keys_.slot[slot]), AsKey(appMainKey_));
    }
    int UpdateFile(CPCSC& card, std::uint8_t sfi, std::uint8_t offset, Data data, int slot, const char*) override {
        return card.UpdateBinaryMac(data, sfi, offset, AsKey(keys_.slot[slot]));
    }

private:
    const EnterpriseKeyTable& keys_;
    const KeyBytes appMainKey_{kAppMainKeyText};
};

// One issue on one card: the steps in their order.
class Issue {
public:
    // Holds references only; RunIssue keeps the data, transport key, source and context alive for
    // the whole Run.
    Issue(const IssueData& data, const KeyBytes& transportKey, KeySource& keys, const CardOpContext& ctx)
        : d_(data), transport_(transportKey), keys_(keys), ctx_(ctx) {}

    // Returns 0 and sets *uid only after every step succeeds. Each failing step returns its own
    // code at once and leaves the card as far as it got.
    int Run(std::uint32_t* uid) {
        const std::uint32_t connected = card_.Connect(ctx_.UserCardSlot);
        if (connected == 0) {
            ShowMessage("无法检测到新的用户卡，请确定卡已放好！");
            return kIssueNoCard;
        }
        if (!card_.SelectDfName(d_.aid)) return Fail("发用户卡打开AID", kIssueNoDf);
        version_ = ProbeCardVersion(card_);
        // Version 2 (only one of files 0014 and 0019 readable) is refused, except for vendor 3 in
        // the local form, which continues as version 0.
        if (version_ == 2) {
            if (keys_.IsHsm() || d_.vendor != 3)
                return Fail("该CPU卡版本有问题，请联系卡制造商联系处理!", kIssueVersion2);
            version_ = 0;  // the local form takes such a card of vendor 3 as an older one
        }
        // A fresh card authenticates with the transport key and gets the main, maintenance and TAC
        // keys; a marked card already has them.
        const bool fresh = d_.mark == kMarkNone;
        if (int code = Authenticate(fresh); code != 0) return code;
        if (fresh) {
            if (int code = WriteMainKey(); code != 0) return code;
            if (int code = WriteMaintenanceKeys(); code != 0) return code;
            if (int code = WritePair(kTacStep, kSlotTac, kIssueTacUnsupported, kIssueTacFailed); code != 0) return code;
        }
        const bool wantsId = d_.kind == kKindId || d_.kind == kKindBoth;
        const bool wantsWallet = d_.kind == kKindWallet || d_.kind == kKindBoth;
        // The external key is loaded when an ID application is wanted on a fresh or wallet-only
        // card; with kKindBoth on a wallet card only this key is loaded.
        if (wantsId && (fresh || d_.mark == kMarkWallet)) {
            const int failed = fresh ? kIssueExternalFailed : kIssueExternalFailedOnWallet;
            if (int code = WriteKey(kExternalStep, 1, kSlotExternalAuth, kIssueExternalUnsupported, failed); code != 0)
                return code;
        }
        const bool walletLoaded = wantsWallet && (fresh || d_.mark == kMarkId);
        if (walletLoaded) {
            for (int k = 0; k < 2; ++k) {
                const auto member = static_cast<std::uint8_t>(k + 1);
                // For member 2 (k = 1) the slot is one higher and both codes are two above member
                // 1's.
                if (int code = WriteKey(kCreditStep, member, kSlotCredit + k, kIssueCreditUnsupported + 2 * k,
                                        kIssueCreditFailed + 2 * k);
                    code != 0)
                    return code;
                if (int code = WriteKey(PurchaseStep(), member, kSlotPurchase + k, kIssuePurchaseUnsupported + 2 * k,
                                        kIssuePurchaseFailed + 2 * k);
                    code != 0)
                    return code;
            }
        }
        // Vendor 3 ends key loading before any file is written.
        if (d_.vendor == 3 && card_.CloseKeyWrite() != 0)
            return Fail("发行南方全球通用户卡关闭写密钥操作失败!", kIssueCloseKeyWriteFailed);
        if (int code = WriteFiles(walletLoaded); code != 0) return code;

        card_.Disconnect();
        if (uid != nullptr) *uid = connected;
        return 0;
    }

private:
    static constexpr KeyStep kMaintenanceStep{UserKeyKind::Maintenance, "发CPU用户卡,替换维护密钥",
                                              "发用户卡替换应用维护密钥", "发用户卡替换应用维护密钥"};
    static constexpr KeyStep kTacStep{UserKeyKind::Tac, "发CPU用户卡,装载TAC密钥", nullptr, "发用户卡装载TAC密钥"};
    static constexpr KeyStep kExternalStep{UserKeyKind::ExternalAuth, "发CPU用户卡,装载外部认证密钥", nullptr,
                                           "发用户卡装载外部认证密钥"};
    static constexpr KeyStep kCreditStep{UserKeyKind::Credit, "发CPU用户卡,装载圈存密钥", nullptr,
                                         "发用户卡装载圈存密钥"};
    static constexpr KeyStep kPurchaseStep{UserKeyKind::Purchase, "发CPU用户卡,装载消费密钥", nullptr,
                                           "发用户卡装载消费密钥"};
    // Vendor 4 on version-1 cards names its purchase-key loads like the maintenance keys.
    static constexpr KeyStep kPurchaseStepVendor4{UserKeyKind::Purchase, "发CPU用户卡,替换维护密钥", nullptr,
                                                  "发用户卡装载消费密钥"};

    const KeyStep& PurchaseStep() const {
        // Only vendor 4 on version-1 cards uses the maintenance-key HSM step name for purchase
        // keys.
        return d_.vendor == 4 && version_ == 1 ? kPurchaseStepVendor4 : kPurchaseStep;
    }
    // Version 1 writes files under key 32 and 0019 under 33; older cards write everything under
    // 33, matching the key choice in cpu_user_data.cpp.
    int FirstMaintenanceSlot() const { return version_ == 1 ? kSlotMaintenance32 : kSlotMaintenance33; }
    int SecondMaintenanceSlot() const { return version_ == 1 ? kSlotMaintenance33 : kSlotMaintenance32; }

    int Fail(const char* step, int code) {
        card_.ShowApduError(step);
        return code;
    }
    int Unsupported(int code) {
        ShowMessage(kUnsupportedVendor);
        return code;
    }
    // The row of a key the vendor supports in this form, or nullptr.
    const VendorKeyRow* Row(UserKeyKind kind, std::uint8_t member) const {
        const VendorKeyRow* row = FindVendorKeyRow(d_.vendor, kind, version_, member);
        return row != nullptr && (row->hsm || !keys_.IsHsm()) ? row : nullptr;
    }

    int Authenticate(bool fresh) {
        // A marked vendor-3 card is authenticated by the key source's external key (slot 2); every
        // other case uses a local key.
        if (d_.vendor == 3 && !fresh) {
            const int result = keys_.AuthenticateWithExternalKey(card_);
            if (result == 0) return 0;
            if (keys_.ShowedFailure(result)) return kIssueAuthenticationFailed;
            return Fail("发用户卡外部认证", kIssueAuthenticationFailed);
        }
        // The same key id and challenge choice as AuthenticateWithMainKey: the transport key on
        // fresh cards, the main key otherwise.
        const std::uint8_t kid = d_.vendor == 4 && version_ == 0 ? 1 : 0;
        const std::uint8_t challenge = d_.vendor == 5 ? 8 : 4;
        if (card_.ExternalAuthenticate(kid, challenge, fresh ? AsKey(transport_) : AsKey(appMainKey_)) == 0) return 0;
        return Fail("发用户卡外部认证", kIssueAuthenticationFailed);
    }

    // The application main key, written locally in both forms, under the transport key.
    int WriteMainKey() {
        const VendorKeyRow* row = Row(UserKeyKind::Main, 1);
        if (row == nullptr) return Unsupported(kIssueMainUnsupported);
        if (WriteVendorKey(card_, *row, 1, AsKey(appMainKey_), AsKey(transport_)) != 0)
            return Fail("发用户卡替换应用主控密钥", kIssueMainFailed);
        return 0;
    }

    // Version-1 cards get both maintenance keys, older cards only the first; vendors 5 and 6
    // always both.
    int WriteMaintenanceKeys() {
        // Version 0, vendor 1 gets member 1 only, into slot 33; version 1 gets slot 32 then 33.
        const bool both = version_ == 1 || d_.vendor == 5 || d_.vendor == 6;
        // Returns after member 1 when it failed or when only one key is wanted; code is 0 in the
        // latter case.
        if (int code = WriteKey(kMaintenanceStep, 1, FirstMaintenanceSlot(), kIssueMaintenanceUnsupported,
                                kIssueMaintenanceFailed);
            code != 0 || !both)
            return code;
        return WriteKey(kMaintenanceStep, 2, SecondMaintenanceSlot(), kIssueMaintenanceUnsupported,
                        kIssueMaintenanceFailed);
    }

    // The two members go into firstSlot and firstSlot + 1 and share one pair of codes.
    int WritePair(const KeyStep& step, int firstSlot, int unsupported, int failed) {
        if (int code = WriteKey(step, 1, firstSlot, unsupported, failed); code != 0) return code;
        return WriteKey(step, 2, firstSlot + 1, unsupported, failed);
    }

    int WriteKey(const KeyStep& step, std::uint8_t member, int slot, int unsupported, int failed) {
        const VendorKeyRow* row = Row(step.kind, member);
        if (row == nullptr) return Unsupported(unsupported);
        const int result = keys_.LoadKey(card_, *row, member, slot, step.hsmStep);
        if (result == 0) return 0;
        const char* failure = keys_.IsHsm() ? step.hsmFailure : step.localFailure;
        // The message is skipped when the form has none for this step or the HSM already showed
        // its own.
        if (failure != nullptr && !keys_.ShowedFailure(result)) card_.ShowApduError(failure);
        return failed;
    }

    // Secured UPDATE BINARY; on failure the step's message in this form and `code`.
    int Update(std::uint8_t sfi, std::uint8_t offset, Data data, int slot, const char* hsmStep, const char* hsmFailure,
               const char* localFailure, int code) {
        const int result = keys_.UpdateFile(card_, sfi, offset, data, slot, hsmStep);
        if (result == 0) return 0;
        if (keys_.ShowedFailure(result)) return code;
        return Fail(keys_.IsHsm() ? hsmFailure : localFailure, code);
    }

    // The public and personal files are always written under the first maintenance key. The other
    // writes depend on vendor, form, version and whether wallet keys were loaded.
    int WriteFiles(bool walletLoaded) {
        const int first = FirstMaintenanceSlot();
        if (int code = Update(kSfiPublic, 0, d_.publicInfo, first, "发PSM卡,更新私有信息", "发用户卡写EF 15",
                              "发用户卡写EF 15", kIssuePublicFileFailed);
            code != 0)
            return code;
        if (int code = Update(kSfiPersonal, 0, d_.personalInfo, first, "发CPU卡,更新私有信息", "发用户卡写EF 16",
                              "发用户卡写EF 16", kIssueFileFailed);
            code != 0)
            return code;
        // The six-byte key-index file is written for vendor 6 in both forms and for vendor 5 in
        // the local form only.
        if (d_.vendor == 6 || (d_.vendor == 5 && !keys_.IsHsm())) {
            static constexpr std::uint8_t kKeyIndexes[6] = {1, 1, 1, 1, 1, 1};
            if (int code = Update(kSfiKeyIndex, 0, kKeyIndexes, first, "发CPU卡,更新密钥索引信息", "发用户卡写EF 23",
                                  "发用户卡写EF 17", kIssueFileFailed);
                code != 0)
                return code;
        }
        if (!walletLoaded) return 0;

        static constexpr std::uint8_t kZeros[128] = {};
        // Version-1 cards already have both files: 256 zero bytes each in two 128-byte writes,
        // 0014 under the first key and 0019 under the second.
        if (version_ == 1) {
            for (std::uint8_t offset : {0, 128}) {
                if (int code = Update(kSfiWalletData, offset, kZeros, first, "发PSM卡,更新私有信息", "发用户卡写EF 16",
                                      "发用户卡写EF 14", kIssueFileFailed);
                    code != 0)
                    return code;
            }
            for (std::uint8_t offset : {0, 128}) {
                if (int code = Update(kSfiExtra, offset, kZeros, SecondMaintenanceSlot(), "发PSM卡,更新私有信息",
                                      "发用户卡写EF 16", "发用户卡写EF 19", kIssueFileFailed);
                    code != 0)
                    return code;
            }
            return 0;
        }
        // Older cards get file 0019 created first; vendors other than 1, 2 and 4 create nothing
        // and go straight to the writes.
        if (int code = CreateExtraFile(); code != 0) return code;
        // Vendor 1 makes file 0019 of 20 bytes on these cards, the others 64.
        const Data zeros(kZeros, d_.vendor == 1 ? 20 : 64);
        for (int i = 0; i < 2; ++i) {
            if (int code = Update(kSfiExtra, 0, zeros, first, "发PSM卡,更新私有信息", "发用户卡写EF 16",
                                  "发用户卡写EF 19", kIssueFileFailed);
                code != 0)
                return code;
        }
        return 0;
    }

    // File 0019 of a version-0 card, for the vendors whose older cards lack it.
    int CreateExtraFile() {
        int result = 0;
        if (d_.vendor == 1) {
            // Vendor 1's file is created with the context's ExtraFileId.
            result = card_.CreateFileA8(ctx_.ExtraFileId, 0x00, 0x14);
        } else if (d_.vendor == 2) {
            static constexpr std::uint8_t kAttributes[8] = {0x20, 0x0F, 0x0F, 0x00, 0x40, 0x01, 0x00, 0x00};
            result = card_.CreateFile02(ctx_.ExtraFileId, kAttributes);
        } else if (d_.vendor == 4) {
            // The vendor's command carries the file's size (00 40) where the others have its id.
            static constexpr std::uint8_t kAttributes[4] = {0x05, 0xF0, 0xF0, 0x21};
            result = card_.CreateFile82(0x0040, kAttributes);
        }
        return result == 0 ? 0 : Fail("发用户卡配置0019或0014文件失败!", kIssueCreateFileFailed);
    }

    const IssueData& d_;
    const KeyBytes& transport_;
    KeySource& keys_;
    const CardOpContext& ctx_;
    const KeyBytes appMainKey_{kAppMainKeyText};
    CPCSC card_;
    // Set by Run from ProbeCardVersion, or 0 for a vendor-3 version-2 card; read by every key and
    // file step.
    int version_ = 0;
};

// Checks and prepares what is the same in both forms. 0, or the code to return at once.
int Prepare(IssueData& d, const char* aidText, int vendor, int mark, int kind, const std::uint8_t cardNumber[8],
            std::uint32_t startDate, std::uint32_t expiryDate, std::uint8_t cardClass, const char* name,
            const char* certNumber, std::uint8_t certType, const char* furtherInfo, std::uint8_t subClass) {
    if (!ParseUserCardAid(aidText, d.aid)) {
        epurse::ShowAidRefused("发用户卡打开AID");
        return kIssueNoDf;
    }
    if (kind < kKindId || kind > kKindBoth) {
        ShowMessage("应用类型参数错误，发卡失败！");
        return kIssueBadArgument;
    }
    d.vendor = vendor;
    d.mark = mark == kMarkErased ? kMarkNone : static_cast<std::uint8_t>(mark);
    d.kind = kind;
    d.cardNumber = cardNumber;
    // A card that already holds the other application ends up with both.
    const int recordKind = d.mark != kMarkNone && d.mark != 0x40 + kind ? kKindBoth : kind;
    BuildPublicInfoRecord(recordKind, cardNumber, startDate, expiryDate, d.publicInfo);
    BuildPersonalInfoRecord(name, d.personalInfo, certNumber, certType, furtherInfo, cardClass, subClass);
    return 0;
}

// A transport key text that does not parse returns the authentication-failure code before any card
// is opened.
int RunIssue(const IssueData& d, const char* transportKeyText, const CardOpContext& ctx, KeySource& keys,
             std::uint32_t* uid) {
    const KeyBytes transport(transportKeyText);
    if (!transport.valid()) {
        ShowMessage("用户卡传输密钥不是32位十六进制数，发卡失败！");
        return kIssueAuthenticationFailed;
    }
    Issue issue(d, transport, keys, ctx);
    return issue.Run(uid);
}

}  // namespace

// Checks run in this order: AID, card, application, public file. A fresh or erased card returns
// kCheckFresh; a recognised mark with the same card number returns the mark itself.
std::int8_t CheckUserCardApp(const char* aidText, const CardOpContext& ctx, const std::uint8_t cardNumber[8]) {
    std::uint8_t aid[16];
    if (!ParseUserCardAid(aidText, aid)) {
        ShowMessage("该CPU用户卡没有装载指定的应用目录，发卡失败！");
        return kCheckNoDf;
    }
    CPCSC card;
    if (card.Connect(ctx.UserCardSlot) == 0) {
        ShowMessage("CPU用户卡寻卡失败，请检查待发的用户卡已放到发卡器上,发卡失败！");
        return kCheckNoCard;
    }
    if (!card.SelectDfName(aid)) {
        ShowMessage("该CPU用户卡没有装载指定的应用目录，发卡失败！");
        return kCheckNoDf;
    }
    std::uint8_t info[kPublicInfoSize];
    if (!card.ReadBinarySfi(kSfiPublic, kPublicInfoSize, info)) {
        ShowMessage("该CPU用户卡在指定的应用目录中没有公共应用基本信息文件，发卡失败！");
        return kCheckNoPublicFile;
    }
    const std::uint8_t mark = info[kPublicMarkOffset];
    if (mark == kMarkNone || mark == kMarkErased) return kCheckFresh;
    if (mark != kMarkId && mark != kMarkWallet && mark != kMarkBoth) {
        ShowMessage("该CPU用户卡在指定的应用目录上曾装载过应用，但该应用标记无法识别，发卡失败！");
        return kCheckUnknownMark;
    }
    // A card with an application already loaded must carry the same 8-byte card number as this
    // issue.
    if (std::memcmp(info + kPublicCardNumberOffset, cardNumber, 8) != 0) {
        ShowMessage("该CPU用户卡在指定的应用目录上曾装载过应用，但本次需要装载的应用序列号与卡上的不符，发卡失败！");
        return kCheckOtherCardNumber;
    }
    return static_cast<std::int8_t>(mark);
}

// Both files readable gives 1, exactly one gives 2, neither gives 0. The same buffer takes both
// reads and is discarded.
int ProbeCardVersion(CPCSC& card) {
    std::uint8_t buffer[256];
    std::size_t length = 0;
    const bool walletData = card.ReadBinarySfi(kSfiWalletData, 0xFF, buffer, &length);
    const bool extra = card.ReadBinarySfi(kSfiExtra, 0xFF, buffer, &length);
    if (walletData && extra) return 1;
    return walletData || extra ? 2 : 0;
}

// Prepare runs before the application-id range check, so an AID or kind error is reported ahead of
// an out-of-range id.
int IssueCpuUserCardHsm(const char* transportKeyText, const char* aidText, const CardOpContext& ctx,
                        std::uint32_t applicationId, int vendor, int mark, int kind, std::uint32_t enterpriseId,
                        const std::uint8_t cardNumber[8], std::uint32_t startDate, std::uint32_t expiryDate,
                        std::uint8_t cardClass, const char* name, const char* certNumber, std::uint8_t certType,
                        const char* furtherInfo, std::uint8_t subClass, std::uint32_t* uid) {
    IssueData d;
    if (int code = Prepare(d, aidText, vendor, mark, kind, cardNumber, startDate, expiryDate, cardClass, name,
                           certNumber, certType, furtherInfo, subClass);
        code != 0)
        return code;
    if (applicationId > kMaxApplicationId) {
        ShowMessage("应用序列号超出范围(须小于100000000)，发卡失败！");
        return kIssueBadArgument;
    }
    HsmKeys keys(enterpriseId, applicationId);
    return RunIssue(d, transportKeyText, ctx, keys, uid);
}

// The same flow with keys from the caller's table; `keys` must stay valid until the function
// returns.
int IssueCpuUserCardLocal(const char* transportKeyText, const char* aidText, const CardOpContext& ctx, int vendor,
                          int mark, int kind, const std::uint8_t cardNumber[8], const EnterpriseKeyTable& keys,
                          std::uint32_t startDate, std::uint32_t expiryDate, std::uint8_t cardClass, const char* name,
                          const char* certNumber, std::uint8_t certType, const char* furtherInfo, std::uint8_t subClass,
                          std::uint32_t* uid) {
    IssueData d;
    if (int code = Prepare(d, aidText, vendor, mark, kind, cardNumber, startDate, expiryDate, cardClass, name,
                           certNumber, certType, furtherInfo, subClass);
        code != 0)
        return code;
    TableKeys source(keys);
    return RunIssue(d, transportKeyText, ctx, source, uid);
}
