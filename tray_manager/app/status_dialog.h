#pragma once
// Corv_scsDlg: the status dialog of orv_scs. It owns the tray icon, starts the servers at start-up,
// shows the web, database and device-access servers' state every 3 seconds, restarts the FastCGI
// server when it is gone, and stops three servers on Exit. Closing or minimising it only hides it
// in the tray; the tray menu's "退出" ends the program. Start-up and Exit block the GUI thread with
// their waits, as the servers' start and stop order needs.

#include "tray_manager/app/system_tray.h"
#include "tray_manager/service_manager.h"

#include <QDialog>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <string>

class QLabel;

namespace orv {

class Corv_scsDlg : public QDialog {
    Q_OBJECT
public:
    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    // `stopList` is where Exit sends the device-access server its stop message; `sleep` stands for
    // the start-up's own waits (empty: really sleep).
    Corv_scsDlg(ServiceManager& manager, const StopEndpointList* stopList, SleepFunction sleep = {});
    ~Corv_scsDlg() override;

    // Adds the tray icon and, when that worked, hides the dialog, starts the FastCGI, database and
    // web servers, starts the refresh, and about 2 s later the device-access server; then waits up
    // to 10 s for the database server. Without a tray nothing is started and the dialog stays; its
    // close then ends the program, since no icon could bring it back.
    void OnInitDialog();
    void OnCommand(int id);
    void OnSysCommand(int id);
    void OnTimer();
    // From a second copy: brings the dialog to the front while it is shown.
    void RaiseIfShown();

    bool TrayFailed() const { return trayFailed_; }
    bool HasEnded() const { return ended_; }
    CSystemTray& Tray() { return tray_; }
    QLabel* Status(ServiceKind kind) const { return status_[kind]; }
    // Why no server was started (without a tray); hidden otherwise.
    QLabel* Reason() const { return reason_; }

signals:
    // Exit has stopped the servers: the program ends.
    void Ended();

protected:
    void accept() override;
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnHideToTray();
    void OnServiceStatus();
    void OnTrayAbout();
    void OnTrayExit();
    void OnDestroy();
    void Sleep(std::chrono::milliseconds duration);

    ServiceManager& manager_;
    const StopEndpointList* stopList_;
    SleepFunction sleep_;
    CSystemTray tray_;
    QIcon icon_;
    std::array<QLabel*, 3> status_{};
    QLabel* reason_ = nullptr;
    std::array<std::string, 3> reported_{};  // the reason last written to standard error, per row
    QTimer refresh_;
    bool trayFailed_ = false;
    bool ended_ = false;
};

// The program's icon: the dialog's and the tray's.
QIcon MainIcon();

}  // namespace orv
