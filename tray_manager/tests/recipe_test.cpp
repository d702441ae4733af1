// The README's orv_scs recipe, run as a person runs it: its lines are read from the README (between
// its "orv_scs recipe" markers), so the two cannot drift apart. They run as an unprivileged user
// (nobody, as the test runs as root) with its home in a fresh folder and only the settings a login
// gives, on a virtual desktop with a tray host, in PID, mount and network namespaces of the test's
// own, so that the recipe's fixed ports are free and the servers seen are the recipe's.
//
// The recipe's code blocks are, in order: the layout and the start of orv_scs (its last line,
// which runs until "退出"); what a second terminal runs while it runs, each line with what it
// prints; what is run after "退出". The test chooses "退出" in the icon's menu between the second
// and the third. It changes one thing in the text it reads: the recipe's bin folder
// ($OLDPWD/build/release/bin/) becomes the folder of the programs under test.
#include "tray_manager/testing/private_namespace.h"
#include "tray_manager/testing/server_fixture.h"
#include "tray_manager/testing/x_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace orv::testing;
using namespace std::chrono_literals;

constexpr char kBegin[] = "<!-- orv_scs recipe: begin -->";
constexpr char kEnd[] = "<!-- orv_scs recipe: end -->";
constexpr char kRecipeBin[] = "$OLDPWD/build/release/bin/";
constexpr uid_t kNobody = 65534;

bool g_root = false;  // the test runs as root, in namespaces of its own

using Block = std::vector<std::string>;

// The recipe's code blocks: runs of lines indented by four blanks, without the indent.
std::vector<Block> RecipeBlocks(const std::string& readme) {
    const std::size_t begin = readme.find(kBegin), end = readme.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    std::istringstream lines(readme.substr(begin + sizeof kBegin - 1, end - begin - (sizeof kBegin - 1)));
    std::vector<Block> blocks;
    bool inBlock = false;
    for (std::string line; std::getline(lines, line);) {
        const bool code = line.rfind("    ", 0) == 0;
        if (code && !inBlock) blocks.emplace_back();
        if (code) blocks.back().push_back(line.substr(4));
        inBlock = code;
    }
    return blocks;
}

// A command of a block and, after "  # prints ", what it prints ("…" standing for any text).
struct Command {
    std::string line;
    std::string prints;
};
Command Split(const std::string& line) {
    const std::size_t at = line.find("  # prints ");
    if (at == std::string::npos) return {line, ""};
    return {line.substr(0, at), line.substr(at + 11)};
}

bool Matches(const std::string& pattern, std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string expression;
    static const std::string kAny = "…";
    for (std::size_t at = 0; at < pattern.size();) {
        const std::size_t any = pattern.find(kAny, at);
        const std::string plain = pattern.substr(at, any == std::string::npos ? std::string::npos : any - at);
        for (const char c : plain) {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) expression += '\\';
            expression += c;
        }
        if (any == std::string::npos) break;
        expression += ".*";
        at = any + kAny.size();
    }
    return std::regex_match(text, std::regex(expression));
}

// The user the recipe runs as: nobody with a fresh home of its own.
class RecipeUser {
public:
    RecipeUser() {
        if (chown(home_.path().c_str(), kNobody, kNobody) != 0 || chmod(home_.path().c_str(), 0700) != 0)
            throw std::runtime_error("cannot give " + home_.path() + " to nobody");
    }
    const std::string& Home() const { return home_.path(); }

