#include "card_engine/hsm/north_client.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "card_engine/hsm/north_settings.h"

cm_north_client* g_northClient = nullptr;
void (*g_northWorkerStartHook)() = nullptr;

namespace {

constexpr int kFirstRetryDelayMs = 10;
constexpr int kLongestRetryDelayMs = 1000;
constexpr int kStartFailureDelayMs = 1000;
constexpr int kSendStallMs = 1000;  // longest wait for room in the socket's send buffer

void Trace(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Receive state goes back to empty; called under the lock.
void ClearReceived(cm_north_client* c) {
    c->received = 0;
    c->pending.clear();
    c->replyComplete = 0;
    c->replyBroken = false;
}

// Whether the receive buffer starts with a whole frame; called under the lock.
bool StartsWithWholeFrame(const cm_north_client* c) {
    return c->received >= 2 && c->rx[0] == 0x02 && c->received - 2 >= c->rx[1];
}

// Moves received bytes into rx, checking that they can make a frame, until rx is full with a
// whole frame at its start: the rest then waits (pending) until the exchange has taken that
// frame. Returns how many bytes were dealt with (stored, or dropped once the reply is broken).
// Called under the lock.
size_t StoreReceived(cm_north_client* c, const uint8_t* data, size_t length) {
    size_t taken = 0;
    while (taken < length) {
        if (c->received == kNorthBufferSize) {
            if (StartsWithWholeFrame(c)) break;
            // A full buffer without a whole frame in it holds no frame at all.
            c->received = 0;
            c->replyBroken = true;
            return length;
        }
        const size_t moved = std::min(length - taken, static_cast<size_t>(kNorthBufferSize - c->received));
        std::memcpy(c->rx + c->received, data + taken, moved);
        c->received = static_cast<int16_t>(c->received + moved);
        taken += moved;
        // A frame starts with 02 and is at most 254 bytes long; anything else is dropped.
        if (c->rx[0] != 0x02 || (c->received >= 2 && c->rx[1] > kNorthMaxFrame - 2)) {
            c->received = 0;
            c->replyBroken = true;
            return length;
        }
    }
    if (StartsWithWholeFrame(c)) c->replyComplete = 1;
    return taken;
}

void ScheduleAttempt(cm_north_client* c, int delayMs);
void ReconnectAfterLoss(cm_north_client* c);
int cm_north_connect(cm_north_client* c);

// Starts one connection attempt; when none can be started, tries again after a pause.
// An attempt ended without a connection; worker only.
void NoteFailedAttempt(cm_north_client* c) {
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->connecting = false;
        ++c->failedCount;
    }
    c->changed.notify_all();
}

void StartAttempt(cm_north_client* c) {
    {
        std::lock_guard<std::mutex> guard(c->lock);
        ++c->attemptCount;
        c->connecting = true;
    }
    Trace("connect server\n");
    if (cm_north_connect(c) != 0) {
        Trace("connect error,now reconnect\n");
        NoteFailedAttempt(c);
        ScheduleAttempt(c, kStartFailureDelayMs);
    }
}

// A request found no connection and no attempt under way: try now rather than after the pause.
// Or a caller withdrew the connection: replace it at once.
void OnKick(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<cm_north_client*>(arg);
    if (c->connection != nullptr) {
        bool withdrawn;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            withdrawn = c->established && c->socket < 0;
        }
        if (withdrawn) ReconnectAfterLoss(c);
        return;  // otherwise an attempt is already under way, or the connection is in use
    }
    evtimer_del(c->retryTimer);
    StartAttempt(c);
}

void OnRetryTimer(evutil_socket_t, short, void* arg) { StartAttempt(static_cast<cm_north_client*>(arg)); }

void ScheduleAttempt(cm_north_client* c, int delayMs) {
    timeval delay{delayMs / 1000, (delayMs % 1000) * 1000};
    evtimer_add(c->retryTimer, &delay);
}

