/*
 * Runs each command on its own thread: RunHiddenAndWait reports the start through a callback and
 * then blocks until the process ends, while the owner reads the shared State under its mutex. The
 * callback sets started, the thread sets finished once the wait has returned, and each change
 * wakes waiters through changed.
 */
#include "tray_manager/launcher.h"

#include "tray_manager/process_spawn.h"

#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace orv {

struct Launcher::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool started = false;
    bool finished = false;
    int error = 0;
    pid_t pid = 0;
    int waitStatus = 0;  // of the ended process
    std::string why;     // what could not be started, and where it was looked for
};

Launcher::Launcher(const std::string& commandLine) : state_(std::make_shared<State>()) {
    // The thread holds its own copy of the shared state, never `this`, so a detached thread keeps
    // the state alive after the Launcher is gone.
    thread_ = std::thread([state = state_, commandLine] {
        int waitStatus = 0;
        std::string why;
        RunHiddenAndWait(
            commandLine,
            [&state](int error, pid_t pid) {
                std::lock_guard<std::mutex> guard(state->lock);
                state->started = true;
                state->error = error;
                state->pid = pid;
                state->changed.notify_all();
            },
            &waitStatus, &why);
        // why and waitStatus are stored under the lock together with finished, so EndText never
        // sees one without the others.
        std::lock_guard<std::mutex> guard(state->lock);
        state->waitStatus = waitStatus;
        state->why = std::move(why);
        state->finished = true;
        state->changed.notify_all();
    });
}

Launcher::~Launcher() {
    // Joining a thread whose process still runs would block, so that thread is detached instead.
    if (Finished()) thread_.join();
    else thread_.detach();
}

bool Launcher::WaitStarted(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // The predicate also covers a start that returned before the wait began.
    return state_->changed.wait_for(guard, limit, [this] { return state_->started; });
}

bool Launcher::Finished() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->finished;
}

pid_t Launcher::Pid() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->pid;
}

int Launcher::Error() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->error;
}

std::string Launcher::EndText() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->finished) return {};
    if (state_->error != 0) return "did not start: " + state_->why;
    const int status = state_->waitStatus;
    if (WIFSIGNALED(status)) {
        // sigabbrev_np can give null, and then only the number is shown; signal 15 gives "ended by
        // signal 15 (SIGTERM)".
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "ended by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace orv
