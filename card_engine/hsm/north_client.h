// Client of the HSM interface server: one process-wide object with a worker thread that keeps a
// TCP connection to the server open through libevent. Requests are sealed (north_frame.h) and
// written on the caller's thread, and the caller reads its reply into the receive buffer and
// judges it on its own thread too, so that a reply costs no hand-over between threads.
//
// Threads. The worker alone creates, uses and frees the event base and the connection. The
// caller's thread sends only under the client's lock and only on the socket that the worker has
// published under that lock; the worker withdraws it under the lock before it frees the
// connection, so the two never meet on a connection that is going away. Once a request of an
// exchange has gone out the caller reads the socket (callerReads): the worker then neither reads
// it nor frees the connection, which only the caller withdraws again (an ended connection, a
// reply given up on), waking the worker to replace it. Otherwise the worker replaces a
// connection that ended. The worker is woken by the end of a connection only, never by its data,
// so a reply wakes the caller alone: bytes nobody asked for are dropped when the caller's reply is
// done, before the next request goes out, or when the connection ends. Destroying wakes the
// worker through an event of its own loop, which then frees the connection and ends; no state
// makes it wait (connecting, connected, or the server down between attempts).
//
// Reconnecting. A lost connection is connected again at once; so is the first refused or failed
// attempt, after which further attempts wait 10 ms, 20 ms, ... up to 1 s between them, so a
// server that is down does not make the worker spin. When an attempt cannot even be started
// (a host text that is not an IPv4 address) the worker tries again after 1 s. A request that
// finds no connection (cm_north_wait_ready) does not wait out that pause: it has the worker try
// at once, or waits for the attempt under way, and fails only when that attempt fails or its
// wait limit passes. A connection given up on after a bad or missing reply is withdrawn from
// senders at once, so the next request waits for its successor instead of writing on it.
//
// Trace lines go to standard error, never to the host's standard output.
#pragma once

#include <cstddef>
#include <cstdint>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_engine/hsm/north_frame.h"

// Most bytes kept behind a whole frame that the exchange has not taken yet; more break the reply.
constexpr size_t kNorthPendingLimit = 4 * kNorthBufferSize;

struct event_base;
struct event;
struct bufferevent;

// Settings record of the client. Only the primary host and port are used.
struct cm_north_config {
    char primaryHost[16];    // NUL-terminated dotted IPv4 text
    char secondaryHost[16];  // never read
    uint16_t primaryPort;
    uint16_t furtherValue;   // never read
    uint16_t secondaryPort;  // never read
};

struct cm_north_client {
    // Guards every field below that both threads touch (marked *).
    std::mutex lock;
    std::condition_variable changed;  // a reply arrived, the connection went, or stop was set

    enum class Start { Pending, Ready, Failed };
    Start startState = Start::Pending;  // * the worker's start: under way, done, or given up

    int stop = 0;  // * asks the worker to end
    std::thread worker;
    uint16_t connected = 0;      // * 1 while the connection is established
    uint16_t replyComplete = 0;  // * the receive buffer starts with a whole frame
    cm_north_config config{};

    // Worker only.
    event_base* base = nullptr;
    bufferevent* connection = nullptr;
    event* retryTimer = nullptr;
    int endWatch = -1;           // epoll set reporting the end of the connection, never its data
    event* readWatch = nullptr;  // endWatch becoming readable
    int retryDelayMs = 0;  // pause before the next attempt after a failed one; 0: none yet

    bool established = false;  // the connection in hand got connected (it was no failed attempt)

    event* wakeEvent = nullptr;  // * activated by destroy to end the worker's loop
    event* kickEvent = nullptr;  // * activated by a request to start an attempt now
    bool connecting = false;     // * an attempt is under way, or a dropped connection's successor is due
    int failedCount = 0;         // * attempts that failed so far
    int socket = -1;             // * the connection's socket while connected, else -1
    bool awaitingReply = false;  // * an exchange waits: bytes that come now are kept
    bool callerReads = false;    // * its request went out: the caller reads the socket, not the worker
    int replyConnection = 0;     // * connectCount when the request was written: its connection
    bool replyBroken = false;    // * bytes came that cannot start a frame
    int connectCount = 0;        // * connections established so far
    int attemptCount = 0;        // * connection attempts started so far