// Withdraws the socket from the caller's thread, then frees the connection. Worker only.
void ReleaseConnection(cm_north_client* c) {
    if (c->connection == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->connected = 0;
        c->socket = -1;
        ClearReceived(c);
    }
    c->changed.notify_all();
    c->established = false;
    if (c->readWatch != nullptr) {
        event_free(c->readWatch);
        c->readWatch = nullptr;
    }
    if (c->endWatch >= 0) {
        ::close(c->endWatch);
        c->endWatch = -1;
    }
    bufferevent_setcb(c->connection, nullptr, nullptr, nullptr, nullptr);
    bufferevent_disable(c->connection, EV_READ | EV_WRITE);
    bufferevent_free(c->connection);
    c->connection = nullptr;
}

// Reads and drops whatever the socket holds, without waiting; dropped counts the bytes. Returns
// false when the connection has ended (end of stream or an error). Called under the lock.
bool DrainSocket(int socket, size_t& dropped) {
    uint8_t chunk[kNorthBufferSize];
    dropped = 0;
    for (;;) {
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool DrainSocket(int socket) {
    size_t dropped;
    return DrainSocket(socket, dropped);
}

// The connection ended or failed (its end watch reports it once). Whatever the server sent
// that nobody asked for is dropped; an ended connection is replaced at once. While a caller
// reads its reply it sees the end itself, or cm_north_end_reply does when reading comes back to
// the worker. Worker only.
void cm_north_readcb(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<cm_north_client*>(arg);
    epoll_event reported[1];
    while (::epoll_wait(c->endWatch, reported, 1, 0) < 0 && errno == EINTR) {
    }
    bool ended = false;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->callerReads) return;
        Trace("have read");
        size_t dropped = 0;
        ended = !DrainSocket(bufferevent_getfd(c->connection), dropped);
        if (!ended && dropped == 0) Trace("have cm_north_readcb,but can not get data\n");
    }
    if (ended) ReconnectAfterLoss(c);
}

// An epoll set that becomes readable once when the socket's peer closes or the connection fails,
// and never for data: bytes of a reply wake only the caller waiting for them, not the worker too.
// -1 when it cannot be made.
int NewEndWatch(int socket) {
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return -1;
    epoll_event interest{};
    interest.events = EPOLLRDHUP | EPOLLET;  // errors and hang-ups are always reported
    if (::epoll_ctl(watch, EPOLL_CTL_ADD, socket, &interest) != 0) {
        ::close(watch);
        return -1;
    }
    return watch;
}

void cm_north_writecb(bufferevent*, void*) { Trace("can write\n"); }

void cm_north_eventcb(bufferevent* bev, short events, void* arg) {
    auto* c = static_cast<cm_north_client*>(arg);
    if (events & BEV_EVENT_CONNECTED) {
        // The bufferevent only connects: the socket is read by cm_north_readcb, or by a caller
        // waiting for its reply, and written by the callers.
        bufferevent_disable(bev, EV_READ | EV_WRITE);
        // A request goes out in one write and waits for its reply: nothing to gain by holding it
        // back until an earlier segment is acknowledged.
        const int on = 1;
        ::setsockopt(bufferevent_getfd(bev), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c->endWatch = NewEndWatch(bufferevent_getfd(bev));
        if (c->endWatch >= 0) c->readWatch = event_new(c->base, c->endWatch, EV_READ | EV_PERSIST, cm_north_readcb, c);
        if (c->readWatch == nullptr || event_add(c->readWatch, nullptr) != 0) {
            ReconnectAfterLoss(c);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(c->lock);
            c->connected = 1;
            c->connecting = false;
            c->socket = bufferevent_getfd(bev);
            ++c->connectCount;
            ClearReceived(c);
        }
        c->changed.notify_all();
        c->established = true;
        c->retryDelayMs = 0;
        Trace("connect server ok\n");
        return;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) ReconnectAfterLoss(c);
}

// The connection ended, or its attempt failed: free it and connect again.
void ReconnectAfterLoss(cm_north_client* c) {
    // A connection withdrawn from senders (cm_north_end_reply) is no longer marked connected,
    // but it was one: its successor is due at once.
    const bool wasConnected = c->established;
    ReleaseConnection(c);
    if (!wasConnected) NoteFailedAttempt(c);
    Trace("north server disconnect,reconnect\n");
    if (wasConnected || c->retryDelayMs == 0) {
        // A lost connection, or the first failed attempt: again at once.
        c->retryDelayMs = wasConnected ? 0 : kFirstRetryDelayMs;
        StartAttempt(c);
    } else {
        ScheduleAttempt(c, c->retryDelayMs);
        c->retryDelayMs = std::min(c->retryDelayMs * 2, kLongestRetryDelayMs);
    }
}

int cm_north_connect(cm_north_client* c) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c->config.primaryPort);
    char host[sizeof c->config.primaryHost + 1] = {};
    std::memcpy(host, c->config.primaryHost, sizeof c->config.primaryHost);
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return -1;

    c->connection = bufferevent_socket_new(c->base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (c->connection == nullptr) return -1;
    bufferevent_setcb(c->connection, nullptr, cm_north_writecb, cm_north_eventcb, c);
    bufferevent_enable(c->connection, EV_READ | EV_WRITE);
    if (bufferevent_socket_connect(c->connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        bufferevent_free(c->connection);
        c->connection = nullptr;
        return -1;
    }
    return 0;
}

// Destroy asked the worker to end: release the connection and leave the loop.
void OnWake(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<cm_north_client*>(arg);
    ReleaseConnection(c);
    evtimer_del(c->retryTimer);
    event_base_loopbreak(c->base);
}

// Tells the creator that the worker's start is over: with its events published and its first
// attempt due (ready), or given up.
void PublishStart(cm_north_client* c, bool ready) {
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->startState = ready ? cm_north_client::Start::Ready : cm_north_client::Start::Failed;
    }
    c->changed.notify_all();
}

