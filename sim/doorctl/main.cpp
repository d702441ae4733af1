// doorctl-sim: a simulated door controller on loopback until interrupted.
//
//   doorctl-sim [--tcp-port N] [--udp-port N] [--serial DEVICE] [--password TEXT] [--machine N]
//
// It prints the TCP and UDP ports it listens on. For a serial line, make a pty pair first, e.g.
//   socat pty,raw,echo=0,link=/tmp/door-ctl pty,raw,echo=0,link=/tmp/door-tool
// and start it with --serial /tmp/door-ctl; the tool then opens /tmp/door-tool.
#include "sim/doorctl/doorctl_sim.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    sim::SimConfig config;
    std::optional<std::uint16_t> machine;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            std::cerr << "doorctl-sim: " << arg << " needs a value\n";
            return 2;
        }
        ++i;
        if (arg == "--tcp-port") config.tcp_port = static_cast<std::uint16_t>(std::atoi(value));
        else if (arg == "--udp-port") config.udp_port = static_cast<std::uint16_t>(std::atoi(value));
        else if (arg == "--serial") config.serial_path = value;
        else if (arg == "--password") config.password = value;
        else if (arg == "--machine") machine = static_cast<std::uint16_t>(std::atoi(value));
        else {
            std::cerr << "doorctl-sim: unknown option " << arg << "\n";
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the simulator's thread inherits the mask
    try {
        sim::DoorControllerSim controller(config);
        controller.Lock()->machine = machine;
        std::cout << "tcp 127.0.0.1:" << controller.TcpPort() << "\nudp 127.0.0.1:" << controller.UdpPort() << std::endl;
        int signal = 0;
        sigwait(&signals, &signal);
    } catch (const std::exception& e) {
        std::cerr << "doorctl-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
