#pragma once
// The ids and the fixed texts of orv_scs's windows, menus and icon.

#include <QString>

namespace orv {

// Commands that reach the status dialog.
enum DialogCommand : int {
    IDOK = 1,
    IDCANCEL = 2,
    ID_TRAY_STATUS = 32774,
    ID_TRAY_ABOUT = 32775,
    ID_TRAY_EXIT = 32776,
};
// The dialog's own item in its window menu.
constexpr int IDM_SYS_ABOUT = 16;
constexpr int TIMER_STATUS_REFRESH = 4097;
constexpr int kStatusRefreshMs = 3000;
constexpr int kStatusTextMax = 127;  // characters of one status text

namespace text {
inline const QString kCaption = QStringLiteral("orv_scs");
inline const QString kAlreadyRunning = QStringLiteral(u"orv_scs已经运行，该服务器管理器不能重载!");
inline const QString kGroup = QStringLiteral(u"服务器运行状态");
inline const QString kWebLabel = QStringLiteral(u"业务服务器：");
inline const QString kDatabaseLabel = QStringLiteral(u"数据库服务器：");
inline const QString kAccessLabel = QStringLiteral(u"机具接入服务器：");
inline const QString kCloseButton = QStringLiteral(u"关闭窗口");
inline const QString kStatusPlaceholder = QStringLiteral(u"未知");
inline const QString kRunning = QStringLiteral(u"服务已启动，进程号:%1");
inline const QString kNotRunning = QStringLiteral(u"服务启动失败");
inline const QString kSysAbout = QStringLiteral(u"关于 orv_scs(&A)...");
inline const QString kAboutCaption = QStringLiteral(u"关于 orv_scs");
inline const QString kProduct = QStringLiteral("OrVaNe Security&Memcache Server");
inline const QString kVersion = QStringLiteral("version 1.0.1.1");
inline const QString kAboutNotice = QStringLiteral(
    u"启动并监视网站、数据库、机具接入和 FastCGI 服务器。\n退出时停止前三个服务器，FastCGI 服务器保持运行。");
inline const QString kOk = QStringLiteral(u"确定");
inline const QString kMenuStatus = QStringLiteral(u"服务状态");
inline const QString kMenuAbout = QStringLiteral(u"关于");
inline const QString kMenuExit = QStringLiteral(u"退出");
// orv_scs's own failures: what went wrong; the file concerned and why follow on lines of their own.
inline const QString kSettingsRefused = QStringLiteral(u"设置文件未被采用，没有启动任何服务器：");
inline const QString kSettingsMissing = QStringLiteral(u"ORV_SCS_CONF 指定的设置文件无法打开，没有启动任何服务器：");
inline const QString kSettingsLine = QStringLiteral(u"第 %1 行：%2");
inline const QString kLockUnusable = QStringLiteral(u"无法使用防止重复运行的锁，没有启动任何服务器：");
inline const QString kNoTray =
    QStringLiteral(u"桌面没有托盘（通知区域），图标无法放置，因此没有启动任何服务器。关闭此窗口即退出 orv_scs。");
inline const QString kTip = QStringLiteral("OrVaNe Security&Memcache Server for Windows");
inline const QString kBalloonText = QStringLiteral("for Window!");
inline const QString kBalloonTitle = QStringLiteral("OrVaNe Security&Memcache Server");
}  // namespace text

}  // namespace orv
