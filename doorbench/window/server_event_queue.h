// How the platform server's events reach the window thread. The server's threads hand their
// events over under a lock and wake the window thread through an event counter that the window's
// event loop watches; the window thread takes every waiting batch at once. A thread that posts
// never waits for the window thread, and nothing but this lock passes between them.
#pragma once

#include "doorbench/window/main_window.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace doorbench {

class TfrmMain::ServerEventQueue {
public:
    explicit ServerEventQueue(TfrmMain* window) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, window);
        QObject::connect(notifier_, &QSocketNotifier::activated, window, [this, window] {
            for (const auto& events : Take()) window->ApplyServerEvents(events);
        });
    }
    ~ServerEventQueue() {
        delete notifier_;
        ::close(fd_);
    }

    // From any thread.
    void Post(std::vector<ServerEvent>&& events) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = pending_.empty();
            pending_.push_back(std::move(events));
        }
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
        }
    }

private:
    // On the window thread. The counter is read before the batches are taken: a batch posted after
    // the taking finds the queue empty and wakes the window again.
    std::vector<std::vector<ServerEvent>> Take() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, {});
    }

    int fd_;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex mutex_;
    std::vector<std::vector<ServerEvent>> pending_;
};

}  // namespace doorbench
