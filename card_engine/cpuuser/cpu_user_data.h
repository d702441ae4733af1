// The data of an issued CPU user card: detection of the platform application and of the card
// kind, the limit password in file 0019, the e-purse transaction list of record file 0018, the
// holder's personal data in file 0016 and the expiry date in file 0015.
//
// Every operation runs on the caller's thread, opens its own connection on the user-card slot of
// the context (and, where its key source needs one, a second on the key-card or SAM slot),
// selects the application by its DF name and releases the readers on every way out. Secured
// writes carry a MAC under a maintenance key of the card: 0x20 (key 32) where file 0014 can be
// read (newer cards), else 0x21 (key 33); file 0019 always under 0x21. The key comes from the HSM
// (diversified by the enterprise id and the application serial), from the enterprise user mother
// card in the contact reader (DiversifyByUserMotherCard), or from a PSAM in the SAM reader.
//
// AID texts must be exactly 32 hexadecimal digits (either case): any other text counts as an
// application that is missing (with that code and message) before anything is sent.
// Nothing retries or restores what it has written. Passwords and keys are never logged.
#pragma once

#include "card_engine/reader/card_op_context.h"

#include <cstddef>
#include <cstdint>

class CPCSC;

// Whether the contactless card holds the platform application (D1560000401020300000001100000000):
// 1 yes; 0 no; -1 no card (message shown).
int DetectPlatformApp(const CardOpContext& ctx);

// The card kind as "1,<UID in decimal>" (the card holds the platform application, returns 1) or
// "2,<UID>" (it does not, returns 2), written to `text` (cut to textSize). 0: no card, the text
// unchanged and no message.
int DetectCardKind(const CardOpContext& ctx, char* text, std::size_t textSize);

// Writes the limit-password block to file 0019 at offset 28: the version (big-endian) and the
// first 4 bytes of the retail MAC (zero initial value) over [serial as 4 BCD bytes][UID, 4 bytes
// most significant first][80 00 .. 00] under the key [password][version][password], the password
// cut to 6 bytes and padded with zero bytes. The write's MAC comes from the key source of the
// current SecurityMode (security_mode.h): HSM, PSAM (EncryptBinWithPsam) or user mother card.
// *uid gets the UID of the card connected (0 when none). 0; -2 the application is missing (or no
// card); 103 the write failed.
int SetLimitPassword(std::uint32_t* uid, std::uint32_t version, const CardOpContext& ctx, const char* aidText,
                     const char* password, std::int32_t serial, std::uint32_t enterpriseId);

// The secured UPDATE BINARY 04 D6 99 1C 0C of the 8-byte block to the connected user card, its
// MAC computed by the PSAM in the SAM reader (application DfId3, key 28/01 diversified by the card
// number) over the card's 8-byte challenge. 0; -1 the PSAM computation failed; -2 no challenge
// from the card; -3 the secured write failed; -12 the PSAM could not be opened.
int EncryptBinWithPsam(const std::uint8_t cardNumber[8], const CardOpContext& ctx, CPCSC& card,
                       const std::uint8_t block[8]);

// Appends one line per transaction record (records 1 to 10 of file 0018, newest first) to
// `result` (a text of resultSize bytes, NUL-terminated, never overrun):
// "serial,amount,type,terminal,YYYY-MM-DD hh:mm:ss\r\n"; "***\r\n" where the records end before
// the tenth. Writes the card version and a missing application to the card-parse log. *uid gets
// the card's UID on success. 0; 1 no card; 2 the application is missing; 3 a record read failed
// (the lines so far stay).
int ReadCpuTradeList(std::uint32_t* uid, const char* aidText, const CardOpContext& ctx, int vendor, char* result,
                     std::size_t resultSize);

// Writes the 75-byte personal-information record (cpu_user_records.h) to file 0016 with the HSM's
// MAC. *uid gets the card's UID on success. 0; 2 no card; 3 the application is missing; 4 the
// HSM write failed.
int SetPersonalInfo(const CardOpContext& ctx, const char* name, const char* certNumber, std::uint8_t certType,
                    const char* furtherInfo, std::uint8_t cardClass, std::uint8_t subClass, const char* aidText,
                    std::uint32_t enterpriseId, std::int32_t serial, std::uint32_t* uid);

// The same with the key from the user mother card in the contact reader; vendor-1 cards without
// a readable file 0014 are first opened with the application main key. 0; 1 no key from the
// mother card; 2 no card; 3 the application is missing; 4 the write failed; 5 the external
// authentication failed.
int SetPersonalInfoByMotherCard(const char* name, const char* certNumber, std::uint8_t certType,
                                const char* furtherInfo, std::uint8_t cardClass, std::uint8_t subClass,
                                const CardOpContext& ctx, int vendor, const char* aidText, std::int32_t serial,
                                std::uint32_t* uid);

// Writes the expiry date (decimal YYYYMMDD, as 4 BCD bytes) at offset 24 of file 0015 with the
// key from the user mother card. 0; 1 no key from the mother card; 2 no card; 3 the application
// is missing; 5 the external authentication failed (no message); 9 the write failed.
int SetExpiryDate(const char* aidText, const CardOpContext& ctx, int vendor, std::int32_t serial, std::uint32_t* uid,
                  std::uint32_t expiryDate);
