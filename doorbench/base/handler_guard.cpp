/*
 * Runs window handlers with every exception caught, and shows a failure in an error box captioned
 * with the application title.
 */
#include "doorbench/base/handler_guard.h"

#include "platform/msgbox/msgbox.h"

#include <exception>

namespace doorbench {

bool RunHandler(const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        // An exception not derived from std::exception has no text of its own, so a fixed text is
        // shown.
        ShowErrorBox(QStringLiteral("未知错误"));
    }
    return false;
}

void ShowMessage(const QString& text) {
    platform::ShowMessageBox(text.toStdString(), kApplicationTitle, platform::MB_OK);
}

void ShowErrorBox(const QString& text) {
    platform::ShowMessageBox(text.toStdString(), kApplicationTitle, platform::MB_OK | platform::MB_ICONERROR);
}

}  // namespace doorbench
