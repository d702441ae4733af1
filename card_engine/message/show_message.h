// The control's message seam: its two text routines, a GBK text in a message box or as a
// window's text, over the process's message layer (platform/msgbox). The text becomes UTF-16, in
// traditional characters when the OEM code page setting is 950. Nothing below this layer shows
// anything: the utility layer reports its caller faults through card_engine/util/caller_fault.h,
// which this layer points at ShowMessage.
#pragma once

#include <memory>
#include <string>

// The caption of the control's message boxes: the control application's title.
inline constexpr const char* kControlTitle = "norixctl";

// Shows the GBK text in a modal box with an OK button and the control's title, through the
// process's message layer; returns when the box is closed. Boxes appear whether or not the
// control is silent. A null text shows an empty box.
void ShowMessage(const char* gbkText);

// A reason that the next message box of this thread ends with, after the box's own text. A layer
// below an operation sets it where it finds why the operation will fail while the operation shows
// its own message (a card that is not blank behind "[step] failed"); an empty text clears it.
// It is shown once.
void SetReasonForNextMessage(const std::string& gbkReason);

// Why the call under way may fail, noted by the layer that finds it out (no PC/SC service, no
// card in a reader, a cancelled dialog, a refused argument). Many failures show no box, and a
// box that shows the operation's own words does not tell why: the control's method frame reports
// the reasons of a call that fails (CallReasons). Each reason is kept once, in the order noted; a
// few are kept, later ones are dropped. With `alsoInNextBox` the reason also ends the next
// message box of this thread, as "(原因:REASON)", and a box that showed it shows it enough: it is
// not reported again. Outside a CallReasons the reasons are kept until one begins.
void NoteFailureReason(const std::string& gbkReason, bool alsoInNextBox = false);

// The reasons of one call on this thread: it begins with none, the reasons noted before (those of
// a call that a message box of this thread is waiting in) are put aside and come back when it ends.
class CallReasons {
public:
    CallReasons();
    ~CallReasons();
    CallReasons(const CallReasons&) = delete;
    CallReasons& operator=(const CallReasons&) = delete;

    // The reasons noted since the call began that no box has shown, joined by "；" ("" when none);
    // they are forgotten.
    std::string Take();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// A window whose text the control sets (its progress window and dialogs implement this).
class TextWindow {
public:
    virtual ~TextWindow() = default;
    virtual void SetText(const std::u16string& text) = 0;
};

// Sets the GBK text as the window's text. A null text sets an empty text.
void SetWindowTextGbk(const char* gbkText, TextWindow& window);
