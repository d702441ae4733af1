#pragma once
// Corv_scsApp: orv_scs as a whole. One copy runs per user session: a second copy brings the first
// one's status dialog to the front (while it is shown), says so and ends without touching a server.

#include "tray_manager/app/instance_channel.h"
#include "tray_manager/app/instance_lock.h"
#include "tray_manager/app/status_dialog.h"
#include "tray_manager/service_manager.h"

#include <QString>

#include <memory>
#include <optional>

namespace orv {

struct AppOptions {
    ServiceManagerOptions manager;
    Corv_scsDlg::SleepFunction sleep;  // the dialog's start-up waits (empty: really sleep)
};

class Corv_scsApp {
public:
    // `folder` holds the lock and the control socket (InstanceFolder()).
    Corv_scsApp(TraySettings settings, QString folder, AppOptions options = {});
    ~Corv_scsApp();

    // Takes the lock and starts: the dialog and its start-up. Returns the exit status when the
    // program ends at once (another copy runs: 0; the lock cannot be used: 1); nothing when it runs.
    // Needs a QApplication.
    std::optional<int> InitInstance();
    // After the dialog has ended (or to end now): removes the icon and releases the lock. The exit
    // status: 0, or 1 when there was no tray to run in.
    int ExitInstance();
    // InitInstance, the event loop until Exit, ExitInstance.
    int Run();

    Corv_scsDlg* Dialog() const { return dialog_.get(); }
    ServiceManager* Manager() const { return manager_.get(); }

private:
    TraySettings settings_;
    QString folder_;
    AppOptions options_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<ServiceManager> manager_;
    std::unique_ptr<Corv_scsDlg> dialog_;
    std::unique_ptr<InstanceChannel> channel_;
    bool trayFailed_ = false;
};

// The program: options, settings, then Corv_scsApp. Returns the exit status.
int RunOrvScs(int argc, char** argv);

// The settings orv_scs runs with: those of TraySettingsPath() over the defaults. Nothing when the
// file is refused, or when ORV_SCS_CONF names a file that is not there; that is then reported.
// Needs a QApplication.
std::optional<TraySettings> LoadSettingsOrReport();

// Says what went wrong, with the file concerned and why, on standard error and in a message box
// (the file on a line of its own, so that the box does not break its name).
void ReportFailure(const QString& what, const std::string& file, const QString& why);

}  // namespace orv
