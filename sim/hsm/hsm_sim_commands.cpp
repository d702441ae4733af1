#include "sim/hsm/hsm_sim_commands.h"

namespace sim::hsm {

namespace {

using crypto::Bytes;

int Index16(const Bytes& r, size_t at) { return r[at] << 8 | r[at + 1]; }

Bytes Success(std::uint8_t command, size_t length) {
    Bytes reply(length, 0x00);
    reply[0] = 'A';
    reply[1] = command;
    return reply;
}

std::span<const std::uint8_t> Span(const Bytes& r, size_t at, size_t n) { return {r.data() + at, n}; }

Bytes Cryptogram(const KeyStore& keys, const Bytes& r) {
    if (r.size() < 13) return ErrorReply(0x91, kErrorMalformed);
    const size_t n = r[12];
    if (r.size() != 8 * n + 23 || r[13 + 8 * n] != 0x00 || r[14 + 8 * n] != 0x08)
        return ErrorReply(0x91, kErrorMalformed);
    auto key = keys.Derive(Index16(r, 10), Span(r, 13, 8 * n));
    if (!key) return ErrorReply(0x91, kErrorNoSuchKey);
    Bytes cryptogram = crypto::TripleDesEncrypt(*key, Span(r, 15 + 8 * n, 8));
    Bytes reply = Success(0x91, 19);
    std::copy(cryptogram.begin(), cryptogram.end(), reply.begin() + 11);
    return reply;
}

Bytes KeyLoad(const KeyStore& keys, const Bytes& r) {
    if (r.size() < 31) return ErrorReply(0x9B, kErrorMalformed);
    const size_t np = r[18], nk = r[19], c = r[21];
    if (r[20] != 0x05 || r.size() != 44 + 8 * (np + nk) + c) return ErrorReply(0x9B, kErrorMalformed);
    auto protecting = keys.Derive(Index16(r, 10), Span(r, 31, 8 * np));
    auto loaded = keys.Derive(Index16(r, 12), Span(r, 31 + 8 * np, 8 * nk));
    if (!protecting || !loaded) return ErrorReply(0x9B, kErrorNoSuchKey);
    const size_t headAt = 31 + 8 * (np + nk);
    Bytes apduHead(r.begin() + headAt, r.begin() + headAt + 5);
    const size_t lc = apduHead[4];
    if (lc < 4 + 8 || (lc - 4) % 8 != 0) return ErrorReply(0x9B, kErrorMalformed);
    auto record = BuildKeyRecord(Span(r, headAt + 5, c), *loaded, lc - 4);
    if (!record) return ErrorReply(0x9B, kErrorRecordTooLong);
    Bytes enciphered = crypto::TripleDesEncrypt(*protecting, *record);
    Bytes command = apduHead;
    command.insert(command.end(), enciphered.begin(), enciphered.end());
    auto mac = crypto::SecureMessagingMac(*protecting, Span(r, 23, 4), command);
    Bytes reply = Success(0x9B, 15 + enciphered.size());
    reply[10] = static_cast<std::uint8_t>(enciphered.size());
    std::copy(enciphered.begin(), enciphered.end(), reply.begin() + 11);
    std::copy(mac.begin(), mac.end(), reply.begin() + 11 + enciphered.size());
    return reply;
}

Bytes UpdateMac(const KeyStore& keys, const Bytes& r) {
    if (r.size() < 14) return ErrorReply(0x86, kErrorMalformed);
    const size_t n = r[13];
    if (r.size() < 24 + 8 * n) return ErrorReply(0x86, kErrorMalformed);
    const size_t apduLength = static_cast<size_t>(Index16(r, 22 + 8 * n));
    if (r.size() != 24 + 8 * n + apduLength || apduLength < 5) return ErrorReply(0x86, kErrorMalformed);
    auto key = keys.Derive(Index16(r, 11), Span(r, 14, 8 * n));
    if (!key) return ErrorReply(0x86, kErrorNoSuchKey);
    auto mac = crypto::SecureMessagingMac(*key, Span(r, 14 + 8 * n, 4), Span(r, 24 + 8 * n, apduLength));
    Bytes reply = Success(0x86, 13);
    std::copy(mac.begin(), mac.end(), reply.begin() + 9);
    return reply;
}

Bytes DeriveKey(const KeyStore& keys, const Bytes& r) {
    if (r.size() != 37 || r[12] != 0x03) return ErrorReply(0x61, kErrorMalformed);
    auto key = keys.Derive(Index16(r, 10), Span(r, 13, 24));
    if (!key) return ErrorReply(0x61, kErrorNoSuchKey);
    Bytes reply = Success(0x61, 25);
    std::copy(key->begin(), key->end(), reply.begin() + 9);
    return reply;
}

}  // namespace

Bytes ErrorReply(std::uint8_t command, std::uint8_t code) {
    Bytes reply(10, 0x00);
    reply[0] = 'E';
    reply[1] = command;
    reply[9] = code;
    return reply;
}

std::optional<Bytes> BuildKeyRecord(std::span<const std::uint8_t> recordHead, const crypto::Key16& key,
                                    size_t recordLength) {
    Bytes record;
    const size_t c = recordHead.size();
    // Some card makers' heads begin with the record's own length byte (head minus that byte plus
    // the 16 key bytes); the others get it put in front.
    if (c == 0 || recordHead[0] != c - 1 + 16) record.push_back(static_cast<std::uint8_t>(c + 16));
    record.insert(record.end(), recordHead.begin(), recordHead.end());
    record.insert(record.end(), key.begin(), key.end());
    if (record.size() > recordLength) return std::nullopt;
    if (record.size() < recordLength) record.push_back(0x80);
    record.resize(recordLength, 0x00);
    return record;
}

Bytes HandleRequest(const KeyStore& keys, const Bytes& request) {
    if (request.size() < 10 || request[0] != 0xB0)
        return ErrorReply(request.size() > 1 ? request[1] : 0, kErrorUnknownCommand);
    switch (request[1]) {
    case 0x91: return Cryptogram(keys, request);
    case 0x9B: return KeyLoad(keys, request);
    case 0x86: return UpdateMac(keys, request);
    case 0x61: return DeriveKey(keys, request);
    default: return ErrorReply(request[1], kErrorUnknownCommand);
    }
}

}  // namespace sim::hsm
