#pragma once
// One launcher thread: it starts a command line hidden and detached, tells the starter as soon as the
// start has returned, and waits for the process to end. The thread shares only its own small state
// with the starter, never the service record, so a launcher whose start failed at once cannot touch
// the record before the starter has stored it there.

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace orv {

class Launcher {
public:
    explicit Launcher(const std::string& commandLine);
    // Joins a thread that has finished; one whose process still runs is left to end by itself
    // (threads are never killed).
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Waits until the start has returned; false when `limit` passed first.
    bool WaitStarted(std::chrono::milliseconds limit) const;
    // True once the process has ended and been collected, or its start failed.
    bool Finished() const;
    pid_t Pid() const;  // 0 until started, and when the start failed
    int Error() const;  // the error number of a failed start, 0 otherwise
    // How it ended, once Finished(): "did not start: " and what could not be started where (see
    // SpawnHidden), "ended with status N", "ended by signal N (NAME)"; "" before.
    std::string EndText() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace orv
