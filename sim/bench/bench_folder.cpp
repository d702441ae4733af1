/*
 * Keeps a card bench on disk: a readers file pairing reader names with card names, a cards folder
 * of image files, and a lock file. Reads of the readers file take the lock shared. Changes take it
 * exclusive and read the file again under it before writing (EnsureExists, Insert, Remove). Card
 * files have their own lock, taken by TakeCard, and SaveBenchCard writes a card back only while
 * its file's stamp still matches the one taken when it was loaded. CardPath puts every card name
 * through ValidName before it builds a path.
 */
#include "sim/bench/bench_folder.h"

#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"
#include "sim/card/card.h"
#include "sim/card/image_file.h"
#include "sim/cpucard/card_image.h"
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"
#include "sim/mifare/mifare_card.h"
#include "sim/mifare/mifare_image.h"
#include "sim/readers/reader_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace sim::bench {
namespace {

// The card vendor's transport key of blank key cards and PSAMs, the CPU user cards' key A, and
// the transport key that one maker (the vendor dialog's index 5) gives its cards whatever their
// directory.
constexpr const char* kKeyCardTransportKey = "C80E3A91F25B7D06E4A9C13B8F5D2E70";
constexpr const char* kUserCardTransportKey = "6E09A3F57C21D8B46E09A3F57C21D8B4";
constexpr const char* kOwnKeyMakerTransportKey = "c3e81a5f07b92d46e1f8a3c5097b4d2e";
// Each of these texts goes through Hex, so 32 hex digits give the 16 bytes of a directory name or
// key.
constexpr const char* kUserCardAid = "D1560000401020300000001100000000";
constexpr const char* kUserCardAidB = "D1560000401020300000002100000000";  // wallets, transport key B
constexpr const char* kUserCardTransportKeyB = "D5B31E07A92C64F8D5B31E07A92C64F8";
constexpr const char* kUserCardAidIdOnly = "D1560000401020400000001100000000";  // no wallets, key A
constexpr const char* kForeignAid = "A0000000031010000000000000000000";         // no platform application

// Reads pairs of hex digits; a trailing odd digit is dropped, and a non-hex pair makes std::stoul
// throw std::invalid_argument.
Bytes Hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes past those given stay zero, so a shorter text fills only the front of the key.
crypto::Key16 KeyOf(const std::string& text) {
    crypto::Key16 key{};
    const Bytes b = Hex(text);
    std::copy(b.begin(), b.end(), key.begin());
    return key;
}

// A UID of four bytes made from the card's name, so that two cards of a bench differ.
std::array<std::uint8_t, 4> UidOf(const std::string& name) {
    // A 32-bit FNV-1a hash of the name's bytes, laid out low byte first; the fourth byte has its
    // low bit set, so it is never zero.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16),
            static_cast<std::uint8_t>(h >> 24 | 0x01)};
}

// The same UID as UidOf, as Bytes for the CPU user card constructor.
Bytes UidBytes(const std::string& name) {
    const auto uid = UidOf(name);
    return Bytes(uid.begin(), uid.end());
}

