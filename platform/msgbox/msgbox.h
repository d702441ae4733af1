// Message boxes of every deliverable go through this one layer. A driver shows them: the console
// driver prints (and asks on the terminal when an answer is needed), the scripted driver lets
// tests and scripts read and answer them, a Qt driver shows real boxes in the GUI programs.
// The layer is one shared library, so a host program and a module it loads share one driver.
// Texts here are UTF-8; callers holding GBK text convert it through platform/text first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Buttons and icons, with the values the Windows message box uses.
enum MessageStyle : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_BUTTONMASK = 0xF,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_ICONMASK = 0xF0,
};

// Answers, with the values the Windows message box returns.
enum MessageAnswer : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDABORT = 3,
    IDRETRY = 4,
    IDIGNORE = 5,
    IDYES = 6,
    IDNO = 7,
};

struct MessageRequest {
    std::string text;     // UTF-8
    std::string caption;  // UTF-8
    unsigned style = MB_OK;
};

// A control of a module's window where its template puts it, in pixels of the window's client area.
struct WindowControl {
    enum class Kind { Text, Button, Progress };
    int id = 0;
    Kind kind = Kind::Text;
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = true;
};

// A modeless window of a module (the control's progress window) as drivers render it: the
// module keeps the model and hands the driver its whole state at every change.
struct WindowView {
    std::uintptr_t handle = 0;                       // names the window while it exists
    std::string title;                               // UTF-8
    std::vector<std::pair<int, std::string>> texts;  // control id -> text (UTF-8), template order
    int bannerControl = 0;                           // the ids of the texts a one-line rendering
    int stepControl = 0;                             // shows: the operation and its current step
    std::vector<int> setSinceShown;                  // ids of the texts set since it was last shown
    int rangeMin = 0;                                // the progress bar
    int rangeMax = 100;
    int position = 0;
    bool visible = false;
    int width = 0, height = 0;            // the template's client size in pixels (0: no template)
    std::vector<WindowControl> controls;  // the template's controls, in template order
};

// A modal choice of one option among several (a dialog of radio buttons with OK and Cancel).
struct ChoiceRequest {
    std::string title;  // UTF-8
    std::string instruction;
    std::string group;                 // the caption of the options' group
    std::vector<std::string> options;  // in the order of their index
    int initial = 0;                   // the option checked when the dialog opens
};
// What Choose returns when the dialog is cancelled or closed without a choice.
inline constexpr int kChoiceCancelled = -1;

class MessageDriver {
public:
    virtual ~MessageDriver() = default;
    // Shows the box modally and returns the answer (one of MessageAnswer).
    virtual int Show(const MessageRequest& request) = 0;

    // A module makes a window: false when it cannot be made (the module then has none).
    virtual bool OpenWindow(const WindowView&) { return true; }
    // The window's state changed (texts, bar, shown or hidden).
    virtual void UpdateWindow(const WindowView&) {}
    // The window is destroyed.
    virtual void CloseWindow(std::uintptr_t) {}
    // Runs a modal choice: the index chosen with OK, or kChoiceCancelled. Nobody to ask: cancelled.
    virtual int Choose(const ChoiceRequest&) { return kChoiceCancelled; }
};

// The driver in force for the whole process. Without one set, the console driver is used.
void SetMessageDriver(std::shared_ptr<MessageDriver> driver);
std::shared_ptr<MessageDriver> CurrentMessageDriver();

// Shows one box through the current driver.
int ShowMessageBox(std::string_view text, std::string_view caption, unsigned style = MB_OK);

// The default answer for a style when nobody can answer: OK, or Cancel / No where offered.
int DefaultAnswer(unsigned style);

}  // namespace platform
