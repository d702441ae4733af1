// M1 (Mifare Classic 1K) user cards: the layout the platform gives them, their issue and wash,
// the wallet with its ring of transaction records, the holder data and the trade list.
//
// Which sectors serve which role comes from the caller's M1SectorLayout; the sector keys are the
// first 6 bytes of the M1 slots of an EnterpriseKeyTable (card_engine/m1_keys):
//
//   sectors                      key A    access bytes   key B
//   identification (work[0])     slot 4   78 77 88 00    slot 5    key A or B reads, key B writes
//   wallet, detail (work[1..4])  slot 34  7F 07 88 00    slot 35   either key reads and writes
//   protected                    slot 0   78 77 88 00    slot 1
//   transport (blank, washed)    FF x 6   FF 07 80 00    FF x 6    key A opens everything
//
// Identification sector: block 0 M1IdInfoBlock, block 1 M1SectorMapBlock, block 2 M1HolderBlock.
// Wallet sector: block 0 zero, block 1 M1WalletBlock, block 2 its copy. Detail sectors: three
// TradeRecordM1 each, a ring of nine. Every platform block but the identification blocks ends in
// the check byte LuhnDigit15 over bytes 0 to 14.
//
// Every operation opens its own PCSC_M1 on the context's user-card slot and releases it on every
// way out; it uses the one Mifare authentication entry of the reader (MifareAuth), so the three
// reader families need no branch here. Messages go through ShowMessage.
//
// Where a wallet operation goes beyond reading and writing blocks, so that money is never made or
// lost by a torn or damaged card:
//  - which copy of the wallet is the balance (credit, deduction and balance alike):
//      block 1 readable, check byte right               -> block 1;
//      block 1 unreadable                               -> block 2 when its check byte is right;
//      block 1 check byte wrong, the register holds a   -> block 2 when its check byte is right
//        write of this wallet that this engine started     (the write was torn; the settlement
//        and has not settled                               that follows finds out from block 2);
//      block 1 check byte wrong, no write of ours       -> nothing: the wallet was written by
//        behind it                                         something else (a terminal holding
//                                                          the charge key) or damaged since our
//                                                          last write, and block 2 is older; the
//                                                          operation shows that the card's wallet
//                                                          must be checked, writes nothing and
//                                                          fails as a failed wallet read (-3);
//      no copy with a right check byte                  -> nothing, the same failure (-3);
//    the balance has no application serial to look the register up by: it takes a record of
//    the wallet sector made on a card with this UID for a write of ours;
//  - a credit that would carry the balance past kM1MaxBalance is refused before anything is
//    written;
//  - the next-record pointer is followed only when it names a block of the detail sectors;
//    anything else restarts the ring at the first detail block (logged);
//  - the wallet write is recorded beforehand in the purse register (card_engine/purse_register):
//    when the card leaves before the write is known to have happened, the operation says the
//    outcome is unknown and keeps the record; the next credit or deduction on that card settles
//    it from the wallet block first (a repetition of a transaction that was done is reported
//    done and not carried out again); a status word other than 90 00 on the wallet write is
//    never taken for "not written": the block is read back and compared (found written, a box
//    names the status word);
//  - a record that cannot be cleared after the outcome is known is shown, and the next credit or
//    deduction on that card in this process is refused until the register can be written (else
//    its settlement would take a new transaction of the same amount for the repetition of the
//    last one);
//  - a transaction left incomplete (wallet written, backup or record not) is logged, for
//    deductions too (the deduction writes no other daily-log line).
#pragma once

#include "card_engine/keycard/key_tables.h"
#include "card_engine/m1_sector/sector_def.h"
#include "card_engine/reader/card_op_context.h"
#include "card_engine/reader/pcsc_m1.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

using M1Block = std::array<std::uint8_t, 16>;
using M1Key = std::span<const std::uint8_t, 6>;

inline constexpr std::uint8_t kM1KeyTypeA = 0;
inline constexpr std::uint8_t kM1KeyTypeB = 7;

// EnterpriseKeyTable slots of the M1 keys.
inline constexpr int kM1SlotProtectedA = 0;
inline constexpr int kM1SlotProtectedB = 1;
inline constexpr int kM1SlotIdA = 4;
inline constexpr int kM1SlotIdB = 5;
inline constexpr int kM1SlotWalletA = 34;
inline constexpr int kM1SlotWalletB = 35;

// The Mifare key of a slot (its first 6 bytes).
inline M1Key M1SlotKey(const EnterpriseKeyTable& keys, int slot) { return M1Key(keys.slot[slot], 6); }

// The transport key: 6 bytes FF.
extern const std::array<std::uint8_t, 6> kM1TransportKey;

// The largest balance a wallet may hold: the balance travels as a signed 32-bit number (the out
// balance of credit and deduction, the result of GetM1Balance).
inline constexpr std::uint32_t kM1MaxBalance = 0x7FFFFFFF;

// The largest application serial: it is kept on the card as 8 BCD digits.
inline constexpr std::uint32_t kM1MaxAppSerial = 99999999;

