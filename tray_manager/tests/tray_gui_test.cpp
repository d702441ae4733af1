// orv_scs on a virtual X server with a real tray host, with the real servers (nginx, the MariaDB
// server, php-cgi and the device-access stand-in) in PID, mount and network namespaces of the
// test's own. The tray icon, its menu and the dialogs are driven with real X input (xdotool).
#include "tray_manager/app/program.h"
#include "tray_manager/app/resources.h"
#include "tray_manager/testing/private_namespace.h"
#include "tray_manager/testing/server_fixture.h"
#include "tray_manager/testing/x_session.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

XSession* g_x = nullptr;

// Waits for `condition` while the event loop runs.
template <typename Condition>
bool WaitWithEvents(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        QTest::qWait(20);
    }
}

// Once `find` gives a window (looked for every 50 ms, also while a window's own loop runs), `act`
// runs with it once. The flag says when it has.
std::shared_ptr<bool> WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
    auto done = std::make_shared<bool>(false);
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, done, find = std::move(find), act = std::move(act)] {
        QWidget* w = find();
        if (w == nullptr) return;
        timer->stop();
        timer->deleteLater();
        act(w);
        *done = true;
    });
    timer->start(50);
    return done;
}

std::map<std::string, std::set<pid_t>> ServerProcesses() {
    std::map<std::string, std::set<pid_t>> all;
    for (const char* name : {"nginx", "mysqld", "pelum", "php-cgi"}) all[name] = Pids(name);
    return all;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// True when another open of the lock file can take the lock at once.
bool LockIsFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

void SaveScreen(const std::string& name) {
    QApplication::processEvents();
    const QString path = QStringLiteral(ORV_SCS_PICTURE_DIR "/") + QString::fromStdString(name);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(path)) << path.toStdString();
}

void Xdo(const std::vector<std::string>& args) { XdoTool(args); }

// Right-clicks at a point of the screen.
void RightClickAt(const QPoint& p) {
    Xdo({"mousemove", std::to_string(p.x()), std::to_string(p.y())});
    Xdo({"click", "3"});
}

