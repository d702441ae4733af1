#include "sim/readers/reader_server.h"

#include "sim/readers/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <fstream>
#include <stdexcept>

namespace sim {
namespace {

// A reader set as the server's source.
class SetSource : public ReaderSource {
public:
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

}  // namespace

std::shared_ptr<ReaderSource> SourceOf(std::shared_ptr<ReaderSet> set) { return std::make_shared<SetSource>(std::move(set)); }

ReaderServer::ReaderServer(std::shared_ptr<ReaderSet> readers) : ReaderServer(SourceOf(std::move(readers))) {}

ReaderServer::ReaderServer(std::shared_ptr<ReaderSource> readers) : readers_(std::move(readers)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("reader server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listenFd_);
        throw std::runtime_error("reader server: cannot listen on 127.0.0.1: " + why);
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread(&ReaderServer::AcceptLoop, this);
}

ReaderServer::~ReaderServer() { Stop(); }

void ReaderServer::Stop() {
    if (stopping_.exchange(true)) return;
    const char wake = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_[1], &wake, 1);
    acceptThread_.join();
    std::map<std::uint64_t, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto& [id, worker] : workers) worker.join();
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
}

std::size_t ReaderServer::ConnectionThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

void ReaderServer::AcceptLoop() {
    bool paused = false;  // out of descriptors: the listener rests for a moment
    while (!stopping_) {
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
            [[maybe_unused]] ssize_t got = ::read(wakeFd_[0], wakes, sizeof wakes);
            if (stopping_) return;
            JoinFinished();
        }
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // At the descriptor limit the connection waits in the backlog until one is free;
            // accepting again at once would only fail again.
            paused = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            continue;
        }
        wire::SendImmediately(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t id = nextWorker_++;
        try {
            workers_.emplace(id, std::thread(&ReaderServer::Serve, this, fd, id));
        } catch (const std::system_error&) {  // no thread to be had: as at the descriptor limit
            ::close(fd);
            paused = true;
            continue;
        }
        connections_.push_back(fd);
    }
}

void ReaderServer::JoinFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t id : finished_) {
            auto worker = workers_.find(id);
            if (worker == workers_.end()) continue;
            done.push_back(std::move(worker->second));
            workers_.erase(worker);
        }
        finished_.clear();
    }
    for (std::thread& worker : done) worker.join();  // each has only its return left
}

void ReaderServer::Serve(int fd, std::uint64_t id) {
    std::vector<std::uint8_t> request;
    while (!stopping_ && wire::ReceiveMessage(fd, &request)) {
        std::vector<std::uint8_t> answer;
        try {
            answer = Answer(request);
        } catch (const std::out_of_range&) {  // the reader went away meanwhile
            answer = {wire::kBadRequest};
        }
        if (!wire::SendMessage(fd, answer)) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(connections_, fd);
    ::close(fd);
    finished_.push_back(id);
    const char wake = 2;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_[1], &wake, 1);
}

std::vector<std::uint8_t> ReaderServer::Answer(const std::vector<std::uint8_t>& request) {
    if (request.size() < 2 || request[1] >= readers_->ReaderCount()) return {wire::kBadRequest};
    const std::size_t reader = request[1];
    std::vector<std::uint8_t> answer = {wire::kOk};
    switch (request[0]) {
    case wire::kPresence: wire::PutU32(&answer, readers_->CardSerial(reader)); return answer;
    case wire::kPowerUp: {
        std::uint32_t serial = 0;
        Bytes atr;
        if (!readers_->PowerUp(reader, &serial, &atr)) return {wire::kNoCard};
        wire::PutU32(&answer, serial);
        answer.insert(answer.end(), atr.begin(), atr.end());
        return answer;
    }
    case wire::kPowerDown: readers_->PowerDown(reader); return answer;
    case wire::kTransmit: {
        if (request.size() < 2 + 4 + 2 + 1) return {wire::kBadRequest};
        const std::uint32_t serial = wire::GetU32(&request[2]);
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
    if (count > 255) throw std::runtime_error("reader server: more than 255 readers");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = readers_->NameOf(i);
        if (name.find_first_of("\"\r\n") != std::string::npos)
            throw std::runtime_error("reader server: a reader name cannot hold quotes or line breaks");
        conf << "FRIENDLYNAME \"" << name << "\"\n"
             << "DEVICENAME 127.0.0.1:" << port_ << "/" << i << "\n"
             << "LIBPATH " << driverPath
             << "\n"
             // pcscd tells readers of the same name apart by their channel.
             << "CHANNELID " << (i + 1) << "\n\n";
    }
    if (!conf.flush()) throw std::runtime_error("reader server: cannot write " + path);
}

}  // namespace sim
