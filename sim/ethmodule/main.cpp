// ethmodule-sim: simulated Ethernet serial-server modules on loopback, for trying Lanscout and
// Doorbench by hand (ethmodule-sim --help).
// Module k (from 0) sits at 127.0.0.(2 + k) with the ID 0102030405060708090A0B(k+1 as two digits).
// Point a broadcast search at loopback with LANSCOUT_BROADCAST_ADDR=127.255.255.255.
#include "platform/cli/command_line.h"
#include "sim/ethmodule/ethmodule_sim.h"

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "ethmodule-sim",
        "Simulated Ethernet serial-server modules until interrupted (SIGINT, SIGTERM): module k (from 0)\n"
        "answers at 127.0.0.(2 + k) with the ID 0102030405060708090A0B(k+1). Search them with\n"
        "LANSCOUT_BROADCAST_ADDR=127.255.255.255. A port in use is refused.");
    long port = 3000, count = 2;
    std::string password = sim::ModuleConfig{}.password;
    cli.Number("--port", "N", "UDP port of every module, 0 for a free one", 0, 65535, &port)
        .Number("--modules", "N", "how many modules", 1, 250, &count)
        .Text("--password", "TEXT", "the modules' password", &password);
    if (auto exit = cli.Parse(argc, argv)) return *exit;

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        sim::EthModuleSim modules(static_cast<std::uint16_t>(port));
        for (long k = 0; k < count; ++k) {
            sim::ModuleConfig config;
            config.password = password;
            config.net.id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                             0x07, 0x08, 0x09, 0x0A, 0x0B, static_cast<std::uint8_t>(k + 1)};
            config.net.ip = {192, 168, 1, static_cast<std::uint8_t>(20 + k)};
            const size_t index = modules.AddModule(config);
            std::printf("module %zu at %s:%u\n", index, modules.Address(index).c_str(), modules.Port());
        }
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop_signals, &signal);
    } catch (const std::exception& error) {
        return cli.Failure(error.what());
    }
    return 0;
}
