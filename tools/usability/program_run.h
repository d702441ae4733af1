// Runs a program of the build's bin folder as a person would, and collects what it says.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace usability {

// The folder of the running test program: the build's bin folder, where every program lies.
std::string BinFolder();

struct Outcome {
    int status = -1;       // exit status; -1 when the program did not end by itself in time
    int signal = 0;        // the signal that ended it, if any
    std::string out, err;  // standard output and standard error
};

// A program running in the background, its standard output and error going to files.
class Running {
public:
    // `env` holds VAR=value settings added to (or replacing those of) this process's environment;
    // `folder` is its working folder ("" for this one's); `input` is its standard input.
    Running(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::string& folder = "", const std::string& input = "");
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }
    std::string Out() const;
    std::string Err() const;
    // Waits until standard output holds `text`; false after `limit`, or when the program ended.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
    // Waits until it ends; kills it after `limit` (status -1 then).
    Outcome Wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::string folder_;  // a folder of its own for the two output files
    bool ended_ = false;
};

// Whether the process has a handler of its own for the signal (it is ready to take it).
bool CatchesSignal(pid_t pid, int signal);

// Runs the program to its end (at most 20 s).
Outcome RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& input = "");

}  // namespace usability
