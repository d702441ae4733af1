/*
 * Holds the process-wide security mode in an atomic, starting at the mother-card mode.
 */
#include "card_engine/util/security_mode.h"

#include <atomic>

namespace {
std::atomic<std::uint32_t> g_securityMode{kSecurityModeMotherCard};
}  // namespace

std::uint32_t GetSecurityMode() { return g_securityMode.load(); }

void SetSecurityMode(std::uint32_t mode) { g_securityMode.store(mode); }
