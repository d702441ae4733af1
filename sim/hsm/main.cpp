// norix_hsm_sim: the simulated HSM interface server on 127.0.0.1 until interrupted.
//
//   norix_hsm_sim [--port N] [--keys FILE]        (norix_hsm_sim --help tells more)
//
// A port where another program listens is refused: the simulator owns its port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <pthread.h>

#include "platform/cli/command_line.h"
#include "sim/hsm/hsm_sim_server.h"

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "norix_hsm_sim",
        "The simulated HSM interface server: listens on 127.0.0.1 until interrupted (SIGINT, SIGTERM)\n"
        "and answers the HSM commands of the control's client with the platform root keys,\n"
        "diversified per 8-byte block, and its own keys 0, 4 and 0x34.");
    // The range 0 to 65535 given to Number below keeps the later cast to std::uint16_t exact; 0
    // lets the system pick a free port.
    long port = 20001;
    std::string keyFile;
    // Read before parsing, so a --keys option, when given, overwrites this value.
    if (const char* file = std::getenv("NORIX_HSM_SIM_KEYS")) keyFile = file;
    cli.Number("--port", "N", "TCP port to listen on at 127.0.0.1, 0 for a free one", 0, 65535, &port)
        .Text("--keys", "FILE",
              "key file: lines \"root <0..37> <32 hex digits>\" or \"plain <0..255> <32 hex digits>\",\n"
              "# starts a comment",
              &keyFile, "$NORIX_HSM_SIM_KEYS, else the built-in keys")
        .EnvNote("NORIX_HSM_SIM_KEYS", "the key file when --keys is not given")
        .EnvNote("NORIX_HSM_DATA_KEY", "frame data key, 32 hexadecimal digits (default: the client's default)")
        .EnvNote("NORIX_HSM_MAC_KEY", "frame MAC key, 32 hexadecimal digits (default: the client's default)");
    // A returned value ends the program with that status before any key is loaded.
    if (auto exit = cli.Parse(argc, argv)) return *exit;

    sim::hsm::FrameKeys frameKeys = sim::hsm::DefaultFrameKeys();
    // Each variable that is set replaces one of the default frame keys; an unset one leaves its
    // key as it is.
    for (auto [variable, key] :
         {std::pair{"NORIX_HSM_DATA_KEY", &frameKeys.data}, std::pair{"NORIX_HSM_MAC_KEY", &frameKeys.mac}}) {
        const char* text = std::getenv(variable);
        if (text == nullptr) continue;
        try {
            *key = sim::hsm::KeyFromHexText(text);
        } catch (const std::exception&) {
            return cli.UsageError(std::string("the environment variable ") + variable + ": \"" + text +
                                  "\" is not 32 hexadecimal digits");
        }
    }
    try {
        // An empty name, with neither --keys nor the environment variable, selects the built-in
        // keys; a loading error throws and is reported through Failure below.
        sim::hsm::KeyStore keys = keyFile.empty() ? sim::hsm::DefaultKeyStore() : sim::hsm::LoadKeyStore(keyFile);
        // The signals that end the program are taken by this thread alone, in sigwait.
        sigset_t endSignals;
        sigemptyset(&endSignals);
        sigaddset(&endSignals, SIGINT);
        sigaddset(&endSignals, SIGTERM);
        // Blocked before the server exists, so any thread it starts inherits the mask and the two
        // signals stay pending for sigwait instead of ending the process.
        pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
        sim::hsm::HsmSimServer server(keys, frameKeys);
        // Start returns the port actually bound, which with --port 0 is the one the system chose;
        // the line is flushed because stdout may be a pipe that would hold it back.
        std::printf("HSM simulator listening on 127.0.0.1:%u\n", server.Start(static_cast<std::uint16_t>(port)));
        std::fflush(stdout);
        int received = 0;
        sigwait(&endSignals, &received);
        server.Stop();
    } catch (const std::exception& error) {
        return cli.Failure(error.what());
    }
    return 0;
}
