// The key tables of the key-card operations and the control's fixed key-card keys.
//
// Key hierarchy: the root card holds the 38 platform root keys; an enterprise mother card holds
// them diversified on the root card by the enterprise id; an enterprise user mother card holds
// those diversified again, on the enterprise mother card, by the same id; a user card's keys are
// the user mother card's keys diversified by its user card number. Every diversification runs
// on a key card; the engine never computes one itself.
//
// Every table wipes its key bytes when it goes out of scope. Keys are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kKeyCount = 38;

// EnterpriseKeyTable: 38 slots of 16 bytes, slot i holding key i. Roles of some slots:
//   0, 1, 4, 5  M1 sector keys of the protected and identification sectors (after the M1
//               derivation)
//   4           MF main control key of a mother card; the key its parent diversifies to wash it
//   5           card maintenance key (PSAM issue)
//   6           application main key; replaced by the fixed application main key before a
//               mother card is issued from the table
//   7           application maintenance key
//   8           purchase key;  13 load key of the CPU e-purse;  28 TAC key of M1 trades
//   33          DES and MAC key (PSAM);  34, 35 key A and key B of the M1 wallet and detail sectors
struct EnterpriseKeyTable {
    std::uint8_t slot[kKeyCount][16] = {};

    EnterpriseKeyTable() = default;
    EnterpriseKeyTable(const EnterpriseKeyTable&) = delete;
    EnterpriseKeyTable& operator=(const EnterpriseKeyTable&) = delete;
    ~EnterpriseKeyTable();
};

// RootKeyTable: the 38 platform root keys 0 to 37 as 32-digit hexadecimal texts, which the
// root-card issue writes to a blank card.
struct RootKeyTable {
    char key[kKeyCount][33] = {};

    RootKeyTable() = default;
    RootKeyTable(const RootKeyTable&) = delete;
    RootKeyTable& operator=(const RootKeyTable&) = delete;
    ~RootKeyTable();
};

// --- the platform root keys: a setting --------------------------------------------------------
//
// NORIX_ROOT_KEY_FILE names a key file that holds the 38 root keys; unset or empty, the keys are
// the platform's own, which every root card in the field holds. The file has one key a line,
// "<index> <32 hexadecimal digits>" or "root <index> <32 hexadecimal digits>" (so the key file
// of the simulated HSM serves as well; its "plain" lines are passed over); blank lines and lines
// starting with '#' are skipped. Every index 0 to 37 must be there exactly once.

inline constexpr const char* kRootKeyFileVariable = "NORIX_ROOT_KEY_FILE";

// The platform's own root keys, exactly as they have always been written (six of them with one
// lower-case digit, which the hexadecimal conversion takes like an upper-case one).
void DefaultRootKeys(RootKeyTable& out);

// Reads a key file into `out`. False with the reason (file and line) in `error`, and `out`
// left as it was, when the file cannot be read or is not as described above.
bool LoadRootKeyFile(const std::string& path, RootKeyTable& out, std::string& error);

// The root keys of the setting: the key file's when NORIX_ROOT_KEY_FILE names one, else the
// default keys. False with the reason in `error` when the named file cannot be used.
bool LoadRootKeys(RootKeyTable& out, std::string& error);

// --- fixed keys of key cards ------------------------------------------------------------------
// Cards in the field hold these; they are the same in every copy of the control.

// Transport key of blank key cards and PSAMs (the card vendor's factory key).
inline constexpr const char* kTransportKeyText = "C80E3A91F25B7D06E4A9C13B8F5D2E70";
// MF main control key of the root card: also the key that washes a root card.
inline constexpr const char* kRootMfKeyText = "7B2E19C4A85D03F6E7B2C94A18D5F036";
// Application main key of every key card (key id 0 of the key-card application).
inline constexpr const char* kAppMainKeyText = "9B27E05CD318A4F67E0B952C1DA83F60";
// Application maintenance key of the root card.
inline constexpr const char* kRootAppMaintenanceKeyText = "5D17B3E90A2C86F4E1D73B9A0C2F648E";
// Protect key of every key card.
inline constexpr const char* kProtectKeyText = "3FA9D20B7E816C54A0E39B2D71C84F96";

// Name of the key-card application's DF: the ASCII text "NORIXKCAID201303".
inline constexpr std::uint8_t kKeyCardDfName[16] = {0x4E, 0x4F, 0x52, 0x49, 0x58, 0x4B, 0x43, 0x41,
                                                    0x49, 0x44, 0x32, 0x30, 0x31, 0x33, 0x30, 0x33};

// A 16-byte key taken from its hexadecimal text just before use, wiped when it goes out of scope.
class KeyBytes {
public:
    // `valid()` is false when the text is not 32 hexadecimal digits (the bytes are zeros then).
    explicit KeyBytes(const char* hexText);
    explicit KeyBytes(const std::uint8_t (&bytes)[16]);
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes();

    bool valid() const { return valid_; }
    const std::uint8_t* data() const { return bytes_; }

private:
    std::uint8_t bytes_[16] = {};
    bool valid_ = false;
};

// Whether a text is exactly 32 hexadecimal digits (either case).
bool IsKeyText(const char* text);
