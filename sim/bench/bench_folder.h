// The card bench: simulated readers and cards kept as files in a folder, so that a card issued in
// one run is there for the next, and a person can put cards in, swap them and take them out
// between runs or while a message box waits.
//
//   <folder>/readers         one line per reader, in the order the PC/SC service lists them:
//                            "<reader name>=<card name>", nothing after '=' for an empty reader
//   <folder>/cards/<name>    the cards: CPU card images and Mifare card images (sim/cpucard,
//                            sim/mifare), written readable by the owner only
//   <folder>/lock            taken while the readers file is read or changed; a process waits at
//                            most kBenchLockLimitMs for it, then is refused with the lock's name
//                            and, where the system tells it, the process holding it
//
// A card is used by one process at a time: the process that connects to it locks its file
// (TakeCard) until the connection ends and the card is saved back. Card names in the readers file
// are checked like every card name, so that no card path leads out of the cards folder.
//
// A fresh bench holds the three reader families (W5181, EastRiver, D5; the card engine works with
// the first family listed), a blank key card "keycard-1" in the W5181 contact reader, and at hand
// the blank key cards "keycard-2" and "keycard-3", the blank PSAM "psam-1", the blank CPU user
// cards "cpu-1", "cpu-5" and "cpu-6" (kinds cpu, cpu5, cpu6 below) and the blank Mifare card
// "m1-1". Card names are letters, digits, '.', '_', '-'.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
class Card;
}

namespace sim::bench {

inline constexpr int kBenchLockLimitMs = 10000;

// What a card file is when it is read: replaced whole by every save, so any save shows.
struct CardFileStamp {
    bool exists = false;
    long long mtimeNs = 0;
    long long size = 0;
    unsigned long long inode = 0;
    bool operator==(const CardFileStamp&) const = default;
};
CardFileStamp StampOfCardFile(const std::string& path);

// Reads a card file of either kind (CPU card image or Mifare card image). Throws
// std::runtime_error naming the file and the reason (a FIFO or device is refused without waiting).
std::shared_ptr<Card> LoadBenchCard(const std::string& path);
// Writes a CPU or Mifare card back to its file, provided the file is still the one that was read
// (`expected`); returns the new stamp. Throws std::runtime_error naming the file when it was
// changed meanwhile by something that did not hold the card (the file is kept as that writer left
// it, and this card's state is not written) or when it cannot be written.
CardFileStamp SaveBenchCard(const Card& card, const std::string& path, const CardFileStamp& expected);

// A card's file locked by this process (an exclusive flock on the file itself) from TakeCard until
// this is destroyed. Saves replace the file whole, so a hold is meant to end right after its save.
class CardHold {
public:
    CardHold(std::string path, int fd, CardFileStamp stamp) : path_(std::move(path)), fd_(fd), stamp_(stamp) {}
    ~CardHold();
    CardHold(const CardHold&) = delete;
    CardHold& operator=(const CardHold&) = delete;
    const std::string& Path() const { return path_; }
    // The file as it was when the lock was taken.
    const CardFileStamp& Stamp() const { return stamp_; }

private:
    std::string path_;
    int fd_;
    CardFileStamp stamp_;
};

// Another process holds the card beyond the time limit.
class CardInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The setting NORIX_SIM_BENCH; unset: $XDG_DATA_HOME/norix/bench, else ~/.local/share/norix/bench.
std::string DefaultBenchFolder();

struct ReaderSlot {
    std::string reader;  // the reader's own name
    std::string card;    // "" when empty
};

class BenchFolder {
public:
    explicit BenchFolder(std::string folder) : folder_(std::move(folder)) {}

    const std::string& Folder() const { return folder_; }
    // Makes a fresh bench when the folder holds none (no readers file). Throws std::runtime_error
    // (with the path and the reason) when it cannot.
    void EnsureExists() const;

    std::vector<ReaderSlot> Readers() const;
    std::vector<std::string> Cards() const;        // every card, sorted by name
    std::vector<std::string> CardsAtHand() const;  // the cards in no reader
    // The card's file; throws std::invalid_argument for a name that is not a card name.
    std::string CardPath(const std::string& card) const;

    // Locks the card's file for this process, waiting at most `limitMs` while another process
    // holds it; then throws CardInUse naming the file and, where the system tells it, the holder.
    // Throws std::runtime_error when the file cannot be opened or is no regular file.
    std::unique_ptr<CardHold> TakeCard(const std::string& card, int limitMs) const;

    // A reader by its name, its number in the list (0, 1, ...), or "contact", "contactless",
    // "sam" for the readers of the first family listed. Throws std::invalid_argument naming it.
    std::size_t FindReader(const std::string& spec) const;

    // Puts a card into a reader; a card already there goes back to hand (a swap), and the card
    // leaves any other reader it was in. Throws std::invalid_argument for an unknown reader or card.
    void Insert(const std::string& readerSpec, const std::string& card) const;
    // Takes the card out of the reader (nothing when it is empty).
    void Remove(const std::string& readerSpec) const;

    // Makes a blank card at hand: kind "keycard", "psam", "m1", or a CPU user card as its maker
    // delivers it (version 1, directory D1560000401020300000001100000000): "cpu" with key A and
    // the keys named in their records (the vendor dialog's maker 1), "cpu5" with the own
    // transport key of maker 5 and a key index file 0017, "cpu6" with key A, the keys named by
    // their write commands and file 0017 (maker 6); "cpu5old" and "cpu6old" the older cards of
    // makers 5 and 6 (version 0: no file 0014, a 64-byte file 0019 that a read of 255 bytes does
    // not take); "cpu3" and "cpu4" the cards of makers 3 and 4 (keys known by their own type
    // codes); "cpub" a card of the
    // wallet directory D1560000401020300000002100000000 with transport key B; "cpuid" a card of
    // the ID-only directory D1560000401020400000001100000000; "cpuv2" a faulty version-2 card (file
    // 0014 only); "cpunoapp" a CPU card without the platform's application. Throws
    // std::invalid_argument for a bad kind or name, or a name already taken.
    void NewCard(const std::string& kind, const std::string& name) const;

private:
    std::vector<ReaderSlot> ReadersLocked() const;  // the caller holds the lock
    void WriteReaders(const std::vector<ReaderSlot>& slots) const;
    std::string folder_;
};

}  // namespace sim::bench