// Starts the program with its standard error in `errPath`; the current directory is `folder`.
pid_t StartProgram(const std::vector<std::string>& args, const std::string& folder, const std::string& errPath) {
    std::vector<std::string> argv{ORV_SCS_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything the child needs is made before the fork: this process has threads, so the child
    // may not allocate.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(err, 2);
    execv(raw[0], raw.data());
    _exit(127);
}

// True once the process has ended; its exit status (-1 when killed) goes to `exitStatus`.
bool Ended(pid_t pid, int& exitStatus) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// The exit status once the program has ended within `limit`; -1 when it has not (it is then killed).
int WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = -1;
    if (WaitWithEvents([&] { return Ended(pid, status); }, limit)) return status;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The layout of the real servers, the settings file and the runtime folder of the program.
class TrayProgramFixture : public ::testing::Test {
protected:
    TrayProgramFixture() {
        runFolder = layout.root() + "/run";
        mkdir(runFolder.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runFolder.c_str(), 1);
        setenv("PELUM_LOG", layout.accessLog().c_str(), 1);
        settingsPath = layout.root() + "/orv_scs.conf";
        setenv("ORV_SCS_CONF", settingsPath.c_str(), 1);
        const TraySettings s = layout.Settings();
        WriteFile(settingsPath,
                  "# the test's servers\n"
                  "web_start = " +
                      s.programs[SERVICE_WEB].startCommand +
                      "\n"
                      "web_stop = " +
                      s.programs[SERVICE_WEB].stopCommand +
                      "\n"
                      "access_stop = 127.0.0.1:" +
                      std::to_string(kAccessPort) + "\n");
    }

    std::string LockPath() const { return runFolder + "/orv_scs.lock"; }

    ServerLayout layout;
    std::string runFolder;
    std::string settingsPath;
};

// The program in this process, so that its dialog's texts and the order of the stops can be read;
// the second copy is the real program.
class TrayProgramInProcessTest : public TrayProgramFixture {
protected:
    TrayProgramInProcessTest() {
        if (chdir(layout.trayFolder().c_str()) != 0) throw std::runtime_error("chdir");
        settings = layout.Settings();
        const ServerStoppers real = RealServerStoppers(settings);
        AppOptions options;
        options.manager.stoppers.stopAccess = [this, real](const StopEndpointList* list) {
            stops.push_back("access");
            return real.stopAccess(list);
        };
        options.manager.stoppers.stopWeb = [this, real] {
            stops.push_back(Pids("pelum").empty() ? "web" : "web while the access server runs");
            real.stopWeb();
        };
        options.manager.stoppers.shutdownDatabase = [this, real] {
            // The web server's stop command has returned by now; its process is not waited for.
            stops.push_back("database");
            real.shutdownDatabase();
        };
        app = std::make_unique<Corv_scsApp>(settings, QString::fromStdString(runFolder), options);
    }
    ~TrayProgramInProcessTest() override {
        app.reset();
        if (chdir("/") != 0) ADD_FAILURE();
    }

    Corv_scsDlg& Dialog() { return *app->Dialog(); }
    QLabel& Status(ServiceKind kind) { return *Dialog().Status(kind); }
    std::string DialogWindow() { return std::to_string(Dialog().winId()); }

    // Opens the tray menu with a right click on the icon.
    void OpenMenu() {
        const QRect icon = Dialog().Tray().Icon()->geometry();
        ASSERT_TRUE(icon.isValid());
        // A click that comes while a window just closed can be taken by it: the click is repeated.
        bool opened = false;
        for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
            QTest::qWait(200);
            RightClickAt(icon.center());
            opened = WaitWithEvents([&] { return Dialog().Tray().Menu()->isVisible(); }, 2s);
        }
        ASSERT_TRUE(opened);
    }
    // Chooses the menu's item at `position` (0 "服务状态", 1 "关于", 2 "退出") with the keyboard.
    void ChooseMenuItem(int position) {
        for (int i = 0; i <= position; ++i) Xdo({"key", "Down"});
        Xdo({"key", "Return"});
    }
    void PressOnDialog(const std::string& key) {
        Xdo({"windowfocus", DialogWindow()});
        QTest::qWait(100);
        Xdo({"key", key});
    }

    TraySettings settings;
    std::vector<std::string> stops;
    std::unique_ptr<Corv_scsApp> app;
};

