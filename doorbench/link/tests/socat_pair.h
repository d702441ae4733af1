// A pair of connected pseudo terminals made by socat, as a serial line between the tool and a
// simulated controller: bytes written to one end come out of the other, unchanged.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace doorbench {

class SocatPair {
public:
    // The two ends appear as links in `dir`, with names of their own (the serial layer locks a port
    // by its name, and tests run side by side).
    explicit SocatPair(const std::string& dir) {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
        controller_end_ = dir + "/door-ctl-" + tag;
        tool_end_ = dir + "/door-tool-" + tag;
        const std::string a = "pty,raw,echo=0,link=" + controller_end_;
        const std::string b = "pty,raw,echo=0,link=" + tool_end_;
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()),
                        nullptr};
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("socat did not start");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(std::filesystem::exists(controller_end_) && std::filesystem::exists(tool_end_))) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("socat made no pty pair");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~SocatPair() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    const std::string& ControllerEnd() const { return controller_end_; }
    const std::string& ToolEnd() const { return tool_end_; }

private:
    pid_t pid_ = -1;
    std::string controller_end_, tool_end_;
};

}  // namespace doorbench
