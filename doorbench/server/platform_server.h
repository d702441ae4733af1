// The platform server: the tool standing in for the card platform's device-access server. It
// listens on a TCP port (every local address) and serves every controller that connects on a
// thread of its own: it gathers the received bytes into frames by their length field, checks each
// frame (start byte, length, MAC under the communication key) and answers registration 0001,
// activation 0002, heartbeat 0006, record upload 0405 and the online card check 4411 as the window's
// settings say. A frame that fails its check is logged and not answered; any other command is
// logged and not answered.
//
// Threads: one accepting thread, one thread per connection (each on a small stack: a connection's
// frames are small). The server never touches a control: what the window shows (log lines, record
// rows, the records left, the removal of the oldest queued command) goes out as events through the
// sink, which posts them to the window thread and returns at once. The settings it answers with are
// a snapshot that the window thread hands over whenever they change. The handling of one frame, from
// taking its bytes into the shared fields to building its reply, holds the frame lock, so frames of
// different connections never interleave (its check and log texts are made before: they share
// nothing); the reply is sent after the lock is released, so that a controller that does
// not read holds up nobody but itself. The shared protocol fields are only reached under their own
// lock (PlatformState), which the window thread takes only briefly.
//
// What one controller can make the server hold is bounded: a reply that cannot be sent in full
// within the send limit ends that connection; a frame must arrive whole within the partial-frame
// wait from its first byte; a connection that sends no good frame (one that passes its check) for
// the idle limit is closed, whatever other bytes it sends; bad input (bytes that are no frame, a
// frame left incomplete, a frame that fails its check) is logged in full once per connection and
// then only counted, and a connection whose bytes have made no good frame for the bad-input limit,
// counted from the first of them, is closed when it sends more (silence is left to the idle limit,
// so that a controller may wait for its first heartbeat); a connection that sends frames faster than
// the frame rate is not read from until it is back within it.
//
// The cap: at most that many connections at once, or fewer where the open-files limit leaves room
// for fewer (Listen raises it as far as the cap needs and the hard limit allows). At the cap a new
// connection takes the place of one that has not sent a good frame yet (see Pending), which is
// closed first; so connections without a key never lock a controller out. When every place is held
// by a connection that has sent a good frame, the new one is closed at once. The main log gets one
// line when the cap is reached and the numbers closed once there is room again.
//
// Shutdown (and the destructor) stops listening, ends every connection and joins every thread.
#pragma once

#include "doorbench/link/platform_protocol.h"
#include "platform/thread/stack_thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace doorbench {

// The window's settings the replies are built from, as the controls hold them (system text).
struct ServerSettings {
    std::string activation_key = kDefaultPlatformKey;               // Edit4
    std::string result = "1";                                       // Edit5: a decimal number
    bool allow_activation = true;                                   // CheckBox3
    std::string new_key = kDefaultPlatformKey;                      // Edit6
    std::string server_address = "192.168.1.100";                   // Edit7
    std::string server_port = "6000";                               // Edit8: a decimal number
    std::string application_id = "622546570280071412DEEDBDFBFADD";  // Edit9
    std::string boot_password = "A7E25C09B4D1F86E";                 // Edit10
    std::string card = "9509065";                                   // Edit14: the card the online check passes
    std::array<bool, 4> doors{true, true, true, true};              // CheckBox7 to CheckBox10
    int action = 1;                                                 // the checked RadioButton34..40: 1 to 7, 0 for none
    std::string delay = "10";                                       // Edit15: a decimal number
};

// Where a log line goes: the memo of each request's page, and the main log.
enum class ServerMemo { Memo11, Memo6, Memo12, Memo15, Memo3, Memo5 };

struct ServerEvent {
    enum Kind {
        Line,               // one line of a memo
        RecordRow,          // a row at the top of the record list ListView7
        RecordsLeft,        // the text of Label31
        QueueAcknowledged,  // the oldest row of the command list ListView3 goes
        Problem,            // a line of the main log through the window's own log routine
    } kind = Line;
    ServerMemo memo = ServerMemo::Memo5;
    std::string text;                  // UTF-8
    std::array<std::string, 7> row{};  // RecordRow: caption and six sub-items
};

class PlatformServer {
public:
    // Called on the server's threads, in the order things happen; it must not wait for anything.
    using Sink = std::function<void(std::vector<ServerEvent>&& events)>;

    PlatformServer(PlatformState& state, Sink sink);
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    struct ListenResult {
        bool ok = false;
        std::uint16_t port = 0;  // the port listened on (the one the system chose for port 0)
        std::string error;       // why not, when not
    };
    // Listens on `port` of every local address. Listening on that port already: nothing changes.
    // Listening on another: that socket is closed first. Connections already open go on. Raises the
    // process's open-files limit as far as the cap needs (and the hard limit allows).
    ListenResult Listen(std::uint16_t port);
    // Closes the listening socket; connections already open go on.
    void StopListening();
    // Stops listening, ends every connection and joins every thread.
    void Shutdown();

