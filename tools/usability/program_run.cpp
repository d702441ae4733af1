/*
 * Starts a program with fork and execv, with its standard input read from a file and its standard
 * output and error written to files in a fresh temporary folder, so a test can read what it has
 * said so far or wait for it to end. Running owns that folder and the child. WaitForOutput polls
 * the output file without reaping the child, while Wait reaps it, kills it past the limit and
 * marks it ended. The destructor calls Wait with no time left and then removes the folder.
 * CatchesSignal reads a process's caught-signal mask from /proc, and RunToEnd combines
 * construction with a 20-second Wait.
 */
#include "tools/usability/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace usability {
namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string BinFolder() {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string is bounded by the returned length n, and
    // one byte of the buffer is kept spare.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    return std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path().string();
}

Running::Running(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& folder,
                 const std::string& input) {
    char made[] = "/tmp/norix-usability-XXXXXX";
    if (mkdtemp(made) == nullptr) throw std::runtime_error("cannot make a folder for the output");
    folder_ = made;
    const std::string outPath = folder_ + "/out", errPath = folder_ + "/err", inPath = folder_ + "/in";
    std::ofstream(inPath, std::ios::binary) << input;
    std::vector<std::string> words = args;
    // execv does not search PATH, so a bare name is taken from the bin folder, and a name holding
    // a slash is used as given.
    if (!words.empty() && words[0].find('/') == std::string::npos) words[0] = BinFolder() + "/" + words[0];
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        // The child gets SIGKILL when this process dies, so no program outlives a crashed test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 127 is what Wait reports when the child could not open its files, change folder
        // or exec.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // putenv keeps the given pointers, and they stay valid because execv follows while env is
        // still alive.
        for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

Running::~Running() {
    // A zero limit kills a child that is still running and reaps it, so none is left behind as a
    // zombie.
    if (!ended_) Wait(std::chrono::milliseconds(0));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string Running::Out() const { return ReadWhole(folder_ + "/out"); }
std::string Running::Err() const { return ReadWhole(folder_ + "/err"); }

bool Running::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (Out().find(text) != std::string::npos) return true;
        if (ended_) return false;
        siginfo_t info{};
        // WNOWAIT notices the exit without reaping, so a later Wait still gets the status, and the
        // output is read once more since its last write may come after the first check.
        waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT);
        if (info.si_pid == pid_) return Out().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Outcome Running::Wait(std::chrono::milliseconds limit) {
    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Past the limit, status stays -1 and signal stays 0 in the outcome, even though SIGKILL ended
    // it.
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    ended_ = true;
    outcome.out = Out();
    outcome.err = Err();
    return outcome;
}

bool CatchesSignal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

Outcome RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input) {
    Running program(args, env, "", input);
    return program.Wait(std::chrono::seconds(20));
}

}  // namespace usability
