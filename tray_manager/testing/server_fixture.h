#pragma once
// Real servers laid out in a temporary folder the way orv_scs's command lines expect them:
//
//   ROOT/tray/                 the current directory of the service manager
//   ROOT/mysql/bin/mysqld      a link to the system's mysqld, with my.ini beside it; its data folder
//                              made by mariadb-install-db (root over TCP without password, db_norix)
//   ROOT/php/php-cgi           a link to the system's php-cgi, with php.ini beside it
//   ROOT/nginx/                an nginx prefix: conf/nginx.conf, html/t.php, logs/
//   ROOT/log/                  the device-access stand-in's log
//
// The ports are the fixed ones of the default command lines (3306, 8082) and 8080 for nginx, so it
// belongs inside private namespaces (private_namespace.h).

#include "tray_manager/tray_settings.h"

#include <chrono>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orv::testing {

constexpr int kWebPort = 8080;
constexpr int kDatabasePort = 3306;
constexpr int kFastCgiPort = 8082;
constexpr int kAccessPort = 9300;

// A fresh temporary folder, removed with everything in it when this ends.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ServerLayout {
public:
    ServerLayout();  // builds the tree and the database's data folder; throws on failure
    const std::string& root() const { return folder_.path(); }
    std::string trayFolder() const { return root() + "/tray"; }
    std::string accessLog() const { return root() + "/log/pelum.log"; }
    // The defaults, with the nginx command lines pointed at the tree's prefix and the stop message
    // sent to the stand-in's port.
    TraySettings Settings() const;

private:
    TempFolder folder_;
};

// Writes `text` to `path`; throws on failure.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// Runs a program (searched in PATH) with its output appended to `logPath`; returns its exit status.
int RunProgram(const std::vector<std::string>& argv, const std::string& logPath);

// True once a TCP connection to 127.0.0.1:port succeeds within `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit);

// Sends "GET path HTTP/1.0" to 127.0.0.1:port and returns the whole answer ("" when none).
std::string HttpGet(int port, const std::string& path);

// True once `condition` holds within `limit`, looking every 20 ms.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit);

// The running processes whose program file or short name contains `name` (as the status refresh
// looks for them).
std::set<pid_t> Pids(const std::string& name);

// Counts of the calling process's threads and open descriptors.
int CountThreads();
int CountDescriptors();

}  // namespace orv::testing

#include <thread>
template <typename Condition>
bool orv::testing::WaitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
