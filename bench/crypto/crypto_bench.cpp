// Throughput of our DES-ECB, two-key 3DES-ECB and retail MAC against OpenSSL's libcrypto over the
// same data, in one run. OpenSSL is measured through its single-DES routines and through EVP;
// the ratio is ours against the faster of the two.
//
//   crypto_bench [--seconds S]      (seconds per measurement, default 0.5)
//
// Figures only mean something from an optimised build without sanitizers (make bench).
#define OPENSSL_SUPPRESS_DEPRECATED  // single DES is OpenSSL's legacy API
#include "card_engine/crypto/des.h"
#include "platform/cli/command_line.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Every measurement covers this many bytes. It is a multiple of the 8-byte DES block, so no ECB or
// CBC call needs padding, and Throughput's MB/s assumes each op covers exactly this much.
constexpr size_t kBufferSize = 16 * 1024;
// Set by --seconds within 0 to 600. At 0, Throughput still runs one batch of 16 calls.
double g_seconds = 0.5;

// Runs op over the buffer until the time is used up; returns MB/s.
double Throughput(const std::function<void()>& op) {
    using Clock = std::chrono::steady_clock;
    // The first call is left out of the timing, so the work it does first is not measured.
    op();  // warm up
    size_t rounds = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The clock is read once per batch of 16 calls, and at least one batch always runs.
    do {
        for (int i = 0; i < 16; ++i) op();
        rounds += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < g_seconds);
    // For example, 640 rounds in 0.5 s give 640 * 16384 / 0.5 / 1e6, about 20.97 MB/s.
    return double(rounds) * kBufferSize / elapsed / 1e6;
}

// Returns 0 when the cipher could not be fetched. Report then shows 0 for EVP, and the ratio falls
// back to the DES_* figure. The context is set up once, outside the timing, with padding off, so
// each timed op is one EncryptUpdate over the whole buffer. ECB ignores the zero IV.
double EvpThroughput(const EVP_CIPHER* cipher, const uint8_t* key, uint8_t* out, const uint8_t* in) {
    if (cipher == nullptr) return 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {};
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const double mbs = Throughput([&] {
        int len = 0;
        EVP_EncryptUpdate(ctx, out, &len, in, int(kBufferSize));
    });
    EVP_CIPHER_CTX_free(ctx);
    return mbs;
}

