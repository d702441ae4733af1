#include "card_engine/message/show_message.h"

#include "card_engine/util/caller_fault.h"
#include "platform/msgbox/msgbox.h"
#include "platform/text/text.h"

namespace {

// The faults the utility layer reports become the control's message boxes wherever this layer
// is part of the program.
[[maybe_unused]] const CallerFaultReport kPreviousReport = SetCallerFaultReport(&ShowMessage);

}  // namespace

namespace {

// A plain buffer: the module this layer is part of may be unloaded while threads that used it go
// on, so its thread-local data must need no destructor.
thread_local char t_reason[512];

}  // namespace

void SetReasonForNextMessage(const std::string& gbkReason) {
    platform::CopyToBuffer(t_reason, sizeof t_reason, gbkReason, platform::kCodePageGbk);
}

void ShowMessage(const char* gbkText) {
    std::string gbk = gbkText ? gbkText : "";
    if (t_reason[0] != '\0') {
        gbk += t_reason;
        t_reason[0] = '\0';
    }
    const std::u16string text = platform::GbkToDisplayUtf16(gbk.c_str());
    platform::ShowMessageBox(platform::Utf16ToUtf8(text), kControlTitle, platform::MB_OK);
}

void SetWindowTextGbk(const char* gbkText, TextWindow& window) {
    window.SetText(platform::GbkToDisplayUtf16(gbkText ? gbkText : ""));
}
