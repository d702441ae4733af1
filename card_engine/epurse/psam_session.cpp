#include "card_engine/epurse/psam_session.h"

#include "card_engine/epurse/purse_common.h"
#include "card_engine/message/show_message.h"

namespace epurse {

bool PsamSession::Connect(const CardOpContext& context) {
    if (card_.Connect(context.SamSlot) != 0) return true;
    ShowMessage("无法检测到PSAM卡，请确定卡已插好！");
    return false;
}

int PsamSession::Prepare(const CardOpContext& context) {
    // READ BINARY by SFI records no status word: clear it, so the message shows none rather
    // than one of an earlier command.
    ClearStatus(card_);
    if (!card_.ReadBinarySfi(0x16, 6, terminal_)) {
        card_.ShowApduError("读PSAM卡终端机编号");
        return -11;
    }
    if (!card_.SelectFile(context.DfId3)) {
        card_.ShowApduError("选择PSAM卡应用目录");
        return -12;
    }
    return 0;
}

int PsamSession::Open(const CardOpContext& context, CPCSC& user, const Aid& aid, const char* selectStep) {
    if (!Connect(context)) return 1;
    if (!user.SelectDfName(aid)) {
        user.ShowApduError(selectStep);
        return 3;
    }
    return Prepare(context);
}

}  // namespace epurse
