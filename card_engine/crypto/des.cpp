// Table-driven DES: the S-boxes are merged with the permutation P into eight tables of 64 words
// (built at compile time from the standard's tables), round keys are pre-split into 6-bit
// groups, and the initial and final permutations are done by bit swaps (checked against the
// standard's tables at compile time). Inside the rounds both halves are kept rotated left by
// one bit, so that every 6-bit group of the expansion is a plain shift and mask.
#include "card_engine/crypto/des.h"

#include <cstring>

namespace {

// ---- The tables of FIPS 46-3 (bit positions count from 1, most significant first) ----

// clang-format off
constexpr int8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// clang-format on

// clang-format off
constexpr int8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// clang-format on

constexpr int kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// clang-format off
constexpr int8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// clang-format on

// clang-format off
constexpr int8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4,  25,
};
// clang-format on

// clang-format off
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0, 9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};
// clang-format on

constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }

// ---- S-boxes merged with P, in the rotated form the rounds use ----

struct SpTables {
    uint32_t t[8][64];
};

constexpr SpTables MakeSpTables() {
    SpTables sp{};
    for (int box = 0; box < 8; ++box) {
        for (int group = 0; group < 64; ++group) {
            const int row = ((group >> 4) & 2) | (group & 1);
            const int column = (group >> 1) & 0xF;
            const uint32_t placed = uint32_t(kSbox[box][row * 16 + column]) << (28 - 4 * box);
            uint32_t permuted = 0;
            for (int i = 0; i < 32; ++i)
                if ((placed >> (32 - kP[i])) & 1) permuted |= 1u << (31 - i);
            sp.t[box][group] = Rotl(permuted, 1);
        }
    }
    return sp;
}

constexpr SpTables kSp = MakeSpTables();

// The Feistel function on a rotated half. Groups 1,3,5,7 of the expansion are the bytes of the
// half rotated right by 4; groups 2,4,6,8 are the bytes of the half itself.
inline uint32_t Feistel(uint32_t half, const uint32_t key[2]) {
    uint32_t w = Rotr(half, 4) ^ key[0];
    uint32_t f =
        kSp.t[6][w & 0x3F] ^ kSp.t[4][(w >> 8) & 0x3F] ^ kSp.t[2][(w >> 16) & 0x3F] ^ kSp.t[0][(w >> 24) & 0x3F];
    w = half ^ key[1];
    f ^= kSp.t[7][w & 0x3F] ^ kSp.t[5][(w >> 8) & 0x3F] ^ kSp.t[3][(w >> 16) & 0x3F] ^ kSp.t[1][(w >> 24) & 0x3F];
    return f;
}

// ---- Initial and final permutation by bit swaps; both halves leave / enter rotated by one ----

constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
    uint32_t w = ((l >> 4) ^ r) & 0x0F0F0F0F;
    r ^= w;
    l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000FFFF;
    r ^= w;
    l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333;
    l ^= w;
    r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00FF00FF;
    l ^= w;
    r ^= w << 8;
    r = Rotl(r, 1);
    w = (l ^ r) & 0xAAAAAAAA;
    l ^= w;
    r ^= w;
    l = Rotl(l, 1);
}

// Takes the halves as the rounds leave them (a = L16, b = R16, rotated) and gives the output
// block FP(R16 L16) as left and right half.
constexpr void FinalPermutation(uint32_t a, uint32_t b, uint32_t& left, uint32_t& right) {
    b = Rotr(b, 1);
    uint32_t w = (a ^ b) & 0xAAAAAAAA;
    a ^= w;
    b ^= w;
    a = Rotr(a, 1);
    w = ((a >> 8) ^ b) & 0x00FF00FF;
    b ^= w;
    a ^= w << 8;
    w = ((a >> 2) ^ b) & 0x33333333;
    b ^= w;
    a ^= w << 2;
    w = ((b >> 16) ^ a) & 0x0000FFFF;
    a ^= w;
    b ^= w << 16;
    w = ((b >> 4) ^ a) & 0x0F0F0F0F;
    a ^= w;
    b ^= w << 4;
    left = b;
    right = a;
}

