// The reader server: serves a reader set to the pcscd reader driver of this folder, so that the
// simulated readers and cards appear in a real pcscd. It listens on 127.0.0.1 only, on a port the
// system chooses, and writes the reader.conf that makes pcscd load the driver once per reader.
// Each connection is served by a thread of its own. At the descriptor limit (or when no thread
// can be made) accepting rests kAcceptPauseMs at a time instead of spinning; the connections
// waiting meanwhile are taken once descriptors are free.
#pragma once

#include "sim/readers/reader_set.h"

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

class ReaderServer {
public:
    // Starts listening at once; throws std::runtime_error when it cannot.
    explicit ReaderServer(std::shared_ptr<ReaderSet> readers);
    explicit ReaderServer(std::shared_ptr<ReaderSource> readers);
    ~ReaderServer();
    ReaderServer(const ReaderServer&) = delete;
    ReaderServer& operator=(const ReaderServer&) = delete;

    std::uint16_t Port() const { return port_; }

    // Writes `folder`/reader.conf: one entry per reader of the set, named by the reader's own
    // name, served by the driver at `driverPath`. Throws std::runtime_error when it cannot.
    void WriteReaderConf(const std::string& folder, const std::string& driverPath) const;

    // The threads of driver connections that it holds: running, or ended and not yet joined.
    std::size_t ConnectionThreads() const;

    // Closes every connection and stops; the destructor does it too.
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd, std::uint64_t id);
    void JoinFinished();
    std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request);

    std::shared_ptr<ReaderSource> readers_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    // One thread per driver connection; a thread that ends lists itself in finished_ and wakes
    // the accept loop, which joins it, so that a pcscd that comes and goes leaves none behind.
    std::map<std::uint64_t, std::thread> workers_;
    std::vector<std::uint64_t> finished_;
    std::uint64_t nextWorker_ = 0;
};

}  // namespace sim
