/*
 * Keeps one record per server kind and changes records only on the caller's thread; each start is
 * handed to a Launcher held in its record. Every refresh first collects launchers whose processes
 * ended, then refills the process table and asks the service query about each program. A positive
 * service answer decides the running flag; otherwise the process search sets both the flag and the
 * pid. Stopping calls the three stoppers in a fixed order, with status refreshes between steps,
 * and real stoppers fill any slot the options leave empty.
 */
#include "tray_manager/service_manager.h"

#include "tray_manager/access_stop.h"
#include "tray_manager/db_shutdown.h"
#include "tray_manager/process_spawn.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace orv {
namespace {

// 20 passes 500 ms apart give the 10 s waits of the start and stop sequences.
constexpr int kWaitPasses = 20;
constexpr std::chrono::milliseconds kWaitStep{500};

}  // namespace

// The lambdas capture copies of the stop command and database settings, so they do not depend on
// settings staying alive. The result of the web stop command is dropped.
ServerStoppers RealServerStoppers(const TraySettings& settings, std::chrono::milliseconds webStopLimit) {
    ServerStoppers s;
    s.stopAccess = [](const StopEndpointList* list) { return SendStopToAccessServer(list); };
    // A stop command that cannot be started is passed over; one that hangs is ended.
    s.stopWeb = [command = settings.programs[SERVICE_WEB].stopCommand, webStopLimit] {
        RunHiddenAndWaitAtMost(command, webStopLimit);
    };
    s.shutdownDatabase = [database = settings.database] { ShutdownDatabase(database); };
    return s;
}