// A blank CPU user card of the kind as its maker delivers it (the platform's first directory
// unless said): "cpu" keys named in their records (version 1; the vendor dialog's maker 1), "cpu3"
// and "cpu4" the cards of makers 3 and 4 with their own key type codes, "cpu5" the same as "cpu"
// with the maker's own transport key and a key index file,
// "cpu6" keys named by their write commands and a key index file; "cpu5old" and "cpu6old" the
// makers' older (version-0) cards, which come with a 64-byte file 0019. "cpub" a card of the
// wallet directory with transport key B, "cpuid" one of the ID-only directory (key A), "cpuv2" a
// faulty version-2 card (file 0014 only), "cpunoapp" a CPU card whose application is none of the
// platform's.
bool SaveBlankUserCard(const std::string& kind, const std::string& name, const std::string& path) {
    using cpucard::KeyNaming;
    // Only "cpu5old" and "cpu6old" get through: any other name ending in "old" reaches the `older`
    // branch below, which returns false. "old" alone (three characters) is not an older kind and
    // falls to the final unknown-kind check.
    const bool older = kind.size() > 3 && kind.ends_with("old");
    const std::string maker = older ? kind.substr(0, kind.size() - 3) : kind;
    cpucard::UserCardMaker style;
    const char* transport = kUserCardTransportKey;
    const char* aid = kUserCardAid;
    // A version given by a kind (cpuv2) overrides this default, and older cards are version 0.
    int version = older ? 0 : 1;
    if (maker == "cpu5") {
        style.keyIndexFile = true;
        transport = kOwnKeyMakerTransportKey;
    } else if (maker == "cpu6") {
        style = {KeyNaming::ByCommand, true};
    } else if (older) {
        // Reached only for an older kind other than cpu5 or cpu6, because those two are matched
        // first.
        return false;
    } else if (maker == "cpu3") {
        style.naming = KeyNaming::Maker3;
    } else if (maker == "cpu4") {
        style.naming = KeyNaming::Maker4;
    } else if (maker == "cpub") {
        aid = kUserCardAidB;
        transport = kUserCardTransportKeyB;
    } else if (maker == "cpuid") {
        aid = kUserCardAidIdOnly;
    } else if (maker == "cpuv2") {
        version = 2;
    } else if (maker == "cpunoapp") {
        aid = kForeignAid;
    } else if (maker != "cpu") {
        return false;
    }
    // Example: "cpu6old" gives maker "cpu6", naming by command with a key index file, version 0,
    // and a 64-byte file 0019.
    if (older) style.olderFile0019 = 64;
    cpucard::SaveCardImage(cpucard::UserCard(Hex(aid), KeyOf(transport), version, UidBytes(name), style), path);
    return true;
}

// Allows no '/', so a card path cannot leave the cards folder. The leading-dot rule also rejects
// ".", ".." and hidden files, and names over 64 characters are refused.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// An entry that already exists at the path is accepted as is.
void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the bench folder " + path + ": " + std::strerror(errno));
}