    bool Listening() const;
    std::uint16_t Port() const;
    std::size_t Connections() const;

    void SetSettings(const ServerSettings& settings);

    // The limits on what one connection may hold. Changes apply to connections accepted afterwards
    // (the frame rate and the bad-input limit to every frame from then on).
    struct Limits {
        int partial_wait_ms = 1000;  // how long a frame may take to arrive, from its first byte
        int send_ms = 2000;          // how long a reply may take to send in full
        int idle_ms = 60000;         // a connection that sends no good frame for this long is closed
        int max_connections = 12000;
        int bad_input_ms = 10000;    // a connection whose bytes make no good frame for this long is closed
        int frames_per_second = 20;  // a connection's frames beyond this rate wait (a burst of as many is let through)
        int send_buffer = 0;         // the send buffer of each connection in bytes; 0: the system's
    };
    void SetLimits(const Limits& limits);
    Limits CurrentLimits() const;
    void SetPartialFrameWaitMs(int ms) { limits_.partial_wait_ms = ms; }
    void SetSendTimeoutMs(int ms) { limits_.send_ms = ms; }
    // The limits as the settings DOORBENCH_SERVER_IDLE_S and DOORBENCH_SERVER_MAX_CONNECTIONS give
    // them over the defaults; a value that is no number in range gives the default and a text for
    // the main log in `problems`.
    static Limits LimitsFromEnvironment(std::vector<std::string>& problems);

    // The stack of a connection's thread.
    static constexpr std::size_t kConnectionStack = 256 * 1024;

    // A thread on a stack of a chosen size (std::thread cannot choose one).
    using Worker = platform::StackThread;

private:
    struct Connection {
        Worker thread;
        int fd = -1;
    };
    // Connections that have not sent a good frame yet, by the address they come from. At the cap
    // the one to close is the oldest of the address that holds the most (of those that hold as many,
    // the oldest): a host that keeps opening connections then closes its own, not another host's
    // controller that has just connected.
    class Pending {
    public:
        void Add(int id, std::uint32_t address);
        void Remove(int id);  // nothing when it is not pending
        bool Empty() const { return address_of_.empty(); }
        int Next() const;  // the one to close; not when Empty
    private:
        void Index(std::uint32_t address, bool in);
        std::map<int, std::uint32_t> address_of_;
        std::map<std::uint32_t, std::set<int>> of_address_;  // ids grow with each connection: oldest first
        // (pending, minus the oldest id, address) of each address: the last is the one to close from.
        std::set<std::tuple<std::size_t, int, std::uint32_t>> order_;
    };
    struct ConnectionMemory {
        std::string last_flow;  // the flow number of the last record received, 8 hexadecimal digits
    };
    // What handling one frame came to: the reply to send (empty: none) and whether to go on.
    struct Handled {
        Bytes reply;
        bool keep = true;
        bool checked = false;            // the frame passed its check: a good frame
        std::optional<std::string> bad;  // the frame failed its check: why
    };

    void Accept(int listen_fd);
    void Serve(int id, int fd);
    // The connection has sent a good frame: it no longer makes room for new connections at the cap.
    void Proven(int id);
    // Handles one whole frame under the frame lock; the events go into `events`.
    Handled HandleFrame(const Bytes& frame, ConnectionMemory& memory, std::vector<ServerEvent>& events);
    // Sends the reply within the send limit; false (the reason in `why`) when it did not go out in full.
    bool SendReply(int fd, const Bytes& reply, std::string& why) const;
    void Report(std::vector<ServerEvent>&& events);
    void StopAcceptor(std::unique_lock<std::mutex>& lock);

    PlatformState& state_;
    Sink sink_;
    // Written by the window thread, read by the connection threads: each field on its own.
    struct AtomicLimits {
        std::atomic<int> partial_wait_ms, send_ms, idle_ms, max_connections, bad_input_ms, frames_per_second, send_buffer;
    };
    AtomicLimits limits_{1000, 2000, 60000, 12000, 10000, 20, 0};

    mutable std::mutex settings_mutex_;
    ServerSettings settings_;

    std::mutex frame_mutex_;  // one frame's handling at a time

    mutable std::mutex mutex_;  // what follows
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::map<int, Connection> connections_;
    std::condition_variable ended_;  // a connection has ended
    Pending pending_;
    std::vector<Worker> finished_;  // threads of ended connections, joined by the next to end
    int next_id_ = 0;
    bool shutting_down_ = false;
    // Since the cap was last reached: new connections closed at once, and connections without a
    // good frame closed to make room for new ones.
    long refused_ = 0;
    long evicted_ = 0;
};

}  // namespace doorbench