void cm_north_thread(cm_north_client* c) {
    if (g_northWorkerStartHook != nullptr) g_northWorkerStartHook();
    c->base = event_base_new();
    if (c->base == nullptr) {
        Trace("connect error,now reconnect\n");
        PublishStart(c, false);
        return;
    }
    c->retryTimer = evtimer_new(c->base, OnRetryTimer, c);
    event* wake = event_new(c->base, -1, EV_PERSIST, OnWake, c);
    event* kick = event_new(c->base, -1, EV_PERSIST, OnKick, c);
    bool run = false;
    if (c->retryTimer != nullptr && wake != nullptr && kick != nullptr && event_add(wake, nullptr) == 0 &&
        event_add(kick, nullptr) == 0) {
        std::lock_guard<std::mutex> guard(c->lock);
        run = c->stop == 0;
        c->wakeEvent = wake;
        c->kickEvent = kick;
        // The first attempt is due from now on: a request that comes before the worker has
        // started it waits for it rather than finding the client idle.
        c->connecting = run;
    }
    PublishStart(c, run);
    if (run) {
        StartAttempt(c);
        event_base_dispatch(c->base);
    }
    ReleaseConnection(c);
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->wakeEvent = nullptr;
        c->kickEvent = nullptr;
        c->connecting = false;
    }
    c->changed.notify_all();
    if (kick != nullptr) event_free(kick);
    if (wake != nullptr) event_free(wake);
    if (c->retryTimer != nullptr) event_free(c->retryTimer);
    c->retryTimer = nullptr;
    event_base_free(c->base);
    c->base = nullptr;
}

// Shuts the connection's socket and takes it from senders at once, so that the next request
// waits for the new connection instead of writing on this one; the worker is woken, frees the
// connection and connects again at once. Called under the lock.
void WithdrawConnection(cm_north_client* c) {
    ::shutdown(c->socket, SHUT_RDWR);
    c->connected = 0;
    c->socket = -1;
    c->connecting = true;
    c->callerReads = false;
    if (c->kickEvent != nullptr) event_active(c->kickEvent, EV_READ, 0);
}

bool SendAll(int socket, const uint8_t* data, int length) {
    int sent = 0;
    while (sent < length) {
        ssize_t n = ::send(socket, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{socket, POLLOUT, 0};
            if (::poll(&room, 1, kSendStallMs) > 0) continue;
        }
        return false;
    }
    return true;
}

enum class ReadOutcome { Read, TimedOut, Ended };

// Waits until the socket can be read or the deadline passes, then takes what it holds into the
// receive buffer. On the caller's thread, without the lock.
ReadOutcome ReadReply(cm_north_client* c, int socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return ReadOutcome::TimedOut;
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        pollfd readable{socket, POLLIN, 0};
        const int ready = ::ppoll(&readable, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return ReadOutcome::Ended;
        if (ready <= 0) continue;
        Trace("have read");
        uint8_t chunk[kNorthBufferSize];
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            cm_north_receive(c, chunk, static_cast<size_t>(n));
            return ReadOutcome::Read;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return ReadOutcome::Ended;
    }
}

}  // namespace

