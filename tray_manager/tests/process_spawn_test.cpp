// Starting programs hidden and detached.
#include "tray_manager/process_spawn.h"

#include "tray_manager/testing/server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orv::testing::ReadFile;
using orv::testing::TempFolder;
using Words = std::vector<std::string>;

TEST(SplitCommandLine, SplitsAtBlanksAndKeepsQuotedBlanks) {
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {"nginx", {"nginx"}},
        {"  nginx   -s\tstop ", {"nginx", "-s", "stop"}},
        {"nginx -g \"daemon off;\"", {"nginx", "-g", "daemon off;"}},
        {"a\"b c\"d", {"ab cd"}},
        {"x \"\" y", {"x", "", "y"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(orv::SplitCommandLine(c.line), c.words) << c.line;
}

TEST(ResolveProgram, PathsAreKeptAndBareNamesSearchedInProgramFolderThenPath) {
    std::vector<std::string> searched{"left over"};
    EXPECT_EQ(orv::ResolveProgram("../php/php-cgi", &searched), "../php/php-cgi");
    EXPECT_TRUE(searched.empty());
    EXPECT_EQ(orv::ResolveProgram("/no/such/file"), "/no/such/file");
    EXPECT_EQ(orv::ResolveProgram("no-such-program-orv"), "");
    EXPECT_EQ(orv::ResolveProgram(""), "");
    const std::string sh = orv::ResolveProgram("sh");
    EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
    // The test program's own folder comes first.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(orv::ResolveProgram("orv_scs_core_test"), self);
}

TEST(ResolveProgram, DoesNotSearchTheCurrentDirectory) {
    TempFolder folder;
    const std::string tool = folder.path() + "/orv-planted-tool";
    orv::testing::WriteFile(tool, "#!/bin/sh\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    const std::string bare = orv::ResolveProgram("orv-planted-tool");
    const std::string relative = orv::ResolveProgram("./orv-planted-tool");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(bare, "");
    EXPECT_EQ(relative, "./orv-planted-tool");
}

// Reads a file of /proc/PID.
std::string ProcFile(pid_t pid, const char* name) { return ReadFile("/proc/" + std::to_string(pid) + "/" + name); }

// The value of a "Name:\thex" line of /proc/PID/status.
unsigned long long StatusMask(const std::string& status, const std::string& name) {
    const std::size_t at = status.find(name + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

TEST(SpawnHidden, TheChildGetsANewSessionNullStdioNoDescriptorsAndDefaultSignals) {
    // Things of ours that must not reach the child: a descriptor without close-on-exec, an ignored
    // SIGPIPE and a blocked SIGUSR1.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {
    }, oldAction{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldAction);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    pid_t pid = 0;
    const int error = orv::SpawnHidden("sleep 30", pid);
    sigaction(SIGPIPE, &oldAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    close(leaked);
    ASSERT_EQ(error, 0);
    ASSERT_GT(pid, 0);
    // Wait until the child runs sleep (before that it is still a copy of us).
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return ProcFile(pid, "comm") == "sleep\n"; }, std::chrono::seconds(5)));

    // sleep opens and closes files of its own while it starts (its locale); an inherited
    // descriptor would stay.
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> descriptors;
    orv::testing::WaitUntil(
        [&] {
            descriptors.clear();
            std::error_code ignored;
            for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
                descriptors.push_back(e.path().filename().string() + " " +
                                      std::filesystem::read_symlink(e.path(), ignored).string());
            std::sort(descriptors.begin(), descriptors.end());
            return descriptors == expected;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(descriptors, expected);

    const std::string status = ProcFile(pid, "status");
    EXPECT_EQ(StatusMask(status, "SigBlk"), 0u) << status;
    EXPECT_EQ(StatusMask(status, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(getsid(pid), pid);  // leads a session of its own

    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

// A start that fails says which program could not be started and where it was looked for.
TEST(RunHiddenAndWait, ReportsAFailedStartAndLeavesNoChild) {
    TempFolder folder;
    const std::string plain = folder.path() + "/plain";
    orv::testing::WriteFile(plain, "not a program\n");
    const std::string garbage = folder.path() + "/orv-garbage";
    orv::testing::WriteFile(garbage, "\x7f\x01\x02 neither a program nor a script\n");
    ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
    char self[4096] = {}, cwd[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string ownFolder = std::string(self).substr(0, std::string(self).rfind('/'));
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath != nullptr ? oldPath : "";
    // Empty and relative PATH elements stand for the current directory, which is not searched.
    setenv("PATH", ("/usr/bin::relative/bin:" + folder.path()).c_str(), 1);
    const struct {
        std::string line;
        int error;
        std::string why;
    } cases[] = {
        {"../no/such/php-cgi -b 127.0.0.1:8082", ENOENT,
         "../no/such/php-cgi in " + std::string(cwd) + ": No such file or directory"},
        {"no-such-program-orv -g x", ENOENT,
         "no-such-program-orv: not found in " + ownFolder + ", /usr/bin, " + folder.path()},
        {plain, EACCES, plain + ": Permission denied"},
        {"orv-garbage", ENOEXEC, "orv-garbage (" + garbage + "): Exec format error"},
        {"", EINVAL, "empty command line"},
    };
    for (const auto& c : cases) {
        int reported = -1;
        std::string why;
        const auto created = [&](int e, pid_t) { reported = e; };
        EXPECT_EQ(orv::RunHiddenAndWait(c.line, created, nullptr, &why), c.error) << c.line;
        EXPECT_EQ(reported, c.error) << c.line;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.line;  // no child left, not even a zombie
        EXPECT_EQ(errno, ECHILD) << c.line;
    }
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(orv::RunHiddenAndWait("/bin/true"), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunHiddenAndWaitAtMost, EndsACommandThatOutlivesItsTimeAndGoesOn) {
    using namespace std::chrono_literals;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(orv::RunHiddenAndWaitAtMost("sleep 60", 300ms, [&](int, pid_t p) { pid = p; }), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1);  // killed and collected
    // A command that ends in time, and one that cannot start, return as RunHiddenAndWait does.
    EXPECT_EQ(orv::RunHiddenAndWaitAtMost("/bin/true", 10s), 0);
    EXPECT_EQ(orv::RunHiddenAndWaitAtMost("no-such-program-orv", 10s), ENOENT);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
