#include "card_engine/hsm/north_frame.h"

#include <cstring>

#include "card_engine/crypto/des.h"
#include "card_engine/hsm/north_settings.h"

namespace {

// Initial value of the frame MAC: eight ASCII letters the server expects.
constexpr uint8_t kFrameIcv[8] = {'W', 'O', 'B', 'H', 'A', 'P', 'L', 'I'};

struct FrameKeys {
    TripleDesSchedule data;
    TripleDesSchedule mac;
};

bool LoadFrameKeys(FrameKeys& keys) {
    HsmSettings settings = CurrentHsmSettings();
    uint8_t key[16];
    if (!HsmKeyFromHex(settings.dataKeyHex, key)) return false;
    TripleDesSetKey(key, keys.data);
    if (!HsmKeyFromHex(settings.macKeyHex, key)) return false;
    TripleDesSetKey(key, keys.mac);
    explicit_bzero(key, sizeof key);
    return true;
}

// The frame keys' schedules, made once for each thread and each version of the settings (the
// keys are the same in every copy of the control; remaking them for every frame cost a fifth of
// a round trip). Null when a key text of the settings does not parse.
const FrameKeys* CurrentFrameKeys() {
    struct Cached {
        uint64_t generation = 0;
        bool usable = false;
        FrameKeys keys;
    };
    thread_local Cached cached;
    const uint64_t generation = HsmSettingsGeneration();
    if (cached.generation != generation) {
        cached.usable = LoadFrameKeys(cached.keys);
        cached.generation = generation;
    }
    return cached.usable ? &cached.keys : nullptr;
}

// MAC over the first headerAndCipher bytes of a frame (C + 2), padded with 80 and five zeros.
void FrameMac(const FrameKeys& keys, const uint8_t* frame, int headerAndCipher, uint8_t mac[4]) {
    uint8_t work[kNorthBufferSize] = {};
    std::memcpy(work, frame, headerAndCipher);
    work[headerAndCipher] = 0x80;
    TripleDesMac(headerAndCipher + 6, keys.mac, kFrameIcv, work, mac);
}

}  // namespace

int cm_north_seal(int payloadLength, const uint8_t* payload, uint8_t* out) {
    if (payloadLength < 0 || payloadLength > kNorthMaxPayload) return -1;
    const FrameKeys* frameKeys = CurrentFrameKeys();
    if (frameKeys == nullptr) return -1;
    const FrameKeys& keys = *frameKeys;
    const int c = 8 * ((payloadLength + 8) / 8);
    uint8_t block[kNorthBufferSize] = {};
    block[0] = static_cast<uint8_t>(payloadLength);
    if (payloadLength > 0) std::memcpy(block + 1, payload, payloadLength);
    if (payloadLength + 1 < c) block[payloadLength + 1] = 0x80;
    out[0] = 0x02;
    out[1] = static_cast<uint8_t>(c + 4);
    TripleDesEncryptEcb(c, out + 2, block, keys.data);
    FrameMac(keys, out, c + 2, out + 2 + c);
    return c + 6;
}

int cm_north_open(const uint8_t* frame, int n, int capacity, uint8_t* out) {
    if (capacity < n) return -1;
    if (n >= 1 && frame[0] != 0x02) return -2;
    if (n < 2 || frame[1] != n - 2) return -3;
    // Only whole-block frames can be opened; anything else would make the cipher run past the
    // frame (the keys are known to every client, so a matching MAC proves nothing about shape).
    if (n < 14 || n > kNorthMaxFrame || (n - 6) % 8 != 0) return -3;
    const FrameKeys* frameKeys = CurrentFrameKeys();
    if (frameKeys == nullptr) return -4;
    const FrameKeys& keys = *frameKeys;
    const int c = n - 6;
    uint8_t mac[4];
    FrameMac(keys, frame, c + 2, mac);
    uint8_t difference = 0;
    for (int i = 0; i < 4; ++i) difference |= static_cast<uint8_t>(mac[i] ^ frame[2 + c + i]);
    if (difference != 0) return -4;
    uint8_t block[kNorthBufferSize] = {};  // zeros past the block: a length of C reads one 00
    TripleDesDecryptEcb(c, block, frame + 2, keys.data);
    const int length = block[0];
    if (length < c - 8 || length > c) return -5;
    std::memcpy(out, block + 1, length);
    return length;
}
