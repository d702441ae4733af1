#include "sim/crypto/des.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace sim::crypto {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The cipher contexts, each with its key schedule made, of the keys this thread used last. A
// simulator uses a few keys over and over (the HSM's frame keys, a card's MAC key block after
// block), so a key's schedule is made once rather than for every call.
class ContextCache {
public:
    // The context of the key and direction, ready for a new message.
    EVP_CIPHER_CTX* For(const std::uint8_t* key16, bool encrypt) {
        const int direction = encrypt ? 1 : 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            if (entry.encrypt == encrypt && std::equal(key16, key16 + 16, entry.key.begin())) {
                std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                            entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                // Keeps the key schedule, forgets what the last message left.
                if (EVP_CipherInit_ex(entries_.front().ctx.get(), nullptr, nullptr, nullptr, nullptr, direction) != 1)
                    throw std::runtime_error("OpenSSL: cannot set up DES-EDE");
                return entries_.front().ctx.get();
            }
        }
        std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key16, nullptr, direction) != 1)
            throw std::runtime_error("OpenSSL: cannot set up DES-EDE");
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (entries_.size() == kLimit) entries_.pop_back();
        Entry entry;
        std::copy(key16, key16 + 16, entry.key.begin());
        entry.encrypt = encrypt;
        entry.ctx = std::move(ctx);
        entries_.insert(entries_.begin(), std::move(entry));
        return entries_.front().ctx.get();
    }

private:
    static constexpr std::size_t kLimit = 8;
    struct Entry {
        Entry() = default;
        Entry(Entry&&) = default;
        Entry& operator=(Entry&&) = default;
        ~Entry() { OPENSSL_cleanse(key.data(), key.size()); }
        std::array<std::uint8_t, 16> key{};
        bool encrypt = true;
        std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
    };
    std::vector<Entry> entries_;
};

// Two-key triple DES in ECB mode over whole blocks; single DES is the case K1 = K2.
Bytes EdeEcb(const std::uint8_t* key16, std::span<const std::uint8_t> data, bool encrypt) {
    if (data.size() % 8 != 0) throw std::invalid_argument("DES data must be whole 8-byte blocks");
    thread_local ContextCache contexts;
    EVP_CIPHER_CTX* ctx = contexts.For(key16, encrypt);
    Bytes out(data.size() + 8);
    int len = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + len, &tail) != 1)
        throw std::runtime_error("OpenSSL: DES-EDE failed");
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

Block ToBlock(const Bytes& b) {
    Block out{};
    std::copy_n(b.begin(), 8, out.begin());
    return out;
}

std::array<std::uint8_t, 16> Doubled(const Key8& key) {
    std::array<std::uint8_t, 16> k{};
    std::copy(key.begin(), key.end(), k.begin());
    std::copy(key.begin(), key.end(), k.begin() + 8);
    return k;
}

Block CbcMac(const std::uint8_t* key16, std::span<const std::uint8_t> padded, const Block& iv) {
    if (padded.size() % 8 != 0) throw std::invalid_argument("MAC data must be padded to whole blocks");
    Block chain = iv;
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        for (std::size_t j = 0; j < 8; ++j) chain[j] ^= padded[i + j];
        chain = ToBlock(EdeEcb(key16, chain, true));
    }
    return chain;
}

}  // namespace

Bytes TripleDesEncrypt(const Key16& key, std::span<const std::uint8_t> data) { return EdeEcb(key.data(), data, true); }

Bytes TripleDesDecrypt(const Key16& key, std::span<const std::uint8_t> data) { return EdeEcb(key.data(), data, false); }

Block TripleDesEncryptBlock(const Key16& key, const Block& block) { return ToBlock(EdeEcb(key.data(), block, true)); }

Block DesEncryptBlock(const Key8& key, const Block& block) { return ToBlock(EdeEcb(Doubled(key).data(), block, true)); }

Block DesDecryptBlock(const Key8& key, const Block& block) {
    return ToBlock(EdeEcb(Doubled(key).data(), block, false));
}

Bytes PadIso(std::span<const std::uint8_t> data) {
    Bytes out(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % 8 != 0) out.push_back(0x00);
    return out;
}

Block DesCbcMac(const Key8& key, std::span<const std::uint8_t> padded, const Block& iv) {
    return CbcMac(Doubled(key).data(), padded, iv);
}

Block RetailMac(const Key16& key, std::span<const std::uint8_t> padded, const Block& iv) {
    Key8 k1{};
    Key8 k2{};
    std::copy_n(key.begin(), 8, k1.begin());
    std::copy_n(key.begin() + 8, 8, k2.begin());
    const Block last = DesCbcMac(k1, padded, iv);
    return DesEncryptBlock(k1, DesDecryptBlock(k2, last));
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
