// The texts that the HSM commands show, kept in one file that is compiled as the system's GBK
// text (the rest of the client uses the standard headers that cannot be).
#pragma once

#include <cstdint>

// Step name of the key derivations (also used for the e-purse keys).
extern const char kStepGenerateM1Key[];

// Each shows its message box with the step name in its "[%s]" place.
// -4; `server` is where the client tried to connect ("host:port"), said after the step's text.
void ShowHsmSendFailed(const char* stepName, const char* server);
void ShowHsmReceiveFailed(const char* stepName);                          // -5
void ShowHsmRefused(const char* stepName, uint8_t errorCode);             // -2
void ShowHsmCardTransmitFailed(const char* stepName);                     // -5 at the card
void ShowHsmCardRefused(const char* stepName, uint8_t sw1, uint8_t sw2);  // -6
