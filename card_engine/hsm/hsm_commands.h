// Commands to the HSM behind the HSM interface server: the synchronous request/reply exchange
// over the process-wide client (north_client.h), the request payloads, and the derivation of
// card keys. The commands that also talk to a card are in hsm_card_commands.h.
//
// Every request payload starts with B0, the command code and eight 00 bytes; numbers are
// big-endian. A reply starts with its status, "A" for success; otherwise its byte 9 holds the
// HSM's error code.
//
// Results: 0 success; -2 the HSM refused the command; -4 the request could not be sent; -5 no
// usable reply (none within the wait limit, the connection lost, a frame that does not open, or
// a reply too short for the bytes the command reads). Each failure shows its message.
#pragma once

#include <cstdint>

// Sends the request held in buffer (requestLength bytes) and waits for its reply, whose payload
// replaces the request in buffer. capacity is the buffer's size, compared with the length of the
// whole reply frame. An empty reply is dropped and the wait goes on.
int HsmExchange(int requestLength, uint8_t* buffer, int capacity, const char* stepName);

// As HsmExchange; a successful reply must hold at least minReplyLength bytes, and its length is
// stored in replyLength.
int HsmExchangeReply(int requestLength, uint8_t* buffer, int capacity, const char* stepName, int minReplyLength,
                     int* replyLength);

// Request payloads; each returns its length.
// B0 91: cryptogram of an EXTERNAL AUTHENTICATE (8n + 23 bytes).
int HsmBuildCryptogramRequest(uint8_t* out, int keyIndex, int n, const uint8_t* diversifier,
                              const uint8_t challenge[4]);
// B0 9B: enciphered key record and MAC of a key write (44 + 8 (np + nk) + c bytes).
int HsmBuildKeyLoadRequest(uint8_t* out, int protectingKeyIndex, int loadedKeyIndex, int np, int nk,
                           const uint8_t challenge[4], const uint8_t* diversifier, const uint8_t apduHead[5],
                           const uint8_t* recordHead, int c);
// B0 86: MAC of a secured UPDATE BINARY whose APDU (without MAC) is given (8n + d + 29 bytes).
int HsmBuildUpdateMacRequest(uint8_t* out, int keyIndex, int n, const uint8_t* diversifier, const uint8_t challenge[4],
                             const uint8_t* apdu, int apduLength);
// B0 61: derivation of a 16-byte key under a 24-byte diversifier (37 bytes).
int HsmBuildDeriveKeyRequest(uint8_t* out, int keyIndex, const uint8_t diversifier[24]);

// B0 61: the key of slot keyIndex diversified by the 24 bytes. 0 or a code of HsmExchange.
int HsmGenerateM1Key(const uint8_t diversifier[24], int keyIndex, uint8_t key[16]);

// The key of slot keyIndex for one user card: HsmGenerateM1Key under BuildDiversifier24.
int HsmDeriveUserCardKey(uint8_t key[16], uint32_t enterpriseId, int32_t serial, int keyIndex);

// 16 lower-case hexadecimal characters (no terminator): the id's bytes from least to most
// significant, then from most to least significant. Returns 16.
int FormatDiversifier(uint8_t out[16], uint32_t enterpriseId);

// FormatDiversifier of the enterprise id followed by the 8-byte user card number of the serial.
// Returns 0.
int BuildDiversifier24(uint8_t out[24], uint32_t enterpriseId, int32_t serial);
