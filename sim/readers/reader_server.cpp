/*
 * Serves a reader source to the reader driver over a Unix stream socket. The constructor makes a
 * private folder and socket and starts an accept thread. That thread admits each connection after
 * checking the peer's user and the connection cap, and gives it a worker thread. Each worker reads
 * length-prefixed requests and answers them through Answer against the source; when it ends, it
 * powers down the cards it holds, lists itself as finished and writes to the wake pipe so the
 * accept loop joins it. Stop wakes the accept loop through the same pipe, shuts every connection
 * down and joins all workers before removing the socket and folder.
 */
#include "sim/readers/reader_server.h"

#include "sim/readers/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// A reader set as the server's source.
class SetSource : public ReaderSource {
public:
    // Holds the set by shared pointer, so the set lives as long as the server's source does; every
    // call is forwarded unchanged.
    explicit SetSource(std::shared_ptr<ReaderSet> set) : set_(std::move(set)) {}
    std::size_t ReaderCount() const override { return set_->ReaderCount(); }
    std::string NameOf(std::size_t reader) const override { return set_->NameOf(reader); }
    std::uint32_t CardSerial(std::size_t reader) override { return set_->CardSerial(reader); }
    bool PowerUp(std::size_t reader, std::uint32_t* serial, Bytes* atr) override {
        return set_->PowerUp(reader, serial, atr);
    }
    void PowerDown(std::size_t reader) override { set_->PowerDown(reader); }
    ReaderSet::Reply Transmit(std::size_t reader, std::uint32_t serial, const Bytes& command,
                              std::size_t room) override {
        return set_->Transmit(reader, serial, command, room);
    }

private:
    std::shared_ptr<ReaderSet> set_;
};

// Waits until `fd` is readable, at most until `deadline`; false when the time ran out first.
bool ReadableBy(int fd, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a deadline 0.4 ms away as a 1 ms wait, instead of a 0 that would
        // report the time as run out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return true;
        // An interrupted poll loops and waits again with the remaining time recomputed.
        if (ready < 0 && errno != EINTR) return true;  // the read that follows tells what is wrong
    }
}

enum class Received { Message, Ended, Idle, Slow };

// Reads `length` bytes that must all be there by `deadline`.
Received ReadBy(int fd, std::uint8_t* data, std::size_t length, Clock::time_point deadline) {
    while (length > 0) {
        if (!ReadableBy(fd, deadline)) return Received::Slow;
        // MSG_DONTWAIT keeps a readable report with nothing to read from blocking past the
        // deadline: EAGAIN goes back to poll.
        const ssize_t n = ::recv(fd, data, length, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the peer closing; any other error also ends the connection.
        if (n <= 0) return Received::Ended;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return Received::Message;
}

// One message (wire.h): its first byte within `idleMs`, the rest within kMessageRestMs after it.
Received ReceiveWithin(int fd, int idleMs, std::vector<std::uint8_t>* message) {
    // With idleMs 60000, a request may begin after 10 s of quiet, but then its 2-byte length and
    // body together get only kMessageRestMs.
    if (!ReadableBy(fd, Clock::now() + std::chrono::milliseconds(idleMs))) return Received::Idle;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kMessageRestMs);
    std::uint8_t head[2];
    if (const Received r = ReadBy(fd, head, 2, deadline); r != Received::Message) return r;
    // The length is big-endian: a head of 0x01 0x02 gives 258 bytes. A zero length yields an empty
    // message, which Answer refuses as too short.
    message->resize(static_cast<std::size_t>(head[0]) << 8 | head[1]);
    return ReadBy(fd, message->data(), message->size(), deadline);
}

std::string TemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is taken; an empty or relative one falls back to /tmp.
    return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

}  // namespace

std::shared_ptr<ReaderSource> SourceOf(std::shared_ptr<ReaderSet> set) {
    return std::make_shared<SetSource>(std::move(set));
}

ReaderServer::ReaderServer(std::shared_ptr<ReaderSet> readers, Limits limits)
    : ReaderServer(SourceOf(std::move(readers)), limits) {}

ReaderServer::ReaderServer(std::shared_ptr<ReaderSource> readers, Limits limits)
    : readers_(std::move(readers)), limits_(limits) {
    // mkdtemp fills in the XXXXXX in place and makes the folder with mode 0700.
    std::string folder = TemporaryFolder() + "/norix-reader-server-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        throw std::runtime_error("reader server: cannot make a folder for its socket in " + TemporaryFolder() + ": " +
                                 std::strerror(errno));
    socketFolder_ = folder;
    socketPath_ = folder + "/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string why;
    // sun_path must also hold the terminating NUL, hence the >=.
    if (socketPath_.size() >= sizeof address.sun_path) {
        why =
            "the socket path " + socketPath_ + " is longer than a socket path may be (set TMPDIR to a shorter folder)";
    } else {
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A backlog of 64 holds the connections that arrive while accepting is paused.
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 64) != 0 || ::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0)
            why = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
    }
    if (!why.empty()) {
        // The destructor does not run for an object whose constructor throws, so what was made so
        // far is undone here.
        if (listenFd_ >= 0) ::close(listenFd_);
        ::unlink(socketPath_.c_str());
        ::rmdir(socketFolder_.c_str());
        throw std::runtime_error("reader server: " + why);
    }
    // The accept thread starts last, once every descriptor it polls exists.
    acceptThread_ = std::thread(&ReaderServer::AcceptLoop, this);
}

