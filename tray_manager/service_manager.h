#pragma once
// The service manager of orv_scs: it knows the four server programs, starts them hidden and
// detached, finds out whether each one runs (first as a system service of its name, then among the
// running processes), and stops three of them on request. All operations run on the caller's
// (user-interface) thread; the launcher threads never touch the records.

#include "tray_manager/launcher.h"
#include "tray_manager/process_snapshot.h"
#include "tray_manager/service_query.h"
#include "tray_manager/tray_settings.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

struct ServiceRecord {
    std::unique_ptr<Launcher> launcher;  // the launcher of the last start; null when none
    pid_t pid = 0;                       // process id last found for the program (0 when none)
    int running = 0;                     // 1 when the program is believed to run
    std::string commandLine;             // the command line of the last start
    std::string why;                     // how the last start's process ended, with the end of its log ("" while it runs)
};

// How three of the servers are stopped. An empty member stands for the real way: the stop message
// to the device-access server, the web server's stop command line, the database shutdown.
struct ServerStoppers {
    std::function<int(const StopEndpointList*)> stopAccess;
    std::function<void()> stopWeb;
    std::function<void()> shutdownDatabase;
};

// How long the web server's stop command may take before it is ended and the stop goes on.
constexpr std::chrono::milliseconds kWebStopLimit{30000};

// The real ways, with the settings' web stop command line and database log-in. A web stop command
// that has not ended after `webStopLimit` is killed, and the database is stopped all the same.
ServerStoppers RealServerStoppers(const TraySettings& settings, std::chrono::milliseconds webStopLimit = kWebStopLimit);

struct ServiceManagerOptions {
    std::string procRoot = "/proc";
    ServiceQuery* serviceQuery = nullptr;                  // null: no service manager on this machine
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: really sleep
    ServerStoppers stoppers;
    std::chrono::milliseconds startWait{5000};  // how long a start waits for its launcher's word
};

class ServiceManager {
public:
    explicit ServiceManager(TraySettings settings, ServiceManagerOptions options = {});
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Starts the FastCGI, database and web servers, each unless it runs, then waits up to 10 s
    // (20 looks, 500 ms apart) for the database server.
    void StartAllServices();
    // Starts the kind's program when `wanted` is 1 and its record does not run; anything else does
    // nothing. Always 1.
    int SetServiceState(int wanted, const StopEndpointList* list, int kind);
    // Stops the device-access, web and database servers, in this order, each only if its record runs;
    // the FastCGI server is left running.
    void StopAllServices(const StopEndpointList* list);
    // Updates `running` and `pid` of all four records.
    void RefreshServiceStatus();
    // Refills the process table; false when the process list cannot be read (the table is then empty).
    bool SnapshotProcesses();

    const ServiceRecord& Record(ServiceKind kind) const { return table_[kind]; }
    // True while the launcher of the kind's last start waits for its process.
    bool HasLauncher(ServiceKind kind) const;
    const ProcessTable& Processes() const { return processes_; }
    const TraySettings& Settings() const { return settings_; }

private:
    void StartProgram(ServiceKind kind);
    void WaitWhileRunning(ServiceKind kind);
    void Sleep(std::chrono::milliseconds duration);
    // Joins the launchers whose processes have ended.
    void CollectLaunchers();

    TraySettings settings_;
    ServiceManagerOptions options_;
    NoServiceManager noServiceManager_;
    std::array<ServiceRecord, kServiceCount> table_;
    // Launchers of earlier starts whose processes still ran when their program was started again.
    std::vector<std::unique_ptr<Launcher>> abandoned_;
    ProcessTable processes_;
};

}  // namespace orv
