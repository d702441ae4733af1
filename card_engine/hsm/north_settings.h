// Settings of the HSM interface-server client: where the server is, the two keys that seal its
// frames, and how long an exchange waits for a reply. Each has a default and can be changed
// through the environment (read once, when the settings are first asked for) or by the host
// program through SetHsmSettings.
//
//   NORIX_HSM_HOST           IPv4 address of the HSM interface server      127.0.0.1
//   NORIX_HSM_PORT           its TCP port                                  20001
//   NORIX_HSM_DATA_KEY       frame data key, 32 hexadecimal digits         3E8B50A7D21C6F94B8E305D71A2C4F96
//   NORIX_HSM_MAC_KEY        frame MAC key, 32 hexadecimal digits          91D4C7E2058BA36FC5E08B21D49F637A
//   NORIX_HSM_REPLY_WAIT_MS  longest wait for a reply, in milliseconds     5000
//
// A value that does not parse is reported on standard error and the default is kept.
#pragma once

#include <cstdint>
#include <string>

struct HsmSettings {
    std::string host = "127.0.0.1";
    uint16_t port = 20001;
    std::string dataKeyHex = "3E8B50A7D21C6F94B8E305D71A2C4F96";
    std::string macKeyHex = "91D4C7E2058BA36FC5E08B21D49F637A";
    int replyWaitMs = 5000;
};

// The settings in force (a copy; safe from any thread).
HsmSettings CurrentHsmSettings();

// A number that changes whenever SetHsmSettings replaces the settings (never 0): what is made
// from the settings can be kept until it changes. Read it before the settings it goes with.
uint64_t HsmSettingsGeneration();

// The defaults changed by the environment variables above (what CurrentHsmSettings starts from).
HsmSettings HsmSettingsFromEnvironment();

// Replaces the settings in force. Returns false, changing nothing, when a value is out of range:
// a host that is not a dotted IPv4 address, port 0, a key that is not 32 hexadecimal digits, or
// a wait below 1 ms.
bool SetHsmSettings(const HsmSettings& settings);

// Turns a 32-digit hexadecimal key text into its 16 bytes; false for anything else.
bool HsmKeyFromHex(const std::string& text, uint8_t key[16]);