cm_north_config cm_north_default_config() {
    HsmSettings settings = CurrentHsmSettings();
    cm_north_config config{};
    std::snprintf(config.primaryHost, sizeof config.primaryHost, "%s", settings.host.c_str());
    std::snprintf(config.secondaryHost, sizeof config.secondaryHost, "%s", settings.host.c_str());
    config.primaryPort = settings.port;
    config.furtherValue = 2000;
    config.secondaryPort = settings.port;
    return config;
}

cm_north_client* cm_north_create(const cm_north_config* config) {
    static std::once_flag threadsReady;
    static int threadsResult = -1;
    std::call_once(threadsReady, [] { threadsResult = evthread_use_pthreads(); });
    if (threadsResult != 0 || config == nullptr) return nullptr;

    auto* client = new cm_north_client;
    client->config = *config;
    try {
        client->worker = std::thread(cm_north_thread, client);
    } catch (const std::system_error&) {
        delete client;
        return nullptr;
    }
    // The client is usable once this returns: the worker has published the events through which
    // a request has it connect, and its first attempt counts as under way.
    bool ready;
    {
        std::unique_lock<std::mutex> guard(client->lock);
        client->changed.wait(guard, [&] { return client->startState != cm_north_client::Start::Pending; });
        ready = client->startState == cm_north_client::Start::Ready;
    }
    if (!ready) {
        client->worker.join();
        delete client;
        return nullptr;
    }
    return client;
}

void cm_north_destroy() {
    cm_north_client* c = g_northClient;
    if (c == nullptr) return;
    event* wake;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->stop = 1;
        wake = c->wakeEvent;
        // While stop is set under the lock the worker cannot take down its loop before this
        // activation: it clears wakeEvent only after its loop has ended, which only this event does.
        if (wake != nullptr) event_active(wake, EV_READ, 0);
    }
    c->changed.notify_all();
    if (c->worker.joinable()) c->worker.join();
    delete c;
    g_northClient = nullptr;
}

int cm_north_send(const uint8_t* payload, int length) {
    if (length < 0 || length > kNorthMaxPayload) return -2;
    uint8_t frame[kNorthBufferSize * 2];
    int frameLength = cm_north_seal(length, payload, frame);
    if (frameLength < 0) return -2;
    cm_north_client* c = g_northClient;
    if (c == nullptr) return -1;
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->connected || c->socket < 0) return -1;
    if (c->awaitingReply) {
        // The reply belongs to the connection the request goes out on, and nothing that came
        // before it can be its reply. Both are fixed here, under the lock the worker takes to
        // reconnect and to read, so that a reconnect between the start of the exchange and this
        // send cannot make the reply look lost or stale bytes look like it.
        ClearReceived(c);
        if (!DrainSocket(c->socket)) {
            WithdrawConnection(c);  // it ended before the request went out
            return -1;
        }
        c->replyConnection = c->connectCount;
    }
    if (!SendAll(c->socket, frame, frameLength)) {
        // Part of a frame may be on the wire: the worker is woken and reconnects.
        WithdrawConnection(c);
        return -2;
    }
    // From now on the caller reads its reply on its own thread (cm_north_wait_frame).
    if (c->awaitingReply) c->callerReads = true;
    return 0;
}

void cm_north_begin_reply(cm_north_client* c) {
    std::lock_guard<std::mutex> guard(c->lock);
    ClearReceived(c);
    c->awaitingReply = true;
    c->replyConnection = c->connectCount;
}