    // Starts `script` with bash as the user, in the home folder, with the environment of a login
    // (and the display); its output goes to `logPath`.
    pid_t Start(const std::string& script, const std::string& logPath) const {
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(kNobody),
                                      "--regid=" + std::to_string(kNobody),
                                      "--clear-groups",
                                      "/bin/bash",
                                      "-c",
                                      script};
        std::vector<std::string> env{"HOME=" + Home(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "USER=nobody",
                                     "DISPLAY=" + std::string(std::getenv("DISPLAY"))};
        if (const char* lsan = std::getenv("LSAN_OPTIONS")) env.push_back("LSAN_OPTIONS=" + std::string(lsan));
        // Everything the child needs is made before the fork: this process has threads.
        std::vector<char*> rawArgv, rawEnv;
        for (auto& a : argv) rawArgv.push_back(a.data());
        rawArgv.push_back(nullptr);
        for (auto& e : env) rawEnv.push_back(e.data());
        rawEnv.push_back(nullptr);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const pid_t pid = fork();
        if (pid != 0) {
            close(log);
            return pid;
        }
        if (chdir(Home().c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execve(rawArgv[0], rawArgv.data(), rawEnv.data());
        _exit(127);
    }

    // Runs `script` as the user to its end; its exit status and output.
    CommandResult Run(const std::string& script, const std::string& logPath) const {
        WriteFile(logPath, "");
        CommandResult result;
        result.status = Wait(Start(script, logPath));
        result.out = ReadFile(logPath);
        return result;
    }

    static int Wait(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The user's processes that still run.
    static std::vector<pid_t> Processes() {
        std::vector<pid_t> pids;
        DIR* proc = opendir("/proc");
        while (const dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
            struct stat st {};
            const std::string folder = std::string("/proc/") + e->d_name;
            if (std::isdigit(static_cast<unsigned char>(e->d_name[0])) && stat(folder.c_str(), &st) == 0 &&
                st.st_uid == kNobody)
                pids.push_back(std::stoi(e->d_name));
        }
        if (proc != nullptr) closedir(proc);
        return pids;
    }

private:
    TempFolder home_;
};

// True once the process has ended; its exit status then in `status`.
bool Ended(pid_t pid, int& status) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
}

TEST(OrvScsRecipe, StartsTheFourServersServesPhpAndExitLeavesOnlyTheFastCgiServerWhichItsLineStops) {
    if (!g_root) GTEST_SKIP() << "needs root: private PID, mount and network namespaces";
    std::vector<Block> blocks = RecipeBlocks(ReadFile(ORV_SCS_README));
    ASSERT_EQ(blocks.size(), 3u) << "the README's orv_scs recipe should hold three code blocks";
    Block& setup = blocks[0];
    std::string& start = setup.back();
    const std::size_t bin = start.find(kRecipeBin);
    ASSERT_NE(bin, std::string::npos) << "the recipe's last line of its first block does not start " << kRecipeBin
                                      << "orv_scs: " << start;
    start.replace(bin, sizeof kRecipeBin - 1, ORV_SCS_BIN_DIR "/");

    const RecipeUser user;
    TempFolder logs;
    const std::string runLog = logs.path() + "/recipe.log", lineLog = logs.path() + "/line.log";

    // The layout, then orv_scs; a line that fails ends the recipe there, as a person would stop.
    std::string script = "set -e\n";
    for (const std::string& line : setup) script += line + "\n";
    const pid_t recipe = user.Start(script, runLog);
    int status = -1;
    bool ended = false;
    // True once `condition` holds while the recipe still runs.
    const auto whileRunning = [&](auto condition) {
        return WaitUntil([&] { return (ended = ended || Ended(recipe, status)) || condition(); }, 60s) && !ended;
    };
    ASSERT_TRUE(whileRunning([] { return WaitForPort(kDatabasePort, 0ms) && WaitForPort(kAccessPort, 0ms); }))
        << (ended ? "ended with status " + std::to_string(status) + "\n" : "") << ReadFile(runLog);
    ASSERT_TRUE(WaitForPort(kWebPort, 10s)) << ReadFile(runLog);
    ASSERT_TRUE(WaitForPort(kFastCgiPort, 10s)) << ReadFile(runLog);
    // orv_scs is the user's one process of that name (the test's own name holds it too).
    std::vector<pid_t> programs;
    for (const pid_t pid : RecipeUser::Processes())
        if (Pids("orv_scs").count(pid)) programs.push_back(pid);
    ASSERT_EQ(programs.size(), 1u);
    const pid_t program = programs.front();
    // Its start-up is over once its dialog is shown.
    ASSERT_TRUE(whileRunning([&] { return !VisibleWindows(program, "orv_scs").empty(); })) << ReadFile(runLog);

    // A second terminal's lines while it runs.
    for (const std::string& line : blocks[1]) {
        const Command c = Split(line);
        const CommandResult r = user.Run(c.line, lineLog);
        EXPECT_EQ(r.status, 0) << c.line << "\n" << r.out;
        if (!c.prints.empty()) {
            EXPECT_TRUE(Matches(c.prints, r.out))
                << c.line << " printed \"" << r.out << "\", the README says " << c.prints;
        }
    }

    // "退出" in the icon's menu stops the device-access, web and database servers and ends orv_scs.
    const std::set<pid_t> fastCgi = Pids("php-cgi");
    ASSERT_EQ(fastCgi.size(), 1u);
    ASSERT_TRUE(ChooseFromTrayMenu(program, 2));
    ASSERT_TRUE(WaitUntil([&] { return Ended(recipe, status); }, 60s)) << ReadFile(runLog);
    EXPECT_EQ(status, 0) << ReadFile(runLog);
    EXPECT_TRUE(Pids("pelum").empty());
    EXPECT_TRUE(Pids("nginx").empty());
    EXPECT_TRUE(WaitUntil([] { return Pids("mysqld").empty(); }, 10s));
    EXPECT_EQ(Pids("php-cgi"), fastCgi);

    // What the recipe runs after "退出" stops the FastCGI server too: nothing of the user's is left.
    for (const std::string& line : blocks[2]) {
        const CommandResult r = user.Run(line, lineLog);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
    }
    EXPECT_TRUE(WaitUntil([] { return RecipeUser::Processes().empty(); }, 5s));
    for (const pid_t left : RecipeUser::Processes()) {
        std::string commandLine = ReadFile("/proc/" + std::to_string(left) + "/cmdline");
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        ADD_FAILURE() << "left running: " << commandLine;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Without namespaces of its own the recipe's fixed ports and servers would meet the machine's.
    g_root = geteuid() == 0;
    if (g_root) orv::testing::EnterPrivateNamespaces(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    if (!g_root || ::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    orv::testing::XSession x;
    x.StartTray();
    return RUN_ALL_TESTS();
}
