// The register of purse transactions in doubt: a credit or debit that was sent to a card but
// whose answer never came, so that the card may or may not have carried it out. An operation
// records its transaction here before it sends the command that moves money, and clears it once
// it knows the outcome; a record left behind (the card left the field, the host died) is settled
// from the card's own counters by the next operation on that card, in this process or a later one.
//
// The register knows nothing of card kinds: a card is known by its own number for the
// application and the application's identifier (never by its UID, which is kept as a hint only),
// and a record holds what the card kind needs to settle it from the card: the direction, the
// amount, and the balance and transaction counter before.
//
// It is one small text file, its path a setting (NORIX_PURSE_REGISTER, else
// purse_in_doubt.txt in the control's log root), readable and writable by its owner only:
//
//     NORIX PURSE REGISTER 1
//     CARD APPLICATION credit|debit AMOUNT BALANCE COUNTER REFERENCE UID YYYYMMDDhhmmss
//
// one line per record: card number and application identifier as hexadecimal digits, then
// decimal numbers, then the local time it was recorded. The file is a journal made with free
// room after its records (lines of spaces); a process keeps it open, with its lock file
// "<file>.lock", while it runs. Each change takes an exclusive flock on the lock file (waiting
// at most a few seconds, then an error that names the lock and the process holding it), reads
// the file afresh (opening it again when another process replaced it), and writes in place: a
// new record into the free room, a cleared one by turning its first character into '-', each
// made durable (fdatasync) before the change returns. A record line never crosses a 512-byte
// boundary, so that it reaches the disk in one piece. When the free room is used up, or a
// card's record is replaced, the file is written anew whole (a temporary file beside it,
// synced, renamed into place); leftovers of such replaces that a killed process left (older
// than a minute) are removed then. Reading takes a shared lock.
//
// It holds at most kRegisterCapacity records, at most one per card and application. A file
// that cannot be read, does not parse or cannot be written is an error that names the file, as
// is a file, lock file or folder that someone else than this user or root owns or may write
// (a world-writable folder with the sticky bit excepted), or a file that is not a regular one:
// callers then move no money on any card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace purse {

// Which card and which of its applications.
struct CardKey {
    std::vector<std::uint8_t> card;         // the card's number for the application, 1 to 32 bytes
    std::vector<std::uint8_t> application;  // the application's identifier, 1 to 32 bytes
    bool operator==(const CardKey&) const = default;
};

enum class Direction { Credit, Debit };

struct InDoubt {
    CardKey key;
    Direction direction = Direction::Credit;
    std::uint32_t amount = 0;
    std::uint32_t balanceBefore = 0;
    std::uint16_t counterBefore = 0;  // the card's counter that this transaction advances
    std::uint32_t reference = 0;      // the transaction's own number, where the card kind has one
    std::uint32_t uid = 0;            // the UID the card showed then: a hint, never the identity
    std::string recorded;             // YYYYMMDDhhmmss, local time; Record fills it when empty
};

inline constexpr std::size_t kRegisterCapacity = 256;

// The register file in force: SetRegisterPath's, else $NORIX_PURSE_REGISTER, else
// "purse_in_doubt.txt" in the log root (NORIX_LOG_ROOT), read at each call.
std::string RegisterPath();
// Overrides the path for this process; an empty text goes back to the setting.
void SetRegisterPath(std::string path);

struct RegisterError {
    enum class Kind { None, Unreadable, Corrupt, ReadOnly, Full, WriteFailed, Untrusted } kind = Kind::None;
    std::string detail;  // the system's reason, or what is wrong where in the file
};

class Register {
public:
    explicit Register(std::string path = RegisterPath());

    // Reads the file (a missing one is empty) and checks that it can be replaced. False, with
    // Error(), when it cannot be read, does not parse or is read-only.
    bool Open();

    // The records as last read or written.
    const std::vector<InDoubt>& Entries() const { return entries_; }
    const InDoubt* Find(const CardKey& key) const;
    // False (Error() Full) when a new record for this key would not fit.
    bool HasRoomFor(const CardKey& key);

    // Record replaces the key's record or adds it; Clear removes it (nothing to remove is fine).
    // Both re-read the file under the lock and return once the change is durable; false with
    // Error() when the file could not be read or written (it is then as it was) or is full.
    bool Record(const InDoubt& record);
    bool Clear(const CardKey& key);

    const std::string& Path() const { return path_; }
    const RegisterError& Error() const { return error_; }
    // What is wrong, as the operator reads it: the register file, its path and the reason.
    std::string Describe() const;

private:
    // Records `record` for `key`, or clears `key`'s record when it is null.
    bool Apply(const InDoubt* record, const CardKey& key);
    bool Fail(RegisterError::Kind kind, std::string detail);

    std::string path_;
    std::vector<InDoubt> entries_;
    RegisterError error_;
};

// Records whose outcome became known (the card answered, or the settlement told) while the
// register could not be written, so that they stay in the file looking like transactions in
// doubt. Settling such a record from the card would take a new transaction of the same kind and
// amount for its repetition; so, for the rest of the process, the next money operation on that
// card clears the record first and is refused while it cannot. Noted per register file.
void NoteUncleared(const std::string& path, const CardKey& key);
bool IsUncleared(const std::string& path, const CardKey& key);
void ForgetUncleared(const std::string& path, const CardKey& key);

// For tests: a function called at each step of a change ("record writing", "record written",
// "record synced", the same for "clear" and "replace"), for example to kill the process there,
// and when a wait for the lock is given up ("lock given up").
void SetStepHookForTest(void (*hook)(const char* step));

// How long a step waits for the lock that another process holds before it fails.
inline constexpr int kDefaultLockLimitMs = 5000;
// For tests: another limit (milliseconds); kDefaultLockLimitMs restores it.
void SetLockLimitForTest(int milliseconds);

// The text form of a card number or identifier (upper-case hexadecimal digits).
std::string HexOf(const std::vector<std::uint8_t>& bytes);

}  // namespace purse
