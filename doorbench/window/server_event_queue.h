// How the platform server's events reach the window thread. The server's threads hand their
// events over under a lock and wake the window thread through an event counter that the window's
// event loop watches. A thread that posts never waits for the window thread, and nothing but this
// lock passes between them.
//
// What waits is bounded, whatever the controllers send: at most kPendingLines log lines; a line
// that finds them all taken is not kept but counted, and the lines not kept between two kept ones
// reach the main log as one line "N lines not shown". What the lists and the label must show stays
// right: the record rows keep the last kRecordRows (the list keeps no more; the window works out how
// many of them it shows, as if every row had come), the records left their latest text, and every
// queue acknowledgement is counted. The window thread applies the lines a slice at a time with a
// pause between slices, so that it stays responsive under a flood.
#pragma once

#include "doorbench/window/main_window.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace doorbench {

// One slice of what waits, in the order the window applies it: lines (and coalesced gaps), then the
// record rows and the records left, then the acknowledgements.
struct ServerEventSlice {
    std::vector<ServerEvent> events;
    long rows_dropped = 0;  // record rows that came before the rows of `events` and are not kept
    long acknowledged = 0;  // queue acknowledgements: as many oldest queued rows go (those there are)
};

class TfrmMain::ServerEventQueue {
public:
    static constexpr std::size_t kPendingLines = 2000;
    static constexpr std::size_t kSliceLines = 200;
    static constexpr int kSlicePauseMs = 20;
    static constexpr std::size_t kRecordRows = 50;  // what the record list shows at most

    explicit ServerEventQueue(TfrmMain* window) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, window);
        QObject::connect(notifier_, &QSocketNotifier::activated, window, [this, window] {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
            Drain(window);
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
            for (ServerEvent& e : events) {
                switch (e.kind) {
                case ServerEvent::Line:
                case ServerEvent::Problem:
                    if (lines_ < kPendingLines) {
                        pending_.push_back({std::move(e), 0});
                        ++lines_;
                    } else if (!pending_.empty() && pending_.back().not_shown > 0) {
                        ++pending_.back().not_shown;
                    } else {
                        pending_.push_back({{}, 1});
                    }
                    break;
                case ServerEvent::RecordRow:
                    rows_.push_back(std::move(e));
                    if (rows_.size() > kRecordRows) {
                        rows_.pop_front();
                        ++rows_dropped_;
                    }
                    break;
                case ServerEvent::RecordsLeft: records_left_ = std::move(e); break;
                case ServerEvent::QueueAcknowledged: ++acknowledged_; break;
                }
            }
            wake = !armed_;
            armed_ = true;
        }
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
        }
    }

    // Lines waiting and not shown so far (for tests and the benchmark).
    std::size_t PendingLines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    struct Pending {
        ServerEvent event;
        long not_shown = 0;  // > 0: a gap of that many lines not kept, in place of an event
    };

    // On the window thread: one slice, then the next after a pause while anything waits. A post
    // while the window is armed does not wake it again; the last slice disarms it.
    void Drain(TfrmMain* window) {
        bool more = false;
        const ServerEventSlice slice = Take(more);
        window->ApplyServerEvents(slice);
        if (more) QTimer::singleShot(kSlicePauseMs, window, [this, window] { Drain(window); });
    }

    ServerEventSlice Take(bool& more) {
        ServerEventSlice slice;
        std::lock_guard lock(mutex_);
        for (std::size_t taken = 0; taken < kSliceLines && !pending_.empty(); ++taken) {
            Pending& p = pending_.front();
            if (p.not_shown > 0) {
                slice.events.push_back({ServerEvent::Line, ServerMemo::Memo5,
                                        std::to_string(p.not_shown) + " lines not shown", {}});
            } else {
                slice.events.push_back(std::move(p.event));
                --lines_;
            }
            pending_.pop_front();
        }
        for (ServerEvent& row : rows_) slice.events.push_back(std::move(row));
        rows_.clear();
        slice.rows_dropped = std::exchange(rows_dropped_, 0);
        if (records_left_) slice.events.push_back(std::move(*records_left_));
        records_left_.reset();
        slice.acknowledged = std::exchange(acknowledged_, 0);
        more = !pending_.empty();
        armed_ = more;
        return slice;
    }

    int fd_;
    QSocketNotifier* notifier_ = nullptr;
    mutable std::mutex mutex_;
    std::deque<Pending> pending_;
    std::size_t lines_ = 0;  // events of pending_ that are lines
    std::deque<ServerEvent> rows_;
    long rows_dropped_ = 0;
    std::optional<ServerEvent> records_left_;
    long acknowledged_ = 0;
    bool armed_ = false;  // the window has been woken and has not yet taken the last slice
};

}  // namespace doorbench