TEST_F(TrayProgramInProcessTest, TheTrayIconDrivesTheDialogAndExitStopsTheServersInOrder) {
    ASSERT_FALSE(app->InitInstance().has_value());
    ServiceManager& m = *app->Manager();

    // Start-up: all four servers run, the device-access server found through its stop port's owner.
    ASSERT_TRUE(WaitForPort(kDatabasePort, 30s)) << ReadFile(layout.root() + "/mysql/mysqld.err");
    ASSERT_TRUE(WaitForPort(kWebPort, 10s));
    ASSERT_TRUE(WaitForPort(kAccessPort, 10s));
    ASSERT_TRUE(WaitForPort(kFastCgiPort, 10s));

    // The icon sits in the tray host, with its tip; the balloon came once; the dialog was shown once.
    QSystemTrayIcon& icon = *Dialog().Tray().Icon();
    EXPECT_TRUE(icon.isVisible());
    EXPECT_EQ(icon.toolTip(), text::kTip);
    EXPECT_TRUE(WaitWithEvents([&] { return Dialog().Tray().BalloonsShown() == 1; }, 5s));
    EXPECT_TRUE(Dialog().isVisible());

    // Escape hides the dialog in the tray.
    PressOnDialog("Escape");
    ASSERT_TRUE(WaitWithEvents([&] { return !Dialog().isVisible(); }, 5s));

    // A right click opens the menu; its default item "服务状态" is in bold and shows the dialog.
    OpenMenu();
    ASSERT_FALSE(HasFatalFailure());
    QMenu& menu = *Dialog().Tray().Menu();
    ASSERT_NE(menu.defaultAction(), nullptr);
    EXPECT_EQ(menu.defaultAction()->text(), text::kMenuStatus);
    QStringList items;
    for (const QAction* a : menu.actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items, (QStringList{text::kMenuStatus, QStringLiteral("-"), text::kMenuAbout, text::kMenuExit}));
    SaveScreen("orv_scs_tray_menu.png");
    ChooseMenuItem(0);
    ASSERT_TRUE(WaitWithEvents([&] { return Dialog().isVisible(); }, 5s));

    // Within a refresh the dialog shows each server's process id, as /proc has it.
    const auto shows = [&](ServiceKind kind, const char* name) {
        const std::set<pid_t> pids = Pids(name);
        return !pids.empty() && Status(kind).text() == text::kRunning.arg(*pids.begin());
    };
    EXPECT_TRUE(WaitWithEvents(
        [&] {
            return shows(SERVICE_WEB, "nginx") && shows(SERVICE_DATABASE, "mysqld") && shows(SERVICE_ACCESS, "pelum");
        },
        5s))
        << Status(SERVICE_WEB).text().toStdString() << " / " << Status(SERVICE_DATABASE).text().toStdString() << " / "
        << Status(SERVICE_ACCESS).text().toStdString();
    SaveScreen("orv_scs_tray_dialog.png");

    // php-cgi killed is started again within a refresh.
    const std::set<pid_t> oldPhp = Pids("php-cgi");
    ASSERT_EQ(oldPhp.size(), 1u);
    kill(*oldPhp.begin(), SIGKILL);
    EXPECT_TRUE(WaitWithEvents(
        [&] {
            const std::set<pid_t> now = Pids("php-cgi");
            return now.size() == 1 && *now.begin() != *oldPhp.begin();
        },
        5s));
    EXPECT_TRUE(WaitForPort(kFastCgiPort, 5s));
    EXPECT_NE(HttpGet(kWebPort, "/t.php").find("php ok "), std::string::npos);

    // A second copy says so, in a box, and ends with status 0 touching nothing.
    const auto before = ServerProcesses();
    const std::string err = layout.root() + "/second.err";
    const pid_t second = StartProgram({}, layout.trayFolder(), err);
    std::vector<std::string> box;
    EXPECT_TRUE(WaitWithEvents([&] { return !(box = VisibleWindows(second)).empty(); }, 10s));
    SaveScreen("orv_scs_second_copy.png");
    if (!box.empty()) {
        Xdo({"windowfocus", box.front()});
        Xdo({"key", "Return"});
    }
    EXPECT_EQ(WaitForExit(second, 10s), 0);
    EXPECT_NE(ReadFile(err).find(text::kAlreadyRunning.toStdString()), std::string::npos) << ReadFile(err);
    EXPECT_EQ(ServerProcesses(), before);
    EXPECT_TRUE(Dialog().isVisible());

    // The close button hides the dialog; a second copy's request then leaves it hidden (it is
    // answered, but only a shown dialog is brought to the front). A double click on the icon shows it.
    Dialog().findChild<QPushButton*>(QStringLiteral("IDCANCEL"))->click();
    ASSERT_FALSE(Dialog().isVisible());
    std::future<bool> asked =
        std::async(std::launch::async, [&] { return InstanceChannel::AskToRaise(QString::fromStdString(runFolder)); });
    EXPECT_TRUE(WaitWithEvents([&] { return asked.wait_for(0s) == std::future_status::ready; }, 5s));
    EXPECT_TRUE(asked.get());
    EXPECT_FALSE(Dialog().isVisible());
    const QPoint center = icon.geometry().center();
    Xdo({"mousemove", std::to_string(center.x()), std::to_string(center.y())});
    Xdo({"click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(WaitWithEvents([&] { return Dialog().isVisible(); }, 5s));

    // "关于" in the tray menu, and "关于 orv_scs(&A)..." in the dialog's own menu, show the About box.
    // The box and the dialog's menu each run a loop of their own, so they are handled from timers.
    const auto aboutBox = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("orv::CAboutDlg") && w->isVisible()) return w;
        return static_cast<QWidget*>(nullptr);
    };
    QStringList aboutTexts;
    std::shared_ptr<bool> aboutDone = WhenShown(aboutBox, [&](QWidget* box) {
        for (const QLabel* l : box->findChildren<QLabel*>()) aboutTexts << l->text();
        aboutTexts << box->windowTitle();
        SaveScreen("orv_scs_about.png");
        Xdo({"windowfocus", std::to_string(box->winId())});
        Xdo({"key", "Return"});
    });
    OpenMenu();
    ASSERT_FALSE(HasFatalFailure());
    ChooseMenuItem(1);
    ASSERT_TRUE(WaitWithEvents([&] { return *aboutDone && aboutBox() == nullptr; }, 10s));
    EXPECT_TRUE(aboutTexts.contains(text::kProduct) && aboutTexts.contains(text::kVersion) &&
                aboutTexts.contains(text::kAboutCaption))
        << aboutTexts.join('|').toStdString();

    QStringList windowMenu;
    const auto popup = [] { return static_cast<QWidget*>(qobject_cast<QMenu*>(QApplication::activePopupWidget())); };
    std::shared_ptr<bool> menuDone = WhenShown(popup, [&](QWidget* menu) {
        for (const QAction* a : menu->actions()) windowMenu << a->text();
        Xdo({"key", "Down", "Return"});
    });
    aboutTexts.clear();
    aboutDone = WhenShown(aboutBox, [&](QWidget* box) {
        aboutTexts << box->windowTitle();
        Xdo({"windowfocus", std::to_string(box->winId())});
        Xdo({"key", "Return"});
    });
    RightClickAt(Dialog().geometry().center());
    ASSERT_TRUE(WaitWithEvents([&] { return *menuDone && *aboutDone && aboutBox() == nullptr; }, 10s));
    EXPECT_EQ(windowMenu, QStringList{text::kSysAbout});
    EXPECT_EQ(aboutTexts, QStringList{text::kAboutCaption});
    EXPECT_TRUE(Dialog().isVisible());

    // Minimising hides the dialog in the tray; "服务状态" shows it again.
    Dialog().setWindowState(Qt::WindowMinimized);  // as the desktop reports a minimise
    EXPECT_TRUE(WaitWithEvents([&] { return !Dialog().isVisible(); }, 5s));
    OpenMenu();
    ASSERT_FALSE(HasFatalFailure());
    ChooseMenuItem(0);
    EXPECT_TRUE(WaitWithEvents([&] { return Dialog().isVisible() && !Dialog().isMinimized(); }, 5s));

    // Exit: the device-access, web and database servers stop in this order; php-cgi stays; the
    // lock is free as soon as the program ends, though php-cgi, started by it, still runs.
    const pid_t php = *Pids("php-cgi").begin();
    OpenMenu();
    ASSERT_FALSE(HasFatalFailure());
    ChooseMenuItem(2);
    ASSERT_TRUE(WaitWithEvents([&] { return Dialog().HasEnded(); }, 60s));
    EXPECT_EQ(stops, (std::vector<std::string>{"access", "web", "database"}));
    EXPECT_TRUE(Pids("pelum").empty());
    EXPECT_TRUE(Pids("nginx").empty());
    EXPECT_TRUE(WaitUntil([] { return Pids("mysqld").empty(); }, 10s));
    EXPECT_NE(ReadFile(layout.accessLog()).find("stop message"), std::string::npos);
    EXPECT_TRUE(Alive(php));
    EXPECT_FALSE(LockIsFree(LockPath()));
    EXPECT_EQ(app->ExitInstance(), 0);
    EXPECT_TRUE(LockIsFree(LockPath()));
    EXPECT_TRUE(Alive(php));
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 1);
}

