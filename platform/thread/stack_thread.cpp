/*
 * Starts a pthread with a chosen stack size that runs one function, and joins it when the object
 * is destroyed, joined, or replaced by move assignment.
 */
#include "platform/thread/stack_thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace platform {

StackThread::StackThread(std::size_t stack, std::function<void()> run) {
    // Kept on the heap so it outlives the constructor; the thread's lambda takes ownership and
    // deletes it after running it.
    auto task = std::make_unique<std::function<void()>>(std::move(run));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t handle{};
    const int error = pthread_create(
        &handle, &attr,
        [](void* arg) -> void* {
            const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
            (*fn)();
            return nullptr;
        },
        task.get());
    pthread_attr_destroy(&attr);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    // Released only after pthread_create succeeded; on failure the unique_ptr still frees it as
    // the exception leaves.
    task.release();  // the thread owns it now
    handle_ = static_cast<unsigned long>(handle);
    started_ = true;
}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
    if (this != &other) {
        // Joins this object's own thread before taking over other's, so that thread is not left
        // unjoined.
        if (started_) join();
        handle_ = std::exchange(other.handle_, 0);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

StackThread::~StackThread() {
    if (started_) join();
}

void StackThread::join() {
    if (!started_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

}  // namespace platform
