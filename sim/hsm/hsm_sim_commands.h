// The commands of the simulated HSM, on opened request payloads:
//   B0 91  cryptogram of an EXTERNAL AUTHENTICATE: 3DES of challenge || 00 00 00 00
//   B0 9B  key write: the key record enciphered under the protecting key, and its
//          secure-messaging MAC over the WRITE KEY head and the enciphered record
//   B0 86  secure-messaging MAC of an UPDATE BINARY
//   B0 61  a 16-byte key diversified under three blocks
// A reply starts with "A" and the command code, or, when the HSM refuses, with "E", the command
// code and, in byte 9, one of the error codes below.
#pragma once

#include "sim/hsm/hsm_sim_keys.h"

namespace sim::hsm {

enum HsmError : std::uint8_t {
    kErrorUnknownCommand = 0x01,
    kErrorMalformed = 0x02,  // length or fields do not fit the command
    kErrorNoSuchKey = 0x10,
    kErrorRecordTooLong = 0x11,
};

crypto::Bytes HandleRequest(const KeyStore& keys, const crypto::Bytes& request);

crypto::Bytes ErrorReply(std::uint8_t command, std::uint8_t code);

// The record that a WRITE KEY carries: the length byte (unless the head begins with its own),
// the record head, the key, then 80 00 .. up to recordLength bytes. Nothing when it does not fit.
std::optional<crypto::Bytes> BuildKeyRecord(std::span<const std::uint8_t> recordHead, const crypto::Key16& key,
                                            size_t recordLength);

}  // namespace sim::hsm