// --- blocks -----------------------------------------------------------------------------------

// A trailer: key A, access bytes (with the general-purpose byte), key B.
M1Block M1Trailer(M1Key keyA, const std::array<std::uint8_t, 4>& access, M1Key keyB);
inline constexpr std::array<std::uint8_t, 4> kM1AccessIdAndProtected = {0x78, 0x77, 0x88, 0x00};
inline constexpr std::array<std::uint8_t, 4> kM1AccessWallet = {0x7F, 0x07, 0x88, 0x00};
inline constexpr std::array<std::uint8_t, 4> kM1AccessTransport = {0xFF, 0x07, 0x80, 0x00};

// Block 0 of the identification sector: serial (4 BCD bytes), 05, info byte, zeros.
M1Block M1IdInfoBlock(const std::uint8_t serialBcd[4], std::uint8_t infoByte);
// Block 1: serial, the detail sectors packed 5+5+5 bits big-endian, wallet sector, 05, zeros.
M1Block M1SectorMapBlock(const std::uint8_t serialBcd[4], const M1SectorLayout& layout);
// Block 2: the first 8 bytes of each text, padded with zeros (null counts as empty).
M1Block M1HolderBlock(const char* certificate, const char* name);

// Sets byte 15 to the check byte over bytes 0 to 14; tells whether byte 15 holds it.
void SealM1Block(M1Block& block);
bool M1BlockSealed(const M1Block& block);

struct M1WalletBlock {
    std::uint32_t balance = 0;    // bytes 0-3, little-endian, in fen
    std::uint8_t keep1[4] = {};   // bytes 4-7, kept as they are
    std::uint16_t counter = 0;    // bytes 8-9, little-endian
    std::uint16_t serial = 0;     // bytes 10-11, big-endian
    std::uint8_t nextRecord = 0;  // byte 12, an absolute block number
    std::uint8_t keep2[2] = {};   // bytes 13-14, kept as they are

    static M1WalletBlock Parse(const M1Block& block);
    M1Block Build() const;  // with its check byte
};

inline constexpr std::uint8_t kM1KindCredit = 0x88;
inline constexpr std::uint8_t kM1KindDeduction = 0x89;

struct TradeRecordM1 {
    std::uint16_t serial = 0;       // bytes 0-1, big-endian
    std::uint32_t amount = 0;       // bytes 2-5, little-endian
    std::uint8_t kind = 0;          // byte 6
    std::uint32_t operationId = 0;  // bytes 7-10, big-endian
    std::uint32_t time = 0;         // bytes 11-14, big-endian, seconds since 2000-01-01 local
    std::uint8_t check = 0;         // byte 15 as read

    static TradeRecordM1 Parse(const M1Block& block);
    M1Block Build() const;  // with its check byte
};

// The wallet's counters step 1, 2, ... 0xFFFF, 1, ...
std::uint16_t NextM1Counter(std::uint16_t value);

// The block that receives the next record for a next-record pointer, by the ring rule: the
// pointer itself when it is block 0, 1 or 2 of a detail sector, block 0 of the following detail
// sector when it is a detail sector's trailer (the first after the last). `valid` tells whether
// the pointer named a detail sector at all; when not, the ring starts again at the first
// detail block.
std::uint8_t M1RecordBlockFor(std::uint8_t pointer, const M1SectorLayout& layout, bool* valid);

// Seconds from 2000-01-01 00:00:00 local time to the process clock's now (0 before then).
std::uint32_t M1RecordTimeNow();

// --- identification and issue ------------------------------------------------------------------

// 0 with the card data (its UID twice, lowest-order byte first); 1 no card (message shown).
int DetectM1UserCard(const CardOpContext& ctx, std::uint8_t cardData[8]);

// Authenticates `block` with the key and writes the 16 bytes. 0; -1 the authentication failed
// (or the reader family is unknown); -2 the write failed. WriteM1Block shows the APDU failure
// message, WriteM1BlockQuiet does not. After a write the context's OnProgress is called.
int WriteM1Block(M1Key key, PCSC_M1& reader, const CardOpContext& ctx, std::uint8_t block, std::uint8_t keyType,
                 const M1Block& data);
int WriteM1BlockQuiet(M1Key key, PCSC_M1& reader, const CardOpContext& ctx, std::uint8_t block, std::uint8_t keyType,
                      const M1Block& data);

// Reads `block` with key A and compares its serial (bytes 0-3 read as decimal digits) with
// `expected`. 0 match; -2 authentication failed; -3 read failed or another serial (message shown).
int CheckM1AppSerial(M1Key keyA, PCSC_M1& reader, std::uint8_t block, std::uint32_t expected);

// The holder block to identification block 2 with key B of the identification sector.
int WriteM1HolderBlock(M1Key idKeyB, PCSC_M1& reader, const CardOpContext& ctx, const M1SectorLayout& layout,
                       const char* certificate, const char* name);

