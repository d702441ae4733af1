/*
 * Builds the status dialog and drives the servers through ServiceManager from the GUI thread.
 * OnInitDialog places the tray icon and, only when that worked, starts every server, blocking in
 * Sleep while the device-access and database servers come up. After that the refresh_ timer calls
 * OnTimer each tick to show each state and restart FastCGI. Tray and button commands pass through
 * OnCommand and window-menu ones through OnSysCommand; both do nothing once ended_ is set.
 * OnTrayExit stops the servers and emits Ended; closing or minimising only hides the dialog,
 * unless trayFailed_ is set.
 */
#include "tray_manager/app/status_dialog.h"

#include "tray_manager/app/about_dialog.h"
#include "tray_manager/app/resources.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

#include <thread>

namespace orv {
namespace {

// The command that OnSysCommand turns into hiding to the tray; changeEvent queues it for a real
// minimise.
constexpr int kScMinimize = 0xF020;
constexpr std::chrono::milliseconds kAccessStartDelay{2000};
constexpr std::chrono::milliseconds kDatabaseWaitStep{500};
// 20 passes of kDatabaseWaitStep bound the start-up's wait for the database server at about 10 s.
constexpr int kDatabaseWaitPasses = 20;

// Draws on a 16-unit grid scaled to `size`: at 32 px one unit is 2 px, so the three bars start at
// 6, 14 and 22 px.
QPixmap DrawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1F, 0x5F, 0xAF));
    p.drawRoundedRect(QRectF(unit, unit, 14 * unit, 14 * unit), 2 * unit, 2 * unit);
    // Three server units with a green light each.
    for (int i = 0; i < 3; ++i) {
        const qreal top = (3 + i * 4) * unit;
        p.setBrush(QColor(0xE8, 0xEE, 0xF6));
        p.drawRect(QRectF(3 * unit, top, 10 * unit, 2.6 * unit));
        p.setBrush(QColor(0x2E, 0xB8, 0x4B));
        p.drawEllipse(QRectF(10.6 * unit, top + 0.6 * unit, 1.4 * unit, 1.4 * unit));
    }
    return pixmap;
}

}  // namespace

QIcon MainIcon() {
    QIcon icon;
    // One pixmap per usual tray and title-bar size, so QIcon can hand out the nearest one instead
    // of scaling a single image.
    for (const int size : {16, 22, 24, 32, 48}) icon.addPixmap(DrawIcon(size));
    return icon;
}

Corv_scsDlg::Corv_scsDlg(ServiceManager& manager, const StopEndpointList* stopList, SleepFunction sleep)
    : manager_(manager), stopList_(stopList), sleep_(std::move(sleep)), icon_(MainIcon()) {
    setObjectName(QStringLiteral("IDD_MAIN_DIALOG"));
    setWindowTitle(text::kCaption);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(icon_);
    setMinimumSize(480, 194);

    auto* group = new QGroupBox(text::kGroup, this);
    auto* grid = new QGridLayout(group);
    // The row order fixes status_: row 0 web, 1 database, 2 device access, which OnTimer and
    // Status() index by ServiceKind.
    const struct {
        const QString& label;
        const char* name;
    } lines[] = {{text::kWebLabel, "IDC_STATUS_WEB"},
                 {text::kDatabaseLabel, "IDC_STATUS_DB"},
                 {text::kAccessLabel, "IDC_STATUS_ACCESS"}};
    for (int row = 0; row < 3; ++row) {
        auto* label = new QLabel(lines[row].label, group);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(label, row, 0);
        status_[row] = new QLabel(text::kStatusPlaceholder, group);
        status_[row]->setObjectName(QString::fromLatin1(lines[row].name));
        grid->addWidget(status_[row], row, 1);
    }
    grid->setColumnStretch(1, 1);

    auto* close = new QPushButton(text::kCloseButton, this);
    close->setObjectName(QStringLiteral("IDCANCEL"));
    // The button goes through OnCommand like the tray items, so without a tray it ends the program
    // too.
    connect(close, &QPushButton::clicked, this, [this] { OnCommand(IDCANCEL); });
    reason_ = new QLabel(this);
    reason_->setObjectName(QStringLiteral("reason"));
    reason_->setWordWrap(true);
    // Shown only by OnInitDialog, when the tray is missing.
    reason_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(reason_);
    layout->addWidget(close, 0, Qt::AlignRight);

    connect(&tray_, &CSystemTray::Command, this, &Corv_scsDlg::OnCommand);
    refresh_.setInterval(kStatusRefreshMs);
    // Started only by OnInitDialog after the servers were started; it cannot fire during Sleep,
    // which blocks the GUI thread.
    connect(&refresh_, &QTimer::timeout, this, &Corv_scsDlg::OnTimer);
}

Corv_scsDlg::~Corv_scsDlg() = default;

void Corv_scsDlg::Sleep(std::chrono::milliseconds duration) {
    // An injected sleep replaces the real waits, so start-up can run without its 2 s and up to 10
    // s delays.
    if (sleep_) sleep_(duration);
    else std::this_thread::sleep_for(duration);
}