    int16_t received = 0;               // * bytes held in rx
    uint8_t rx[kNorthBufferSize] = {};  // * a frame starting at its first byte
    std::vector<uint8_t> pending;       // * bytes behind a whole frame that filled rx
};

// The process-wide client, or null. Written by the control's thread only.
extern cm_north_client* g_northClient;

// Where the process-wide client connects, "host:port" (the settings in force when there is no
// client), for messages. Called from the control's thread, as g_northClient is written.
std::string HsmServerAddress();

// Builds the settings record from the HSM settings in force (north_settings.h).
cm_north_config cm_north_default_config();

// Test seam: when set, the worker thread calls it first thing, before it sets up its events (a
// test widens the window between the thread's start and its first use with it). Set it only
// while no client exists.
extern void (*g_northWorkerStartHook)();

// Creates a client from the settings and starts its worker thread, which connects. Returns once
// the worker has set up its events, with its first connection attempt due: a request sent at
// once waits for that attempt within its wait limit. Returns null when the thread or the event
// machinery cannot be started. The caller stores the pointer in g_northClient.
cm_north_client* cm_north_create(const cm_north_config* config);

// Stops and frees the process-wide client; nothing when there is none. Clears g_northClient.
void cm_north_destroy();

// Seals the payload and writes the whole frame to the server on the calling thread.
// 0 sent whole; -1 not connected (or no client); -2 not sent whole or payload longer than 247.
// A frame that went out only in part leaves the stream unusable, so the connection is then
// dropped (the worker connects again).
int cm_north_send(const uint8_t* payload, int length);

// --- The exchange's side of the receive buffer (used by HsmExchange) ---

// Starts keeping what the server sends. The next cm_north_send empties the receive buffer and
// ties the reply to the connection it writes on, both under the lock of that write.
void cm_north_begin_reply(cm_north_client* client);

enum class NorthWait { Frame, TimedOut, Lost, Broken };

// Waits until the receive buffer starts with a whole frame, the deadline passes, the connection
// is lost, bytes arrive that cannot be a frame, or the client stops. Once the exchange's request
// has gone out it reads the connection itself, on the calling thread. On Frame the frame is
// moved out of the buffer into frame (kNorthBufferSize bytes) and its length stored in length.
NorthWait cm_north_wait_frame(cm_north_client* client, std::chrono::steady_clock::time_point deadline, uint8_t* frame,
                              int& length);

// Takes bytes the server sent, as the connection delivers them, into the receive buffer (the
// waiting caller calls it for each piece it reads). Kept only while an exchange waits; bytes that cannot
// be (part of) a frame mark the reply broken, and everything after them until the next exchange
// starts is dropped, so the outcome does not depend on how the stream was cut into pieces. Bytes
// behind a whole frame that the exchange has not taken yet wait for it (up to
// kNorthPendingLimit), so a frame is never lost to the one behind it.
void cm_north_receive(cm_north_client* client, const uint8_t* data, size_t length);

// Stops keeping received bytes and gives reading back to the worker; bytes left behind the reply
// are dropped. With resynchronise set the connection is dropped as well, so that a reply still on
// its way to a request given up on is never read as the reply to a later one.
void cm_north_end_reply(cm_north_client* client, bool resynchronise);

// Waits until the client is connected: at once when it is; otherwise until the attempt under
// way (started now when none is) succeeds, fails, the deadline passes or the client stops. True
// when connected.
bool cm_north_wait_ready(cm_north_client* client, std::chrono::steady_clock::time_point deadline);

// Connected flag and count of established connections, read under the lock.
bool cm_north_is_connected(cm_north_client* client);
int cm_north_connect_count(cm_north_client* client);
int cm_north_attempt_count(cm_north_client* client);

// Waits until at least count connections have been established and one is up, or the deadline.
bool cm_north_wait_connected(cm_north_client* client, int count, std::chrono::steady_clock::time_point deadline);