// Holds the bench's lock for a scope; throws std::runtime_error when it cannot be had in time.
class Lock {
public:
    // The lock file is created on first use with mode 0600.
    Lock(const std::string& folder, bool exclusive) {
        const std::string path = folder + "/lock";
        if (const int error = platform::OpenRegularFile(path, O_RDWR | O_CREAT, fd_, 0600))
            throw std::runtime_error("cannot open the card bench's lock " + path + ": " + platform::FileErrorText(error));
        // On ETIMEDOUT the message gives the wait in seconds (10 for the current limit) and
        // whatever holder text the system supplies. The descriptor is closed here because a
        // throwing constructor never runs the destructor.
        if (const int error = platform::LockWithin(fd_, exclusive, kBenchLockLimitMs)) {
            const std::string why = error == ETIMEDOUT ? "another process has held it for " +
                                                             std::to_string(kBenchLockLimitMs / 1000) + " s" +
                                                             platform::LockHolderText(fd_)
                                                       : std::string(std::strerror(error));
            ::close(fd_);
            throw std::runtime_error("cannot take the card bench's lock " + path + ": " + why);
        }
    }
    ~Lock() { ::close(fd_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

// A failed fstat gives the default stamp, with exists false.
CardFileStamp StampOfFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {true, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

std::string DefaultBenchFolder() {
    // An empty variable counts as unset, so the search falls through to the next choice, and
    // finally to "." when HOME is also missing.
    if (const char* v = std::getenv("NORIX_SIM_BENCH"); v != nullptr && *v != '\0') return v;
    if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && *v != '\0')
        return std::string(v) + "/norix/bench";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/norix/bench";
}

// Checks first without the lock, so an existing bench costs one stat.
void BenchFolder::EnsureExists() const {
    struct stat st {};
    if (::stat((folder_ + "/readers").c_str(), &st) == 0) return;
    // The parents of a default folder (~/.local/share/norix) may not be there yet.
    for (std::size_t slash = folder_.find('/', 1); slash != std::string::npos; slash = folder_.find('/', slash + 1))
        ::mkdir(folder_.substr(0, slash).c_str(), 0700);
    // The parent loop ignores errors; this call throws if the bench folder itself still cannot be
    // made.
    MakeFolder(folder_);
    MakeFolder(folder_ + "/cards");
    Lock lock(folder_, true);
    // Checked again under the exclusive lock so that two processes starting at once build the
    // bench only once. The readers file is written last, so its presence marks a finished bench,
    // and an interrupted build is redone from the start.
    if (::stat((folder_ + "/readers").c_str(), &st) == 0) return;  // made meanwhile by another
    const auto key = KeyOf(kKeyCardTransportKey);
    for (const char* name : {"keycard-1", "keycard-2", "keycard-3"})
        cpucard::SaveCardImage(cpucard::KeyCard(key), CardPath(name));
    cpucard::SaveCardImage(cpucard::Psam(key), CardPath("psam-1"));
    for (const auto& [kind, name] : {std::pair{"cpu", "cpu-1"}, {"cpu5", "cpu-5"}, {"cpu6", "cpu-6"}})
        SaveBlankUserCard(kind, name, CardPath(name));
    mifare::SaveMifareImage(mifare::MifareClassic1K(UidOf("m1-1")), CardPath("m1-1"));
    std::vector<ReaderSlot> slots;
    // Three families with three readers each give nine slots in this order, contact first within
    // each family.
    for (ReaderFamily family : {ReaderFamily::W5181, ReaderFamily::EastRiver, ReaderFamily::D5}) {
        const FamilyNames names = NamesOf(family);
        for (const char* reader : {names.contact, names.contactless, names.sam}) slots.push_back({reader, ""});
    }
    // Slot 0 is the W5181 contact reader.
    slots[0].card = "keycard-1";
    WriteReaders(slots);
}

std::vector<ReaderSlot> BenchFolder::Readers() const {
    Lock lock(folder_, false);
    return ReadersLocked();
}

// The file is read whole, up to kMaxImageFileBytes. Line numbers in errors count blank and comment
// lines too.
std::vector<ReaderSlot> BenchFolder::ReadersLocked() const {
    std::string text;
    if (const int error = platform::ReadFileWhole(folder_ + "/readers", kMaxImageFileBytes, text))
        throw std::runtime_error("no card bench in " + folder_ + " (its file readers cannot be read: " +
                                 platform::FileErrorText(error) + ")");
    std::istringstream in(text);
    std::vector<ReaderSlot> slots;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        // The last '=' splits the line, so a reader name may itself contain '='. A line starting
        // with '=' has no reader name and is refused.
        const auto eq = line.rfind('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error(folder_ + "/readers line " + std::to_string(number) + ": not READER=CARD");
        const std::string card = line.substr(eq + 1);
        // An empty card means an empty reader; any other card name must pass ValidName, or the
        // whole file is refused.
        if (!card.empty() && !ValidName(card))
            throw std::runtime_error(folder_ + "/readers line " + std::to_string(number) + ": \"" + card +
                                     "\" is no card name (letters, digits, . _ -; a card lies in " + folder_ +
                                     "/cards)");
        slots.push_back({line.substr(0, eq), card});
    }
    return slots;
}

// Reads the folder without the bench lock. A missing cards folder gives an empty list, and names
// containing ".tmp" are left out.
std::vector<std::string> BenchFolder::Cards() const {
    std::vector<std::string> cards;
    if (DIR* dir = ::opendir((folder_ + "/cards").c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (ValidName(name) && name.find(".tmp") == std::string::npos) cards.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(cards.begin(), cards.end());
    return cards;
}

// A card named in the readers file counts as in a reader even when another reader also names it.
std::vector<std::string> BenchFolder::CardsAtHand() const {
    std::vector<std::string> hand;
    const auto slots = Readers();
    for (const std::string& card : Cards()) {
        if (std::none_of(slots.begin(), slots.end(), [&](const ReaderSlot& s) { return s.card == card; }))
            hand.push_back(card);
    }
    return hand;
}

std::string BenchFolder::CardPath(const std::string& card) const {
    if (!ValidName(card)) throw std::invalid_argument("\"" + card + "\" is no card name (letters, digits, . _ -)");
    return folder_ + "/cards/" + card;
}

CardHold::~CardHold() { ::close(fd_); }

// Each pass of the loop may wait up to limitMs again.
std::unique_ptr<CardHold> BenchFolder::TakeCard(const std::string& card, int limitMs) const {
    const std::string path = CardPath(card);
    // A save replaces the file: a lock taken on the file that was replaced meanwhile is taken again
    // on the new one.
    for (;;) {
        int fd = -1;
        if (const int error = platform::OpenRegularFile(path, O_RDONLY, fd))
            throw std::runtime_error("cannot open card " + path + ": " + platform::FileErrorText(error));
        // The holder text is read before the descriptor is closed, since it is asked for through
        // that descriptor.
        if (const int error = platform::LockWithin(fd, true, limitMs)) {
            const std::string holder = platform::LockHolderText(fd);
            ::close(fd);
            if (error == ETIMEDOUT)
                throw CardInUse("card " + path + " is in use by another process" + holder);
            throw std::runtime_error("cannot lock card " + path + ": " + std::strerror(error));
        }
        const CardFileStamp locked = StampOfFd(fd);
        // If the file was replaced between open and lock, the inode at the path differs from the
        // locked one, and the loop locks the new file. On success the CardHold owns fd and closes
        // it.
        if (StampOfCardFile(path).inode == locked.inode) return std::make_unique<CardHold>(path, fd, locked);
        ::close(fd);
    }
}

// A missing file gives the default stamp, so two missing files compare equal.
CardFileStamp StampOfCardFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino)};
}

std::shared_ptr<Card> LoadBenchCard(const std::string& path) {
    const std::string text = ReadImageFile(path, "card");
    // Reads the file once only to test its leading tag; the chosen loader then reads it again.
    // Anything without the Mifare tag goes to the CPU image loader.
    if (text.rfind("norix-mifare-card", 0) == 0) return mifare::LoadMifareImage(path);
    return cpucard::LoadCardImage(path);
}

CardFileStamp SaveBenchCard(const Card& card, const std::string& path, const CardFileStamp& expected) {
    // Compares existence, mtime in nanoseconds, size and inode with the stamp taken at load.
    if (!(StampOfCardFile(path) == expected))
        throw std::runtime_error("card " + path +
                                 " was changed by another program while it was in a reader; what this connection did "
                                 "to the card is not saved, the file is kept as the other left it");
    // A card of any other type is not written, and the stamp returned is the file's current one.
    if (const auto* cpu = dynamic_cast<const cpucard::CpuCard*>(&card)) {
        cpucard::SaveCardImage(*cpu, path);
    } else if (const auto* m1 = dynamic_cast<const mifare::MifareClassic1K*>(&card)) {
        mifare::SaveMifareImage(*m1, path);
    }
    return StampOfCardFile(path);
}

// Tried in order: an exact reader name, then a decimal index into the list ("07" is 7; a number
// past the end falls through), then a role name.
std::size_t BenchFolder::FindReader(const std::string& spec) const {
    const auto slots = Readers();
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].reader == spec) return i;
    if (!spec.empty() && std::all_of(spec.begin(), spec.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long n = std::strtoul(spec.c_str(), nullptr, 10);
        if (n < slots.size()) return n;
    }
    const int role = spec == "contact" ? 0 : spec == "contactless" ? 1 : spec == "sam" ? 2 : -1;
    // Only the family that includes slot 0's reader is searched. If slot 0 belongs to no known
    // family, a role name matches nothing and the call throws.
    if (role >= 0 && !slots.empty()) {
        // The first family listed: the one whose reader comes first.
        for (ReaderFamily family : {ReaderFamily::W5181, ReaderFamily::EastRiver, ReaderFamily::D5}) {
            const FamilyNames names = NamesOf(family);
            if (slots[0].reader != names.contact && slots[0].reader != names.contactless &&
                slots[0].reader != names.sam)
                continue;
            const char* wanted = role == 0 ? names.contact : role == 1 ? names.contactless : names.sam;
            for (std::size_t i = 0; i < slots.size(); ++i)
                if (slots[i].reader == wanted) return i;
        }
    }
    throw std::invalid_argument("no reader \"" + spec + "\" on the bench in " + folder_);
}

// The name and the file are checked before any lock is taken.
void BenchFolder::Insert(const std::string& readerSpec, const std::string& card) const {
    if (!ValidName(card) || ::access(CardPath(card).c_str(), F_OK) != 0)
        throw std::invalid_argument("no card \"" + card + "\" on the bench in " + folder_);
    // The index comes from a shared-lock read, and the list is read again under the exclusive
    // lock. If the file shrank in between, slots.at throws std::out_of_range.
    const std::size_t reader = FindReader(readerSpec);
    Lock lock(folder_, true);
    auto slots = ReadersLocked();
    // Clears the card from any reader that held it; the card overwritten in the target reader goes
    // back to hand.
    for (auto& s : slots)
        if (s.card == card) s.card.clear();
    slots.at(reader).card = card;
    WriteReaders(slots);
}

void BenchFolder::Remove(const std::string& readerSpec) const {
    const std::size_t reader = FindReader(readerSpec);
    Lock lock(folder_, true);
    auto slots = ReadersLocked();
    slots.at(reader).card.clear();
    WriteReaders(slots);
}

// The name is checked before CardPath so that the error names the card kind of problem. The
// existence check and the save are not done under the bench lock.
void BenchFolder::NewCard(const std::string& kind, const std::string& name) const {
    if (!ValidName(name)) throw std::invalid_argument("\"" + name + "\" is no card name (letters, digits, . _ -)");
    if (::access(CardPath(name).c_str(), F_OK) == 0)
        throw std::invalid_argument("a card \"" + name + "\" is on the bench already");
    const auto key = KeyOf(kKeyCardTransportKey);
    if (kind == "keycard") {
        cpucard::SaveCardImage(cpucard::KeyCard(key), CardPath(name));
    } else if (kind == "psam") {
        cpucard::SaveCardImage(cpucard::Psam(key), CardPath(name));
    } else if (kind == "m1") {
        mifare::SaveMifareImage(mifare::MifareClassic1K(UidOf(name)), CardPath(name));
    } else if (!SaveBlankUserCard(kind, name, CardPath(name))) {
        throw std::invalid_argument("unknown kind of card \"" + kind +
                                    "\" (keycard, psam, m1, cpu, cpu3, cpu4, cpu5, cpu6, cpu5old, cpu6old, cpub, "
                                    "cpuid, cpuv2, cpunoapp)");
    }
}

// The leading comment line is skipped by ReadersLocked. Every caller holds the exclusive bench
// lock.
void BenchFolder::WriteReaders(const std::vector<ReaderSlot>& slots) const {
    std::string text = "# reader=card (nothing after '=': the reader is empty)\n";
    for (const auto& s : slots) text += s.reader + "=" + s.card + "\n";
    WriteImageFile(folder_ + "/readers", text, "bench readers file");
}

}  // namespace sim::bench
