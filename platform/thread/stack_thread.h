// A thread on a stack of a chosen size, which std::thread cannot choose. A server that keeps a
// thread per connection gives each a small stack, so that a full house of connections costs
// little address space (the system's default stack is 8 MiB a thread).
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace platform {

class StackThread {
public:
    StackThread() = default;
    // Starts `run` on a new thread with a stack of `stack` bytes; std::system_error when the
    // thread cannot be started.
    StackThread(std::size_t stack, std::function<void()> run);
    StackThread(StackThread&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}
    StackThread& operator=(StackThread&& other) noexcept;  // a thread held before is joined first
    ~StackThread();                                        // a thread still running is joined
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;

    bool joinable() const { return started_; }
    void join();

private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

}  // namespace platform