// Check of the bit swaps against the standard's initial permutation, bit by bit.
constexpr uint64_t PermuteByTable(const int8_t table[64], uint64_t x, bool inverse) {
    uint64_t out = 0;
    for (int i = 0; i < 64; ++i) {
        if (!inverse) {
            if ((x >> (64 - table[i])) & 1) out |= uint64_t(1) << (63 - i);
        } else {
            if ((x >> (63 - i)) & 1) out |= uint64_t(1) << (64 - table[i]);
        }
    }
    return out;
}

constexpr bool BitSwapsMatchTables() {
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t x = uint64_t(1) << bit;
        uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
        InitialPermutation(l, r);
        const uint64_t ip = PermuteByTable(kIp, x, false);
        if (l != Rotl(uint32_t(ip >> 32), 1) || r != Rotl(uint32_t(ip), 1)) return false;
        uint32_t left = 0, right = 0;
        FinalPermutation(Rotl(uint32_t(x), 1), Rotl(uint32_t(x >> 32), 1), left, right);
        const uint64_t fp = PermuteByTable(kIp, x, true);
        if (left != uint32_t(fp >> 32) || right != uint32_t(fp)) return false;
    }
    return true;
}
static_assert(BitSwapsMatchTables(), "initial/final permutation bit swaps disagree with the standard");

// ---- Rounds ----

template <bool kDecrypt>
inline void Rounds(const DesKeySchedule& ks, uint32_t& a, uint32_t& b) {
    for (int i = 0; i < 16; i += 2) {
        a ^= Feistel(b, ks.round[kDecrypt ? 15 - i : i]);
        b ^= Feistel(a, ks.round[kDecrypt ? 14 - i : i + 1]);
    }
}

template <bool kDecrypt>
inline void CryptBlock(const DesKeySchedule& ks, uint32_t& left, uint32_t& right) {
    uint32_t a = left, b = right;
    InitialPermutation(a, b);
    Rounds<kDecrypt>(ks, a, b);
    FinalPermutation(a, b, left, right);
}

// E K1, D K2, E K1 (or the reverse); the permutations between the stages cancel out, only the
// halves swap.
template <bool kDecrypt>
inline void TripleCryptBlock(const DesKeySchedule ks[3], uint32_t& left, uint32_t& right) {
    uint32_t a = left, b = right;
    InitialPermutation(a, b);
    Rounds<kDecrypt>(ks[kDecrypt ? 2 : 0], a, b);
    Rounds<!kDecrypt>(ks[1], b, a);
    Rounds<kDecrypt>(ks[kDecrypt ? 0 : 2], a, b);
    FinalPermutation(a, b, left, right);
}

inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Runs op(left, right) over ceil(n / 8) blocks; a partial last block is read through a zeroed
// copy so that nothing past n is read.
template <typename BlockOp>
inline void ForEachBlock(size_t n, uint8_t* out, const uint8_t* in, BlockOp op) {
    const size_t whole = n / 8;
    for (size_t i = 0; i < whole; ++i, in += 8, out += 8) {
        uint32_t l = Load32(in), r = Load32(in + 4);
        op(l, r);
        Store32(out, l);
        Store32(out + 4, r);
    }
    if (n % 8) {
        uint8_t block[8] = {};
        std::memcpy(block, in, n % 8);
        uint32_t l = Load32(block), r = Load32(block + 4);
        op(l, r);
        Store32(out, l);
        Store32(out + 4, r);
    }
}

