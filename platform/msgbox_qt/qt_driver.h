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

// Boxes as above; a module's window is a real window (its texts as labels, a progress bar), shown
// and hidden as the module says, which Enter and Escape do not close; a choice is a modal dialog
// of radio buttons with OK and Cancel (closing it is Cancel).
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

// Makes the Qt driver the driver of the process.
void InstallQtMessageDriver();

// For a program without a window of its own (a host): makes the Qt application, installs the Qt
// driver, runs `body` inside the application's event loop and returns its result. Without a
// display it reports so as `program` and returns 1.
int RunWithQtDriver(const char* program, int& argc, char** argv, const std::function<int()>& body);

}  // namespace platform