TEST_F(TrayProgramInProcessTest, TheIconComesBackWithoutABalloonWhenTheTrayHostIsRestarted) {
    // Harmless programs stand for the servers here; they are left to the namespace's end.
    settings.programs[SERVICE_DATABASE].startCommand = "sleep 3600";
    settings.programs[SERVICE_DATABASE].processName = "sleep";
    for (const ServiceKind k : {SERVICE_WEB, SERVICE_ACCESS, SERVICE_FASTCGI})
        settings.programs[k].startCommand = "true";
    app = std::make_unique<Corv_scsApp>(settings, QString::fromStdString(runFolder));
    ASSERT_FALSE(app->InitInstance().has_value());
    ASSERT_TRUE(WaitWithEvents([&] { return Dialog().Tray().BalloonsShown() == 1; }, 5s));

    QWidget* iconWindow = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QSystemTrayIconSys")) iconWindow = w;
    ASSERT_NE(iconWindow, nullptr);
    const std::string window = std::to_string(iconWindow->winId());
    EXPECT_TRUE(WaitWithEvents([&] { return Embedded(window); }, 5s));
    const auto balloonShown = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QBalloonTip") && w->isVisible()) return true;
        return false;
    };
    EXPECT_TRUE(balloonShown());

    g_x->StopTray();
    EXPECT_TRUE(WaitWithEvents([&] { return !Embedded(window); }, 5s));
    g_x->StartTray();
    // The new tray has the icon again (in a window of its own), and no balloon comes with it.
    const auto embeddedIcon = [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QSystemTrayIconSys") && Embedded(std::to_string(w->winId()))) return true;
        return false;
    };
    EXPECT_TRUE(WaitWithEvents(embeddedIcon, 10s));
    QTest::qWait(1500);
    EXPECT_FALSE(balloonShown());
    EXPECT_EQ(Dialog().Tray().BalloonsShown(), 1);
    SaveScreen("orv_scs_tray_restarted.png");

    // The menu still opens from the icon that came back.
    OpenMenu();
    ASSERT_FALSE(HasFatalFailure());
    Xdo({"key", "Escape"});
}

