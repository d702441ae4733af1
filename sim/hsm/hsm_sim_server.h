// The simulated HSM interface server: a TCP server on 127.0.0.1 that opens each request frame,
// answers it through the simulated HSM (hsm_sim_commands.h) and seals the reply. Tests run it in
// their own process; the norix_hsm_sim program runs it alone.
//
// Fault knobs, for the client's error paths: refuse connections, close in the middle of a reply,
// reply in pieces, reply late or never, reply with bytes that are no frame, with a wrong MAC, a
// wrong LEN or a payload length byte out of range, put an empty reply first or a second reply
// behind the first, refuse every command with an HSM error code, make replies longer or shorter
// than the command's, or change one byte of them.
//
// One thread serves every client over non-blocking sockets, each with its own queue of replies: a
// client that sends requests and does not read its replies holds up nobody else, and is
// disconnected once kMaxQueuedBytes of its replies wait or a reply has waited kStallLimit past its
// time. At the descriptor limit the server stops accepting for a moment and serves the
// clients it has, and takes the waiting connections once descriptors are free again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/hsm/hsm_sim_frame.h"
#include "sim/hsm/hsm_sim_keys.h"

namespace sim::hsm {

struct HsmSimFaults {
    bool refuse = false;          // nothing listens (the port stays taken): connecting is refused
    bool noReply = false;         // requests are read and never answered
    bool closeMidReply = false;   // half of the reply frame, then the connection is closed
    int pieces = 1;               // the reply frame goes out in this many writes ...
    int pieceGapMs = 0;           // ... this far apart
    int delayMs = 0;              // the reply starts this late
    bool garbage = false;         // bytes that are no frame instead of the reply
    bool wrongMac = false;        // the reply's MAC has one bit changed
    bool wrongLength = false;     // the reply's LEN is one more than the frame holds
    bool lengthByteLow = false;   // the payload length byte is below C - 8 (the MAC is right)
    bool lengthByteFull = false;  // the payload length byte equals C (the MAC is right)
    bool emptyFirst = false;      // a frame with an empty payload just before the reply
    bool trailingReply = false;   // a second, different reply frame right behind the reply
    int errorCode = -1;           // 0..255: every command is refused with this HSM error code
    int replyLength = -1;         // >= 0: reply payloads cut or padded with zeros to this length
    int patchOffset = -1;         // >= 0: this byte of the reply payload ...
    std::uint8_t patchValue = 0;  // ... is replaced by this value
};

inline constexpr size_t kMaxQueuedBytes = 64 * 1024;
// The requests a server keeps for tests to look at: the latest ones only, so that a long run
// (norix_hsm_sim, a benchmark) keeps its memory flat however many it serves.
inline constexpr size_t kKeptRequests = 256;
inline constexpr std::chrono::milliseconds kStallLimit{5000};
inline constexpr std::chrono::milliseconds kAcceptPause{100};

class HsmSimServer {
public:
    explicit HsmSimServer(KeyStore keys = DefaultKeyStore(), FrameKeys frameKeys = DefaultFrameKeys());
    ~HsmSimServer();
    HsmSimServer(const HsmSimServer&) = delete;
    HsmSimServer& operator=(const HsmSimServer&) = delete;

    // Listens on 127.0.0.1 (port 0: a free port) and serves on a thread of its own. Returns the
    // port; throws std::runtime_error when it cannot listen.
    std::uint16_t Start(std::uint16_t port = 0);
    void Stop();
    std::uint16_t Port() const { return port_; }

    // Both take effect before they return: after SetFaults({.refuse = true}) nothing connects.
    void SetFaults(const HsmSimFaults& faults);
    // Closes every client connection; with `reset`, resets them (the clients get an error, not an
    // end of stream).
    void DropConnections(bool reset = false);

    int ConnectionCount() const;  // connections accepted so far
    size_t RequestCount() const;  // requests opened so far
    // The opened request payloads, in order: the latest kKeptRequests of them.
    std::vector<Bytes> Requests() const;
    bool WaitForConnections(int count, std::chrono::milliseconds limit) const;
    // Until RequestCount() reaches `count`.
    bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

private:
    struct Output {
        Bytes bytes;
        std::chrono::steady_clock::time_point due;
        bool closeAfter = false;
        size_t sent = 0;  // bytes of it the socket took so far
    };
    struct Connection {
        int socket = -1;  // non-blocking: a client that does not read never stops the others
        Bytes input;
        std::vector<Output> outputs;  // in order, each due no earlier than the one before
        size_t queuedBytes = 0;       // not yet sent, over all outputs
        bool waitingToSend = false;   // a due reply waits for the client to take bytes
    };

    void Run();
    bool OpenListener();
    // From Start to Stop the port stays bound by a socket that never listens, so that while
    // connections are refused no other server on this machine is handed it while clients still
    // try it. HoldPort picks the port when port_ is 0.
    bool HoldPort();
    void ReleasePort();
    void Accept();
    void Receive(Connection& connection);
    void Answer(Connection& connection, const Bytes& payload);
    void Flush(Connection& connection, std::chrono::steady_clock::time_point now);
    // Closes the connection; with `reset`, dropping what the client has not taken.
    static void Close(Connection& connection, bool reset = false);
    void Wake();
    // Wakes the server thread and waits until it has taken in the latest change.
    void WaitApplied(std::unique_lock<std::mutex>& guard);

    const KeyStore keys_;
    const FrameKeys frameKeys_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int portHolder_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::thread thread_;
    std::vector<Connection> connections_;  // server thread only
    // At the descriptor limit accepting pauses until then (server thread only).
    std::chrono::steady_clock::time_point acceptPausedUntil_{};

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    HsmSimFaults faults_;
    bool stop_ = false;
    bool dropRequested_ = false;
    bool dropByReset_ = false;
    unsigned changeCount_ = 0;   // changes asked for
    unsigned appliedCount_ = 0;  // changes the server thread has carried out
    int connectionCount_ = 0;
    size_t requestCount_ = 0;
    std::deque<Bytes> requests_;  // the latest kKeptRequests
};

}  // namespace sim::hsm