// Replaces byte 5 of identification block 0. 0; -2 authentication; -3 read; -11 write.
int UpdateM1InfoBlock(const M1SectorLayout& layout, PCSC_M1& reader, M1Key idKeyB, const CardOpContext& ctx,
                      std::uint8_t infoByte);

// Sector map, wallet sector and the nine empty records, with key B. 0 or the first failed
// write's code.
int InitM1Wallet(M1Key idKeyB, const CardOpContext& ctx, PCSC_M1& reader, const M1SectorLayout& layout,
                 M1Key walletKeyB, const std::uint8_t serialBcd[4]);

// Application mode that issues the identification part only.
inline constexpr int kM1AppModeIdOnly = 1;

// Result of IssueM1Card for an application serial above kM1MaxAppSerial (message shown, nothing
// sent to the card).
inline constexpr int kM1IssueSerialTooLarge = 5;

// Issues a card in the transport state: the trailers (every write authenticated with the
// transport key as key A), the holder block, the identification block and, unless the mode is
// kM1AppModeIdOnly, the wallet. 0 with the UID; 1 no card or reset failed; 5 serial too large;
// -1 or -2 from the first failed write.
int IssueM1Card(const CardOpContext& ctx, const M1SectorLayout& layout, std::uint32_t appSerial, M1Key transportKey,
                const EnterpriseKeyTable& keys, const char* certificate, const char* name, int appMode,
                std::uint8_t infoByte, std::uint32_t* uid);

// --- wallet ---------------------------------------------------------------------------------------

// Result codes of credit and deduction: 0 done (see the incomplete flag); -1 no card; -2 the wallet
// block's authentication failed; -3 it could not be read, or neither copy is valid, or an earlier
// transaction in doubt cannot be settled; -4 reset failed, the balance is short (deduction) or
// would overflow (credit); -5 another application serial; -11 the wallet block was not written
// (or its outcome is unknown, said by a message), or the purse register cannot be used.
//
// `balance` receives the balance before the transaction, `serial` the new transaction serial;
// `incomplete` is set to 1 when the wallet block was written but its copy or the record not (it
// is never cleared). `walletKeyA` is slot 34, `idKeyA` slot 4; `appSerial` the serial the card
// must carry.
int M1CardByCreditLoad(std::int32_t* balance, std::uint16_t* serial, const CardOpContext& ctx,
                       const M1SectorLayout& layout, M1Key walletKeyA, M1Key idKeyA, std::uint32_t amount,
                       std::uint32_t operationId, std::uint32_t appSerial, std::int32_t* incomplete);
int M1CardByDeduction(std::int32_t* balance, std::uint16_t* serial, const CardOpContext& ctx,
                      const M1SectorLayout& layout, M1Key walletKeyA, M1Key idKeyA, std::uint32_t amount,
                      std::uint32_t operationId, std::uint32_t appSerial, std::int32_t* incomplete);

// For a credit or deduction that stopped before it could settle an earlier transaction of the
// card left in doubt (no card, no keys, another serial, the wallet unreadable): when the purse
// register holds one for this application serial and wallet sector, shows that it is still in
// doubt and how to settle it. The record stays. Credit and deduction call it on their own early
// failures; a workflow calls it when it stops before them.
void ShowM1StillInDoubt(std::uint32_t appSerial, const M1SectorLayout& layout);

// The balance; -1 no card; -2 authentication failed; -3 read failed or neither copy valid;
// -4 reset failed.
std::int32_t GetM1Balance(const CardOpContext& ctx, M1Key walletKeyA, const M1SectorLayout& layout);

// The wash: work sectors first, then every sector not reserved as a protected sector, back to the
// transport state. 0; -1 no card, reset or authentication failed; -2 a write failed.
int FormatM1Card(M1Key idKeyB, M1Key walletKeyB, const CardOpContext& ctx, const M1SectorLayout& layout,
                 M1Key protectedKeyB, M1Key transportKeyA, M1Key transportKeyB);

// Two sectors (ParseM1TwoSectorDef) zeroed with key B of the protected sectors and given the
// trailer of the two keys with the transport access bytes. 0, -1, -2.
int ActivateM1SmallWallet(M1Key newKeyA, M1Key newKeyB, const CardOpContext& ctx, const std::uint8_t sectors[2],
                          M1Key protectedKeyB);

// --- personal data and trade list ---------------------------------------------------------------

// Holder block and info byte. 0 with the UID; 1 no card or reset failed; otherwise the failed
// step's negative code.
int SetM1PersonalInfo(const char* certificate, std::uint32_t* uid, const CardOpContext& ctx,
                      const M1SectorLayout& layout, M1Key idKeyB, const char* name, std::uint8_t infoByte);

// Appends one line per record of the nine, in block order, to `out` (cut to `outSize` with its
// NUL); a block that cannot be authenticated or read ends the list with "***\r\n" after its
// message. 0 (the UID stored), -1 no card or reset failed.
int ReadM1TradeList(char* out, std::size_t outSize, std::uint32_t* uid, const CardOpContext& ctx,
                    const M1SectorLayout& layout, M1Key walletKeyA);
