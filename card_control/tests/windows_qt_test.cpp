// The control's progress window and vendor dialog as the Qt driver draws them (offscreen, on a
// 1366 x 768 screen): the progress window as its template places its controls, a message box
// beside it, the dialogs' standard buttons in Chinese and the line break of the vendor prompt.
// Pictures of both are left in the build folder.
#include "card_control/dialogs.h"
#include "platform/msgbox/msgbox.h"
#include "platform/msgbox_qt/qt_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <functional>
#include <memory>

namespace norixctl {
namespace {

class WindowsQtTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InstallQtMessageDriver(); }
    void TearDown() override { platform::SetMessageDriver(nullptr); }

    int argc_ = 1;
    char arg0_[8] = "test";
    char* argv_[1] = {arg0_};
    QApplication app_{argc_, argv_};
};

// Runs `look` on the next modal dialog once it is up (from the event loop of its exec()).
void WhenModalIsUp(std::function<void(QDialog&)> look) {
    QTimer::singleShot(10, [look] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return WhenModalIsUp(look);
        look(*dialog);
    });
}

// The screen as a person sees it: each window drawn where it stands.
QImage Screen(std::initializer_list<QWidget*> windows) {
    QImage picture(QGuiApplication::primaryScreen()->geometry().size(), QImage::Format_RGB32);
    picture.fill(QColor(0x3A, 0x6E, 0xA5));
    QPainter painter(&picture);
    for (QWidget* w : windows) painter.drawPixmap(w->geometry().topLeft(), w->grab());
    return picture;
}

TEST_F(WindowsQtTest, TheProgressWindowIsDrawnAsItsTemplateAndABoxOpensBesideIt) {
    auto driver = std::static_pointer_cast<platform::QtMessageDriver>(platform::CurrentMessageDriver());
    CDistribCard progress;
    ASSERT_TRUE(progress.Create());
    progress.ShowWindow(SW_RESTORE);
    progress.Banner(">>>>>>  \xB7\xA2\xD0\xD0\xC6\xF3\xD2\xB5\xC4\xB8\xBF\xA8");  // GBK "发行企业母卡"
    progress.StepText("\xD0\xB4\xBF\xA8......");                                    // GBK "写卡......"
    progress.Progress(40);
    QWidget* window = driver->Window(reinterpret_cast<std::uintptr_t>(&progress));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());

    // 316 x 133 dialog units at two pixels each; every control at its template rectangle.
    EXPECT_EQ(window->size(), QSize(632, 266));
    struct Place {
        const char* name;
        QRect rect;
        bool shown;
    };
    const Place places[] = {
        {"control1", {410, 90, 100, 28}, false},   {"control2", {518, 90, 100, 28}, false},
        {"progress", {54, 198, 524, 28}, true},    {"control204", {54, 174, 82, 16}, true},
        {"control203", {134, 140, 454, 16}, true}, {"control205", {54, 16, 316, 66}, true},
        {"control206", {54, 140, 80, 16}, true},
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.name);
        const QWidget* w = window->findChild<QWidget*>(p.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), p.rect);
        EXPECT_EQ(w->isVisibleTo(window), p.shown);
    }
    EXPECT_EQ(window->findChild<QLabel*>("control206")->text(), QString::fromUtf8("正在处理："));
    EXPECT_EQ(window->findChild<QLabel*>("control203")->text(), QString::fromUtf8("写卡......"));
    EXPECT_EQ(window->findChild<QLabel*>("control204")->text(), QString::fromUtf8("总体进度："));
    EXPECT_EQ(window->findChild<QProgressBar*>("progress")->value(), 40);

    QRect boxPlace;
    QString okText;
    WhenModalIsUp([&](QDialog& box) {
        boxPlace = box.frameGeometry();
        okText = static_cast<QMessageBox&>(box).button(QMessageBox::Ok)->text();
        EXPECT_TRUE(Screen({window, &box}).save(QStringLiteral(NORIX_PICTURE_DIR "/progress_window_with_box.png")));
        static_cast<QMessageBox&>(box).button(QMessageBox::Ok)->click();
    });
    platform::ShowMessageBox("请将NORIX平台企业用户母卡插入到发卡器上", "norixctl", platform::MB_OK);
    EXPECT_EQ(okText, QString::fromUtf8("确定"));
    EXPECT_FALSE(boxPlace.intersects(window->frameGeometry()))
        << boxPlace.x() << "," << boxPlace.y() << " " << boxPlace.width() << "x" << boxPlace.height();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(boxPlace));
}

TEST_F(WindowsQtTest, TheVendorDialogHasChineseButtonsAndBreaksItsPromptWhereTheTextDoes) {
    CSelectCPUCardType vendor;
    QString instruction, ok, cancel;
    WhenModalIsUp([&](QDialog& dialog) {
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            if (label->text().contains(QString::fromUtf8("发卡器"))) instruction = label->text();
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ok = buttons->button(QDialogButtonBox::Ok)->text();
        cancel = buttons->button(QDialogButtonBox::Cancel)->text();
        EXPECT_TRUE(Screen({&dialog}).save(QStringLiteral(NORIX_PICTURE_DIR "/vendor_dialog.png")));
        buttons->button(QDialogButtonBox::Cancel)->click();
    });
    EXPECT_EQ(vendor.DoModal(), kIdCancel);
    EXPECT_EQ(ok, QString::fromUtf8("确定"));
    EXPECT_EQ(cancel, QString::fromUtf8("取消"));
    EXPECT_TRUE(instruction.contains(QString::fromUtf8("非接触卡界\n面上"))) << instruction.toStdString();
}

}  // namespace
}  // namespace norixctl