// The real program, as a user runs it.
class TrayProgramTest : public TrayProgramFixture {};

TEST_F(TrayProgramTest, StartsFromTheTrayAndExitsThroughItsMenu) {
    const std::string err = layout.root() + "/orv_scs.err";
    const pid_t program = StartProgram({}, layout.trayFolder(), err);
    ASSERT_TRUE(WaitForPort(kDatabasePort, 30s)) << ReadFile(layout.root() + "/mysql/mysqld.err");
    ASSERT_TRUE(WaitForPort(kAccessPort, 20s)) << ReadFile(err);
    ASSERT_TRUE(WaitForPort(kWebPort, 10s));
    ASSERT_TRUE(WaitForPort(kFastCgiPort, 10s));

    // Its icon is embedded in the tray host; its dialog is shown once after start-up.
    EXPECT_TRUE(WaitWithEvents([&] { return !TrayIcon(program).empty(); }, 10s));
    EXPECT_TRUE(WaitWithEvents([&] { return !VisibleWindows(program, "orv_scs").empty(); }, 20s));
    QTest::qWait(3500);  // a refresh fills in the texts
    SaveScreen("orv_scs_program.png");

    // Exit from the icon's menu (its last item).
    const std::string php = std::to_string(*Pids("php-cgi").begin());
    ASSERT_TRUE(ChooseFromTrayMenu(program, 2));
    EXPECT_EQ(WaitForExit(program, 60s), 0) << ReadFile(err);
    EXPECT_TRUE(LockIsFree(LockPath()));
    EXPECT_TRUE(Pids("pelum").empty());
    EXPECT_TRUE(Pids("nginx").empty());
    EXPECT_TRUE(WaitUntil([] { return Pids("mysqld").empty(); }, 10s));
    EXPECT_TRUE(Alive(std::stoi(php)));
}

