/*
 * Runs every card operation in the same fixed order: check the sizes, take a fresh 4-byte
 * challenge from the card, have the HSM compute over it with a request built by hsm_commands, then
 * copy the bytes the HSM returned into the APDU and send it with HsmSendCardApdu. Each step
 * returns at its first nonzero result, so a failed GET CHALLENGE never reaches the HSM and an HSM
 * failure never reaches the card. The minimum reply length given to HsmExchangeReply covers
 * exactly the reply bytes each function copies out.
 */
#include "card_engine/hsm/hsm_card_commands.h"

#include <cstring>
#include <span>

#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/hsm/hsm_texts.h"
#include "card_engine/hsm/north_client.h"
#include "card_engine/reader/cpcsc.h"

namespace {

constexpr int kMaxBlocks = 3;        // diversifiers are at most three 8-byte blocks
constexpr int kMaxUpdateData = 251;  // d + 4 must fit the one-byte Lc

// The card's 4-byte challenge; false when GET CHALLENGE failed.
bool Challenge(CPCSC& connection, uint8_t challenge[4]) {
    return connection.GetChallenge(4, std::span<uint8_t>(challenge, 4));
}

// Also used for arguments out of range: nothing has gone to the card or the HSM yet, and the
// caller still gets -4 with the server message.
int CannotSend(const char* stepName) {
    ShowHsmSendFailed(stepName, HsmServerAddress().c_str());
    return -4;
}

int Unusable(const char* stepName) {
    ShowHsmReceiveFailed(stepName);
    return -5;
}

}  // namespace

int HsmSendCardApdu(CPCSC& connection, const uint8_t* apdu, const char* stepName, int apduLength) {
    ApduReply reply = connection.Exchange(apdu, static_cast<size_t>(apduLength));
    if (!reply.HasStatus()) {
        ShowHsmCardTransmitFailed(stepName);
        return -5;
    }
    if (!reply.StatusIs(0x90, 0x00)) {
        ShowHsmCardRefused(stepName, reply.Sw1(), reply.Sw2());
        return -6;
    }
    return 0;
}

int HsmExternalAuthenticate(uint8_t keyId, CPCSC& connection, const char* stepName, const uint8_t* diversifier, int n,
                            int keyIndex) {
    if (n < 0 || n > kMaxBlocks) return CannotSend(stepName);
    uint8_t challenge[4];
    if (!Challenge(connection, challenge)) return -1;
    // With n at most 3 the request is at most 47 bytes (8n + 23), well inside this buffer, which
    // then takes the reply as well.
    uint8_t buffer[256];
    int length = HsmBuildCryptogramRequest(buffer, keyIndex, n, diversifier, challenge);
    // 19 = 11 + 8: the cryptogram is read from reply bytes 11 to 18.
    int result = HsmExchangeReply(length, buffer, sizeof buffer, stepName, 19, nullptr);
    if (result != 0) return result;
    // The 5-byte header with Lc 08; the last 8 bytes, zeroed by the initializer, are overwritten
    // with the cryptogram.
    uint8_t apdu[13] = {0x00, 0x82, 0x00, keyId, 0x08};
    std::memcpy(apdu + 5, buffer + 11, 8);
    return HsmSendCardApdu(connection, apdu, stepName, sizeof apdu);
}

int HsmLoadKey(const char* stepName, CPCSC& connection, const uint8_t apduHead[5], const uint8_t* recordHead, int c,
               const uint8_t* diversifier, int loadedKeyIndex, int nk, int protectingKeyIndex, int np) {
    uint8_t buffer[128];
    // The request, 44 + 8 (np + nk) + c bytes, must fit the 128-byte buffer; with np = nk = 1, c
    // can be at most 68.
    if (np < 0 || np > kMaxBlocks || nk < 0 || nk > kMaxBlocks || c < 0 ||
        44 + 8 * (np + nk) + c > static_cast<int>(sizeof buffer)) {
        return CannotSend(stepName);
    }
    uint8_t challenge[4];
    if (!Challenge(connection, challenge)) return -1;
    int length = HsmBuildKeyLoadRequest(buffer, protectingKeyIndex, loadedKeyIndex, np, nk, challenge, diversifier,
                                        apduHead, recordHead, c);
    int replyLength = 0;
    int result = HsmExchangeReply(length, buffer, sizeof buffer, stepName, 15, &replyLength);
    if (result != 0) return result;
    // The record must fill exactly what the command announces, and be in the reply whole.
    const int m = buffer[10];
    // m is the record length the HSM gives at byte 10, followed by the 4-byte MAC; with Lc 24 the
    // record must be 20 bytes and the reply at least 35 bytes long.
    if (m + 4 != apduHead[4] || 15 + m > replyLength) return Unusable(stepName);
    // Lc is one byte and m + 4 must equal it, so m is at most 251 and the APDU fits this array.
    uint8_t apdu[5 + 255 + 4];
    std::memcpy(apdu, apduHead, 5);
    std::memcpy(apdu + 5, buffer + 11, m + 4);  // the record and its MAC
    // m + 9 = 5 header bytes + m record bytes + 4 MAC bytes.
    return HsmSendCardApdu(connection, apdu, stepName, m + 9);
}

int HsmUpdateBinaryMac(const uint8_t* diversifier, const char* stepName, CPCSC& connection, uint8_t sfi, int n,
                       int keyIndex, const uint8_t* data, int d, uint8_t offset) {
    if (n < 0 || n > kMaxBlocks || d < 0 || d > kMaxUpdateData) return CannotSend(stepName);
    // Lc is already d + 4 here because this header goes to the HSM, so the MAC is computed over
    // the header exactly as the card will get it.
    uint8_t apdu[5 + kMaxUpdateData + 4] = {0x04, 0xD6, static_cast<uint8_t>(0x80 + sfi), offset,
                                            static_cast<uint8_t>(d + 4)};
    if (d > 0) std::memcpy(apdu + 5, data, d);
    uint8_t challenge[4];
    if (!Challenge(connection, challenge)) return -1;
    uint8_t buffer[512];
    // The HSM gets header and data (d + 5 bytes); with n = 2 and d = 10 the request is 24 + 16 +
    // 15 = 55 bytes, and at most 304, inside the 512-byte buffer.
    int length = HsmBuildUpdateMacRequest(buffer, keyIndex, n, diversifier, challenge, apdu, d + 5);
    // 13 = 9 + 4: the MAC is read from reply bytes 9 to 12 and appended after the data.
    int result = HsmExchangeReply(length, buffer, sizeof buffer, stepName, 13, nullptr);
    if (result != 0) return result;
    std::memcpy(apdu + 5 + d, buffer + 9, 4);
    return HsmSendCardApdu(connection, apdu, stepName, d + 9);
}
