// The service manager over a fake /proc tree, a fake service manager and fake ways to stop the
// servers; real launcher threads and processes where starts happen.
#include "tray_manager/service_manager.h"

#include "tray_manager/tests/fake_proc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace orv;
using orv::testing::CountDescriptors;
using orv::testing::CountThreads;
using orv::testing::FakeProc;
using orv::testing::WaitUntil;
using namespace std::chrono_literals;

class FakeServiceQuery : public ServiceQuery {
public:
    std::map<std::string, int> states;  // names not here: no such service (0)
    int QueryScmState(const std::string& name) override {
        const auto it = states.find(name);
        return it == states.end() ? 0 : it->second;
    }
};

// True once the thread count is back at `threads`, refreshing (which joins the launchers that have
// finished) at every look. Waiting is needed for two reasons: launchers set aside by a later start
// finish by themselves, and a joined thread leaves /proc/self/task only a moment after the join
// has returned. A launcher that is never collected still fails the wait.
bool ThreadsBackTo(ServiceManager& m, int threads) {
    return WaitUntil(
        [&] {
            m.RefreshServiceStatus();
            return CountThreads() == threads;
        },
        5s);
}

class ServiceManagerTest : public ::testing::Test {
protected:
    ServiceManagerTest() {
        settings = DefaultTraySettings();
        // Anything that is started by mistake fails to start and leaves a trace in the record.
        for (auto& program : settings.programs) program.startCommand = "/nonexistent/server";
        settings.accessStop = {{"127.0.0.1", 9300}};
        // A thread started and ended first, so that threads a sanitizer runtime starts along with
        // the first one are there before the tests count threads; counted once it has left
        // /proc/self/task, which it does a moment after the join.
        pid_t warmUp = 0;
        std::thread([&warmUp] { warmUp = gettid(); }).join();
        const std::string warmUpEntry = "/proc/self/task/" + std::to_string(warmUp);
        WaitUntil([&] { return access(warmUpEntry.c_str(), F_OK) != 0; }, 5s);
        threadsAtStart = CountThreads();
    }
    // Launchers still finishing when the manager goes are left to end by themselves; they are waited
    // for here, so that the next test in this process counts its threads from a settled start.
    ~ServiceManagerTest() override {
        if (manager) {
            EXPECT_TRUE(ThreadsBackTo(*manager, threadsAtStart));
        }
    }

    ServiceManager& Manager() {
        if (!manager) {
            ServiceManagerOptions options;
            options.procRoot = proc.root();
            options.serviceQuery = &services;
            options.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
            options.stoppers.stopAccess = [this](const StopEndpointList* list) {
                stops.push_back("access");
                stopList = list;
                if (accessObeys) proc.Remove(30);
                return 0;
            };
            options.stoppers.stopWeb = [this] {
                stops.push_back("web");
                proc.Remove(10);
            };
            options.stoppers.shutdownDatabase = [this] {
                stops.push_back("database");
                proc.Remove(20);
            };
            manager = std::make_unique<ServiceManager>(settings, options);
        }
        return *manager;
    }

    void AddAllFour() {
        proc.Add(10, "/usr/sbin/nginx");
        proc.Add(20, "/usr/sbin/mariadbd", "mysqld");
        proc.Add(30, "/opt/norix/pelum");
        proc.Add(40, "/usr/bin/php-cgi8.2", "php-cgi");
    }

    FakeProc proc;
    FakeServiceQuery services;
    TraySettings settings;
    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::string> stops;
    const StopEndpointList* stopList = nullptr;
    bool accessObeys = true;
    std::unique_ptr<ServiceManager> manager;
    int threadsAtStart = 0;
};

