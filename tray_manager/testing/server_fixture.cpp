/*
 * Test helpers that build a throwaway server tree in a temporary folder, run helper programs, and
 * probe servers over loopback. ServerLayout creates folders, links the system's mysqld and
 * php-cgi, and writes configurations with the fixed ports. It also initialises the database data
 * folder and throws std::runtime_error on failure. Settings then points the tray settings at nginx
 * in that tree. The other helpers read the process table, count this process's threads and
 * descriptors, and connect to ports.
 */
#include "tray_manager/testing/server_fixture.h"

#include "tray_manager/process_snapshot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::testing {
namespace {

void MakeFolder(const std::string& path) {
    // An existing folder is accepted.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
}

void Link(const std::string& target, const std::string& path) {
    // Throws when path already exists, so each link is made only once per tree.
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("symlink " + path + ": " + std::strerror(errno));
}

// Skips every name starting with a dot, including . and .., and returns -1 when the folder cannot
// be opened. For /proc/self/fd the directory stream's own descriptor is subtracted.
int CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own descriptor
}

int Connect(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    return -1;
}

}  // namespace

TempFolder::TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty, and mkdtemp replaces the six X's in place.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orv_scs_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // FTW_DEPTH removes the entries of a folder before the folder itself, and FTW_PHYS removes
    // links without following them into /usr. Errors are ignored, and at most 16 descriptors are
    // used.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The check after writing catches open and write failures alike.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be read gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output and errors are appended to logPath, and posix_spawnp searches PATH. The result is -1 when
// the start fails or the program ends by a signal, otherwise its exit code.
int RunProgram(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServerLayout::ServerLayout() {
    const std::string r = root();
    // Parents come before their children in this list, since MakeFolder creates one level at a
    // time.
    for (const char* f : {"/tray", "/mysql", "/mysql/bin", "/mysql/tmp", "/php", "/nginx", "/nginx/conf", "/nginx/html",
                          "/nginx/logs", "/nginx/temp", "/log"})
        MakeFolder(r + f);

    Link("/usr/sbin/mysqld", r + "/mysql/bin/mysqld");
    WriteFile(r + "/mysql/bin/my.ini",
              "[mysqld]\n"
              "user=root\n"
              "datadir=" +
                  r +
                  "/mysql/data\n"
                  "port=" +
                  std::to_string(kDatabasePort) +
                  "\n"
                  "bind-address=127.0.0.1\n"
                  "socket=" +
                  r +
                  "/mysql/mysqld.sock\n"
                  "pid-file=" +
                  r +
                  "/mysql/mysqld.pid\n"
                  "log-error=" +
                  r +
                  "/mysql/mysqld.err\n"
                  // Its own temporary folder: servers in other namespaces have the same process ids,
                  // and so the same temporary file names.
                  "tmpdir=" +
                  r +
                  "/mysql/tmp\n"
                  "skip-log-bin\nskip-name-resolve\n"
                  "innodb-buffer-pool-size=32M\ninnodb-log-file-size=8M\n");
    // The install log and the server's error log are both put into the exception text.
    if (RunProgram({"mariadb-install-db", "--defaults-file=" + r + "/mysql/bin/my.ini",
                    "--auth-root-authentication-method=normal", "--skip-test-db"},
                   r + "/mysql/install.log") != 0)
        throw std::runtime_error("mariadb-install-db failed:\n" + ReadFile(r + "/mysql/install.log") +
                                 ReadFile(r + "/mysql/mysqld.err"));
    // A database is a folder of the data folder.
    MakeFolder(r + "/mysql/data/db_norix");

    Link("/usr/bin/php-cgi", r + "/php/php-cgi");
    WriteFile(r + "/php/php.ini", "display_errors=1\n");

    // Relative paths in this file resolve against the -p prefix given on the command line.
    WriteFile(r + "/nginx/conf/nginx.conf",
              "user root;\n"
              "worker_processes 1;\n"
              "pid logs/nginx.pid;\n"
              "error_log logs/error.log;\n"
              "events { worker_connections 64; }\n"
              "http {\n"
              "  access_log off;\n"
              "  client_body_temp_path temp/body; proxy_temp_path temp/proxy; fastcgi_temp_path temp/fastcgi;\n"
              "  uwsgi_temp_path temp/uwsgi; scgi_temp_path temp/scgi;\n"
              "  server {\n"
              "    listen 127.0.0.1:" +
                  std::to_string(kWebPort) +
                  ";\n"
                  "    root " +
                  r +
                  "/nginx/html;\n"
                  "    location ~ \\.php$ {\n"
                  "      include /etc/nginx/fastcgi_params;\n"
                  "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                  "      fastcgi_pass 127.0.0.1:" +
                  std::to_string(kFastCgiPort) +
                  ";\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    WriteFile(r + "/nginx/html/t.php", "<?php echo 'php ok ', getmypid(), \"\\n\";\n");
}

TraySettings ServerLayout::Settings() const {
    TraySettings s = DefaultTraySettings();
    // The prefix ../nginx/ is relative to the current folder at start, so these commands expect to
    // be run from a folder beside nginx.
    const std::string nginx = "nginx -p ../nginx/ -c conf/nginx.conf -e logs/error.log";
    // The quotes keep daemon off; as one word for SplitCommandLine, and the setting keeps nginx in
    // the foreground.
    s.programs[SERVICE_WEB].startCommand = nginx + " -g \"daemon off;\"";
    s.programs[SERVICE_WEB].stopCommand = nginx + " -s stop";
    s.accessStop = {{"127.0.0.1", kAccessPort}};
    return s;
}

// A port counts as ready once a connection succeeds, and each probe's socket is closed right away.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
    return WaitUntil(
        [port] {
            const int s = Connect(port);
            if (s < 0) return false;
            close(s);
            return true;
        },
        limit);
}

// With HTTP/1.0 the server closes after its reply, which ends the recv loop. The raw answer
// includes the headers and is empty when the connection or the send fails. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
std::string HttpGet(int port, const std::string& path) {
    const int s = Connect(port);
    if (s < 0) return {};
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(s);
        return {};
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(s);
    return answer;
}

// A one-entry table per process lets FindProcess test each one alone, so every match is collected
// rather than only the first. When the snapshot fails the set is empty.
std::set<pid_t> Pids(const std::string& name) {
    ProcessTable table;
    SnapshotProcesses(table);
    std::set<pid_t> pids;
    for (const ProcessEntry& e : table.entries) {
        ProcessTable one;
        one.entries.push_back(e);
        if (FindProcess(one, name) != nullptr) pids.insert(e.pid);
    }
    return pids;
}

// Each entry of /proc/self/task is one thread of this process.
int CountThreads() { return CountEntries("/proc/self/task"); }
int CountDescriptors() { return CountEntries("/proc/self/fd"); }

}  // namespace orv::testing
