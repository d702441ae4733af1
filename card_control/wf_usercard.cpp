// The user-card issue and wash: a CPU user card of one of six vendors gets the platform
// application and its keys, an M1 card its sector keys, identification block and wallet; an M1
// card is washed back to the transport state. The AID text chooses the CPU card's transport key.
#include "card_control/wf_user.h"
#include "card_control/workflows.h"

#include "card_engine/cpuuser/cpu_user_data.h"
#include "card_engine/cpuuser/cpu_user_issue.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/m1_keys/m1_keys.h"
#include "card_engine/m1_sector/sector_def.h"
#include "card_engine/m1card/m1_card.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/convert.h"
#include "card_engine/util/security_mode.h"

#include <cstdio>
#include <cstring>

namespace norixctl {
namespace {

// The directory AIDs the platform knows, whether each takes wallet applications, and the CPU
// transport key (the vendor's key of the directory) it selects.
struct DirectoryAid {
    // The 32-character text that FindDirectory compares with the caller's AID field, byte for byte
    // and with case counted.
    const char* aid;
    // False for the two AIDs with 0400: DistUserCard then refuses application modes 2 and 3, the
    // wallet applications, before any card is touched.
    bool wallets;
    // Handed to IssueCpu as the CPU card's transport key unless the vendor is kVendorOwnKey, which
    // replaces it.
    const char* transportKey;
};
constexpr const char* kTransportKeyA = "6E09A3F57C21D8B46E09A3F57C21D8B4";
constexpr const char* kTransportKeyB = "D5B31E07A92C64F8D5B31E07A92C64F8";
// Vendor 5's blank cards come with a key of their own, whatever the directory.
constexpr const char* kVendor5TransportKey = "c3e81a5f07b92d46e1f8a3c5097b4d2e";
// The vendor number from the vendor dialog whose blank cards take kVendor5TransportKey in
// IssueCpu, whatever directory the AID chose.
constexpr int kVendorOwnKey = 5;
// clang-format off
constexpr DirectoryAid kDirectoryAids[] = {
    {"D1560000401020300000001100000000", true, kTransportKeyA},
    {"D1560000401020400000001100000000", false, kTransportKeyA},
    {"D1560000401020300000002100000000", true, kTransportKeyB},
    {"D1560000401020400000002100000000", false, kTransportKeyB},
};
// clang-format on

const DirectoryAid* FindDirectory(const char* aidField) {
    // Any field that is not exactly 32 characters gets null before the table is scanned.
    if (std::strlen(aidField) != 32) return nullptr;
    for (const DirectoryAid& d : kDirectoryAids)
        if (std::strcmp(d.aid, aidField) == 0) return &d;
    // Null sends DistUserCard to its unsupported-directory message and -1.
    return nullptr;
}

// Writes the 256-byte result: the vendor, the 8 bytes as 16 lower-case hex digits, then the UID in
// decimal; vendor 2, bytes 0A 0B 00 00 00 00 00 01 and UID 7 give "2,0a0b000000000001,7".
void WriteIssueResult(char* result, int vendor, const std::uint8_t b[8], std::uint32_t uid) {
    std::snprintf(result, 256, "%d,%02x%02x%02x%02x%02x%02x%02x%02x,%u", vendor, b[0], b[1], b[2], b[3], b[4], b[5],
                  b[6], b[7], uid);
}

// Returns 0 both after a successful issue and after a failed key export or issue; only a failed
// application check gives -3, so the caller can tell success only from the result text.
int IssueCpu(CDistribCard& w, std::uint32_t mode, const UserCardIssue& a, int vendor, const char* transportKey,
             char* result) {
    if (vendor == kVendorOwnKey) transportKey = kVendor5TransportKey;
    std::uint8_t cardNumber[8];
    MakeUserCardNumber(static_cast<std::int32_t>(a.applicationId), cardNumber);
    EnterpriseKeyTable keys;
    // In HSM mode the key table stays unfilled and is not passed on; the HSM issue takes the
    // enterprise and application ids instead.
    if (mode != kSecurityModeHsm && ExportUserMotherKeys(w.m_ctxContactless, keys, cardNumber, a.enterpriseId) != 0)
        return 0;
    w.StepText("安全传输企业密钥......");
    // A negative mark stops with -3 before the issue writes anything; any other mark goes to the
    // issue unchanged.
    const std::int8_t mark = CheckUserCardApp(a.aid, w.m_ctxContactless, cardNumber);
    if (mark < 0) return -3;
    std::uint32_t uid = 0;
    const auto cardClass = static_cast<std::uint8_t>(a.cardClass);
    const auto subClass = static_cast<std::uint8_t>(a.subClass);
    const auto certType = static_cast<std::uint8_t>(a.certType);
    const int issued =
        mode == kSecurityModeHsm
            ? IssueCpuUserCardHsm(transportKey, a.aid, w.m_ctxContactless, a.applicationId, vendor, mark,
                                  static_cast<int>(a.appMode), a.enterpriseId, cardNumber, a.validFrom, a.validTo,
                                  cardClass, a.name, a.certCode, certType, a.furtherInfo, subClass, &uid)
            : IssueCpuUserCardLocal(transportKey, a.aid, w.m_ctxContactless, vendor, mark, static_cast<int>(a.appMode),
                                    cardNumber, keys, a.validFrom, a.validTo, cardClass, a.name, a.certCode, certType,
                                    a.furtherInfo, subClass, &uid);
    // A failed issue leaves `result` unwritten and the bar where it was.
    if (issued != 0) return 0;
    WriteIssueResult(result, vendor, cardNumber, uid);
    w.Progress(100);
    return 0;
}

// The plan, the card and then its keys, in that order; any failure returns 0 with `result`
// untouched.
int IssueM1(CDistribCard& w, std::uint32_t mode, const UserCardIssue& a, char* result) {
    M1SectorLayout layout{};
    if (ParseM1SectorDef(a.sectors, &layout) != 0) return 0;
    M1CardInput in;
    if (DetectM1Step(w, a.enterpriseId, in) != 0) return 0;
    EnterpriseKeyTable keys;
    if (M1KeyStep(w, mode, a.enterpriseId, in, keys) != 0) return 0;
    std::uint32_t uid = 0;
    const int issued =
        IssueM1Card(w.m_ctxM1Card, layout, a.applicationId, M1Key(kM1TransportKey), keys, a.certCode, a.name,
                    static_cast<int>(a.appMode), static_cast<std::uint8_t>(a.furtherInfo[0]), &uid);
    // The 8 result bytes are the card data, the UID twice, under vendor 0; the bar reaches 100
    // whether the issue worked or not.
    if (issued == 0) WriteIssueResult(result, 0, in.CardData(), uid);
    w.Progress(100);
    return 0;
}

}  // namespace

// Card data bytes 78 56 34 12 give 0x12345678.
std::uint32_t M1CardInput::Uid() const {
    const std::uint8_t* d = CardData();
    return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

int DetectM1Step(CDistribCard& w, std::uint32_t enterpriseId, M1CardInput& in) {
    // The 16-byte diversifier is written first; the card data detection puts after it completes
    // the 24 bytes M1KeyStep reads.
    FormatDiversifier(in.bytes, enterpriseId);
    return DetectM1UserCard(w.m_ctxM1Card, in.bytes + 16);
}

int M1KeyStep(CDistribCard& w, std::uint32_t mode, std::uint32_t enterpriseId, const M1CardInput& in,
              EnterpriseKeyTable& keys) {
    // The HSM takes all 24 bytes, diversifier included; the PSAM and the mother card take only the
    // card data.
    if (mode == kSecurityModeHsm) return HsmGenerateM1KeySet(keys, in.bytes);
    if (mode == kSecurityModePsam) return DeriveM1KeysByPsam(w.m_ctxM1Card, in.CardData(), keys);
    return DeriveM1KeysByMotherCard(enterpriseId, w.m_ctxM1Card, keys, in.CardData());
}

bool OpenM1ForSectors(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, std::uint32_t enterpriseId,
                      const M1SectorJob& job, M1CardInput& in, EnterpriseKeyTable& keys) {
    ShowMessage(mode == kSecurityModeHsm ? job.promptHsm : job.promptMotherCard);
    // Queried before the factory check, so the card is probed on the M1 path too, where the value
    // goes unused.
    const int platformApp = DetectPlatformApp(w.m_ctxContactless);
    if (cardFactory != 0) {
        // A CPU card always returns false; without the platform application it does so with no
        // message.
        if (platformApp > 0) ShowMessage(job.cpuRefusal);
        return false;
    }
    if (DetectM1Step(w, enterpriseId, in) != 0) return false;
    w.Progress(20);
    // Only a key failure shows the job's failure box and fills the bar; a detection failure
    // returns with the bar at 0.
    if (M1KeyStep(w, mode, enterpriseId, in, keys) != 0) {
        ShowMessage(job.failure);
        w.Progress(100);
        return false;
    }
    w.Progress(40);
    return true;
}

int DistUserCard(CDistribCard& w, std::uint32_t mode, const UserCardIssue& a, char* result) {
    CSelectCPUCardType vendorDialog;
    char aidField[kAidFieldSlot] = {};
    char sectorFields[3][kSectorFieldSlot] = {};
    // 0 means the AID and sector texts could not be split into the fixed-size fields.
    if (SplitSectorLists(a.aid, a.sectors, aidField, sectorFields) == 0) {
        ShowMessage("应用目录参数错误，发卡失败！");
        return -1;
    }
    w.Progress(0);
    const DirectoryAid* directory = FindDirectory(aidField);
    if (directory == nullptr) {
        ShowMessage("根据规范，所设置的目录AID暂不支持，发卡失败！");
        return -1;
    }
    // Modes 2 and 3 are the wallet applications, which a directory without wallets cannot take.
    if (!directory->wallets && (a.appMode == 2 || a.appMode == 3)) {
        ShowMessage("根据规范，应用目录只能装载ID应用，无法装载钱包应用，发卡失败！");
        return -1;
    }
    w.Banner(">>>>>>  发行用户卡\n\n");
    w.StepText("分散企业密钥......");
    // Cancelling returns -2 after the banner and step text but before any card is touched.
    if (vendorDialog.DoModal() != kIdOk) return -2;
    const int vendor = vendorDialog.m_nCardVendor;
    // Vendor 0 takes the M1 issue, which ignores the directory and its transport key.
    if (vendor == 0) return IssueM1(w, mode, a, result);
    // The issue goes on with the AID field the check stored, not the caller's whole text (which
    // may end in a comma).
    UserCardIssue issue = a;
    issue.aid = aidField;
    return IssueCpu(w, mode, issue, vendor, directory->transportKey, result);
}

std::uint32_t FormatUserCard(CDistribCard& w, std::uint32_t mode, std::uint32_t cardFactory, const char* sectors,
                             std::uint32_t enterpriseId) {
    std::uint32_t result = 0;
    w.Progress(0);
    w.Banner(">>>>>>  用户卡洗卡\n\n");
    w.StepText("用户卡洗卡......");
    static constexpr M1SectorJob kWash{
        "请将待洗的M1用户卡放在非接触卡界面上....",
        "请将NORIX平台企业用户母卡插入到发卡器上，并将待洗的M1用户卡放在非接触卡界面上....", "系统不支持对CPU卡洗卡",
        "M1洗卡失败!"};
    M1CardInput in;
    EnterpriseKeyTable keys;
    if (!OpenM1ForSectors(w, mode, cardFactory, enterpriseId, kWash, in, keys)) return 0;
    M1SectorLayout layout{};
    if (ParseM1SectorDef(sectors, &layout) != 0) return 0;
    // The ID and wallet sectors are opened with their B keys, the protected sectors with theirs,
    // and both new keys are the transport key.
    const int washed = FormatM1Card(M1SlotKey(keys, kM1SlotIdB), M1SlotKey(keys, kM1SlotWalletB), w.m_ctxM1Card, layout,
                                    M1SlotKey(keys, kM1SlotProtectedB), M1Key(kM1TransportKey), M1Key(kM1TransportKey));
    w.Progress(80);
    if (washed == 0) {
        ShowMessage("M1洗卡成功!");
        // The UID goes back only after a successful wash; a failure gives 0, the same as any
        // earlier stop.
        result = in.Uid();
    } else {
        ShowMessage("M1洗卡失败!");
    }
    w.Progress(100);
    return result;
}

}  // namespace norixctl
