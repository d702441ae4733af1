/*
 * Builds the HSM request payloads byte by byte in a caller's buffer and runs one request/reply
 * exchange through the process-wide north client: wait for a connection, mark a reply as expected,
 * send, then take frames until one opens to a non-empty payload or the deadline passes. The reply
 * overwrites the request in the same buffer, so callers read fixed offsets from it afterwards. Key
 * derivation chains these: a 24-byte diversifier made of the enterprise id in hexadecimal and the
 * card number goes out under command 61, and the 16-byte key is copied out before the buffer is
 * wiped.
 */
#include "card_engine/hsm/hsm_commands.h"

#include <chrono>
#include <cstring>

#include "card_engine/hsm/north_client.h"
#include "card_engine/hsm/north_settings.h"
#include "card_engine/hsm/hsm_texts.h"
#include "card_engine/util/convert.h"

namespace {

constexpr uint8_t kStatusOk = 'A';
// A refusal's error code sits at reply byte 9, so at least 10 bytes are needed to show it; a
// shorter refusal counts as no usable reply.
constexpr int kErrorCodeOffset = 9;

int SendFailed(const char* stepName) {
    ShowHsmSendFailed(stepName, HsmServerAddress().c_str());
    return -4;
}

int ReceiveFailed(const char* stepName) {
    ShowHsmReceiveFailed(stepName);
    return -5;
}

// Fills bytes 0 to 9; every builder writes its own fields from offset 10 on.
void WriteHead(uint8_t* out, uint8_t command) {
    out[0] = 0xB0;
    out[1] = command;
    std::memset(out + 2, 0, 8);
}

// Big-endian, low 16 bits only: 0x0123 gives 01 23, and 0x10005 gives 00 05.
void WriteIndex(uint8_t* out, int index) {
    out[0] = static_cast<uint8_t>(index >> 8);
    out[1] = static_cast<uint8_t>(index);
}

// 8 bytes: the challenge, then four zeros.
void WriteChallenge(uint8_t* out, const uint8_t challenge[4]) {
    std::memcpy(out, challenge, 4);
    std::memset(out + 4, 0, 4);
}

}  // namespace

int HsmExchangeReply(int requestLength, uint8_t* buffer, int capacity, const char* stepName, int minReplyLength,
                     int* replyLength) {
    cm_north_client* client = g_northClient;
    if (client == nullptr) return SendFailed(stepName);
    // One wait limit covers the whole exchange: a connection being renewed is waited for within it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CurrentHsmSettings().replyWaitMs);
    // The same deadline bounds the wait for a connection; failing it counts as not sent (-4).
    if (!cm_north_wait_ready(client, deadline)) return SendFailed(stepName);
    // Must come before the send, so that bytes arriving for this request are kept and not dropped
    // as unasked.
    cm_north_begin_reply(client);
    if (cm_north_send(buffer, requestLength) != 0) {
        cm_north_end_reply(client, false);
        return SendFailed(stepName);
    }
    uint8_t frame[kNorthBufferSize];
    int opened = 0;
    for (;;) {
        int frameLength = 0;
        NorthWait wait = cm_north_wait_frame(client, deadline, frame, frameLength);
        if (wait != NorthWait::Frame) {
            // The stream may still carry the reply given up on: start afresh on a new connection.
            cm_north_end_reply(client, wait != NorthWait::Lost);
            return ReceiveFailed(stepName);
        }
        opened = cm_north_open(frame, frameLength, capacity, buffer);
        if (opened != 0) break;  // an empty reply is dropped
    }
    // Reading goes back to the worker before the payload is judged, so a refusal or a short reply
    // leaves the connection in use.
    cm_north_end_reply(client, false);
    if (opened < 0) return ReceiveFailed(stepName);
    if (buffer[0] != kStatusOk) {
        if (opened <= kErrorCodeOffset) return ReceiveFailed(stepName);
        ShowHsmRefused(stepName, buffer[kErrorCodeOffset]);
        return -2;
    }
    // opened is the payload length; HsmGenerateM1Key, for example, asks for 25 so that its 16 key
    // bytes from offset 9 are there.
    if (opened < minReplyLength) return ReceiveFailed(stepName);
    if (replyLength != nullptr) *replyLength = opened;
    return 0;
}

int HsmExchange(int requestLength, uint8_t* buffer, int capacity, const char* stepName) {
    // 1: only the status byte that is tested must be present.
    return HsmExchangeReply(requestLength, buffer, capacity, stepName, 1, nullptr);
}

int HsmBuildCryptogramRequest(uint8_t* out, int keyIndex, int n, const uint8_t* diversifier,
                              const uint8_t challenge[4]) {
    // Index at 10-11, n at 12, n diversifier blocks from 13, then 00 08 and the 8-byte challenge;
    // n = 2 gives 39 bytes.
    WriteHead(out, 0x91);
    WriteIndex(out + 10, keyIndex);
    out[12] = static_cast<uint8_t>(n);
    if (n > 0) std::memcpy(out + 13, diversifier, 8 * n);
    out[13 + 8 * n] = 0x00;
    out[14 + 8 * n] = 0x08;
    WriteChallenge(out + 15 + 8 * n, challenge);
    return 8 * n + 23;
}

