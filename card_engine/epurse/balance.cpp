// The purse balance of a CPU user card.
#include "card_engine/epurse/epurse.h"
#include "card_engine/epurse/purse_common.h"
#include "card_engine/message/show_message.h"

std::int32_t GetCpuBalance(const char* aidText, const CardOpContext& context) {
    // No box tells why the balance is -1: each way out notes its reason for the caller's report.
    epurse::Aid aid;
    if (!epurse::ParseAid(aidText, aid)) {
        NoteFailureReason("应用标识须为32位十六进制数字");
        return -1;
    }
    CPCSC user;
    if (user.Connect(context.UserCardSlot) == 0) return -1;  // the connection noted why
    char why[96];
    if (!user.SelectDfName(aid)) {
        NoteFailureReason(user.FormatApduError(why, "选择用户卡应用"));
        return -1;
    }
    std::uint8_t balance[4];
    if (user.GetBalance(balance) != 0) {
        NoteFailureReason(user.FormatApduError(why, "读取余额"));
        return -1;
    }
    return static_cast<std::int32_t>(epurse::GetBe32(balance));
}
