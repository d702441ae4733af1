// The frame in which every request to the HSM interface server and every reply travels:
//
//   02 | LEN | ciphertext (C bytes) | MAC (4 bytes)          LEN = C + 4, a frame is C + 6 bytes
//
// The ciphertext is two-key triple DES in ECB mode, under the frame data key, of the block
// [L][the L payload bytes][80][00 ..] cut to C = 8 * floor((L + 8) / 8) bytes (so no 80 when
// L + 1 is a multiple of 8). The MAC is ISO/IEC 9797-1 algorithm 3 under the frame MAC key with
// the frame ICV as initial value, over the first C + 2 bytes followed by 80 00 00 00 00 00.
// The two keys are settings (north_settings.h); the ICV is fixed by the server's protocol.
#pragma once

#include <cstdint>

constexpr int kNorthMaxPayload = 247;  // C at most 248
constexpr int kNorthMaxFrame = 254;    // LEN at most 252
constexpr int kNorthBufferSize = 256;

// Seals a payload of L bytes (0 <= L <= 247) into out (at least C + 6 bytes) and returns the
// frame length C + 6; returns -1, writing nothing, for a length out of range or bad key settings.
int cm_north_seal(int payloadLength, const uint8_t* payload, uint8_t* out);

// Opens a received frame of n bytes into out, which holds capacity bytes. Returns the payload
// length (0 or more), or, writing nothing:
//   -1  the frame is longer than the capacity
//   -2  the first byte is not 02
//   -3  LEN is not n - 2, or n is not a frame length (14 to 254 bytes, C a multiple of 8)
//   -4  the MAC is wrong
//   -5  the payload length byte is not between C - 8 and C
// A length byte equal to C is accepted: the payload then ends in one 00 byte past the block.
int cm_north_open(const uint8_t* frame, int n, int capacity, uint8_t* out);
