/*
 * Converts GBK text for display. ShowMessage puts it in an OK message box titled kControlTitle,
 * and SetWindowTextGbk sets it on a window. Null becomes empty text.
 */
#include "card_engine/util/show_message.h"

#include "platform/msgbox/msgbox.h"
#include "platform/text/text.h"

void ShowMessage(const char* gbkText) {
    const std::u16string text = platform::GbkToDisplayUtf16(gbkText ? gbkText : "");
    platform::ShowMessageBox(platform::Utf16ToUtf8(text), kControlTitle, platform::MB_OK);
}

void SetWindowTextGbk(const char* gbkText, TextWindow& window) {
    window.SetText(platform::GbkToDisplayUtf16(gbkText ? gbkText : ""));
}
