// Single DES and its key schedules are OpenSSL's legacy API: its EVP interface offers single DES
// only through the legacy provider, and costs a context set-up for every call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/crypto/des.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace sim::crypto {
namespace {

// The key schedules of a 16-byte key's halves.
struct Schedules {
    DES_key_schedule k1;
    DES_key_schedule k2;
};

// The schedules of the keys this thread used last. A simulator uses a few keys over and over (the
// HSM's frame keys, a card's MAC key block after block), so a key's schedules are made once rather
// than for every call. A new key takes the place of the one unused longest; entries never move.
class ScheduleCache {
public:
    ~ScheduleCache() { OPENSSL_cleanse(entries_.data(), sizeof entries_); }

    Schedules& For(const std::uint8_t* key16) {
        ++clock_;
        Entry* oldest = &entries_[0];
        for (Entry& entry : entries_) {
            if (entry.lastUse != 0 && std::equal(key16, key16 + 16, entry.key.begin())) {
                entry.lastUse = clock_;
                return entry.schedules;
            }
            if (entry.lastUse < oldest->lastUse) oldest = &entry;
        }
        Entry& entry = *oldest;
        entry.lastUse = clock_;
        std::copy(key16, key16 + 16, entry.key.begin());
        DES_cblock half;
        std::copy(key16, key16 + 8, half);
        DES_set_key_unchecked(&half, &entry.schedules.k1);
        std::copy(key16 + 8, key16 + 16, half);
        DES_set_key_unchecked(&half, &entry.schedules.k2);
        OPENSSL_cleanse(half, sizeof half);
        return entry.schedules;
    }

private:
    struct Entry {
        std::uint64_t lastUse = 0;  // 0: empty
        std::array<std::uint8_t, 16> key{};
        Schedules schedules{};
    };
    std::array<Entry, 8> entries_{};
    std::uint64_t clock_ = 0;
};

Schedules& SchedulesFor(const std::uint8_t* key16) {
    thread_local ScheduleCache cache;
    return cache.For(key16);
}

// Two-key triple DES (E K1, D K2, E K1) of one block, or its inverse.
void EdeBlock(Schedules& s, const std::uint8_t* in, std::uint8_t* out, bool encrypt) {
    DES_cblock block;
    std::copy_n(in, 8, block);
    DES_ecb3_encrypt(&block, reinterpret_cast<DES_cblock*>(out), &s.k1, &s.k2, &s.k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

// Single DES of one block.
void SingleBlock(DES_key_schedule& k, const std::uint8_t* in, std::uint8_t* out, bool encrypt) {
    DES_cblock block;
    std::copy_n(in, 8, block);
    DES_ecb_encrypt(&block, reinterpret_cast<DES_cblock*>(out), &k, encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

// Single-DES CBC chain under k over data padded to whole blocks, from chain's value.
void CbcChain(DES_key_schedule& k, std::span<const std::uint8_t> padded, Block& chain) {
    if (padded.size() % 8 != 0) throw std::invalid_argument("MAC data must be padded to whole blocks");
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        for (std::size_t j = 0; j < 8; ++j) chain[j] ^= padded[i + j];
        SingleBlock(k, chain.data(), chain.data(), true);
    }
}

// Two-key triple DES in ECB mode over whole blocks.
Bytes EdeEcb(const std::uint8_t* key16, std::span<const std::uint8_t> data, bool encrypt) {
    if (data.size() % 8 != 0) throw std::invalid_argument("DES data must be whole 8-byte blocks");
    Schedules& schedules = SchedulesFor(key16);
    Bytes out(data.size());
    for (std::size_t i = 0; i < data.size(); i += 8) EdeBlock(schedules, data.data() + i, out.data() + i, encrypt);
    return out;
}

std::array<std::uint8_t, 16> Doubled(const Key8& key) {
    std::array<std::uint8_t, 16> k{};
    std::copy(key.begin(), key.end(), k.begin());
    std::copy(key.begin(), key.end(), k.begin() + 8);
    return k;
}

// The schedule of a single-DES key (kept as the key twice over).
DES_key_schedule& SingleSchedule(const Key8& key) { return SchedulesFor(Doubled(key).data()).k1; }

Block SingleDes(const Key8& key, const Block& block, bool encrypt) {
    Block out{};
    SingleBlock(SingleSchedule(key), block.data(), out.data(), encrypt);
    return out;
}

}  // namespace

Bytes TripleDesEncrypt(const Key16& key, std::span<const std::uint8_t> data) { return EdeEcb(key.data(), data, true); }

Bytes TripleDesDecrypt(const Key16& key, std::span<const std::uint8_t> data) { return EdeEcb(key.data(), data, false); }

Block TripleDesEncryptBlock(const Key16& key, const Block& block) {
    Block out{};
    EdeBlock(SchedulesFor(key.data()), block.data(), out.data(), true);
    return out;
}

Block DesEncryptBlock(const Key8& key, const Block& block) { return SingleDes(key, block, true); }

Block DesDecryptBlock(const Key8& key, const Block& block) { return SingleDes(key, block, false); }

Bytes PadIso(std::span<const std::uint8_t> data) {
    Bytes out(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % 8 != 0) out.push_back(0x00);
    return out;
}

Block DesCbcMac(const Key8& key, std::span<const std::uint8_t> padded, const Block& iv) {
    Block chain = iv;
    CbcChain(SingleSchedule(key), padded, chain);
    return chain;
}

Block RetailMac(const Key16& key, std::span<const std::uint8_t> padded, const Block& iv) {
    Schedules& schedules = SchedulesFor(key.data());
    Block chain = iv;
    CbcChain(schedules.k1, padded, chain);
    SingleBlock(schedules.k2, chain.data(), chain.data(), false);
    SingleBlock(schedules.k1, chain.data(), chain.data(), true);
    return chain;
}

std::array<std::uint8_t, 4> SecureMessagingMac(const Key16& key, std::span<const std::uint8_t> challenge,
                                               std::span<const std::uint8_t> command) {
    if (challenge.size() > 8) throw std::invalid_argument("challenge longer than 8 bytes");
    Block iv{};
    std::copy(challenge.begin(), challenge.end(), iv.begin());
    const Block mac = RetailMac(key, PadIso(command), iv);
    return {mac[0], mac[1], mac[2], mac[3]};
}

std::array<std::uint8_t, 4> PurseMac(const Key8& sessionKey, std::span<const std::uint8_t> data) {
    const Block mac = DesCbcMac(sessionKey, PadIso(data));
    return {mac[0], mac[1], mac[2], mac[3]};
}

std::array<std::uint8_t, 4> Tac(const Key16& tacKey, std::span<const std::uint8_t> data) {
    Key8 k{};
    for (std::size_t i = 0; i < 8; ++i) k[i] = tacKey[i] ^ tacKey[i + 8];
    return PurseMac(k, data);
}

Key8 SessionKey(const Key16& key, const Block& input) { return TripleDesEncryptBlock(key, input); }

bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sim::crypto
