// The HSM commands that end at a card: the HSM computes the cryptogram, the enciphered key
// record with its MAC, or the MAC of a file update for the card's current challenge, and the
// card engine sends the command built from the reply to the card on the given connection.
//
// Results: 0 success; -1 GET CHALLENGE failed (no message); the codes of HsmExchange (-2, -4,
// -5, each with its message); -5 no card connected or the command could not be transmitted, -6
// the card answered another status than 90 00 (both with their message). An operation stops at
// its first failure; what the card did before stays done.
#pragma once

#include <cstdint>

class CPCSC;

// Whether a failure of the commands below has shown its message already: every one but a failed
// GET CHALLENGE (-1). A caller that shows its own failure message does so only when not, so that
// one failure shows one message.
inline bool HsmFailureShown(int result) { return result != 0 && result != -1; }

// Sends one APDU to the card and wants 90 00 back. The status is not recorded in the connection.
int HsmSendCardApdu(CPCSC& connection, const uint8_t* apdu, const char* stepName, int apduLength);

// EXTERNAL AUTHENTICATE 00 82 00 keyId 08 with the HSM's cryptogram of the card's challenge under
// key keyIndex diversified by n blocks.
int HsmExternalAuthenticate(uint8_t keyId, CPCSC& connection, const char* stepName, const uint8_t* diversifier, int n,
                            int keyIndex);

// Secured key write: the HSM enciphers the record (record head of c bytes and key loadedKeyIndex
// under nk blocks) under the protecting key (protectingKeyIndex under np blocks) and MACs it; the
// card gets the given APDU head, the record and the MAC. The record must be as long as the head's
// Lc says (Lc - 4 bytes), or the reply counts as unusable (-5).
int HsmLoadKey(const char* stepName, CPCSC& connection, const uint8_t apduHead[5], const uint8_t* recordHead, int c,
               const uint8_t* diversifier, int loadedKeyIndex, int nk, int protectingKeyIndex, int np);

// Secured UPDATE BINARY 04 D6 (80 + SFI) offset (d + 4) with the d data bytes and the HSM's MAC
// under key keyIndex diversified by n blocks.
int HsmUpdateBinaryMac(const uint8_t* diversifier, const char* stepName, CPCSC& connection, uint8_t sfi, int n,
                       int keyIndex, const uint8_t* data, int d, uint8_t offset);