void Corv_scsDlg::OnInitDialog() {
    setWindowIcon(icon_);
    // A failed icon leaves the dialog visible with the reason and starts nothing, since no icon
    // could bring the dialog back.
    if (tray_.PlaceIcon(icon_) == 0) {
        trayFailed_ = true;
        reason_->setText(text::kNoTray);
        reason_->show();
        return;
    }
    tray_.SetDefaultItem();
    tray_.HideWindowToTray(this);
    manager_.StartAllServices();
    refresh_.start();
    Sleep(kAccessStartDelay);
    manager_.RefreshServiceStatus();
    // The device-access server starts only now, about kAccessStartDelay after the others, with the
    // status read again just before.
    manager_.SetServiceState(1, stopList_, SERVICE_ACCESS);
    for (int pass = 0; pass < kDatabaseWaitPasses; ++pass) {
        // The record is checked before each refresh, so a database already running ends the wait
        // at once; otherwise it is refreshed and checked every 500 ms.
        if (manager_.Record(SERVICE_DATABASE).running) break;
        manager_.RefreshServiceStatus();
        Sleep(kDatabaseWaitStep);
    }
}

void Corv_scsDlg::OnTimer() {
    manager_.RefreshServiceStatus();
    // Each kind indexes status_ and reported_ directly, so these kinds must be 0 to 2 in the
    // constructor's row order.
    for (const ServiceKind kind : {SERVICE_WEB, SERVICE_DATABASE, SERVICE_ACCESS}) {
        const ServiceRecord& record = manager_.Record(kind);
        const QString line = record.running ? text::kRunning.arg(record.pid) : text::kNotRunning;
        status_[kind]->setText(line.left(kStatusTextMax));
        // Why a server is not running (how its process ended, the end of its log): in the status
        // tip of its line, and once on standard error.
        const std::string why = record.running ? std::string() : record.why;
        status_[kind]->setToolTip(QString::fromStdString(why));
        status_[kind]->setStatusTip(QString::fromStdString(why));
        // Printed only when the reason changed since the last tick, so a server that stays down
        // for one reason is written once, not every 3 s.
        if (!why.empty() && why != reported_[kind]) {
            std::fprintf(stderr, "orv_scs: %s not running: %s\n", record.commandLine.c_str(), why.c_str());
            std::fflush(stderr);
        }
        reported_[kind] = why;
    }
    // The FastCGI server is started again when it is gone: at most one attempt a tick.
    if (!manager_.Record(SERVICE_FASTCGI).running) manager_.SetServiceState(1, stopList_, SERVICE_FASTCGI);
}

void Corv_scsDlg::OnCommand(int id) {
    // Queued tray commands can still arrive after Exit; ended_ drops them.
    if (ended_) return;
    switch (id) {
    case IDOK:
    // OK and Cancel never close the dialog: both hide it to the tray, or end the program when
    // there is no tray.
    case IDCANCEL: OnHideToTray(); break;
    case ID_TRAY_STATUS: OnServiceStatus(); break;
    case ID_TRAY_ABOUT: OnTrayAbout(); break;
    case ID_TRAY_EXIT: OnTrayExit(); break;
    default: break;
    }
}

void Corv_scsDlg::OnSysCommand(int id) {
    if (ended_) return;
    // The low four bits are dropped before comparing: 0xF022 still means kScMinimize, and
    // IDM_SYS_ABOUT (16) passes unchanged.
    switch (id & 0xFFF0) {
    case IDM_SYS_ABOUT: OnTrayAbout(); break;
    case kScMinimize: OnHideToTray(); break;
    default: break;
    }
}

void Corv_scsDlg::OnHideToTray() {
    // Without a tray icon nothing could show the dialog again: closing it ends the program.
    if (trayFailed_) {
        OnTrayExit();
        return;
    }
    tray_.HideWindowToTray(this);
}

void Corv_scsDlg::OnServiceStatus() {
    // A visible dialog is left as it is.
    if (!isVisible()) tray_.ShowWindowFromTray(this);
}

void Corv_scsDlg::OnTrayAbout() {
    // Parented to the dialog only while it is shown; exec blocks until the About box closes.
    CAboutDlg about(isVisible() ? this : nullptr);
    about.exec();
}

void Corv_scsDlg::OnTrayExit() {
    ended_ = true;
    hide();
    OnDestroy();
    // Ended is emitted only after the stop has returned, so the program ends with the servers
    // already stopped.
    emit Ended();
}

void Corv_scsDlg::OnDestroy() {
    // The refresh stops first, so no later tick tries to restart FastCGI or reports the servers
    // being stopped.
    refresh_.stop();
    manager_.StopAllServices(stopList_);
}

void Corv_scsDlg::RaiseIfShown() {
    // Does nothing after Exit or while the dialog sits in the tray.
    if (ended_ || !isVisible()) return;
    raise();
    activateWindow();
}

void Corv_scsDlg::accept() { OnCommand(IDOK); }
void Corv_scsDlg::reject() { OnCommand(IDCANCEL); }

void Corv_scsDlg::closeEvent(QCloseEvent* event) {
    // The close is refused: the dialog lives until Exit, and OnCommand chooses between hiding and
    // ending.
    event->ignore();
    OnCommand(IDCANCEL);
}

void Corv_scsDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Minimising hides the dialog in the tray instead, once the minimise request has been handled
    // (a request from the program itself shows the window after changing its state).
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        // The minimised state is cleared at once and the hide is queued, so the window is hidden
        // only after the minimise request has been fully handled.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        QMetaObject::invokeMethod(
            this, [this] { OnSysCommand(kScMinimize); }, Qt::QueuedConnection);
    }
}

void Corv_scsDlg::contextMenuEvent(QContextMenuEvent* event) {
    // The dialog's window menu: the desktop owns the title bar, so the item sits in the menu of the
    // dialog itself.
    QMenu menu(this);
    QAction* about = menu.addAction(text::kSysAbout);
    // exec returns the chosen action, or null when the menu was dismissed.
    if (menu.exec(event->globalPos()) == about) OnSysCommand(IDM_SYS_ABOUT);
}

}  // namespace orv
