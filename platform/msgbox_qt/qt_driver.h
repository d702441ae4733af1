// Qt driver of the message layer: each box is a modal QMessageBox with the style's buttons and
// icon, shown on the GUI thread (a call from another thread waits there for the answer). The GUI
// programs install it at start-up; tests keep the scripted driver instead.
#pragma once

#include "platform/msgbox/msgbox.h"

#include <functional>
#include <map>
#include <string>

class QWidget;

namespace platform {

// Boxes as above; a module's window is a real window drawn as its template places its controls
// (texts, buttons, a progress bar), shown and hidden as the module says, which Enter and Escape do
// not close; a choice is a modal dialog of radio buttons with OK and Cancel (closing it is
// Cancel). Boxes and choices open beside a module window that is shown, so that both can be read.
// Line breaks of the system's texts (CR LF, CRs) show as line breaks.
class QtMessageDriver : public MessageDriver {
public:
    ~QtMessageDriver() override;
    int Show(const MessageRequest& request) override;
    bool OpenWindow(const WindowView& view) override;
    void UpdateWindow(const WindowView& view) override;
    void CloseWindow(std::uintptr_t handle) override;
    int Choose(const ChoiceRequest& request) override;

    // The window of a module's handle, or null (for tests).
    QWidget* Window(std::uintptr_t handle) const;

private:
    const QWidget* ShownWindow() const;  // a module window that is shown, or null
    std::map<std::uintptr_t, QWidget*> windows_;
};

// Why Qt could not open a window here, or "" when it can: neither DISPLAY nor WAYLAND_DISPLAY is
// set (an empty value counts as unset) and QT_QPA_PLATFORM names no platform that needs no
// display (offscreen, minimal, vnc, ...). Qt itself would abort the process in that case, so every
// Qt program asks before it makes its application.
std::string MissingDisplay();

// For a Qt program's start: when MissingDisplay() is not empty, prints "PROGRAM: no display (...)"
// on standard error and returns true (the program then ends with status 1).
bool ReportMissingDisplay(const char* program);

// Loads Qt's own translations for the system's language (Chinese; traditional characters with the
// Big5 code page), so that the standard buttons read "确定", "取消", ... Once per application; the
// translation files come with the package qt6-translations-l10n, without which Qt's texts stay in
// English.
void LoadQtTranslations();

// Makes the Qt driver the driver of the process, with Qt's translations loaded.
void InstallQtMessageDriver();

// For a program without a window of its own (a host): makes the Qt application, installs the Qt
// driver, runs `body` inside the application's event loop and returns its result. Without a
// display it reports so as `program` and returns 1.
int RunWithQtDriver(const char* program, int& argc, char** argv, const std::function<int()>& body);

}  // namespace platform
