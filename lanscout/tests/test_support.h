// Small helpers shared by the Lanscout tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace lanscout_test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A UDP port that is free right now (the system's choice).
inline uint16_t FreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// The module IDs and parameters of the two simulated modules most tests use.
inline constexpr const char* kIdA = "0102030405060708090A0B0C";
inline constexpr const char* kIdB = "A1A2A3A4A5A6A7A8A9AAABAC";
inline constexpr const char* kTextA =
    "1,0102030405060708090A0B0C,3000,192.168.1.20,00-1A-2B-3C-4D-5E,255.255.255.0,192.168.1.1,4001,192.168.1.5,1,30,115200,N,0";
inline constexpr const char* kTextB =
    "1,A1A2A3A4A5A6A7A8A9AAABAC,5000,10.0.0.7,02-00-00-00-00-07,255.0.0.0,10.0.0.1,6001,10.0.0.2,0,250,9600,E,513";
inline constexpr const char* kPasswordA = "7D2B9E04C6A1F853";
inline constexpr const char* kPasswordB = "abc";

}  // namespace lanscout_test