TEST_F(TrayProgramTest, WithoutATrayNothingStartsAndClosingTheDialogEndsTheProgram) {
    g_x->StopTray();
    WriteFile(settingsPath,
              "fastcgi_start = sleep 3601\ndatabase_start = sleep 3602\nweb_start = sleep 3603\n"
              "access_start = sleep 3604\n");
    const std::string err = layout.root() + "/orv_scs.err";
    const pid_t program = StartProgram({}, layout.trayFolder(), err);
    std::vector<std::string> dialog;
    ASSERT_TRUE(WaitWithEvents([&] { return !(dialog = VisibleWindows(program, "orv_scs")).empty(); }, 10s))
        << ReadFile(err);
    QTest::qWait(500);
    SaveScreen("orv_scs_no_tray.png");
    EXPECT_TRUE(Pids("sleep").empty());
    EXPECT_NE(ReadFile(err).find(text::kNoTray.toStdString()), std::string::npos) << ReadFile(err);
    // The dialog's close ends the program, which started nothing.
    Xdo({"windowfocus", dialog.front()});
    QTest::qWait(100);
    Xdo({"key", "Escape"});
    EXPECT_EQ(WaitForExit(program, 10s), 1) << ReadFile(err);
    EXPECT_TRUE(Pids("sleep").empty());
    EXPECT_TRUE(LockIsFree(LockPath()));
    g_x->StartTray();
}

TEST_F(TrayProgramTest, RefusesBadUseWithItsReason) {
    const std::string err = layout.root() + "/usage.err";
    const auto run = [&](const std::vector<std::string>& args) {
        const pid_t pid = StartProgram(args, layout.trayFolder(), err);
        // A box, where there is one, is answered, and answered again while it stays: on a loaded
        // machine it may come late, or the first Return may reach it before it takes keys.
        int status = -1;
        std::chrono::steady_clock::time_point answered;
        const bool ended = WaitWithEvents(
            [&] {
                if (Ended(pid, status)) return true;
                if (std::chrono::steady_clock::now() - answered < 1s) return false;
                if (const std::vector<std::string> box = VisibleWindows(pid); !box.empty()) {
                    Xdo({"windowfocus", box.front()});
                    Xdo({"key", "Return"});
                    answered = std::chrono::steady_clock::now();
                }
                return false;
            },
            60s);
        if (ended) return status;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    };
    const CommandResult help = RunCommand({ORV_SCS_PROGRAM, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: orv_scs"), std::string::npos);

    EXPECT_EQ(run({"--tray"}), 2);
    EXPECT_NE(ReadFile(err).find("orv_scs: unknown option --tray"), std::string::npos) << ReadFile(err);

    // A settings file named by ORV_SCS_CONF that is not there: nothing starts with the defaults.
    const std::string missing = layout.root() + "/no-such.conf";
    setenv("ORV_SCS_CONF", missing.c_str(), 1);
    EXPECT_EQ(run({}), 1);
    EXPECT_NE(ReadFile(err).find(text::kSettingsMissing.toStdString() + missing + " No such file or directory"),
              std::string::npos)
        << ReadFile(err);
    EXPECT_TRUE(Pids("nginx").empty());
    EXPECT_TRUE(Pids("php-cgi").empty());
    setenv("ORV_SCS_CONF", settingsPath.c_str(), 1);

    WriteFile(settingsPath, "web_start = nginx\ndb_port = 70000\n");
    EXPECT_EQ(run({}), 1);
    EXPECT_NE(ReadFile(err).find(settingsPath + " 第 2 行："), std::string::npos) << ReadFile(err);
    EXPECT_TRUE(Pids("nginx").empty());

    // A lock that cannot be made is an error, not another running copy.
    WriteFile(settingsPath, "");
    const std::string blocked = layout.root() + "/blocked";
    mkdir(blocked.c_str(), 0700);
    mkdir((blocked + "/orv_scs.lock").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", blocked.c_str(), 1);
    EXPECT_EQ(run({}), 1);
    EXPECT_NE(ReadFile(err).find("blocked/orv_scs.lock 无法打开：Is a directory"), std::string::npos) << ReadFile(err);
    EXPECT_EQ(ReadFile(err).find(text::kAlreadyRunning.toStdString()), std::string::npos);
    EXPECT_TRUE(Pids("php-cgi").empty());
}

}  // namespace

int main(int argc, char** argv) {
    orv::testing::EnterPrivateNamespaces(argc, argv);
    // What the test had reached stays readable when it is stopped from outside.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    orv::testing::XSession x;
    x.StartTray();
    g_x = &x;
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("orv_scs_test"));
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