ReaderServer::~ReaderServer() { Stop(); }

void ReaderServer::Stop() {
    // The exchange makes Stop run once; the destructor's later call returns at once.
    if (stopping_.exchange(true)) return;
    const char wake = 1;
    // The byte wakes the accept loop's poll, which sees stopping_ and returns, so the join does
    // not wait forever.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_[1], &wake, 1);
    acceptThread_.join();
    std::map<std::uint64_t, platform::StackThread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutdown, not close, wakes workers waiting in poll or recv; each sees the end and closes
        // its own descriptor.
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        // Workers are taken out under the lock and joined without it, because each worker locks
        // mutex_ as its last step.
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto& [id, worker] : workers) worker.join();
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
    ::unlink(socketPath_.c_str());
    ::rmdir(socketFolder_.c_str());
}

std::string ReaderServer::DeviceName(std::size_t reader) const { return socketPath_ + ":" + std::to_string(reader); }

std::size_t ReaderServer::ConnectionThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Threads JoinFinished has taken from workers_ but not yet joined still count, through
    // joining_.
    return workers_.size() + joining_;
}

void ReaderServer::AcceptLoop() {
    bool paused = false;  // out of descriptors: the listener rests for a moment
    while (!stopping_) {
        // A descriptor of -1 makes poll skip the listener, so a pause waits only on the wake pipe
        // or the timeout.
        pollfd fds[2] = {{paused ? -1 : listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, paused ? kAcceptPauseMs : -1);
        paused = false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) {
            // Stop, or connections that ended and wait to be joined.
            char wakes[64];
            // The pipe is non-blocking, and one read drains up to 64 wakes, so several finished
            // workers can be joined in one pass.
            [[maybe_unused]] ssize_t got = ::read(wakeFd_[0], wakes, sizeof wakes);
            if (stopping_) return;
            JoinFinished();
        }
        // After a pause's timeout nothing is ready; the next pass polls the listener again.
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // At the descriptor limit the connection waits in the backlog until one is free;
            // accepting again at once would only fail again.
            paused = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            continue;
        }
        // Admit is false only when no thread could be made, which pauses accepting as the
        // descriptor limit does.
        paused = !Admit(fd);
    }
}

// Serves `fd` on a thread of its own when its peer may be served and there is room; false when
// no thread could be made (the caller rests, as at the descriptor limit).
bool ReaderServer::Admit(int fd) {
    // SO_PEERCRED gives the user of the process that connected.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        std::fprintf(stderr, "reader server: a connection refused: its user cannot be told (%s)\n",
                     std::strerror(errno));
        ::close(fd);
        // A refused peer does not pause accepting; the loop goes on at once.
        return true;
    }
    if (peer.uid != 0 && peer.uid != ::geteuid()) {
        std::fprintf(stderr, "reader server: a connection from user %u refused: only user %u and root are served\n",
                     static_cast<unsigned>(peer.uid), static_cast<unsigned>(::geteuid()));
        ::close(fd);
        return true;
    }
    // kSendMs of 2000 becomes 2 s and 0 µs, so a send blocked longer than that fails.
    const timeval send{kSendMs / 1000, (kSendMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.size() >= static_cast<std::size_t>(limits_.maxConnections)) {
        // The cap is reported once; a worker ending below the cap clears atCap_ so the next time
        // is reported again.
        if (!atCap_)
            std::fprintf(stderr,
                         "reader server: %d connections at once, the most it serves; more are closed as they come\n",
                         limits_.maxConnections);
        atCap_ = true;
        ::close(fd);
        return true;
    }
    const std::uint64_t id = nextWorker_++;
    // The lock is held across the thread's start and the push_back, so the worker's own erase at
    // its end cannot come before its descriptor is listed.
    try {
        workers_.emplace(id, platform::StackThread(kConnectionStack, [this, fd, id] { Serve(fd, id); }));
    } catch (const std::system_error&) {
        ::close(fd);
        return false;
    }
    connections_.push_back(fd);
    return true;
}

void ReaderServer::JoinFinished() {
    std::vector<platform::StackThread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t id : finished_) {
            auto worker = workers_.find(id);
            // An id no longer in workers_ is skipped.
            if (worker == workers_.end()) continue;
            done.push_back(std::move(worker->second));
            workers_.erase(worker);
        }
        finished_.clear();
        // Counting them in joining_ keeps ConnectionThreads accurate while they are joined outside
        // the lock.
        joining_ += done.size();
    }
    for (platform::StackThread& worker : done) worker.join();  // each has only its return left
    std::lock_guard<std::mutex> lock(mutex_);
    joining_ -= done.size();
}

