// The table of the 19 methods: each row is the method's description (name, DISPID, parameters
// with their text buffers, result type) and the handler that passes the call on to its workflow.
#include "card_control/methods.h"

#include "card_control/ids.h"
#include "card_control/state.h"
#include "card_control/workflows.h"
#include "card_engine/cpuuser/cpu_user_data.h"
#include "card_engine/keycard/key_card_checks.h"
#include "card_engine/util/security_mode.h"
#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"

#include <cstdio>

namespace norixctl {
namespace {

using com::VT_BSTR;
using com::VT_I4;
using com::VT_LPWSTR;
using com::VT_UI4;

// Texts of the frame's results: "%u" and friends into a 256-byte result buffer.
template <typename... A>
std::string Printf(const char* format, A... a) {
    char text[256];
    std::snprintf(text, sizeof text, format, a...);
    return text;
}

MethodResult DistUcard(MethodCall& c) {
    char result[256] = {};
    UserCardIssue a;
    a.aid = c.Text(0);
    a.sectors = c.Text(1);
    a.appMode = c.U4(2);
    a.enterpriseId = c.U4(3);
    a.furtherInfo = c.Text(4);
    a.applicationId = c.U4(5);
    a.name = c.Text(6);
    a.validFrom = c.U4(7);
    a.validTo = c.U4(8);
    a.subClass = c.U4(9);
    a.cardClass = c.U4(10);
    a.certType = c.U4(11);
    a.certCode = c.Text(12);
    DistUserCard(*c.window, c.mode, a, result);
    return MethodResult::OfText(result);
}

MethodResult DistKcard(MethodCall& c) {
    const std::uint32_t distMode = c.U4(0), operatorId = c.U4(1), customType = c.U4(3), customId = c.U4(4),
                        terminalId = c.U4(7), activeTime = c.U4(8), expiryDate = c.U4(9), appId = c.U4(10);
    std::uint32_t value = 0;
    switch (distMode) {
    case 0: value = CreateRootCard(*c.window, appId); break;
    case 1:
        value = DistEnterpriseMotherCard(*c.window, c.Text(6), c.Text(2), operatorId, customType, customId, c.Text(5),
                                         activeTime, expiryDate, appId);
        break;
    case 2: value = DistUserMotherCard(*c.window, operatorId, customId, activeTime, expiryDate, appId); break;
    default:
        value = DistPsamCard(*c.window, c.mode, operatorId, customId, terminalId, activeTime, expiryDate, appId);
        break;
    }
    return MethodResult::OfText(value != 0 ? Printf("0,%u,%u,1", appId, value) : "");
}

MethodResult MifareKey(MethodCall& c) {
    char result[256] = {};
    CreateMifareKey(*c.window, result);
    return MethodResult::OfText(result);
}

MethodResult FormatKcard(MethodCall& c) {
    const std::uint32_t formatMode = c.U4(0), customId = c.U4(1);
    if (formatMode == 3) return MethodResult::Of(FormatPsamCard(*c.window, c.mode, customId));
    return MethodResult::Of(FormatKeyCard(*c.window, formatMode, customId));
}

MethodResult FormatUcard(MethodCall& c) {
    return MethodResult::Of(FormatUserCard(*c.window, c.mode, c.U4(0), c.Text(2), c.U4(4)));
}

MethodResult SetSecurityModel(MethodCall& c) {
    const std::uint32_t mode = c.U4(0);
    if (mode > kModeHsm) {
        ShowMessage("系统不支持该安全模块!");
        return MethodResult::Of(0);
    }
    // Changing the key source under a running workflow (from inside one of its message boxes)
    // would end the HSM client it is using: refused until the workflow is over.
    if (RunningWorkflows() > 0 && mode != GetSecurityMode()) {
        ShowMessage("正在处理卡片业务，请在业务完成后再设置安全模块!");
        return MethodResult::Of(0);
    }
    SetSecurityMode(mode);
    if (mode == kModeHsm) {
        EnsureHsmClient();
    } else {
        EndHsmClient();
    }
    return MethodResult::Of(0);
}

MethodResult DetectContactless(MethodCall& c) {
    char result[256] = {};
    DetectContactlessCard(*c.window, result, c.I4(0));
    return MethodResult::OfText(result);
}

MethodResult SetSilent(MethodCall& c) {
    DisablePrompt = c.I4(0);
    return MethodResult::Of(0);
}

MethodResult PrivateInfo(MethodCall& c) {
    PersonalData p;
    p.cardFactory = c.U4(0);
    p.aid = c.Text(1);
    p.sectors = c.Text(2);
    p.appSerial = c.U4(3);
    p.cardType = c.U4(4);
    p.inMark = c.U4(5);
    p.name = c.Text(6);
    p.certNumber = c.Text(7);
    p.certType = c.U4(8);
    p.otherInfo = c.Text(9);
    p.enterpriseId = c.U4(10);
    return MethodResult::Of(SetUserPrivateInfo(*c.window, c.mode, p));
}

MethodResult LimitPasswd(MethodCall& c) {
    std::uint32_t uid = 0;
    const int rc = SetLimitPassword(&uid, c.U4(4), c.window->m_ctxContactless, c.Text(1), c.Text(3),
                                    static_cast<std::int32_t>(c.U4(5)), c.U4(6));
    return MethodResult::Of(rc == 0 ? uid : 0);
}

MethodResult ExpiryDate(MethodCall& c) {
    return MethodResult::Of(SetUserCardExpiry(*c.window, c.mode, c.U4(0), c.Text(1), c.U4(3), c.U4(5)));
}

MethodResult CheckCustomid(MethodCall& c) {
    return MethodResult::Of(static_cast<std::uint32_t>(CheckCustomId(*c.window, c.U4(0))));
}

MethodResult Balance(MethodCall& c) {
    return MethodResult::Of(
        static_cast<std::uint32_t>(GetUserCardBalance(*c.window, c.mode, c.U4(0), c.Text(1), c.Text(2), c.U4(3))));
}

// Why an amount of 0 or less (2^31 or more) is refused before any card is touched.
std::string AmountRefused(const char* name, std::uint32_t amount) {
    return Printf("参数%s为%u：金额须为1到2147483647分，未操作卡片", name, amount);
}

// The arguments of norix_recharge and norix_deduction, which share their order.
PurseRequest PurseOf(const MethodCall& c) {
    PurseRequest r;
    r.card = c.U4(0);
    r.aid = c.Text(1);
    r.sectors = c.Text(2);
    r.cardSerial = c.U4(3);
    r.amount = c.U4(4);
    r.operationId = c.U4(5);
    r.enterpriseId = c.U4(6);
    r.silent = c.silent;
    return r;
}

MethodResult Recharge(MethodCall& c) {
    const std::uint32_t amount = c.U4(4);
    LogWrite(
        "[norix_recharge 1]CardFactory:%d,AID:%s,M1DEF:%s,card_serial_num:%d,creditamount:%d,OperationID:%d,"
        "EnterpriseID:%d",
        c.I4(0), EscapeForLog(c.Text(1)).c_str(), EscapeForLog(c.Text(2)).c_str(), c.I4(3), c.I4(4), c.I4(5), c.I4(6));
    // Amounts are signed fen: one of 2^31 or more is a negative amount, refused as 0 is.
    if (static_cast<std::int32_t>(amount) <= 0) {
        LogWrite("[norix_recharge 3]because Credit amount is 0,so not do Credit operation!");
        NoteFailureReason(AmountRefused("creditamount", amount));
        return MethodResult::OfText("");
    }
    std::uint16_t serial = 0;
    std::int32_t incomplete = 0;
    const long balance = CreditLoadForUserCard(*c.window, c.mode, PurseOf(c), &serial, &incomplete);
    LogWrite("[norix_recharge 2]blance:%ld,CreditSerialID:%d", balance, static_cast<int>(serial));
    return MethodResult::OfText(balance >= 0 ? Printf("%ld,%d", balance, static_cast<int>(serial)) : "");
}

MethodResult Deduction(MethodCall& c) {
    if (static_cast<std::int32_t>(c.U4(4)) <= 0) {
        LogWrite("[norix_deduction]because Deduction amount is 0 or less,so not do Deduction operation!");
        NoteFailureReason(AmountRefused("DeductionAmount", c.U4(4)));
        return MethodResult::OfText("");
    }
    std::uint16_t serial = 0;
    std::uint32_t out[3] = {};
    std::int32_t incomplete = 0;
    const long value = DeductionForUserCard(*c.window, c.mode, PurseOf(c), &serial, out, &incomplete);
    return MethodResult::OfText(
        value >= 0 ? Printf("%ld,%u,%u,%u,%u", value, static_cast<unsigned>(serial), out[0], out[1], out[2]) : "");
}

MethodResult SmallWallet(MethodCall& c) {
    return MethodResult::Of(ActivateSmallWallet(*c.window, c.mode, c.U4(0), c.Text(2), c.U4(4)));
}

MethodResult TradeList(MethodCall& c) {
    char result[1024] = {};
    const int found = GetUserCardTradeList(*c.window, c.mode, result, c.U4(0), c.Text(1), c.Text(2), c.U4(4));
    return MethodResult::OfText(found != 0 ? result : "");
}

MethodResult CheckParentCard(MethodCall& c) {
    return MethodResult::Of(ValidateKeyCard(c.window->m_ctxKeyCard, c.U4(0), static_cast<std::int32_t>(c.U4(1))));
}

MethodResult DetectAll(MethodCall& c) {
    char result[256] = {};
    DetectAllCards(*c.window, result);
    return MethodResult::OfText(result);
}

std::vector<MethodDesc> BuildMethods() {
    // clang-format off
    return {
        {1, "norix_dist_ucard", VT_BSTR,
         {{"cpu_aid", VT_BSTR, 64}, {"mifare_section", VT_BSTR, 32}, {"app_mode", VT_UI4, 0}, {"cid", VT_UI4, 0},
          {"cname", VT_BSTR, 256}, {"app_id", VT_UI4, 0}, {"uname", VT_BSTR, 256}, {"active_time", VT_UI4, 0},
          {"expiry_date", VT_UI4, 0}, {"sub_class", VT_UI4, 0}, {"card_class", VT_UI4, 0}, {"CertType", VT_UI4, 0},
          {"CertCode", VT_BSTR, 256}},
         &DistUcard},
        {2, "norix_dist_kcard", VT_BSTR,
         {{"dist_mode", VT_UI4, 0}, {"operator_id", VT_UI4, 0}, {"mname", VT_BSTR, 256}, {"custom_type", VT_UI4, 0},
          {"custom_id", VT_UI4, 0}, {"custom_name", VT_BSTR, 256}, {"custom_addr", VT_BSTR, 256},
          {"terminal_id", VT_UI4, 0}, {"active_time", VT_UI4, 0}, {"expiry_date", VT_UI4, 0}, {"app_id", VT_UI4, 0}},
         &DistKcard},
        {3, "norix_create_mifare_key", VT_BSTR, {{"custom_id", VT_UI4, 0}}, &MifareKey},
        {4, "norix_format_kcard", VT_UI4, {{"format_mode", VT_UI4, 0}, {"custom_id", VT_UI4, 0}}, &FormatKcard},
        {5, "norix_format_usercard", VT_UI4,
         {{"CardFactory", VT_UI4, 0}, {"cpu_aid", VT_BSTR, 256}, {"mifare_section", VT_BSTR, 32}, {"app_id", VT_UI4, 0},
          {"cid", VT_UI4, 0}},
         &FormatUcard},
        {6, "norix_set_security_model", VT_UI4, {{"SecurityMode", VT_UI4, 0}}, &SetSecurityModel},
        {7, "norix_detect_connectless_smartcard", VT_BSTR, {{"BlockTime", VT_I4, 0}}, &DetectContactless},
        {8, "norix_set_silent", VT_UI4, {{"DisablePrompt", VT_I4, 0}}, &SetSilent},
        {9, "norix_set_user_private_info", VT_UI4,
         {{"CardFactory", VT_UI4, 0}, {"AID", VT_BSTR, 64}, {"M1DEF", VT_LPWSTR, 32}, {"app_serial_id", VT_UI4, 0},
          {"CardType", VT_UI4, 0}, {"InMark", VT_UI4, 0}, {"Name", VT_BSTR, 256}, {"CertNum", VT_BSTR, 256},
          {"CertType", VT_UI4, 0}, {"OtherInfo", VT_BSTR, 256}, {"EnterpriseID", VT_UI4, 0}},
         &PrivateInfo},
        {10, "norix_set_limit_passwd", VT_UI4,
         {{"CardFactory", VT_UI4, 0}, {"AID", VT_BSTR, 256}, {"M1DEF", VT_BSTR, 32}, {"newpass", VT_LPWSTR, 32},
          {"newpass_ver", VT_UI4, 0}, {"card_serial_num", VT_UI4, 0}, {"EnterpriseID", VT_UI4, 0}},
         &LimitPasswd},
        {11, "norix_set_expiry_date", VT_UI4,
         {{"CardFactory", VT_UI4, 0}, {"AID", VT_BSTR, 64}, {"M1DEF", VT_BSTR, 32}, {"app_serial_id", VT_UI4, 0},
          {"EnterpriseID", VT_UI4, 0}, {"avail_time", VT_UI4, 0}},
         &ExpiryDate},
        {12, "norix_check_customid", VT_UI4, {{"ent_id", VT_UI4, 0}}, &CheckCustomid},
        {13, "norix_get_balance", VT_I4,
         {{"CardType", VT_UI4, 0}, {"AID", VT_BSTR, 256}, {"M1DEF", VT_LPWSTR, 32}, {"EnterpriseID", VT_UI4, 0}},
         &Balance},
        {14, "norix_recharge", VT_BSTR,
         {{"CardType", VT_UI4, 0}, {"AID", VT_BSTR, 256}, {"M1DEF", VT_LPWSTR, 32}, {"card_serial_num", VT_UI4, 0},
          {"creditamount", VT_UI4, 0}, {"OperationID", VT_UI4, 0}, {"EnterpriseID", VT_UI4, 0}},
         &Recharge},
        {15, "norix_deduction", VT_BSTR,
         {{"CardFactory", VT_UI4, 0}, {"AID", VT_BSTR, 256}, {"M1DEF", VT_BSTR, 32}, {"card_serial_num", VT_UI4, 0},
          {"DeductionAmount", VT_UI4, 0}, {"OperationID", VT_UI4, 0}, {"EnterpriseID", VT_UI4, 0}},
         &Deduction},
        {16, "norix_set_small_wallet", VT_UI4,
         {{"CardFactory", VT_UI4, 0}, {"AID", VT_LPWSTR, 256}, {"M1DEF", VT_LPWSTR, 32}, {"card_serial_num", VT_UI4, 0},
          {"EnterpriseID", VT_UI4, 0}},
         &SmallWallet},
        {17, "norix_get_trade_list", VT_BSTR,
         {{"CardFactory", VT_UI4, 0}, {"AID", VT_BSTR, 64}, {"M1DEF", VT_BSTR, 32}, {"app_serial_id", VT_UI4, 0},
          {"EnterpriseID", VT_UI4, 0}},
         &TradeList},
        {18, "norix_check_parent_card", VT_UI4, {{"customid", VT_UI4, 0}, {"tag_card_type", VT_UI4, 0}},
         &CheckParentCard},
        {19, "norix_detect_all_smartcard", VT_BSTR, {}, &DetectAll},
    };
    // clang-format on
}

com::TypeLibDesc BuildTypeLib() {
    com::InterfaceDesc dispatch{"_Dnorixctl", kDispatchIid, {}};
    for (const MethodDesc& m : Methods()) {
        com::FuncDesc f{m.id, m.name, m.result, {}};
        for (const ParamSpec& p : m.params) f.params.push_back({p.name, p.vt});
        dispatch.funcs.push_back(std::move(f));
    }
    return {"norixctlLib",
            kLibid,
            1,
            0,
            0x0409,
            com::LIBFLAG_FCONTROL,
            {std::move(dispatch), {"_DnorixctlEvents", kEventsIid, {}}},
            {{"norixctl", kControlClsid, "_Dnorixctl", "_DnorixctlEvents", true}}};
}

}  // namespace

const std::vector<MethodDesc>& Methods() {
    static const std::vector<MethodDesc> methods = BuildMethods();
    return methods;
}

const MethodDesc* FindMethod(com::DISPID id) {
    for (const MethodDesc& m : Methods())
        if (m.id == id) return &m;
    return nullptr;
}

const com::TypeLibDesc& TypeLib() {
    static const com::TypeLibDesc lib = BuildTypeLib();
    return lib;
}

std::string EscapeForLog(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace norixctl
