/*
 * Keeps the process-wide driver behind a mutex and routes ShowMessageBox to it, installing a
 * ConsoleMessageDriver on first use when none was set.
 */
#include "platform/msgbox/msgbox.h"

#include "platform/msgbox/console_driver.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<MessageDriver> g_driver;
}  // namespace

void SetMessageDriver(std::shared_ptr<MessageDriver> driver) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_driver = std::move(driver);
}

std::shared_ptr<MessageDriver> CurrentMessageDriver() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_driver) g_driver = std::make_shared<ConsoleMessageDriver>();
    // The copy returned keeps the driver alive for the caller even if SetMessageDriver replaces it
    // meanwhile.
    return g_driver;
}

int ShowMessageBox(std::string_view text, std::string_view caption, unsigned style) {
    MessageRequest request{std::string(text), std::string(caption), style};
    // The lock is already released here, so the driver's Show may itself set or fetch the driver.
    return CurrentMessageDriver()->Show(request);
}

int DefaultAnswer(unsigned style) {
    switch (style & MB_BUTTONMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDOK;
    }
}

}  // namespace platform
