// norix_hsm_sim: the simulated HSM interface server on 127.0.0.1 until interrupted.
//
//   norix_hsm_sim [--port N] [--keys FILE]
//
// The port defaults to 20001; the key file (see hsm_sim_keys.h) to the one named by
// NORIX_HSM_SIM_KEYS, else the built-in keys. The frame keys follow the client's settings
// NORIX_HSM_DATA_KEY and NORIX_HSM_MAC_KEY when they are set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <pthread.h>

#include "sim/hsm/hsm_sim_server.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: norix_hsm_sim [--port N] [--keys FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 20001;
    std::string keyFile;
    if (const char* file = std::getenv("NORIX_HSM_SIM_KEYS")) keyFile = file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return Usage();
        } else if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
            keyFile = argv[++i];
        } else {
            return Usage();
        }
    }
    try {
        sim::hsm::KeyStore keys = keyFile.empty() ? sim::hsm::DefaultKeyStore() : sim::hsm::LoadKeyStore(keyFile);
        sim::hsm::FrameKeys frameKeys = sim::hsm::DefaultFrameKeys();
        if (const char* text = std::getenv("NORIX_HSM_DATA_KEY")) frameKeys.data = sim::hsm::KeyFromHexText(text);
        if (const char* text = std::getenv("NORIX_HSM_MAC_KEY")) frameKeys.mac = sim::hsm::KeyFromHexText(text);
        // The signals that end the program are taken by this thread alone, in sigwait.
        sigset_t endSignals;
        sigemptyset(&endSignals);
        sigaddset(&endSignals, SIGINT);
        sigaddset(&endSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
        sim::hsm::HsmSimServer server(keys, frameKeys);
        std::printf("HSM simulator listening on 127.0.0.1:%u\n", server.Start(static_cast<std::uint16_t>(port)));
        std::fflush(stdout);
        int received = 0;
        sigwait(&endSignals, &received);
        server.Stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "norix_hsm_sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
