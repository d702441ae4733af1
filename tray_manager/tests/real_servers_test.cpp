// The service manager with the real servers: nginx, the MariaDB server, php-cgi and the
// device-access stand-in, laid out as the command lines expect, in PID, mount and network
// namespaces of the test's own (so the process search sees only them, and the fixed ports are free).
#include "tray_manager/service_manager.h"

#include "tray_manager/db_shutdown.h"
#include "tray_manager/testing/private_namespace.h"
#include "tray_manager/testing/server_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

// Runs the manager from the layout's tray folder, as orv_scs runs from its own.
class RealServersTest : public ::testing::Test {
protected:
    RealServersTest() {
        char old[4096];
        if (getcwd(old, sizeof old) != nullptr) oldDirectory_ = old;
        if (chdir(layout.trayFolder().c_str()) != 0) throw std::runtime_error("chdir");
        setenv("PELUM_LOG", layout.accessLog().c_str(), 1);
        settings = layout.Settings();
        // The real ways to stop the servers, noting the order in which they are used and whether
        // the device-access server had ended when the web server was stopped.
        const ServerStoppers real = RealServerStoppers(settings);
        ServiceManagerOptions options;
        options.stoppers.stopAccess = [this, real](const StopEndpointList* list) {
            stops.push_back("access");
            return real.stopAccess(list);
        };
        options.stoppers.stopWeb = [this, real] {
            stops.push_back(manager->HasLauncher(SERVICE_ACCESS) ? "web before access ended" : "web");
            real.stopWeb();
        };
        options.stoppers.shutdownDatabase = [this, real] {
            stops.push_back("database");
            real.shutdownDatabase();
        };
        manager = std::make_unique<ServiceManager>(settings, options);
    }
    ~RealServersTest() override {
        // The FastCGI server is never stopped by the manager; end whatever the test left running.
        for (int k = 0; k < kServiceCount; ++k) {
            const ServiceRecord& r = manager->Record(static_cast<ServiceKind>(k));
            if (r.launcher && !r.launcher->Finished()) kill(r.launcher->Pid(), SIGKILL);
        }
        for (int k = 0; k < kServiceCount; ++k)
            WaitUntil([&] { return !manager->HasLauncher(static_cast<ServiceKind>(k)); }, 10s);
        manager.reset();
        if (chdir(oldDirectory_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }

    pid_t LaunchedPid(ServiceKind kind) const {
        const ServiceRecord& r = manager->Record(kind);
        return r.launcher ? r.launcher->Pid() : 0;
    }

    ServerLayout layout;
    TraySettings settings;
    std::vector<std::string> stops;
    std::unique_ptr<ServiceManager> manager;

private:
    std::string oldDirectory_;
};

TEST_F(RealServersTest, StartsWatchesAndStopsTheServers) {
    ServiceManager& m = *manager;
    m.StartAllServices();
    for (const ServiceKind k : {SERVICE_FASTCGI, SERVICE_DATABASE, SERVICE_WEB}) {
        EXPECT_EQ(m.Record(k).running, 1) << k;
        EXPECT_GT(LaunchedPid(k), 0) << k;
    }
    EXPECT_EQ(m.Record(SERVICE_ACCESS).running, 0);
    ASSERT_TRUE(WaitForPort(kDatabasePort, 30s)) << ReadFile(layout.root() + "/mysql/mysqld.err");
    ASSERT_TRUE(WaitForPort(kFastCgiPort, 10s));
    ASSERT_TRUE(WaitForPort(kWebPort, 10s)) << ReadFile(layout.root() + "/nginx/logs/error.log");

    // The refresh finds each program by /proc with the process id of the one that was started (the
    // database server through its mysqld link; nginx's master comes before its workers).
    m.RefreshServiceStatus();
    for (const ServiceKind k : {SERVICE_FASTCGI, SERVICE_DATABASE, SERVICE_WEB}) {
        EXPECT_EQ(m.Record(k).running, 1) << k;
        EXPECT_EQ(m.Record(k).pid, LaunchedPid(k)) << k;
    }

    // A request through nginx reaches PHP.
    const std::string answer = HttpGet(kWebPort, "/t.php");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("php ok " + std::to_string(m.Record(SERVICE_FASTCGI).pid)), std::string::npos) << answer;

    // The database answers root over TCP in db_norix, as the shutdown will log in.
    unsigned int error = 0;
    std::string message;
    DbConnection* connection = OpenDbConnection(settings.database, error, &message);
    EXPECT_NE(connection, nullptr) << error << " " << message;
    CloseDbConnection(connection);

    // The device-access server is started by bare name, from the program's folder.
    m.SetServiceState(1, &settings.accessStop, SERVICE_ACCESS);
    ASSERT_TRUE(WaitForPort(kAccessPort, 10s));
    m.RefreshServiceStatus();
    EXPECT_EQ(m.Record(SERVICE_ACCESS).running, 1);
    EXPECT_EQ(m.Record(SERVICE_ACCESS).pid, LaunchedPid(SERVICE_ACCESS));

    const pid_t php = m.Record(SERVICE_FASTCGI).pid;
    m.StopAllServices(&settings.accessStop);
    EXPECT_EQ(stops, (std::vector<std::string>{"access", "web", "database"}));
    EXPECT_NE(ReadFile(layout.accessLog()).find("stop message"), std::string::npos);
    for (const ServiceKind k : {SERVICE_ACCESS, SERVICE_WEB, SERVICE_DATABASE}) {
        EXPECT_EQ(m.Record(k).running, 0) << k;
        // The process has really ended and been collected by its launcher.
        EXPECT_TRUE(WaitUntil([&] { return !m.HasLauncher(k); }, 5s)) << k;
    }
    EXPECT_NE(ReadFile(layout.root() + "/mysql/mysqld.err").find("Shutdown complete"), std::string::npos);
    // The FastCGI server is left running.
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 1);
    EXPECT_EQ(kill(php, 0), 0);
    EXPECT_TRUE(m.HasLauncher(SERVICE_FASTCGI));
}

