// The simulators that accept connections, run at a descriptor limit of 64 and flooded with more
// connections than that: they must not spin on the failing accept, and must serve a new client
// once the flood's connections are gone.
#include "sim/hsm/hsm_sim_frame.h"
#include "sim/readers/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A connection to the server that `first` (the program's first line) names: "ready SOCKET" for
// the reader server, else a TCP port on 127.0.0.1 at the end of the line ("...:PORT" or "... PORT").
int Connect(const std::string& first, bool wait) {
    const bool local = first.rfind("ready /", 0) == 0;
    const int s = ::socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (local) {
        auto* address = reinterpret_cast<sockaddr_un*>(&storage);
        address->sun_family = AF_UNIX;
        const std::string path = first.substr(6, first.find_last_not_of('\n') - 5);
        std::snprintf(address->sun_path, sizeof address->sun_path, "%s", path.c_str());
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        const auto cut = first.find_last_of(": ");
        address->sin_port = htons(static_cast<std::uint16_t>(std::atoi(first.c_str() + cut + 1)));
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 && wait) {
        ::close(s);
        return -1;
    }
    if (wait) {
        timeval limit{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return s;
}

// A program started under `ulimit -n 64`, its standard input kept open, its first line read.
class LimitedProgram {
public:
    explicit LimitedProgram(std::vector<std::string> argv) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};
            args.insert(args.end(), argv.begin(), argv.end());
            std::vector<char*> raw;
            for (auto& a : args) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
        char line[256] = {};
        if (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) firstLine_ = line;
    }
    ~LimitedProgram() {
        if (pid_ > 0) {
            // Stopped as a person stops it, so that it removes what it made (the reader server its
            // socket); killed when it does not end.
            ::kill(pid_, SIGTERM);
            pid_t ended = 0;
            for (int i = 0; i < 500 && ended == 0; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG);
                if (ended == 0) std::this_thread::sleep_for(10ms);
            }
            if (ended == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (output_ != nullptr) std::fclose(output_);
        if (input_ >= 0) ::close(input_);
    }
    const std::string& FirstLine() const { return firstLine_; }
    // CPU time (user and system) used so far, in clock ticks.
    long CpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::atol(f.c_str());
            if (i == 15) stime = std::atol(f.c_str());
        }
        return utime + stime;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
    std::string firstLine_;
};

// A request the server answers, on a new connection: true when the answer came.
bool AskHsm(const std::string& first) {
    const int s = Connect(first, true);
    if (s < 0) return false;
    const auto request = sim::hsm::SealFrame(sim::hsm::DefaultFrameKeys(), std::vector<std::uint8_t>{0xB0, 0x99});
    std::uint8_t head[2];
    const bool ok = ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                    ::recv(s, head, 2, MSG_WAITALL) == 2 && head[0] == 0x02;
    ::close(s);
    return ok;
}

bool AskReaders(const std::string& first) {
    const int s = Connect(first, true);
    if (s < 0) return false;
    std::vector<std::uint8_t> answer;
    const bool ok = sim::wire::SendMessage(s, {sim::wire::kPresence, 0}) && sim::wire::ReceiveMessage(s, &answer) &&
                    !answer.empty() && answer[0] == sim::wire::kOk;
    ::close(s);
    return ok;
}

// pelum --ignore logs the stop message and closes that connection.
bool AskPelum(const std::string& first) {
    const int s = Connect(first, true);
    if (s < 0) return false;
    const std::uint8_t stop[14] = {0, 0, 0, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    char byte;
    const bool ok = ::send(s, stop, sizeof stop, MSG_NOSIGNAL) == sizeof stop && ::recv(s, &byte, 1, 0) == 0;
    ::close(s);
    return ok;
}

TEST(ServersAtTheDescriptorLimit, StayIdleAndServeAgainOnceDescriptorsAreFree) {
    char folder[] = "/tmp/norix-fdlimit-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string bin = BIN_DIR;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::function<bool(const std::string&)> ask;
    };
    const Case cases[] = {
        {"HSM simulator", {bin + "/norix_hsm_sim", "--port", "0"}, AskHsm},
        {"reader server", {bin + "/norix_reader_server", "--conf", std::string(folder) + "/conf"}, AskReaders},
        {"pelum", {bin + "/pelum", "--port", "0", "--ignore", "--log", std::string(folder) + "/pelum.log"}, AskPelum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedProgram program(c.argv);
        const std::string first = program.FirstLine();
        ASSERT_TRUE(c.ask(first)) << "serves before the flood: " << first;
        std::vector<int> flood;
        for (int i = 0; i < 100; ++i) flood.push_back(Connect(first, false));
        std::this_thread::sleep_for(500ms);
        const long before = program.CpuTicks();
        std::this_thread::sleep_for(1s);
        const long used = program.CpuTicks() - before;
        EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in one second at the limit";
        for (int fd : flood) ::close(fd);
        bool served = false;
        for (auto until = std::chrono::steady_clock::now() + 20s; !served && std::chrono::steady_clock::now() < until;)
            served = c.ask(first);
        EXPECT_TRUE(served) << "service resumes once the flood's descriptors are free";
    }
    std::system(("rm -rf " + std::string(folder)).c_str());
}

// pelum's log file under connection churn: past 1 MiB it moves to FILE.1 and starts again.
TEST(PelumLog, RotatesPastOneMebibyte) {
    char folder[] = "/tmp/norix-pelumlog-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/pelum.log";
    const std::string earlier((1u << 20) - 200, 'x');
    std::ofstream(log) << earlier << "\n";
    {
        LimitedProgram pelum({std::string(BIN_DIR) + "/pelum", "--port", "0", "--log", log});
        for (int i = 0; i < 20; ++i) {
            const int s = Connect(pelum.FirstLine(), true);
            ASSERT_GE(s, 0);
            ::send(s, "hello", 5, MSG_NOSIGNAL);
            ::shutdown(s, SHUT_WR);  // a short message: logged once pelum sees its end
            char byte;
            ::recv(s, &byte, 1, 0);  // pelum closes it after logging
            ::close(s);
        }
    }
    std::ifstream rotated(log + ".1");
    std::string first;
    std::getline(rotated, first);
    EXPECT_EQ(first, earlier) << "the earlier log moved to FILE.1";
    std::ifstream fresh(log);
    std::string text((std::istreambuf_iterator<char>(fresh)), std::istreambuf_iterator<char>());
    EXPECT_LT(text.size(), 10000u);
    EXPECT_NE(text.find("unknown message"), std::string::npos) << "logging goes on in the new file";
    std::system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