// CBC chain over ceil(n / 8) blocks under one schedule, starting from (l, r).
inline void CbcChain(size_t n, const uint8_t* data, const DesKeySchedule& ks, uint32_t& l, uint32_t& r) {
    const size_t whole = n / 8;
    for (size_t i = 0; i < whole; ++i, data += 8) {
        l ^= Load32(data);
        r ^= Load32(data + 4);
        CryptBlock<false>(ks, l, r);
    }
    if (n % 8) {
        uint8_t block[8] = {};
        std::memcpy(block, data, n % 8);
        l ^= Load32(block);
        r ^= Load32(block + 4);
        CryptBlock<false>(ks, l, r);
    }
}

}  // namespace

uint64_t DesPermute(int count, const int8_t table[], const uint32_t source[2]) {
    uint64_t out = 0;
    for (int i = 0; i < count; ++i) {
        const int index = table[i];
        const uint64_t bit = index < 0 ? 0 : (source[index / 32] >> (31 - index % 32)) & 1;
        out = (out << 1) | bit;
    }
    return out;
}

void DesSetKey(const uint8_t key[8], DesKeySchedule& schedule) {
    int8_t pc1[56], pc2[48];
    for (int i = 0; i < 56; ++i) pc1[i] = int8_t(kPc1[i] - 1);
    for (int i = 0; i < 48; ++i) pc2[i] = int8_t(kPc2[i] - 1);

    const uint32_t keyWords[2] = {Load32(key), Load32(key + 4)};
    const uint64_t cd = DesPermute(56, pc1, keyWords);
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = uint32_t(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        const int s = kKeyShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        // C and D left-aligned in 64 bits, so that PC-2's positions index them directly.
        const uint32_t cdWords[2] = {c << 4 | d >> 24, d << 8};
        const uint64_t k = DesPermute(48, pc2, cdWords);
        uint32_t groups[8];
        for (int g = 0; g < 8; ++g) groups[g] = uint32_t(k >> (42 - 6 * g)) & 0x3F;
        schedule.round[round][0] = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
        schedule.round[round][1] = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
    }
}

void DesEncryptBlock(const DesKeySchedule& schedule, uint32_t& left, uint32_t& right) {
    CryptBlock<false>(schedule, left, right);
}

void DesDecryptBlock(const DesKeySchedule& schedule, uint32_t& left, uint32_t& right) {
    CryptBlock<true>(schedule, left, right);
}

void DesEncryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule& schedule) {
    ForEachBlock(n, out, in, [&](uint32_t& l, uint32_t& r) { CryptBlock<false>(schedule, l, r); });
}

void DesDecryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule& schedule) {
    ForEachBlock(n, out, in, [&](uint32_t& l, uint32_t& r) { CryptBlock<true>(schedule, l, r); });
}

void TripleDesSetKey(const uint8_t key[16], TripleDesSchedule& schedule) {
    DesSetKey(key, schedule[0]);
    DesSetKey(key + 8, schedule[1]);
    schedule[2] = schedule[0];
}

void TripleDesEncryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule schedule[3]) {
    ForEachBlock(n, out, in, [&](uint32_t& l, uint32_t& r) { TripleCryptBlock<false>(schedule, l, r); });
}

void TripleDesDecryptEcb(size_t n, uint8_t* out, const uint8_t* in, const DesKeySchedule schedule[3]) {
    ForEachBlock(n, out, in, [&](uint32_t& l, uint32_t& r) { TripleCryptBlock<true>(schedule, l, r); });
}

void TripleDesMac(size_t n, const DesKeySchedule schedule[3], const uint8_t iv[8], const uint8_t* data,
                  uint8_t mac[4]) {
    uint32_t l = Load32(iv), r = Load32(iv + 4);
    CbcChain(n, data, schedule[0], l, r);
    CryptBlock<true>(schedule[1], l, r);
    CryptBlock<false>(schedule[0], l, r);
    Store32(mac, l);
}

void DesMac(size_t n, uint8_t mac[4], const DesKeySchedule& schedule, const uint8_t* data) {
    uint32_t l = 0, r = 0;
    CbcChain(n, data, schedule, l, r);
    Store32(mac, l);
}
