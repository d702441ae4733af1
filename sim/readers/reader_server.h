// The reader server: serves a reader set to the pcscd reader driver of this folder, so that the
// simulated readers and cards appear in a real pcscd, and writes the reader.conf that makes pcscd
// load the driver once per reader.
//
// Who reaches it. It listens on a Unix socket in a folder of its own, made with mode 0700 in
// $TMPDIR (else /tmp) and removed when it stops, and serves only its own user and root (the peer's
// credentials, SO_PEERCRED): the pcscd it serves runs as root, or as this user in a user namespace
// of its own. Another user can neither enter the folder nor, if the folder were opened to them,
// be served: the connection is closed unanswered.
//
// Power. A card's power belongs to the connection that powered it up. When that connection ends,
// however it ends, the card is powered down (the card bench saves it and lets it go). A power-up
// from another connection takes the card over (a reset); a power-down or a command from a
// connection that does not hold the card's power does not reach the card (a command finds no card).
//
// Limits. Each connection is served by a thread of its own on a small stack, and at most
// Limits::maxConnections at once: more are closed as they come (one line on standard error when
// the cap is reached). A connection that sends no request for Limits::idleMs is closed; pcscd
// asks each reader whether a card is there about every 0.4 s for as long as it runs, so its own
// connections are never idle, and the driver connects again should one be closed. Once a message
// has begun, the rest of it must follow within kMessageRestMs; an answer that cannot be sent within
// kSendMs ends the connection. At the descriptor limit (or when no thread can be made) accepting
// rests kAcceptPauseMs at a time instead of spinning; the connections waiting meanwhile are taken
// once descriptors are free.
#pragma once

#include "platform/thread/stack_thread.h"
#include "sim/readers/reader_set.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// What the server serves to the driver, reader by reader: a reader set, or another source of
// readers and cards (the card bench). The calls come from the connections' threads at once.
class ReaderSource {
public:
    virtual ~ReaderSource() = default;
    virtual std::size_t ReaderCount() const = 0;
    // The reader's own name, as its driver reports it (pcscd adds its numbers to it).
    virtual std::string NameOf(std::size_t reader) const = 0;
    // The serial of the card in the reader (a new one at every insertion), 0 when it is empty.
    virtual std::uint32_t CardSerial(std::size_t reader) = 0;
    // Powers the card up (again); false when there is none.
    virtual bool PowerUp(std::size_t reader, std::uint32_t* serial, Bytes* atr) = 0;
    virtual void PowerDown(std::size_t reader) = 0;
    virtual ReaderSet::Reply Transmit(std::size_t reader, std::uint32_t serial, const Bytes& command,
                                      std::size_t room) = 0;
};

// A reader set as a source.
std::shared_ptr<ReaderSource> SourceOf(std::shared_ptr<ReaderSet> set);

inline constexpr int kAcceptPauseMs = 100;
inline constexpr int kMessageRestMs = 1000;
inline constexpr int kSendMs = 2000;

struct ReaderServerLimits {
    int idleMs = 60000;
    int maxConnections = 512;
};

class ReaderServer {
public:
    using Limits = ReaderServerLimits;
    // The stack of a connection's thread.
    static constexpr std::size_t kConnectionStack = 256 * 1024;

    // Starts listening at once; throws std::runtime_error when it cannot.
    explicit ReaderServer(std::shared_ptr<ReaderSet> readers, Limits limits = {});
    explicit ReaderServer(std::shared_ptr<ReaderSource> readers, Limits limits = {});
    ~ReaderServer();
    ReaderServer(const ReaderServer&) = delete;
    ReaderServer& operator=(const ReaderServer&) = delete;

    // The socket the driver connects to, and the folder that holds it.
    const std::string& SocketPath() const { return socketPath_; }
    const std::string& SocketFolder() const { return socketFolder_; }
    // What names reader `reader` to the driver in reader.conf: "SOCKET:INDEX".
    std::string DeviceName(std::size_t reader) const;

    // Writes `folder`/reader.conf: one entry per reader of the set, named by the reader's own
    // name, served by the driver at `driverPath`. Throws std::runtime_error when it cannot.
    void WriteReaderConf(const std::string& folder, const std::string& driverPath) const;

    // The threads of driver connections that it holds: running, or ended and not yet joined.
    std::size_t ConnectionThreads() const;

    // Closes every connection (powering their cards down), stops, and removes the socket and its
    // folder; the destructor does it too.
    void Stop();

private:
    // Who holds a reader's power: the connection that powered its card up, 0 for none. The mutex
    // keeps one reader's power-ups, power-downs and commands in order across connections.
    struct Power {
        std::mutex mutex;
        std::uint64_t holder = 0;
    };

    void AcceptLoop();
    bool Admit(int fd);
    void Serve(int fd, std::uint64_t id);
    void ReleasePower(std::uint64_t id);
    void JoinFinished();
    std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request, std::uint64_t id);

    std::shared_ptr<ReaderSource> readers_;
    Limits limits_;
    std::array<Power, 256> power_;  // by reader index, which is one byte on the wire
    std::string socketFolder_;
    std::string socketPath_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    // One thread per driver connection; a thread that ends lists itself in finished_ and wakes
    // the accept loop, which joins it, so that a pcscd that comes and goes leaves none behind.
    std::map<std::uint64_t, platform::StackThread> workers_;
    std::vector<std::uint64_t> finished_;
    std::size_t joining_ = 0;       // threads taken from workers_ and being joined
    std::uint64_t nextWorker_ = 1;  // 0 is no connection
    bool atCap_ = false;            // the cap was reached and said; said again once below it
};

}  // namespace sim