void Report(const char* name, double ours, double low, double evp) {
    // The ratio compares ours with the faster OpenSSL route. When both are 0, it prints 0 instead
    // of dividing by zero.
    const double best = std::max(low, evp);
    std::printf("%-16s ours %8.1f MB/s   OpenSSL DES_* %8.1f MB/s   OpenSSL EVP %8.1f MB/s   ratio %.2f\n", name, ours,
                low, evp, best > 0 ? ours / best : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "crypto_bench",
        "Throughput of our DES-ECB, two-key 3DES-ECB and retail MAC against OpenSSL's over the same data,\n"
        "with the ratio ours/OpenSSL. Figures only mean something from the optimised build (make bench).");
    cli.Decimal("--seconds", "S", "time of each measurement in seconds", 0, 600, true, &g_seconds);
    // A value from Parse ends the program with that code before anything is measured.
    if (auto exit = cli.Parse(argc, argv)) return *exit;
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build with `make bench` for real figures\n");
#endif
    // Loading a provider explicitly stops OpenSSL loading the default one by itself, so default is
    // loaded too, for 3DES. Single DES needs legacy. Without legacy, both DES fetches stay null,
    // and their EVP columns read 0.
    OSSL_PROVIDER* defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    const bool legacy = legacyProvider != nullptr;
    EVP_CIPHER* evpDes = legacy ? EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr) : nullptr;
    EVP_CIPHER* evpDesCbc = legacy ? EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr) : nullptr;
    EVP_CIPHER* evp3Des = EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);

    std::vector<uint8_t> in(kBufferSize), out(kBufferSize);
    // A fixed pattern of bytes that are not all the same: in[1] = 138, in[2] = 13 (269 mod 256).
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 131 + 7);
    // The two 8-byte halves of this key become k1 and k2 for OpenSSL's two-key 3DES.
    const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const uint8_t iv[8] = {};

    DesKeySchedule ours;
    DesSetKey(key, ours);
    TripleDesSchedule ours3;
    TripleDesSetKey(key, ours3);
    DES_key_schedule k1, k2;
    DES_cblock half1, half2;
    std::memcpy(half1, key, 8);
    std::memcpy(half2, key + 8, 8);
    // This call makes no parity or weak-key check, so these bytes are taken as they are.
    DES_set_key_unchecked(&half1, &k1);
    DES_set_key_unchecked(&half2, &k2);

    std::printf("buffer %zu bytes, %.2f s per measurement\n", kBufferSize, g_seconds);

    // DES-ECB
    {
        const double o = Throughput([&] { DesEncryptEcb(kBufferSize, out.data(), in.data(), ours); });
        const double l = Throughput([&] {
            // OpenSSL's single-DES call handles one 8-byte block, so the loop makes 2048 calls per
            // buffer. The const_cast only fits the legacy signature, and the input is not written.
            for (size_t i = 0; i < kBufferSize; i += 8)
                DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(&in[i])),
                                reinterpret_cast<DES_cblock*>(&out[i]), &k1, DES_ENCRYPT);
        });
        Report("DES-ECB", o, l, EvpThroughput(evpDes, key, out.data(), in.data()));
    }
    // Two-key 3DES-ECB
    {
        const double o = Throughput([&] { TripleDesEncryptEcb(kBufferSize, out.data(), in.data(), ours3); });
        const double l = Throughput([&] {
            // Passing k1, k2, k1 gives the E K1, D K2, E K1 order of two-key 3DES.
            for (size_t i = 0; i < kBufferSize; i += 8)
                DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(&in[i])),
                                 reinterpret_cast<DES_cblock*>(&out[i]), &k1, &k2, &k1, DES_ENCRYPT);
        });
        Report("3DES-ECB (2key)", o, l, EvpThroughput(evp3Des, key, out.data(), in.data()));
    }
    // Retail MAC (ISO/IEC 9797-1 algorithm 3): CBC under K1, then D K2, E K1 on the last block.
    {
        uint8_t mac[4];
        const double o = Throughput([&] { TripleDesMac(kBufferSize, ours3, iv, in.data(), mac); });
        // Takes the last CBC ciphertext block, decrypts it under K2 and encrypts it under K1. The
        // first 4 bytes become the MAC, the same width as ours.
        auto finish = [&](const uint8_t* last) {
            DES_cblock a, b;
            std::memcpy(a, last, 8);
            DES_ecb_encrypt(&a, &b, &k2, DES_DECRYPT);
            DES_ecb_encrypt(&b, &a, &k1, DES_ENCRYPT);
            std::memcpy(mac, a, 4);
        };
        const double l = Throughput([&] {
            // The chain restarts at zero on every op, matching the zero iv given to ours.
            // DES_ncbc_encrypt updates it in place.
            DES_cblock chain = {};
            DES_ncbc_encrypt(in.data(), out.data(), long(kBufferSize), &k1, &chain, DES_ENCRYPT);
            finish(&out[kBufferSize - 8]);
        });
        double e = 0;
        if (evpDesCbc) {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            e = Throughput([&] {
                int len = 0;
                // Unlike EvpThroughput, the init is inside the timed op, so each MAC starts from
                // the zero IV, and the EVP column includes that setup.
                EVP_EncryptInit_ex(ctx, evpDesCbc, nullptr, key, iv);
                EVP_CIPHER_CTX_set_padding(ctx, 0);
                EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(kBufferSize));
                finish(&out[kBufferSize - 8]);
            });
            EVP_CIPHER_CTX_free(ctx);
        }
        Report("retail MAC", o, l, e);
    }
    // EVP_CIPHER_free accepts null, so a cipher that was never fetched needs no check. The
    // providers are unloaded after the ciphers fetched from them are freed.
    EVP_CIPHER_free(evpDes);
    EVP_CIPHER_free(evpDesCbc);
    EVP_CIPHER_free(evp3Des);
    if (legacyProvider) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider) OSSL_PROVIDER_unload(defaultProvider);
    return 0;
}
