#pragma once
// A virtual X server (Xvfb) with a system tray host (trayer) for tests of the tray program. Meant
// for the private namespaces of private_namespace.h: the display's socket is then the test's own.
// It mounts a /tmp and a /var/lib/xkb of its own there (where Xvfb keeps its display locks and
// compiled keyboard maps), so tests on the same machine do not meet; make it before anything else
// of the test's goes into /tmp.

#include <string>
#include <sys/types.h>
#include <vector>

namespace orv::testing {

class XSession {
public:
    XSession();  // starts Xvfb and sets DISPLAY; throws when it cannot
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& Display() const { return display_; }
    // Starts the tray host and waits until it owns the tray; throws when it does not.
    void StartTray();
    // Kills the tray host and waits for it to end.
    void StopTray();

private:
    std::string display_;
    pid_t server_ = -1;
    pid_t tray_ = -1;
};

struct CommandResult {
    int status = -1;  // exit status, -1 when the program could not run or was killed
    std::string out;
};

// Runs a program (searched in PATH) and collects its standard output.
CommandResult RunCommand(const std::vector<std::string>& argv);

// xdotool with these arguments; the window ids it prints, one per line.
std::vector<std::string> XdoTool(const std::vector<std::string>& args);

// The visible windows of a process; with `name`, only those with that exact title.
std::vector<std::string> VisibleWindows(pid_t pid, const std::string& name = {});

// True when the window sits in another window than the root: in the tray host's panel, for an icon.
bool Embedded(const std::string& window);

// The window of the process that is embedded in the tray host (its icon); "" when there is none.
std::string TrayIcon(pid_t pid);

// Opens the menu of the process's tray icon with a right click and chooses its item at `position`
// (counted from 0, separators left out) with the keyboard. The click is repeated while no menu
// comes up (a program busy at start-up takes it late); false when none came.
bool ChooseFromTrayMenu(pid_t pid, int position);

}  // namespace orv::testing
