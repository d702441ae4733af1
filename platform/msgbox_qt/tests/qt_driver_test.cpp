// The Qt driver shows a real box with the style's buttons, icon, caption and text, and returns the
// answer of the button pressed; a box asked for from another thread appears on the GUI thread.
#include "platform/msgbox_qt/qt_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>

#include <thread>

namespace platform {
namespace {

// What AnswerNextBox read off the box, compared against the request afterwards.
struct SeenBox {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    bool on_gui_thread = false;
};

// Waits for the box to come up, notes what it shows, and presses `press`.
void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton press) {
    // Armed before the blocking show call; it fires inside the box's own event loop.
    QTimer::singleShot(0, [&seen, press] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            // Re-arms itself until a message box is the active modal widget, which covers a box
            // that a worker thread asks for later.
            AnswerNextBox(seen, press);
            return;
        }
        seen.caption = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.on_gui_thread = QThread::currentThread() == qApp->thread();
        for (QAbstractButton* b : box->buttons()) seen.buttons.push_back(box->standardButton(b));
        // `press` must be one of the box's buttons; box->button() gives null for any other.
        box->button(press)->click();
    });
}

// QApplication is a member, so it exists before SetUp installs the driver. TearDown drops the
// driver, deleting its windows while the application still exists.
class QtDriverTest : public ::testing::Test {
protected:
    void SetUp() override { InstallQtMessageDriver(); }
    void TearDown() override { SetMessageDriver(nullptr); }
    // argc and argv are declared before app_ so they are initialised first, and as members they
    // live as long as the application that was given them.
    int argc_ = 1;
    char arg0_[8] = "test";
    char* argv_[1] = {arg0_};
    QApplication app_{argc_, argv_};
};

TEST_F(QtDriverTest, ButtonsIconsAndAnswers) {
    struct Case {
        unsigned style;
        QMessageBox::StandardButton press;
        int answer;
        QMessageBox::Icon icon;
        int buttons;
    };
    // clang-format off
    const Case cases[] = {
        {MB_OK, QMessageBox::Ok, IDOK, QMessageBox::NoIcon, 1},
        {MB_OK | MB_ICONERROR, QMessageBox::Ok, IDOK, QMessageBox::Critical, 1},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO, QMessageBox::Question, 2},
        {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Cancel, IDCANCEL, QMessageBox::Warning, 2},
        {MB_YESNOCANCEL, QMessageBox::Yes, IDYES, QMessageBox::NoIcon, 3},
        {MB_ABORTRETRYIGNORE | MB_ICONINFORMATION, QMessageBox::Ignore, IDIGNORE, QMessageBox::Information, 3},
        {MB_RETRYCANCEL, QMessageBox::Retry, IDRETRY, QMessageBox::NoIcon, 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SeenBox seen;
        // Armed before ShowMessageBox, since the call does not return until a button is pressed.
        AnswerNextBox(seen, c.press);
        EXPECT_EQ(ShowMessageBox("打开失败", "LanScout", c.style), c.answer) << c.style;
        EXPECT_EQ(seen.caption, QString::fromUtf8("LanScout"));
        EXPECT_EQ(seen.text, QString::fromUtf8("打开失败"));
        EXPECT_EQ(seen.icon, c.icon) << c.style;
        // Counts the buttons, so an extra or missing button fails even when the pressed one is
        // present.
        EXPECT_EQ(seen.buttons.size(), c.buttons) << c.style;
    }
}

TEST_F(QtDriverTest, ABoxFromAnotherThreadIsShownOnTheGuiThread) {
    SeenBox seen;
    AnswerNextBox(seen, QMessageBox::Yes);
    int answer = 0;
    bool done = false;
    // The worker's ShowMessageBox takes the cross-thread path of Show and waits for the GUI
    // thread.
    std::thread worker([&] {
        answer = ShowMessageBox("继续?", "LanScout", MB_YESNO);
        // Sets the flag through the GUI thread's queue, which also wakes processEvents from
        // WaitForMoreEvents.
        QMetaObject::invokeMethod(
            qApp, [&] { done = true; }, Qt::QueuedConnection);
    });
    while (!done) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
    EXPECT_EQ(answer, IDYES);
    EXPECT_TRUE(seen.on_gui_thread);
}

TEST_F(QtDriverTest, AModuleWindowShowsItsTextsAndBarAndStaysOpenOnEnterAndEscape) {
    // The cast holds because SetUp installed a QtMessageDriver.
    auto driver = std::static_pointer_cast<QtMessageDriver>(CurrentMessageDriver());
    WindowView view;
    view.handle = 7;
    view.title = "UVO发卡功能模块";
    view.texts = {{205, ">>>>>>  生成NORIX平台根卡"}, {203, "生成NORIX平台根卡......"}};
    ASSERT_TRUE(driver->OpenWindow(view));
    view.visible = true;
    view.position = 40;
    // The window is opened first and then shown by an update, the order a module uses.
    driver->UpdateWindow(view);
    QWidget* window = driver->Window(7);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("UVO发卡功能模块"));
    EXPECT_EQ(window->findChild<QLabel*>("control205")->text(), QString::fromUtf8(">>>>>>  生成NORIX平台根卡"));
    EXPECT_EQ(window->findChild<QProgressBar*>("progress")->value(), 40);

    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // Sent straight to the window; keyPressEvent swallows all three keys.
        QCoreApplication::sendEvent(window, &press);
    }
    // closeEvent ignores this, so the window stays visible.
    window->close();
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());

    view.visible = false;
    // Only a view with visible false hides the window.
    driver->UpdateWindow(view);
    EXPECT_FALSE(window->isVisible());
    driver->CloseWindow(7);
    EXPECT_EQ(driver->Window(7), nullptr);
}

// Waits for the choice dialog, checks the option `index` (or none) and presses OK or Cancel.
void AnswerNextChoice(int index, bool ok, QString* title) {
    // Captures by value, so `title` must point to storage that outlives the dialog.
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Checking the object name skips any other modal dialog that might be active.
        if (dialog == nullptr || dialog->objectName() != "choiceDialog") {
            AnswerNextChoice(index, ok, title);
            return;
        }
        *title = dialog->windowTitle();
        // A negative index leaves whichever option the dialog checked at the start.
        if (index >= 0) dialog->findChild<QRadioButton*>(QString("option%1").arg(index))->setChecked(true);
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
}

TEST_F(QtDriverTest, AChoiceGivesTheCheckedOptionOrCancel) {
    ChoiceRequest request;
    request.title = "NORIX平台发卡模块(版本:1.1.0.1)";
    request.options = {"普通白卡", "握奇", "天喻", "南方全球通", "恒宝", "明华白卡", "华虹"};
    QString title;
    AnswerNextChoice(4, true, &title);
    EXPECT_EQ(CurrentMessageDriver()->Choose(request), 4);
    EXPECT_EQ(title, QString::fromUtf8("NORIX平台发卡模块(版本:1.1.0.1)"));
    AnswerNextChoice(-1, true, &title);  // OK on the option checked at the start
    EXPECT_EQ(CurrentMessageDriver()->Choose(request), 0);
    AnswerNextChoice(3, false, &title);
    // Cancel gives kChoiceCancelled even though option 3 is checked.
    EXPECT_EQ(CurrentMessageDriver()->Choose(request), kChoiceCancelled);
}

}  // namespace
}  // namespace platform
