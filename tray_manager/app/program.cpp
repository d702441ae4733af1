/*
 * Runs orv_scs from the command line to its exit status. RunOrvScs parses arguments, requires a
 * display, makes the QApplication, loads the settings and finds the instance folder, then hands
 * them to Corv_scsApp. Run takes the per-user lock through InitInstance and builds the service
 * manager, status dialog and instance channel. It then runs the Qt loop until the dialog emits
 * Ended and tears everything down in ExitInstance. Failures go both to stderr and to a message
 * box.
 */
#include "tray_manager/app/program.h"

#include "platform/cli/command_line.h"
#include "platform/msgbox/msgbox.h"
#include "platform/msgbox_qt/qt_driver.h"
#include "tray_manager/app/resources.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace orv {
namespace {

constexpr char kAbout[] =
    "Starts the web server, the database server, the device-access server and the FastCGI server,\n"
    "shows their state in a status dialog behind an icon in the desktop's tray, restarts the FastCGI\n"
    "server when it is gone, and stops the first three on the tray menu's Exit. One copy runs per user.";
constexpr char kSettings[] =
    "Settings: the file $ORV_SCS_CONF, else orv_scs.conf beside the program (command lines, process\n"
    "names, the database log-in, access_stop HOST:PORT endpoints; see the README). The lock and the\n"
    "control socket are kept in $XDG_RUNTIME_DIR, else in /tmp/orv_scs-UID.\n"
    "Exit status: 0 after Exit, and when another copy runs; 1 when the settings, the lock or the\n"
    "tray cannot be used; 2 for a usage error.";

void PrintLine(std::FILE* to, const QString& line) {
    std::fprintf(to, "orv_scs: %s\n", line.toUtf8().constData());
    std::fflush(to);
}

}  // namespace

// On stderr, what, path and why share one line; in the box each gets its own line.
void ReportFailure(const QString& what, const std::string& file, const QString& why) {
    const QString path = QString::fromLocal8Bit(file);
    PrintLine(stderr, what + path + QStringLiteral(" ") + why);
    platform::ShowMessageBox((what + QStringLiteral("\n") + path + QStringLiteral("\n") + why).toStdString(),
                             text::kCaption.toStdString(), platform::MB_OK | platform::MB_ICONERROR);
}

Corv_scsApp::Corv_scsApp(TraySettings settings, QString folder, AppOptions options)
    : settings_(std::move(settings)), folder_(std::move(folder)), options_(std::move(options)) {}

// After Run everything is already reset, so this second call only returns the status again.
Corv_scsApp::~Corv_scsApp() { ExitInstance(); }

// nullopt means keep running; a value is the exit status, returned without entering the event
// loop.
std::optional<int> Corv_scsApp::InitInstance() {
    lock_ = std::make_unique<InstanceLock>(folder_.toStdString());
    switch (lock_->state()) {
    case InstanceLock::State::kFailed:
        ReportFailure(text::kLockUnusable, lock_->Path(), QString::fromStdString(lock_->Error()));
        lock_.reset();
        return 1;
    case InstanceLock::State::kHeld:
        // The lock is dropped before asking, and the answer of AskToRaise is ignored: the message
        // and status 0 follow either way.
        lock_.reset();
        InstanceChannel::AskToRaise(folder_);
        PrintLine(stderr, text::kAlreadyRunning);
        platform::ShowMessageBox(text::kAlreadyRunning.toStdString(), text::kCaption.toStdString(), platform::MB_OK);
        return 0;
    case InstanceLock::State::kTaken: break;
    }
    // Order matters: the dialog holds a reference to the manager, and the channel's callback uses
    // the dialog.
    manager_ = std::make_unique<ServiceManager>(settings_, options_.manager);
    dialog_ = std::make_unique<Corv_scsDlg>(*manager_, &settings_.accessStop, options_.sleep);
    channel_ = std::make_unique<InstanceChannel>(folder_, [this] { dialog_->RaiseIfShown(); });
    // A failed listen is only printed: this copy runs on, but a second copy cannot raise its
    // dialog.
    if (QString error; !channel_->Listen(error))
        PrintLine(stderr, QStringLiteral("a second copy cannot reach this one: ") + error);

    dialog_->OnInitDialog();
    // A missing tray does not stop the start; it only makes the final status 1.
    if (dialog_->TrayFailed()) {
        trayFailed_ = true;
        PrintLine(stderr, text::kNoTray);
    }
    // The dialog is shown once after start-up; from then on only through the tray.
    if (!dialog_->isVisible()) dialog_->show();
    return std::nullopt;
}

int Corv_scsApp::ExitInstance() {
    // The channel goes first, so no raise request reaches a destroyed dialog.
    channel_.reset();
    dialog_.reset();  // the icon goes with the dialog
    // Released once the servers are stopped, so that a copy started during the stop is refused.
    lock_.reset();
    return trayFailed_ ? 1 : 0;
}

int Corv_scsApp::Run() {
    if (const std::optional<int> status = InitInstance()) return *status;
    // Queued, so quit is called from the event loop after the emitter of Ended has returned.
    QObject::connect(dialog_.get(), &Corv_scsDlg::Ended, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    QApplication::exec();
    return ExitInstance();
}

std::optional<TraySettings> LoadSettingsOrReport() {
    const std::string path = TraySettingsPath();
    // A file named on purpose must be there: its absence is no reason to start the defaults.
    if (const char* named = std::getenv("ORV_SCS_CONF"); named != nullptr && *named != '\0') {
        struct stat info {};
        if (stat(named, &info) != 0) {
            ReportFailure(text::kSettingsMissing, path, QString::fromLocal8Bit(std::strerror(errno)));
            return std::nullopt;
        }
    }
    SettingsResult settings = LoadTraySettings(path);
    if (!settings.ok) {
        const QString reason = QString::fromStdString(settings.reason);
        ReportFailure(text::kSettingsRefused, path,
                      settings.line > 0 ? text::kSettingsLine.arg(QString::number(settings.line), reason) : reason);
        return std::nullopt;
    }
    return std::move(settings.settings);
}

int RunOrvScs(int argc, char** argv) {
    platform::cli::CommandLine cli("orv_scs", kAbout);
    cli.EnvNote("ORV_SCS_CONF", "the settings file (default orv_scs.conf beside the program)").Epilog(kSettings);
    // Parse returns a status when the program should stop, such as after help or a usage error.
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (platform::ReportMissingDisplay("orv_scs")) return platform::cli::kExitFailure;
    // Qt sees only the program name, so no argument reaches Qt's own option parsing; qtArgc must
    // live as long as app.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(text::kCaption);
    // Windows come and go (the About box, the dialog hidden in the tray): only Exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    platform::InstallQtMessageDriver();

    std::optional<TraySettings> settings = LoadSettingsOrReport();
    if (!settings) return 1;
    std::string folder, why;
    if (!InstanceFolder(folder, why)) {
        ReportFailure(text::kLockUnusable, folder, QString::fromStdString(why));
        return 1;
    }
    Corv_scsApp program(std::move(*settings), QString::fromStdString(folder));
    return program.Run();
}

}  // namespace orv
