// The records and constants shared by the CPU user card operations: the public-information record
// of file 0015, the personal-information record of file 0016, the application marks and kinds,
// the platform application's AID and the AID texts that callers hand in.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kPublicInfoSize = 30;
inline constexpr std::size_t kPersonalInfoSize = 75;
// Offsets in the public-information record.
inline constexpr std::size_t kPublicCardNumberOffset = 12;
inline constexpr std::size_t kPublicExpiryOffset = 24;
inline constexpr std::size_t kPublicMarkOffset = 29;

// Application marks (byte 29 of file 0015): 00 or FF no platform application yet.
inline constexpr std::uint8_t kMarkNone = 0x00;
inline constexpr std::uint8_t kMarkErased = 0xFF;
inline constexpr std::uint8_t kMarkId = 'A';
inline constexpr std::uint8_t kMarkWallet = 'B';
inline constexpr std::uint8_t kMarkBoth = 'C';

// Application kinds a caller requests (the mark is 0x40 + kind).
inline constexpr int kKindId = 1;
inline constexpr int kKindWallet = 2;
inline constexpr int kKindBoth = 3;

// Short file identifiers of the application's files.
inline constexpr std::uint8_t kSfiWalletData = 0x14;  // 0014
inline constexpr std::uint8_t kSfiPublic = 0x15;      // 0015
inline constexpr std::uint8_t kSfiPersonal = 0x16;    // 0016
inline constexpr std::uint8_t kSfiKeyIndex = 0x17;    // 0017 (vendors 5 and 6)
inline constexpr std::uint8_t kSfiExtra = 0x19;       // 0019

// The platform application's DF name, D1560000401020300000001100000000, which the detections use.
inline constexpr std::uint8_t kPlatformAid[16] = {0xD1, 0x56, 0x00, 0x00, 0x40, 0x10, 0x20, 0x30,
                                                  0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00};

// An AID text from a caller to its 16 bytes: exactly 32 hexadecimal digits (either case). Any
// other text (shorter, longer, other characters, null) is false, before anything is sent.
bool ParseUserCardAid(const char* text, std::uint8_t aid[16]);

// The 30-byte record of file 0015: "00200001", 02, 05, 00 00, the card number, the start and
// expiry dates (decimal YYYYMMDD as 4 packed BCD bytes), 05, the mark 0x40 + kind. Returns 30.
int BuildPublicInfoRecord(int kind, const std::uint8_t cardNumber[8], std::uint32_t startDate, std::uint32_t expiryDate,
                          std::uint8_t out[kPublicInfoSize]);

// The 75-byte record of file 0016: card class, sub-class, name (20 bytes), certificate number
// (32), certificate type, further information (20). Texts are cut to their field and padded with
// zero bytes; a null text is an empty one. Returns 75.
int BuildPersonalInfoRecord(const char* name, std::uint8_t out[kPersonalInfoSize], const char* certNumber,
                            std::uint8_t certType, const char* furtherInfo, std::uint8_t cardClass,
                            std::uint8_t subClass);