namespace {

// The last lines of a server's log (at most three, from its last 4 KiB), joined by " | "; "" when
// there is no log or it cannot be read.
std::string LastLogLines(const std::string& path) {
    if (path.empty()) return {};
    // Opening at the end lets tellg give the file size without reading the file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    constexpr std::streamoff kTail = 4096;
    // For a 10000-byte log the read starts at byte 5904; a log of 4096 bytes or less is read
    // whole.
    in.seekg(size > kTail ? size - kTail : 0);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::istringstream text(tail);
    for (std::string line; std::getline(text, line);) {
        // Handles CRLF logs and drops blank lines, so they never count among the last three.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    // After a seek into the middle, the first line read may be partial.
    if (size > kTail && !lines.empty()) lines.erase(lines.begin());  // cut at the front
    std::string last;
    // With five lines a to e, i starts at 2 and the result is "c | d | e".
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
        last += (last.empty() ? "" : " | ") + lines[i];
    return last;
}

}  // namespace

ServiceManager::ServiceManager(TraySettings settings, ServiceManagerOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {
    // The fallback is a member, so the pointer stays valid as long as the manager.
    if (options_.serviceQuery == nullptr) options_.serviceQuery = &noServiceManager_;
    // Uses the member settings_, since the parameter has already been moved from, with the default
    // web stop limit.
    const ServerStoppers real = RealServerStoppers(settings_);
    ServerStoppers& s = options_.stoppers;
    if (!s.stopAccess) s.stopAccess = real.stopAccess;
    if (!s.stopWeb) s.stopWeb = real.stopWeb;
    if (!s.shutdownDatabase) s.shutdownDatabase = real.shutdownDatabase;
}

ServiceManager::~ServiceManager() = default;

// An injected sleep lets tests run the wait loops without real delays.
void ServiceManager::Sleep(std::chrono::milliseconds duration) {
    if (options_.sleep) options_.sleep(duration);
    else std::this_thread::sleep_for(duration);
}

bool ServiceManager::HasLauncher(ServiceKind kind) const {
    const auto& launcher = table_[kind].launcher;
    return launcher != nullptr && !launcher->Finished();
}

// Only finished launchers are read. Their end text, plus the log tail when there is one, goes into
// why, and the reset makes HasLauncher false. Finished abandoned launchers are dropped without
// reading their text.
void ServiceManager::CollectLaunchers() {
    for (int kind = 0; kind < kServiceCount; ++kind) {
        ServiceRecord& record = table_[kind];
        if (!record.launcher || !record.launcher->Finished()) continue;
        record.why = record.launcher->EndText();
        const std::string log = LastLogLines(settings_.programs[kind].errorLog);
        if (!log.empty()) record.why += "; " + settings_.programs[kind].errorLog + ": " + log;
        record.launcher.reset();
    }
    std::erase_if(abandoned_, [](const std::unique_ptr<Launcher>& l) { return l->Finished(); });
}

// Clearing why here means it is empty while the new start runs, until CollectLaunchers fills it
// again.
void ServiceManager::StartProgram(ServiceKind kind) {
    ServiceRecord& record = table_[kind];
    record.commandLine = settings_.programs[kind].startCommand;
    record.why.clear();
    // A launcher that still waits for an earlier process is left to finish by itself.
    if (record.launcher && !record.launcher->Finished()) abandoned_.push_back(std::move(record.launcher));
    record.launcher = std::make_unique<Launcher>(record.commandLine);
    // options_.startWait bounds how long this start waits for the launcher's report.
    record.launcher->WaitStarted(options_.startWait);
    // Believed running from now on, started or not: the next refresh corrects it.
    record.running = 1;
}

void ServiceManager::StartAllServices() {
    // Refreshing first means a program that already runs is not started a second time.
    RefreshServiceStatus();
    for (const ServiceKind kind : {SERVICE_FASTCGI, SERVICE_DATABASE, SERVICE_WEB})
        if (table_[kind].running != 1) StartProgram(kind);
    // The loop runs only while the database record reads 0.
    for (int pass = 0; pass < kWaitPasses && table_[SERVICE_DATABASE].running == 0; ++pass) {
        RefreshServiceStatus();
        Sleep(kWaitStep);
    }
}

// The endpoint list is unused. An out-of-range kind, or any wanted other than 1, returns 1 without
// acting.
int ServiceManager::SetServiceState(int wanted, const StopEndpointList*, int kind) {
    if (kind < 0 || kind >= kServiceCount || wanted != 1) return 1;
    if (table_[kind].running != wanted) StartProgram(static_cast<ServiceKind>(kind));
    return 1;
}

// Stops as soon as a refresh reads 0. After 20 passes it gives up without reporting, and the
// record keeps whatever the last refresh found.
void ServiceManager::WaitWhileRunning(ServiceKind kind) {
    for (int pass = 0; pass < kWaitPasses && table_[kind].running != 0; ++pass) {
        RefreshServiceStatus();
        Sleep(kWaitStep);
    }
}

// Each check uses the flags as the previous step's refreshes left them. The web stop gets a single
// refresh because its stopper already waits for the stop command. The access stopper's return
// value is ignored.
void ServiceManager::StopAllServices(const StopEndpointList* list) {
    if (table_[SERVICE_ACCESS].running) {
        options_.stoppers.stopAccess(list);
        WaitWhileRunning(SERVICE_ACCESS);
    }
    if (table_[SERVICE_WEB].running) {
        options_.stoppers.stopWeb();
        RefreshServiceStatus();
    }
    if (table_[SERVICE_DATABASE].running) {
        options_.stoppers.shutdownDatabase();
        WaitWhileRunning(SERVICE_DATABASE);
    }
}

// The qualified name calls the free function rather than this member.
bool ServiceManager::SnapshotProcesses() { return orv::SnapshotProcesses(processes_, options_.procRoot); }

void ServiceManager::RefreshServiceStatus() {
    // Collecting first brings why up to date for launchers that ended. When the snapshot fails the
    // table is empty, so every record that relies on the process search reads 0 with pid 0.
    CollectLaunchers();
    SnapshotProcesses();
    for (int kind = 0; kind < kServiceCount; ++kind) {
        ServiceRecord& record = table_[kind];
        const ProgramSettings& program = settings_.programs[kind];
        const int state = options_.serviceQuery->QueryScmState(program.serviceName);
        if (state > 0) {
            // The service decides; the process id stays as it was.
            record.running = state == 2 ? 1 : 0;
            continue;
        }
        const ProcessEntry* entry = FindProcess(processes_, program.processName);
        record.running = entry != nullptr ? 1 : 0;
        record.pid = entry != nullptr ? entry->pid : 0;
    }
}

}  // namespace orv
