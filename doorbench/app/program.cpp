#include "doorbench/app/program.h"

#include "doorbench/base/handler_guard.h"
#include "platform/cli/command_line.h"
#include "platform/msgbox_qt/qt_driver.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace doorbench {

DoorbenchForms CreateForms(const DoorbenchPaths& paths) {
    DoorbenchForms forms;
    forms.frmMain = std::make_unique<TfrmMain>(paths);
    forms.Form1 = std::make_unique<TForm1>();
    forms.Form2 = std::make_unique<TForm2>();
    forms.Form4 = std::make_unique<TForm4>(paths);
    forms.Form3 = std::make_unique<TForm3>();
    forms.frmMain->Form2 = forms.Form2.get();
    forms.frmMain->Form3 = forms.Form3.get();
    forms.window = std::make_unique<MainWindowFrame>(*forms.frmMain);
    return forms;
}

MainWindowFrame::MainWindowFrame(TfrmMain& form) : form_(form) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(form.windowTitle());
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setWidget(&form);
    // As large as the form with room for the scroll bars, at most the screen's free area less the
    // window manager's title bar; placed at the centre of that area (move() places the frame).
    const QSize bars(verticalScrollBar()->sizeHint().width(), horizontalScrollBar()->sizeHint().height());
    setMaximumSize(form.size() + bars);
    QSize size = form.size();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        constexpr int kTitleBar = 32;
        const QRect free = screen->availableGeometry();
        const QSize room(free.width(), free.height() - kTitleBar);
        if (size.height() > room.height()) size = QSize(size.width() + bars.width(), room.height());
        if (size.width() > room.width()) size = QSize(room.width(), size.height() + bars.height());
        size = size.boundedTo(room).boundedTo(maximumSize());
        resize(size);
        move(free.left() + (free.width() - size.width()) / 2, free.top() + (room.height() - size.height()) / 2);
    } else {
        resize(size);
    }
}

MainWindowFrame::~MainWindowFrame() { takeWidget(); }

void MainWindowFrame::closeEvent(QCloseEvent* event) {
    if (form_.close()) event->accept();
    else event->ignore();
}

namespace {

int g_endSignalWrite = -1;

void OnEndSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(g_endSignalWrite, &byte, 1);
}

// SIGTERM (the session ends) and SIGINT (Ctrl-C in the terminal) close the main window as the
// user would, so the settings and lists are saved; the loop then ends with status 0. They are
// caught from before the forms are made: one that comes while a start-up box waits (the boxes of
// start-up are the only event loops before the window's) ends that box and every later one of
// start-up at once, and the window is closed as soon as it exists.
class EndSignals {
public:
    explicit EndSignals(QApplication& app) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        g_endSignalWrite = ends[1];
        auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [this, fd = ends[0]] {
            char byte;
            [[maybe_unused]] ssize_t ignored = read(fd, &byte, 1);
            if (window_ != nullptr) {
                window_->close();
            } else {
                requested_ = true;
                QCoreApplication::exit(0);  // ends the waiting box's loop; later boxes return at once
            }
        });
        struct sigaction action {};
        action.sa_handler = OnEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    // The window that a signal closes from now on. True when a signal came during start-up: the
    // caller closes the window then instead of running the loop.
    bool SetWindow(QWidget& window) {
        window_ = &window;
        return requested_;
    }

private:
    QWidget* window_ = nullptr;
    bool requested_ = false;
};

}  // namespace

int RunDoorbench(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "Doorbench",
        "The door-controller maintenance tool. It takes no options: start it in the folder that holds\n"
        "its list files and device list (guanlika.cfg, kalist.cfg, week.cfg, holiday.cfg, morecard.cfg,\n"
        "mima.cfg, sys.cfg). SIGTERM or SIGINT closes the window as the user would, saving its files.");
    cli.EnvNote("DOORBENCH_WINDIR",
                "the folder of the settings file Lanscout.ini\n"
                "(default $XDG_CONFIG_HOME/doorbench, else ~/.config/doorbench)")
        .EnvNote("DOORBENCH_COM1 ... DOORBENCH_COM10",
                 "the serial device a port name COM1 ... COM10 opens (default /dev/ttyS0 ... /dev/ttyS9)")
        .EnvNote("DOORBENCH_PLATFORM_KEY",
                 "the platform communication key, 32 hexadecimal digits (default 9C4E7A15D2B86F03E1A9574C2D8B6E19);\n"
                 "another value is reported in the main log and the default used")
        .EnvNote("QT_QPA_PLATFORM", "Qt's window system, e.g. offscreen (Qt's own settings come from the environment)");
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (platform::ReportMissingDisplay("Doorbench")) return platform::cli::kExitFailure;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    platform::InstallQtMessageDriver();
    EndSignals ends(app);
    DoorbenchForms forms = CreateForms(DoorbenchPaths::FromEnvironment());
    if (ends.SetWindow(*forms.window)) return forms.window->close() ? 0 : platform::cli::kExitFailure;
    QObject::connect(forms.frmMain.get(), &TfrmMain::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    forms.window->show();
    return app.exec();
}

}  // namespace doorbench
