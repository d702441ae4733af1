// doorctl-sim: a simulated door controller on loopback until interrupted (doorctl-sim --help).
//
// It prints the TCP and UDP ports it listens on. For a serial line, make a pty pair first, e.g.
//   socat pty,raw,echo=0,link=/tmp/door-ctl pty,raw,echo=0,link=/tmp/door-tool
// and start it with --serial /tmp/door-ctl; the tool then opens /tmp/door-tool.
#include "platform/cli/command_line.h"
#include "sim/doorctl/doorctl_sim.h"

#include <csignal>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "doorctl-sim",
        "A simulated door controller on 127.0.0.1 until interrupted (SIGINT, SIGTERM): the maintenance\n"
        "protocol over TCP, UDP and, with --serial, a serial line. It prints \"tcp 127.0.0.1:PORT\" and\n"
        "\"udp 127.0.0.1:PORT\". A port in use is refused.");
    sim::SimConfig config;
    long tcpPort = 0, udpPort = 0, machine = -1;
    cli.Number("--tcp-port", "N", "TCP port, 0 for a free one", 0, 65535, &tcpPort)
        .Number("--udp-port", "N", "UDP port, 0 for a free one", 0, 65535, &udpPort)
        .Text("--serial", "DEVICE", "a serial device to answer on too, e.g. one end of a pty pair", &config.serial_path,
              "none")
        .Text("--password", "TEXT", "the controller's maintenance password", &config.password)
        .Custom("--machine", "N", "answer only this machine number (0..65535; default any)",
                [&machine](const std::string& text) { return platform::cli::ParseNumber(text, 0, 65535, &machine); })
        .Epilog(
            "For a serial line, make a pty pair and give the simulator one end and Doorbench the other:\n"
            "  socat pty,raw,echo=0,link=/tmp/door-ctl pty,raw,echo=0,link=/tmp/door-tool & PTYS=$!\n"
            "  doorctl-sim --serial /tmp/door-ctl & SIM=$!\n"
            "  DOORBENCH_COM1=/tmp/door-tool Doorbench\n"
            "  kill $SIM $PTYS    # when done: ends the simulator and the pty pair");
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    config.tcp_port = static_cast<std::uint16_t>(tcpPort);
    config.udp_port = static_cast<std::uint16_t>(udpPort);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the simulator's thread inherits the mask
    try {
        sim::DoorControllerSim controller(config);
        if (machine >= 0) controller.Lock()->machine = static_cast<std::uint16_t>(machine);
        std::cout << "tcp 127.0.0.1:" << controller.TcpPort() << "\nudp 127.0.0.1:" << controller.UdpPort()
                  << std::endl;
        int signal = 0;
        sigwait(&signals, &signal);
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
    return 0;
}
