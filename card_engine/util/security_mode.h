// SecurityMode: the process-wide choice of where the user-card operations take their keys from.
// The control sets it (norix_set_security_model); the workflows and the card operations read it.
#pragma once

#include <cstdint>

enum SecurityModeCode : std::uint32_t {
    kSecurityModeMotherCard = 0,  // the enterprise user mother card in the contact reader
    kSecurityModePsam = 1,        // a PSAM in the SAM reader
    kSecurityModeHsm = 2,         // the HSM behind the HSM interface server
};

// The current mode; 0 until set. Safe from any thread.
std::uint32_t GetSecurityMode();
void SetSecurityMode(std::uint32_t mode);