TEST_F(ServiceManagerTest, WithAllFourRunningNothingIsStartedAndTheDatabaseWaitEndsAtOnce) {
    AddAllFour();
    Manager().StartAllServices();
    const pid_t pids[] = {10, 20, 30, 40};
    for (int k = 0; k < kServiceCount; ++k) {
        const ServiceRecord& r = Manager().Record(static_cast<ServiceKind>(k));
        EXPECT_EQ(r.running, 1) << k;
        EXPECT_EQ(r.pid, pids[k]) << k;
        EXPECT_EQ(r.launcher, nullptr) << k;
        EXPECT_EQ(r.commandLine, "") << k;
    }
    EXPECT_TRUE(slept.empty());
}

TEST_F(ServiceManagerTest, StartsFastCgiDatabaseAndWebButNotTheAccessServer) {
    Manager().StartAllServices();
    for (const ServiceKind k : {SERVICE_FASTCGI, SERVICE_DATABASE, SERVICE_WEB}) {
        const ServiceRecord& r = Manager().Record(k);
        EXPECT_EQ(r.commandLine, "/nonexistent/server") << k;
        EXPECT_NE(r.launcher, nullptr) << k;
        EXPECT_EQ(r.running, 1) << k;  // believed running until the next refresh
    }
    EXPECT_EQ(Manager().Record(SERVICE_ACCESS).launcher, nullptr);
    EXPECT_EQ(Manager().Record(SERVICE_ACCESS).running, 0);
    // A started database counts as running at once, so its wait ends at the first look.
    EXPECT_TRUE(slept.empty());
    Manager().RefreshServiceStatus();
    for (int k = 0; k < kServiceCount; ++k) EXPECT_EQ(Manager().Record(static_cast<ServiceKind>(k)).running, 0) << k;
}

TEST_F(ServiceManagerTest, AServiceOfTheNameDecidesBeforeTheProcessSearch) {
    AddAllFour();
    proc.Remove(20);
    ServiceManager& m = Manager();
    m.RefreshServiceStatus();
    EXPECT_EQ(m.Record(SERVICE_DATABASE).running, 0);

    // "mysql" installed and running with no process seen: running, process id left as it was (0).
    // "php-cgi" installed but stopped: not running although its process runs.
    // "nginx" in another state (0) and "pelum" without an answer (-1): the process search decides.
    services.states = {{"mysql", 2}, {"php-cgi", 1}, {"nginx", 0}, {"pelum", -1}};
    m.RefreshServiceStatus();
    EXPECT_EQ(m.Record(SERVICE_DATABASE).running, 1);
    EXPECT_EQ(m.Record(SERVICE_DATABASE).pid, 0);
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 0);
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).pid, 40);  // from the refresh before
    EXPECT_EQ(m.Record(SERVICE_WEB).running, 1);
    EXPECT_EQ(m.Record(SERVICE_WEB).pid, 10);
    EXPECT_EQ(m.Record(SERVICE_ACCESS).running, 1);
    EXPECT_EQ(m.Record(SERVICE_ACCESS).pid, 30);

    // So the stopped FastCGI service is started again on every request, although its process runs.
    EXPECT_EQ(m.SetServiceState(1, nullptr, SERVICE_FASTCGI), 1);
    EXPECT_NE(m.Record(SERVICE_FASTCGI).launcher, nullptr);
    m.RefreshServiceStatus();
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 0);
}

// Only the answer "running" (2) counts as running: an answer above it (a query that passes on a
// pending or paused state as it stands) is a service that does not run, and its process, though
// seen, does not make it run.
TEST_F(ServiceManagerTest, OnlyTheRunningStateOfAServiceCountsAsRunning) {
    AddAllFour();
    ServiceManager& m = Manager();
    for (const int state : {3, 4, 5, 6, 7}) {
        SCOPED_TRACE(state);
        services.states = {{"nginx", 2}, {"mysql", state}, {"pelum", state}, {"php-cgi", state}};
        m.RefreshServiceStatus();
        EXPECT_EQ(m.Record(SERVICE_WEB).running, 1);
        for (const ServiceKind kind : {SERVICE_DATABASE, SERVICE_ACCESS, SERVICE_FASTCGI})
            EXPECT_EQ(m.Record(kind).running, 0) << kind;
    }
}

