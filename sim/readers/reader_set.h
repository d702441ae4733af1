// The simulated reader set: readers with their names and reader firmware, the cards in them,
// failure knobs per reader, and a log of what each reader was asked. One set serves the in-process
// PC/SC provider (sim_pcsc.h) and the reader server that the pcscd reader driver talks to
// (reader_server.h). Every member is safe to call from any thread at any moment, also while a
// card operation is running (for example from inside a message box).
#pragma once

#include "sim/card/card.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The reader firmware in front of the card: which reader-level commands the reader answers itself.
enum class ReaderFirmware {
    W5181,      // 00 12 00 00 00 on the contactless reader: UID read
    EastRiver,  // the same UID read as W5181
    D5,         // FF 70 00 00 03 FF FE 01 set-up on every reader, FF CA 00 00 00 UID read
    Plain,      // answers nothing itself (a reader of some other make)
};

// The three families the platform supports, each with a contact, a contactless and a SAM reader.
enum class ReaderFamily { W5181, EastRiver, D5 };

struct FamilyNames {
    const char* contact;
    const char* contactless;
    const char* sam;
};
FamilyNames NamesOf(ReaderFamily family);
ReaderFirmware FirmwareOf(ReaderFamily family);

// Failure knobs of one reader. Command numbers count the commands sent to the reader from the
// moment the knobs were set, starting at 1; 0 means never.
struct ReaderKnobs {
    bool transmitFails = false;  // every command fails in transport, the card stays
    int pullCardAt = 0;          // the card is pulled while command k is on its way
    int shortReplyAt = 0;        // command k is answered with only the first byte of its reply
    bool refuseD5Setup = false;  // the D5 set-up command is answered 6A 80
    int pullCardAfter = 0;       // the card carries out command k and is pulled before its reply is back
    int transmitFailsAfter = 0;  // the card carries out command k, its reply is lost in transport; the card stays
    int pullCardAfterWrite = 0;  // the card writes Mifare block k (counting the block writes it
                                 // carried out) and is pulled before the write's reply is back
    int statusAfter = 0;         // the card carries out command k and answers with `status` alone
    int statusInsteadAt = 0;     // command k does not reach the card; it is answered with `status` alone
    std::uint16_t status = 0;    // SW1 SW2 of the two knobs above
};

// One entry of a reader's log.
struct ReaderEvent {
    enum Kind { PowerUp, PowerDown, Command } kind;
    Bytes bytes;  // the command, for Command
};

class ReaderSet {
public:
    // How a transmit through a reader ended.
    enum class Outcome { Ok, NoCard, CommError };
    struct Reply {
        Outcome outcome = Outcome::NoCard;
        Bytes bytes;
    };

    ReaderSet();
    ~ReaderSet();
    ReaderSet(const ReaderSet&) = delete;
    ReaderSet& operator=(const ReaderSet&) = delete;

    // --- readers ---------------------------------------------------------------------------
    // Adds a reader at the end of the list and returns its index. `name` is the reader's own
    // name, as a reader driver reports it; the PC/SC service lists it with a suffix.
    std::size_t AddReader(std::string name, ReaderFirmware firmware);
    // Adds a family's contact, contactless and SAM readers, in that order.
    void AddFamily(ReaderFamily family);
    // Removes every reader (their cards go with them).
    void Clear();

    std::size_t ReaderCount() const;
    std::string NameOf(std::size_t reader) const;
    ReaderFirmware FirmwareOf(std::size_t reader) const;
    // The index of the reader with this name; throws std::out_of_range when there is none.
    std::size_t Find(std::string_view name) const;

    // The names as a PC/SC service lists them: the reader's name and " %02X 00", the number
    // counting the readers of the set (all served by one reader driver, as pcscd names them).
    std::vector<std::string> ListedNames() const;

    // --- cards -----------------------------------------------------------------------------
    // Puts a card into a reader; a card already there is taken out first (a swap).
    void Insert(std::size_t reader, std::shared_ptr<Card> card);
    void Insert(std::string_view name, std::shared_ptr<Card> card) { Insert(Find(name), card); }
    // Takes the card out and returns it (nullptr when the reader was empty).
    std::shared_ptr<Card> Remove(std::size_t reader);
    std::shared_ptr<Card> Remove(std::string_view name) { return Remove(Find(name)); }

    // A number that names the card now in the reader: 0 when the reader is empty, and a new
    // number every time a card is inserted, so that a swap is seen even between two polls.
    std::uint32_t CardSerial(std::size_t reader) const;

    // --- knobs and log ---------------------------------------------------------------------
    void SetKnobs(std::size_t reader, const ReaderKnobs& knobs);
    void SetKnobs(std::string_view name, const ReaderKnobs& knobs) { SetKnobs(Find(name), knobs); }
    // From now on the reader answers `command` with `reply` itself, before the card sees it.
    void SetReply(std::size_t reader, const Bytes& command, const Bytes& reply);
    void SetReply(std::string_view name, const Bytes& command, const Bytes& reply) {
        SetReply(Find(name), command, reply);
    }
    // The log keeps a reader's latest kLogLimit events; a set whose log nobody reads (a
    // long-running server) turns it off, and then keeps none.
    static constexpr std::size_t kLogLimit = 4096;
    void SetLogKept(bool kept);
    std::vector<ReaderEvent> Log(std::size_t reader) const;
    std::vector<ReaderEvent> Log(std::string_view name) const { return Log(Find(name)); }
    void ClearLog(std::size_t reader);

    // Service-wide knobs, honoured by the PC/SC providers over this set.
    void SetServiceAvailable(bool available);
    bool ServiceAvailable() const;
    void SetListingFails(bool fails);
    bool ListingFails() const;

    // --- what a reader driver does -----------------------------------------------------------
    // Powers the card up (a reset of its volatile state) and gives its ATR and serial. Returns
    // false when the reader is empty.
    bool PowerUp(std::size_t reader, std::uint32_t* serial, Bytes* atr);
    void PowerDown(std::size_t reader);
    // Sends one command to the card known by `serial`; a different or no card gives NoCard.
    // Replies longer than `room` bytes are a transport error.
    Reply Transmit(std::size_t reader, std::uint32_t serial, const Bytes& command, std::size_t room);

private:
    struct SimReader;
    SimReader& At(std::size_t reader);
    const SimReader& At(std::size_t reader) const;
    Reply FirmwareAnswer(SimReader& reader, const Bytes& command);
    void Note(SimReader& reader, ReaderEvent event);  // under the lock

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SimReader>> readers_;
    std::uint32_t lastSerial_ = 0;
    bool serviceAvailable_ = true;
    bool listingFails_ = false;
    bool logKept_ = true;
};

// A process-wide set for programs that script the readers in-process: the W5181 family with its
// three readers empty, until the program changes it.
std::shared_ptr<ReaderSet> DefaultReaderSet();

}  // namespace sim