NorthWait cm_north_wait_frame(cm_north_client* c, std::chrono::steady_clock::time_point deadline, uint8_t* frame,
                              int& length) {
    std::unique_lock<std::mutex> guard(c->lock);
    for (;;) {
        if (c->replyComplete && StartsWithWholeFrame(c)) {
            length = c->rx[1] + 2;
            std::memcpy(frame, c->rx, length);
            // Bytes behind the frame stay: they may be the start of the next one.
            c->received = static_cast<int16_t>(c->received - length);
            std::memmove(c->rx, c->rx + length, c->received);
            c->replyComplete = StartsWithWholeFrame(c) ? 1 : 0;
            if (!c->pending.empty()) {
                const size_t stored = StoreReceived(c, c->pending.data(), c->pending.size());
                if (c->replyBroken) {
                    c->pending.clear();
                } else {
                    c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<std::ptrdiff_t>(stored));
                }
            }
            return NorthWait::Frame;
        }
        if (c->replyBroken) return NorthWait::Broken;
        // The request went out on one connection; its reply can come on no other.
        const bool lost = !c->connected || c->connectCount != c->replyConnection;
        if (lost || c->stop) return NorthWait::Lost;
        if (c->callerReads) {
            // The worker leaves this connection alone while the caller reads it: its socket stays
            // open until this thread withdraws it.
            const int socket = c->socket;
            guard.unlock();
            const ReadOutcome outcome = ReadReply(c, socket, deadline);
            guard.lock();
            if (outcome == ReadOutcome::TimedOut) return NorthWait::TimedOut;
            if (outcome == ReadOutcome::Ended) {
                if (c->connected && c->connectCount == c->replyConnection) WithdrawConnection(c);
                return NorthWait::Lost;
            }
            continue;
        }
        if (c->changed.wait_until(guard, deadline) == std::cv_status::timeout &&
            !(c->replyComplete || c->replyBroken || !c->connected || c->connectCount != c->replyConnection)) {
            return NorthWait::TimedOut;
        }
    }
}

void cm_north_end_reply(cm_north_client* c, bool resynchronise) {
    std::lock_guard<std::mutex> guard(c->lock);
    c->awaitingReply = false;
    ClearReceived(c);
    if (!c->connected || c->socket < 0) {
        c->callerReads = false;
        return;
    }
    if (resynchronise) {
        WithdrawConnection(c);
        return;
    }
    if (c->callerReads) {
        // Reading goes back to the worker. What is left behind the reply is nobody's, and an end
        // of the connection that came with it would give the worker no new sign: look now.
        c->callerReads = false;
        if (!DrainSocket(c->socket)) WithdrawConnection(c);
    }
}

bool cm_north_wait_ready(cm_north_client* c, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(c->lock);
    if (c->connected) return true;
    if (c->stop || c->kickEvent == nullptr) return false;
    const int failedBefore = c->failedCount;
    if (!c->connecting) event_active(c->kickEvent, EV_READ, 0);
    c->changed.wait_until(guard, deadline, [&] {
        return c->connected || c->stop || c->kickEvent == nullptr || c->failedCount != failedBefore;
    });
    return c->connected != 0;
}

bool cm_north_is_connected(cm_north_client* c) {
    std::lock_guard<std::mutex> guard(c->lock);
    return c->connected != 0;
}

int cm_north_connect_count(cm_north_client* c) {
    std::lock_guard<std::mutex> guard(c->lock);
    return c->connectCount;
}

int cm_north_attempt_count(cm_north_client* c) {
    std::lock_guard<std::mutex> guard(c->lock);
    return c->attemptCount;
}

bool cm_north_wait_connected(cm_north_client* c, int count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(c->lock);
    return c->changed.wait_until(guard, deadline, [&] { return c->connected && c->connectCount >= count; });
}

void cm_north_receive(cm_north_client* c, const uint8_t* data, size_t length) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        // Nobody asked, or the reply is already known to be broken: whatever comes now cannot
        // be the reply to this request or a later one.
        if (!c->awaitingReply || c->replyBroken) return;
        if (c->pending.empty()) {
            const size_t stored = StoreReceived(c, data, length);
            data += stored;
            length -= stored;
        }
        if (length > 0 && !c->replyBroken) {
            if (c->pending.size() + length > kNorthPendingLimit) {
                ClearReceived(c);
                c->replyBroken = true;
            } else {
                c->pending.insert(c->pending.end(), data, data + length);
            }
        }
        wake = c->replyComplete || c->replyBroken;
    }
    if (wake) c->changed.notify_all();
}

std::string HsmServerAddress() {
    const cm_north_config config = g_northClient != nullptr ? g_northClient->config : cm_north_default_config();
    return std::string(config.primaryHost) + ":" + std::to_string(config.primaryPort);
}