TEST_F(ServiceManagerTest, SetServiceStateOnlyStartsAndAlwaysAnswersOne) {
    AddAllFour();
    ServiceManager& m = Manager();
    m.RefreshServiceStatus();
    const struct {
        int wanted, kind;
    } nothing[] = {{1, SERVICE_WEB}, {0, SERVICE_WEB}, {0, SERVICE_DATABASE}, {1, -1}, {1, 4}};
    for (const auto& c : nothing) {
        EXPECT_EQ(m.SetServiceState(c.wanted, nullptr, c.kind), 1);
        for (int k = 0; k < kServiceCount; ++k) EXPECT_EQ(m.Record(static_cast<ServiceKind>(k)).launcher, nullptr);
    }
    proc.Remove(30);
    m.RefreshServiceStatus();
    EXPECT_EQ(m.SetServiceState(1, nullptr, SERVICE_ACCESS), 1);
    EXPECT_NE(m.Record(SERVICE_ACCESS).launcher, nullptr);
    EXPECT_EQ(m.Record(SERVICE_ACCESS).running, 1);
}

TEST_F(ServiceManagerTest, StopsAccessWebAndDatabaseInThisOrderAndLeavesFastCgi) {
    AddAllFour();
    ServiceManager& m = Manager();
    m.RefreshServiceStatus();
    m.StopAllServices(&settings.accessStop);
    EXPECT_EQ(stops, (std::vector<std::string>{"access", "web", "database"}));
    EXPECT_EQ(stopList, &settings.accessStop);
    EXPECT_EQ(m.Record(SERVICE_ACCESS).running, 0);
    EXPECT_EQ(m.Record(SERVICE_WEB).running, 0);
    EXPECT_EQ(m.Record(SERVICE_DATABASE).running, 0);
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 1);
    // One look and one pause each for the access and database servers; none for the web server.
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
}

TEST_F(ServiceManagerTest, StopsOnlyWhatRuns) {
    proc.Add(20, "/usr/sbin/mariadbd", "mysqld");
    Manager().RefreshServiceStatus();
    Manager().StopAllServices(nullptr);
    EXPECT_EQ(stops, (std::vector<std::string>{"database"}));
}

TEST_F(ServiceManagerTest, AnAccessServerThatDoesNotStopCostsTenSecondsThenTheOthersStillStop) {
    AddAllFour();
    accessObeys = false;
    Manager().RefreshServiceStatus();
    Manager().StopAllServices(&settings.accessStop);
    EXPECT_EQ(stops, (std::vector<std::string>{"access", "web", "database"}));
    EXPECT_EQ(Manager().Record(SERVICE_ACCESS).running, 1);
    EXPECT_EQ(slept.size(), 21u);  // 20 for the access server, 1 for the database
}

TEST_F(ServiceManagerTest, AProgramThatCannotStartShowsRunningUntilTheRefreshAndLeavesNothingBehind) {
    settings.programs[SERVICE_FASTCGI].startCommand = "../php/no-such-php-cgi -b 127.0.0.1:8082 -c ../php/php.ini";
    ServiceManager& m = Manager();
    m.RefreshServiceStatus();
    const int threads = CountThreads(), descriptors = CountDescriptors();
    for (int tick = 0; tick < 5; ++tick) {  // the FastCGI watchdog, tick after tick
        m.SetServiceState(1, nullptr, SERVICE_FASTCGI);
        EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 1);
        ASSERT_TRUE(WaitUntil([&] { return !m.HasLauncher(SERVICE_FASTCGI); }, 5s));
        EXPECT_EQ(m.Record(SERVICE_FASTCGI).launcher->Error(), ENOENT);
        m.RefreshServiceStatus();
        EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 0);
        EXPECT_EQ(m.Record(SERVICE_FASTCGI).launcher, nullptr);
    }
    EXPECT_TRUE(ThreadsBackTo(m, threads));
    EXPECT_EQ(CountDescriptors(), descriptors);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child, not even a zombie
}

