// The control's message seam: its two text routines, a GBK text in a message box or as a
// window's text, over the process's message layer (platform/msgbox). The text becomes UTF-16, in
// traditional characters when the OEM code page setting is 950. Nothing below this layer shows
// anything: the utility layer reports its caller faults through card_engine/util/caller_fault.h,
// which this layer points at ShowMessage.
#pragma once

#include <string>

// The caption of the control's message boxes: the control application's title.
inline constexpr const char* kControlTitle = "norixctl";

// Shows the GBK text in a modal box with an OK button and the control's title, through the
// process's message layer; returns when the box is closed. Boxes appear whether or not the
// control is silent. A null text shows an empty box.
void ShowMessage(const char* gbkText);

// A reason that the next message box of this thread ends with, after the box's own text. A layer
// below an operation sets it where it finds why the operation will fail while the operation shows
// its own message (the PC/SC service missing behind "no card found"); an empty text clears it.
// It is shown once.
void SetReasonForNextMessage(const std::string& gbkReason);

// A window whose text the control sets (its progress window and dialogs implement this).
class TextWindow {
public:
    virtual ~TextWindow() = default;
    virtual void SetText(const std::u16string& text) = 0;
};

// Sets the GBK text as the window's text. A null text sets an empty text.
void SetWindowTextGbk(const char* gbkText, TextWindow& window);
