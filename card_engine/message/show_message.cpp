#include "card_engine/message/show_message.h"

#include "card_engine/util/caller_fault.h"
#include "platform/msgbox/msgbox.h"
#include "platform/text/text.h"

namespace {

// The faults the utility layer reports become the control's message boxes wherever this layer
// is part of the program.
[[maybe_unused]] const CallerFaultReport kPreviousReport = SetCallerFaultReport(&ShowMessage);

}  // namespace

void ShowMessage(const char* gbkText) {
    const std::u16string text = platform::GbkToDisplayUtf16(gbkText ? gbkText : "");
    platform::ShowMessageBox(platform::Utf16ToUtf8(text), kControlTitle, platform::MB_OK);
}

void SetWindowTextGbk(const char* gbkText, TextWindow& window) {
    window.SetText(platform::GbkToDisplayUtf16(gbkText ? gbkText : ""));
}
