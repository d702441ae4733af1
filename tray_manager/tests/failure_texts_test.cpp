// What orv_scs says when it cannot run as meant: a settings file it does not use, a lock it cannot
// use, a desktop without a tray. Its own texts are Chinese like its others; a message box names the
// file concerned on a line of its own that the box shows whole; without a tray the dialog itself
// says why no server was started. Real Qt windows and boxes, offscreen.
#include "platform/msgbox/msgbox.h"
#include "platform/msgbox_qt/qt_driver.h"
#include "tray_manager/app/program.h"
#include "tray_manager/app/resources.h"
#include "tray_manager/testing/server_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <sys/stat.h>

namespace {

using namespace orv;
using orv::testing::TempFolder;
using orv::testing::WriteFile;

struct SeenBox {
    QStringList lines;     // the box's text, line by line
    QStringList cutLines;  // lines wider than the box's text, which it breaks
    bool answered = false;
};

// Waits for the next box, notes what it shows, and presses its OK button.
void AnswerNextBox(SeenBox& seen) {
    QTimer::singleShot(10, [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            AnswerNextBox(seen);
            return;
        }
        const QLabel* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        seen.lines = box->text().split(QLatin1Char('\n'));
        for (const QString& line : seen.lines)
            if (label == nullptr || label->fontMetrics().horizontalAdvance(line) > label->contentsRect().width())
                seen.cutLines << line;
        seen.answered = true;
        box->button(QMessageBox::Ok)->click();
    });
}

class FailureTextsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InstallQtMessageDriver(); }
    void TearDown() override {
        platform::SetMessageDriver(nullptr);
        unsetenv("ORV_SCS_CONF");
    }
    // A settings file where a person keeps it, in a layout of their own.
    std::string SettingsPath() const {
        mkdir((folder.path() + "/orv").c_str(), 0700);
        mkdir((folder.path() + "/orv/tray").c_str(), 0700);
        return folder.path() + "/orv/tray/orv_scs.conf";
    }

    TempFolder folder;
};

TEST_F(FailureTextsTest, ASettingsFileThatIsNotUsedIsNamedWholeWithTheReason) {
    const std::string path = SettingsPath();
    struct Case {
        const char* what;
        const char* content;  // null: no file
        mode_t mode;
        QString headline;
        QString reason;  // the box's last line begins with it
    };
    const Case cases[] = {
        {"ORV_SCS_CONF names a file that is not there", nullptr, 0, text::kSettingsMissing,
         QStringLiteral("No such file or directory")},
        {"a line with an unknown key", "web_start = /usr/sbin/nginx\nweb_strat = nginx\n", 0600, text::kSettingsRefused,
         QStringLiteral(u"第 2 行：未知的设置 \"web_strat\"")},
        {"a port out of range", "db_port = 70000\n", 0600, text::kSettingsRefused,
         QStringLiteral(u"第 1 行：db_port 必须是 1 到 65535 之间的数字")},
        {"a file that others may change", "web_start = /usr/sbin/nginx\n", 0666, text::kSettingsRefused,
         QStringLiteral(u"其他用户可以修改此文件，也就能改变它所启动的程序：")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove(path.c_str());
        if (c.content != nullptr) {
            WriteFile(path, c.content);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        setenv("ORV_SCS_CONF", path.c_str(), 1);
        SeenBox seen;
        AnswerNextBox(seen);
        EXPECT_FALSE(LoadSettingsOrReport().has_value());
        ASSERT_TRUE(seen.answered);
        ASSERT_EQ(seen.lines.size(), 3) << seen.lines.join('|').toStdString();
        EXPECT_EQ(seen.lines[0], c.headline);
        EXPECT_EQ(seen.lines[1], QString::fromStdString(path));
        EXPECT_TRUE(seen.lines[2].startsWith(c.reason)) << seen.lines[2].toStdString();
        EXPECT_FALSE(seen.cutLines.contains(QString::fromStdString(path))) << "the box breaks the file's name";
    }
}

TEST_F(FailureTextsTest, ALockThatCannotBeMadeIsNamedWithTheReasonAndStartsNothing) {
    const std::string lock = folder.path() + "/orv_scs.lock";
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    Corv_scsApp app(DefaultTraySettings(), QString::fromStdString(folder.path()));
    SeenBox seen;
    AnswerNextBox(seen);
    EXPECT_EQ(app.InitInstance(), std::optional<int>(1));
    ASSERT_TRUE(seen.answered);
    EXPECT_EQ(seen.lines, (QStringList{text::kLockUnusable, QString::fromStdString(lock),
                                       QStringLiteral(u"无法打开：Is a directory")}));
    EXPECT_EQ(app.Manager(), nullptr);
}

TEST_F(FailureTextsTest, WithoutATrayTheDialogSaysWhyNoServerWasStarted) {
    // Offscreen there is no tray. Anything started by mistake would leave its command line.
    TraySettings settings = DefaultTraySettings();
    for (ProgramSettings& p : settings.programs) p.startCommand = "/nonexistent/server";
    Corv_scsApp app(settings, QString::fromStdString(folder.path()));
    ASSERT_FALSE(app.InitInstance().has_value());
    Corv_scsDlg& dialog = *app.Dialog();
    EXPECT_TRUE(dialog.TrayFailed());
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_TRUE(dialog.Reason()->isVisible());
    EXPECT_EQ(dialog.Reason()->text(), text::kNoTray);
    // The reason is shown whole: wrapped inside the dialog, not cut at its edges.
    EXPECT_TRUE(dialog.rect().contains(dialog.Reason()->geometry()));
    EXPECT_GE(dialog.Reason()->height(), dialog.Reason()->heightForWidth(dialog.Reason()->width()));
    dialog.grab().save(QStringLiteral(ORV_SCS_PICTURE_DIR "/orv_scs_no_tray_reason.png"));
    for (const ServiceKind kind : {SERVICE_WEB, SERVICE_DATABASE, SERVICE_ACCESS, SERVICE_FASTCGI})
        EXPECT_EQ(app.Manager()->Record(kind).commandLine, "") << kind;
    EXPECT_EQ(app.ExitInstance(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
