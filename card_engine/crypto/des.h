// DES (FIPS 46-3), DES in ECB mode, two-key triple DES and the two ISO/IEC 9797-1 MACs that the
// card engine uses: algorithm 3 (the retail MAC) and algorithm 1 (single-DES CBC-MAC).
//
// Pure functions over caller buffers; nothing is allocated and no state is kept. Key parity
// bits are ignored. Blocks are 8 bytes; the block routines take them as two 32-bit halves, the
// left half being bytes 0-3 and the right half bytes 4-7, first byte most significant.
//
// Whole blocks: for a byte count n that is not a multiple of 8 the ECB routines write
// ceil(n / 8) whole blocks, so the output must hold that many bytes. The input is read for n
// bytes only: the rest of a partial last block is taken as zero bytes (the buffer past n is
// never read). Nothing pads beyond that; callers add ISO/IEC 9797-1 padding (80 00 ..) before
// a MAC themselves.
#pragma once

#include <cstddef>
#include <cstdint>

// The 16 round keys of one DES key, in the form the block routines consume: per round two
// words, each holding four 6-bit groups of the round key (groups 1,3,5,7 and 2,4,6,8).
struct DesKeySchedule {
    uint32_t round[16][2];
};

// Two-key triple DES: schedules for K1, K2 and K1, in this order.
using TripleDesSchedule = DesKeySchedule[3];

// Gathers count bits (count <= 64) from the 64-bit source source[0]:source[1]. table[i] is the
// index of the source bit that becomes output bit i (index 0 is the most significant bit of
// source[0], 63 the least significant bit of source[1]); -1 gives a zero bit. Output bit 0 is
// the most significant of the count bits returned in the low bits of the result.
uint64_t DesPermute(int count, const int8_t table[], const uint32_t source[2]);

// Builds the schedule of an 8-byte DES key.
void DesSetKey(const uint8_t key[8], DesKeySchedule& schedule);

// Enciphers / deciphers one block given as its two halves, in place.
void DesEncryptBlock(const DesKeySchedule& schedule, uint32_t& left, uint32_t& right);
void DesDecryptBlock(const DesKeySchedule& schedule, uint32_t& left, uint32_t& right);

// ECB over ceil(n / 8) blocks; nothing for n = 0. out and in may be the same buffer.
void DesEncryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule& schedule);
void DesDecryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule& schedule);

// Builds the three schedules K1, K2, K1 of a 16-byte two-key triple-DES key (K1 = bytes 0-7,
// K2 = bytes 8-15).
void TripleDesSetKey(const uint8_t key[16], TripleDesSchedule& schedule);

// Two-key triple DES in ECB mode (E K1, D K2, E K1 per block; the reverse to decipher), with the
// whole-block rules above. out and in may be the same buffer.
void TripleDesEncryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule schedule[3]);
void TripleDesDecryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule schedule[3]);

// ISO/IEC 9797-1 MAC algorithm 3 over ceil(n / 8) blocks (n >= 1) with the given initial value:
// CBC under K1 (schedule[0]), then the last chain deciphered under K2 (schedule[1]) and
// enciphered under K1. The MAC is the first 4 bytes.
void TripleDesMac(size_t n, const DesKeySchedule schedule[3], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4]);

// ISO/IEC 9797-1 MAC algorithm 1 (single-DES CBC-MAC, initial value zero) over ceil(n / 8)
// blocks (n >= 1). The MAC is the first 4 bytes of the last chain value.
void DesMac(size_t n, uint8_t mac[4], const DesKeySchedule& schedule, const uint8_t* data);