// Why a server is not running: how its process ended, and the last lines of its own error log
// where the settings name one; a new start forgets the old reason.
TEST_F(ServiceManagerTest, AServerThatEndedTellsHowAndTheEndOfItsLog) {
    orv::testing::TempFolder folder;
    const std::string log = folder.path() + "/error.log";
    orv::testing::WriteFile(log, "one\ntwo\r\n\nthree\n[emerg] bind() to 127.0.0.1:8080 failed (98: Address in use)\n");
    settings.programs[SERVICE_WEB].startCommand = "sh -c \"exit 3\"";
    settings.programs[SERVICE_WEB].errorLog = log;
    settings.programs[SERVICE_ACCESS].startCommand = "sh -c \"kill -TERM $$\"";
    settings.programs[SERVICE_ACCESS].errorLog = folder.path() + "/no-such.log";
    ServiceManager& m = Manager();
    m.RefreshServiceStatus();
    struct Case {
        ServiceKind kind;
        std::string why;
    };
    const Case cases[] = {
        {SERVICE_WEB, "ended with status 3; " + log + ": two | three | [emerg] bind() to 127.0.0.1:8080 failed (98: Address in use)"},
        {SERVICE_ACCESS, "ended by signal 15 (SIGTERM)"},
        {SERVICE_FASTCGI, "did not start: /nonexistent/server: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        m.SetServiceState(1, nullptr, c.kind);
        EXPECT_EQ(m.Record(c.kind).why, "");
        ASSERT_TRUE(WaitUntil([&] { return !m.HasLauncher(c.kind); }, 5s));
        m.RefreshServiceStatus();
        EXPECT_EQ(m.Record(c.kind).running, 0);
        EXPECT_EQ(m.Record(c.kind).why, c.why);
    }
}

TEST_F(ServiceManagerTest, ProgramsThatEndAtOnceLeaveNoLaunchers) {
    settings.programs[SERVICE_ACCESS].startCommand = "/bin/true";
    ServiceManager& m = Manager();
    const int threads = CountThreads();
    for (int i = 0; i < 50; ++i) {
        m.RefreshServiceStatus();
        m.SetServiceState(1, nullptr, SERVICE_ACCESS);
        EXPECT_GT(m.Record(SERVICE_ACCESS).launcher->Pid(), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return !m.HasLauncher(SERVICE_ACCESS); }, 5s));
    // Launchers whose /bin/true was still running at the next start were set aside; they end too.
    EXPECT_TRUE(ThreadsBackTo(m, threads));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ServiceManagerTest, StartingAgainLeavesTheEarlierLauncherToFinishByItself) {
    // The refresh cannot see the started program (the fake /proc is empty), so a second start
    // happens while the first launcher still waits for its process.
    settings.programs[SERVICE_FASTCGI].startCommand = "sleep 30";
    ServiceManager& m = Manager();
    const int threads = CountThreads();
    m.RefreshServiceStatus();
    m.SetServiceState(1, nullptr, SERVICE_FASTCGI);
    const pid_t first = m.Record(SERVICE_FASTCGI).launcher->Pid();
    m.RefreshServiceStatus();
    m.SetServiceState(1, nullptr, SERVICE_FASTCGI);
    const pid_t second = m.Record(SERVICE_FASTCGI).launcher->Pid();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(kill(first, 0), 0);  // the earlier process still runs, and is still waited for
    EXPECT_EQ(CountThreads(), threads + 2);

    kill(first, SIGKILL);
    kill(second, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !m.HasLauncher(SERVICE_FASTCGI); }, 5s));
    ASSERT_TRUE(ThreadsBackTo(m, threads));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RealServerStoppers, AWebStopCommandThatHangsIsEndedAfterItsTime) {
    TraySettings settings = DefaultTraySettings();
    settings.programs[SERVICE_WEB].stopCommand = "sleep 60";
    const ServerStoppers stoppers = RealServerStoppers(settings, 300ms);
    const auto start = std::chrono::steady_clock::now();
    stoppers.stopWeb();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the stop command is gone, not left behind
}

}  // namespace
