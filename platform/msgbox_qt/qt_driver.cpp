#include "platform/msgbox_qt/qt_driver.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct ButtonAnswer {
    QMessageBox::StandardButton button;
    int answer;
};

std::vector<ButtonAnswer> ButtonsFor(unsigned style) {
    switch (style & MB_BUTTONMASK) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default: return {{QMessageBox::Ok, IDOK}};
    }
}

QMessageBox::Icon IconFor(unsigned style) {
    switch (style & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

int ShowOnGuiThread(const MessageRequest& request) {
    QMessageBox box(IconFor(request.style), QString::fromUtf8(request.caption), QString::fromUtf8(request.text),
                    QMessageBox::NoButton, QApplication::activeWindow());
    const auto buttons = ButtonsFor(request.style);
    for (const auto& b : buttons) box.addButton(b.button);
    box.setDefaultButton(buttons.front().button);
    // Closing the box without a button gives what Escape gives: Cancel or No where offered.
    box.setEscapeButton(box.button(buttons.size() == 1 ? buttons.front().button : buttons.back().button));
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (const auto& b : buttons)
        if (b.button == clicked) return b.answer;
    return DefaultAnswer(request.style);
}

}  // namespace

int QtMessageDriver::Show(const MessageRequest& request) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || qobject_cast<QApplication*>(app) == nullptr) return DefaultAnswer(request.style);
    if (QThread::currentThread() == app->thread()) return ShowOnGuiThread(request);
    int answer = DefaultAnswer(request.style);
    QMetaObject::invokeMethod(app, [&] { answer = ShowOnGuiThread(request); }, Qt::BlockingQueuedConnection);
    return answer;
}

void InstallQtMessageDriver() { SetMessageDriver(std::make_shared<QtMessageDriver>()); }

}  // namespace platform
