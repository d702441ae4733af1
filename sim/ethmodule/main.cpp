// ethmodule-sim: simulated Ethernet serial-server modules on loopback, for trying Lanscout and
// Doorbench by hand.
//   ethmodule-sim [--port N] [--modules N] [--password TEXT]     (port 0..65535, modules 1..250)
// Module k (from 0) sits at 127.0.0.(2 + k) with the ID 0102030405060708090A0B(k+1 as two digits).
// Point a broadcast search at loopback with LANSCOUT_BROADCAST_ADDR=127.255.255.255.
#include "sim/ethmodule/ethmodule_sim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--port N] [--modules N] [--password TEXT]\n", program);
    return 2;
}

// A decimal number from `min` to `max`, nothing else.
bool ParseNumber(const char* text, unsigned long min, unsigned long max, unsigned& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || number < min || number > max) return false;
    value = static_cast<unsigned>(number);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 3000;
    unsigned count = 2;
    std::string password = sim::ModuleConfig{}.password;
    // Every option takes a value; anything else, or a value out of range, is refused.
    for (int i = 1; i < argc; i += 2) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (ok && std::strcmp(argv[i], "--port") == 0) {
            ok = ParseNumber(value, 0, 65535, port);
        } else if (ok && std::strcmp(argv[i], "--modules") == 0) {
            ok = ParseNumber(value, 1, 250, count);
        } else if (ok && std::strcmp(argv[i], "--password") == 0) {
            password = value;
        } else {
            ok = false;
        }
        if (!ok) return Usage(argv[0]);
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        sim::EthModuleSim modules(static_cast<std::uint16_t>(port));
        for (unsigned k = 0; k < count; ++k) {
            sim::ModuleConfig config;
            config.password = password;
            config.net.id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, static_cast<std::uint8_t>(k + 1)};
            config.net.ip = {192, 168, 1, static_cast<std::uint8_t>(20 + k)};
            const size_t index = modules.AddModule(config);
            std::printf("module %zu at %s:%u\n", index, modules.Address(index).c_str(), modules.Port());
        }
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop_signals, &signal);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ethmodule-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
