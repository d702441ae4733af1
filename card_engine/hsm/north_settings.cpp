/*
 * Holds one process-wide set of HSM client settings behind a mutex. The first CurrentHsmSettings
 * call fills them from the environment, and SetHsmSettings can replace them. Each environment
 * value is checked on its own: a bad one is reported on standard error and only that field keeps
 * its default. SetHsmSettings checks the whole set and takes all of it or none. Each replacement
 * bumps an atomic generation, so a caller can tell that what it built from older settings is
 * stale.
 */
#include "card_engine/hsm/north_settings.h"

#include "card_engine/util/convert.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Guards g_loaded and g_settings together, so a first load and a replacement cannot interleave.
std::mutex g_settingsLock;
// Starts at 1 and is raised only by SetHsmSettings, not by the environment load; it is read
// without the lock.
std::atomic<uint64_t> g_generation{1};
// Once true the environment is never read again, so a SetHsmSettings before the first read means
// the environment is ignored.
bool g_loaded = false;
HsmSettings g_settings;

// Only a dotted IPv4 literal passes: a name such as "localhost" is rejected, because no lookup is
// done.
bool IsIpv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The whole text must be one decimal number within [low, high]. For example "80x" fails at *end,
// "" fails end == text, and "70000" fails against 65535. value is untouched on failure.
bool ParseNumber(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    // strtol sets errno only on overflow, so a stale errno left over from earlier would reject a
    // good number.
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

void Reject(const char* name, const char* value) {
    std::fprintf(stderr, "%s: \"%s\" is not a valid value; the default is kept\n", name, value);
}

// Keys are never echoed: a rejected key is reported by name only.
void RejectKey(const char* name) { std::fprintf(stderr, "%s: not 32 hexadecimal digits; the default is kept\n", name); }

}  // namespace

HsmSettings HsmSettingsFromEnvironment() {
    HsmSettings settings;
    if (const char* host = std::getenv("NORIX_HSM_HOST")) {
        if (IsIpv4(host)) settings.host = host;
        else Reject("NORIX_HSM_HOST", host);
    }
    if (const char* port = std::getenv("NORIX_HSM_PORT")) {
        long value = 0;
        if (ParseNumber(port, 1, 65535, value)) settings.port = static_cast<uint16_t>(value);
        else Reject("NORIX_HSM_PORT", port);
    }
    // Scratch space only: the converted bytes are discarded and the hex text is what is kept.
    uint8_t key[16];
    if (const char* text = std::getenv("NORIX_HSM_DATA_KEY")) {
        if (HsmKeyFromHex(text, key)) settings.dataKeyHex = text;
        else RejectKey("NORIX_HSM_DATA_KEY");
    }
    if (const char* text = std::getenv("NORIX_HSM_MAC_KEY")) {
        if (HsmKeyFromHex(text, key)) settings.macKeyHex = text;
        else RejectKey("NORIX_HSM_MAC_KEY");
    }
    if (const char* wait = std::getenv("NORIX_HSM_REPLY_WAIT_MS")) {
        long value = 0;
        if (ParseNumber(wait, 1, 3600000, value)) settings.replyWaitMs = static_cast<int>(value);
        else Reject("NORIX_HSM_REPLY_WAIT_MS", wait);
    }
    return settings;
}

// The length is checked first, so exactly 32 characters must all convert to the 16 bytes.
bool HsmKeyFromHex(const std::string& text, uint8_t key[16]) {
    return text.size() == 32 && HexTextToBytes(text.c_str(), key, 16) == 16;
}

// Returns a copy made under the lock, so the caller never sees a half-replaced set.
HsmSettings CurrentHsmSettings() {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    if (!g_loaded) {
        g_settings = HsmSettingsFromEnvironment();
        g_loaded = true;
    }
    return g_settings;
}

// Acquire pairs with the acq_rel increment; reading this before the settings means a concurrent
// replacement shows up as a changed generation on the next check.
uint64_t HsmSettingsGeneration() { return g_generation.load(std::memory_order_acquire); }

// All checks run before the lock is taken, so a rejected set leaves the settings in force
// untouched.
bool SetHsmSettings(const HsmSettings& settings) {
    uint8_t key[16];
    if (!IsIpv4(settings.host) || settings.port == 0 || !HsmKeyFromHex(settings.dataKeyHex, key) ||
        !HsmKeyFromHex(settings.macKeyHex, key) || settings.replyWaitMs < 1) {
        return false;
    }
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_settings = settings;
    g_loaded = true;
    // Bumped only after the new settings are stored and while the lock is still held.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return true;
}