void ReaderServer::Serve(int fd, std::uint64_t id) {
    std::vector<std::uint8_t> request;
    // The loop ends on Idle, Slow, Ended or a stop, and on a failed send.
    while (!stopping_ && ReceiveWithin(fd, limits_.idleMs, &request) == Received::Message) {
        std::vector<std::uint8_t> answer;
        try {
            answer = Answer(request, id);
        } catch (const std::out_of_range&) {  // the reader went away meanwhile
            // A reader gone mid-request answers a bad request instead of ending the thread.
            answer = {wire::kBadRequest};
        }
        if (!wire::SendMessage(fd, answer)) break;
    }
    ReleasePower(id);
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(connections_, fd);
    ::close(fd);
    // Clears atCap_ once this connection's removal brings the count below the cap.
    if (connections_.size() < static_cast<std::size_t>(limits_.maxConnections)) atCap_ = false;
    finished_.push_back(id);
    const char wake = 2;
    // The wake makes the accept loop join this thread; after it only the lock's release and the
    // return remain.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_[1], &wake, 1);
}

// The connection `id` has ended: the cards it powered up and still holds are powered down.
void ReaderServer::ReleasePower(std::uint64_t id) {
    // Every entry is checked, since one connection may hold the power of several readers.
    for (std::size_t reader = 0; reader < power_.size(); ++reader) {
        Power& power = power_[reader];
        std::lock_guard<std::mutex> lock(power.mutex);
        if (power.holder != id) continue;
        power.holder = 0;
        try {
            readers_->PowerDown(reader);
        } catch (const std::out_of_range&) {  // the reader went away meanwhile
        }
    }
}

std::vector<std::uint8_t> ReaderServer::Answer(const std::vector<std::uint8_t>& request, std::uint64_t id) {
    // The reader index is one byte, so power_'s 256 entries cover any index; the check against
    // ReaderCount bounds it further.
    if (request.size() < 2 || request[1] >= readers_->ReaderCount()) return {wire::kBadRequest};
    const std::size_t reader = request[1];
    std::vector<std::uint8_t> answer = {wire::kOk};
    // Presence is answered without the power lock, so pcscd's frequent polls do not wait behind a
    // command.
    if (request[0] == wire::kPresence) {
        wire::PutU32(&answer, readers_->CardSerial(reader));
        return answer;
    }
    Power& power = power_[reader];
    std::lock_guard<std::mutex> lock(power.mutex);
    switch (request[0]) {
    case wire::kPowerUp: {
        std::uint32_t serial = 0;
        Bytes atr;
        const bool powered = readers_->PowerUp(reader, &serial, &atr);
        // A successful power-up takes the holder over from any other connection; a failed one
        // leaves no holder.
        power.holder = powered ? id : 0;
        if (!powered) return {wire::kNoCard};
        wire::PutU32(&answer, serial);
        answer.insert(answer.end(), atr.begin(), atr.end());
        return answer;
    }
    case wire::kPowerDown:
        if (power.holder == id) {
            power.holder = 0;
            readers_->PowerDown(reader);
        }
        return answer;
    case wire::kTransmit: {
        // A command needs the operation, the reader, a 4-byte serial, a 2-byte room and at least
        // one command byte: 9 bytes at least.
        if (request.size() < 2 + 4 + 2 + 1) return {wire::kBadRequest};
        if (power.holder != id) return {wire::kNoCard};
        const std::uint32_t serial = wire::GetU32(&request[2]);
        // Room is big-endian: 0x01 0x00 gives 256.
        const std::size_t room = static_cast<std::size_t>(request[6]) << 8 | request[7];
        Bytes command(request.begin() + 8, request.end());
        ReaderSet::Reply reply = readers_->Transmit(reader, serial, command, room);
        switch (reply.outcome) {
        case ReaderSet::Outcome::NoCard: return {wire::kNoCard};
        case ReaderSet::Outcome::CommError: return {wire::kCommError};
        case ReaderSet::Outcome::Ok: break;
        }
        answer.insert(answer.end(), reply.bytes.begin(), reply.bytes.end());
        return answer;
    }
    default: return {wire::kBadRequest};
    }
}

void ReaderServer::WriteReaderConf(const std::string& folder, const std::string& driverPath) const {
    const std::string path = folder + "/reader.conf";
    std::ofstream conf(path);
    if (!conf) throw std::runtime_error("reader server: cannot write " + path);
    const std::size_t count = readers_->ReaderCount();
    // With at most 255 readers, the channel ids written below run from 1 to 255.
    if (count > 255) throw std::runtime_error("reader server: more than 255 readers");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = readers_->NameOf(i);
        // A quote would end the quoted name early and a line break would split the entry.
        if (name.find_first_of("\"\r\n") != std::string::npos)
            throw std::runtime_error("reader server: a reader name cannot hold quotes or line breaks");
        conf << "FRIENDLYNAME \"" << name << "\"\n"
             << "DEVICENAME " << DeviceName(i) << "\n"
             << "LIBPATH " << driverPath
             << "\n"
             // pcscd tells readers of the same name apart by their channel.
             << "CHANNELID " << (i + 1) << "\n\n";
    }
    // Flushing here reports a failed write, which closing the stream at scope end would not.
    if (!conf.flush()) throw std::runtime_error("reader server: cannot write " + path);
}

}  // namespace sim
