#include "tray_manager/launcher.h"

#include "tray_manager/process_spawn.h"

#include <condition_variable>
#include <mutex>

namespace orv {

struct Launcher::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool started = false;
    bool finished = false;
    int error = 0;
    pid_t pid = 0;
};

Launcher::Launcher(const std::string& commandLine) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, commandLine] {
        RunHiddenAndWait(commandLine, [&state](int error, pid_t pid) {
            std::lock_guard<std::mutex> guard(state->lock);
            state->started = true;
            state->error = error;
            state->pid = pid;
            state->changed.notify_all();
        });
        std::lock_guard<std::mutex> guard(state->lock);
        state->finished = true;
        state->changed.notify_all();
    });
}

Launcher::~Launcher() {
    if (Finished()) thread_.join();
    else thread_.detach();
}

bool Launcher::WaitStarted(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(state_->lock);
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

}  // namespace orv