int HsmBuildKeyLoadRequest(uint8_t* out, int protectingKeyIndex, int loadedKeyIndex, int np, int nk,
                           const uint8_t challenge[4], const uint8_t* diversifier, const uint8_t apduHead[5],
                           const uint8_t* recordHead, int c) {
    // Both diversifier lists are copied from the start of the same diversifier, so their blocks
    // overlap; np = 1, nk = 2 and c = 4 give 44 + 24 + 4 = 72 bytes.
    WriteHead(out, 0x9B);
    WriteIndex(out + 10, protectingKeyIndex);
    WriteIndex(out + 12, loadedKeyIndex);
    out[14] = 0x01;
    out[15] = 0x01;
    out[16] = 0x01;
    out[17] = 0x00;
    out[18] = static_cast<uint8_t>(np);
    out[19] = static_cast<uint8_t>(nk);
    out[20] = 0x05;
    out[21] = static_cast<uint8_t>(c);
    out[22] = 0x00;
    WriteChallenge(out + 23, challenge);
    int at = 31;
    if (np > 0) std::memcpy(out + at, diversifier, 8 * np);
    at += 8 * np;
    if (nk > 0) std::memcpy(out + at, diversifier, 8 * nk);
    at += 8 * nk;
    std::memcpy(out + at, apduHead, 5);
    at += 5;
    if (c > 0) std::memcpy(out + at, recordHead, c);
    at += c;
    // The request ends with eight zero bytes after the record head.
    std::memset(out + at, 0, 8);
    return at + 8;
}

int HsmBuildUpdateMacRequest(uint8_t* out, int keyIndex, int n, const uint8_t* diversifier, const uint8_t challenge[4],
                             const uint8_t* apdu, int apduLength) {
    // A zero at 10, the index at 11-12, n at 13, the challenge after the blocks, then the APDU's
    // 2-byte length and the APDU itself.
    WriteHead(out, 0x86);
    out[10] = 0x00;
    WriteIndex(out + 11, keyIndex);
    out[13] = static_cast<uint8_t>(n);
    if (n > 0) std::memcpy(out + 14, diversifier, 8 * n);
    WriteChallenge(out + 14 + 8 * n, challenge);
    WriteIndex(out + 22 + 8 * n, apduLength);
    std::memcpy(out + 24 + 8 * n, apdu, apduLength);
    return 24 + 8 * n + apduLength;
}

int HsmBuildDeriveKeyRequest(uint8_t* out, int keyIndex, const uint8_t diversifier[24]) {
    // 10 + 2 + 1 + 24 = 37 bytes, always the same length.
    WriteHead(out, 0x61);
    WriteIndex(out + 10, keyIndex);
    out[12] = 0x03;
    std::memcpy(out + 13, diversifier, 24);
    return 37;
}

int HsmGenerateM1Key(const uint8_t diversifier[24], int keyIndex, uint8_t key[16]) {
    uint8_t buffer[128];
    int length = HsmBuildDeriveKeyRequest(buffer, keyIndex, diversifier);
    int result = HsmExchangeReply(length, buffer, sizeof buffer, kStepGenerateM1Key, 25, nullptr);
    // The key bytes 9 to 24 are copied only on success; on failure key is left as it was.
    if (result == 0) std::memcpy(key, buffer + 9, 16);
    explicit_bzero(buffer, sizeof buffer);  // the key stays only where the caller wants it
    return result;
}

int HsmDeriveUserCardKey(uint8_t key[16], uint32_t enterpriseId, int32_t serial, int keyIndex) {
    uint8_t diversifier[24];
    BuildDiversifier24(diversifier, enterpriseId, serial);
    return HsmGenerateM1Key(diversifier, keyIndex, key);
}

int FormatDiversifier(uint8_t out[16], uint32_t enterpriseId) {
    static const char kDigits[] = "0123456789abcdef";
    // Example: 0x12345678 gives "7856341212345678": the bytes 78 56 34 12 from the low end, then
    // 12 34 56 78 from the high end.
    for (int i = 0; i < 4; ++i) {
        uint8_t fromLow = static_cast<uint8_t>(enterpriseId >> (8 * i));
        uint8_t fromHigh = static_cast<uint8_t>(enterpriseId >> (8 * (3 - i)));
        out[2 * i] = kDigits[fromLow >> 4];
        out[2 * i + 1] = kDigits[fromLow & 0x0F];
        out[8 + 2 * i] = kDigits[fromHigh >> 4];
        out[8 + 2 * i + 1] = kDigits[fromHigh & 0x0F];
    }
    return 16;
}

int BuildDiversifier24(uint8_t out[24], uint32_t enterpriseId, int32_t serial) {
    FormatDiversifier(out, enterpriseId);
    // The card number fills bytes 16 to 23, after the 16 characters.
    MakeUserCardNumber(serial, out + 16);
    return 0;
}