TEST_F(RealServersTest, AKilledFastCgiServerIsFoundMissingAndStartedAgain) {
    ServiceManager& m = *manager;
    m.SetServiceState(1, nullptr, SERVICE_FASTCGI);
    ASSERT_TRUE(WaitForPort(kFastCgiPort, 10s));
    m.RefreshServiceStatus();
    const pid_t first = m.Record(SERVICE_FASTCGI).pid;
    ASSERT_EQ(first, LaunchedPid(SERVICE_FASTCGI));

    kill(first, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !m.HasLauncher(SERVICE_FASTCGI); }, 5s));
    m.RefreshServiceStatus();
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 0);
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).pid, 0);

    // The watchdog's next tick starts it again.
    m.SetServiceState(1, nullptr, SERVICE_FASTCGI);
    ASSERT_TRUE(WaitForPort(kFastCgiPort, 10s));
    m.RefreshServiceStatus();
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).running, 1);
    EXPECT_NE(m.Record(SERVICE_FASTCGI).pid, first);
    EXPECT_EQ(m.Record(SERVICE_FASTCGI).pid, LaunchedPid(SERVICE_FASTCGI));
}

TEST_F(RealServersTest, TheDatabaseShutdownEndsTheServerProcessOnlyWhenItCanLogIn) {
    ServiceManager& m = *manager;
    m.SetServiceState(1, nullptr, SERVICE_DATABASE);
    ASSERT_TRUE(WaitForPort(kDatabasePort, 30s)) << ReadFile(layout.root() + "/mysql/mysqld.err");

    // Log-ins that fail leave the server running, and report the client's error number.
    const struct {
        const char* what;
        void (*change)(DbSettings&);
        unsigned int error;
    } refused[] = {
        {"unknown database", [](DbSettings& s) { s.database = "db_missing"; }, 1049},
        {"wrong password", [](DbSettings& s) { s.password = "not-the-password"; }, 1045},
        {"nothing listens", [](DbSettings& s) { s.port = 3307; }, 2002},
    };
    for (const auto& c : refused) {
        DbSettings s = settings.database;
        c.change(s);
        unsigned int error = 0;
        EXPECT_EQ(OpenDbConnection(s, error), nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        ShutdownDatabase(s);
        EXPECT_TRUE(m.HasLauncher(SERVICE_DATABASE)) << c.what;
    }

    ShutdownDatabase(settings.database);
    EXPECT_TRUE(WaitUntil([&] { return !m.HasLauncher(SERVICE_DATABASE); }, 10s));
    EXPECT_EQ(kill(LaunchedPid(SERVICE_DATABASE), 0), -1);
    // With no server any more, the shutdown returns after the failed connection.
    ShutdownDatabase(settings.database);
}

}  // namespace

int main(int argc, char** argv) {
    orv::testing::EnterPrivateNamespaces(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
