/*
 * Keeps a list of simulated readers, each holding at most one card, its failure knobs, scripted
 * replies, a bounded event log and the Mifare state its firmware keeps, all guarded by one mutex.
 * A reader driver calls PowerUp with a reader index, keeps the serial it gets back, and passes
 * that serial to each Transmit. Transmit logs the command, applies the knobs, and asks
 * FirmwareAnswer for the reply. FirmwareAnswer tries scripted replies, then the firmware's own
 * commands, then Mifare frames, and last the card itself. Inserting, removing or pulling a card
 * changes the serial, so a driver holding an old serial gets NoCard.
 */
#include "sim/readers/reader_set.h"

#include "sim/readers/mifare_frames.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace sim {

namespace {

const Bytes kD5Setup = {0xFF, 0x70, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0x01};
const Bytes kUidReadW5181 = {0x00, 0x12, 0x00, 0x00, 0x00};
const Bytes kUidReadD5 = {0xFF, 0xCA, 0x00, 0x00, 0x00};
// The two bytes a W5181 or EastRiver reader puts before the UID: the card's type as the field
// reports it (here always that of a Mifare Classic 1K).
const Bytes kCardTypeBytes = {0x04, 0x00};

// Builds the two-byte status word SW1 SW2 that ends or makes up a reply.
Bytes Status(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }

}  // namespace

// Each family reports its contact, contactless and SAM reader names in that order; AddFamily
// relies on this order.
FamilyNames NamesOf(ReaderFamily family) {
    switch (family) {
    case ReaderFamily::W5181:
        return {"Watchdata W5181 Contact Reader", "Watchdata W5181 Contactless Reader", "Watchdata W5181 SAM Reader"};
    case ReaderFamily::EastRiver:
        return {"EastRiver Contact SmartCard Reader", "EastRiver Contactless SmartCard Reader",
                "EastRiver SAM SmartCard Reader"};
    case ReaderFamily::D5: break;
    }
    return {"DC.Ltd D5 Smart_Card_Reader", "DC.Ltd D5 Contactless_Reader", "DC.Ltd D5 SAM1_Reader"};
}

// The Plain firmware belongs to no family, so it is never returned here.
ReaderFirmware FirmwareOf(ReaderFamily family) {
    switch (family) {
    case ReaderFamily::W5181: return ReaderFirmware::W5181;
    case ReaderFamily::EastRiver: return ReaderFirmware::EastRiver;
    case ReaderFamily::D5: break;
    }
    return ReaderFirmware::D5;
}

// Per-reader state. The serial is 0 exactly when no card is in the reader. Both counters count
// from the last SetKnobs and are matched against the 1-based command numbers in the knobs.
struct ReaderSet::SimReader {
    std::string name;
    ReaderFirmware firmware;
    std::shared_ptr<Card> card;
    std::uint32_t serial = 0;
    bool powered = false;
    ReaderKnobs knobs;
    int commandsSinceKnobs = 0;
    int blocksWrittenSinceKnobs = 0;
    std::map<Bytes, Bytes> replies;
    std::deque<ReaderEvent> log;
    MifareReaderMemory mifare;
};

ReaderSet::ReaderSet() = default;
ReaderSet::~ReaderSet() = default;

// Callers must hold mutex_. The index is checked on every call because Clear may drop readers
// while a caller still holds an index.
ReaderSet::SimReader& ReaderSet::At(std::size_t reader) {
    if (reader >= readers_.size()) throw std::out_of_range("no simulated reader with that index");
    return *readers_[reader];
}

const ReaderSet::SimReader& ReaderSet::At(std::size_t reader) const {
    if (reader >= readers_.size()) throw std::out_of_range("no simulated reader with that index");
    return *readers_[reader];
}

std::size_t ReaderSet::AddReader(std::string name, ReaderFirmware firmware) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto reader = std::make_unique<SimReader>();
    reader->name = std::move(name);
    reader->firmware = firmware;
    readers_.push_back(std::move(reader));
    return readers_.size() - 1;
}

void ReaderSet::AddFamily(ReaderFamily family) {
    FamilyNames names = NamesOf(family);
    ReaderFirmware firmware = sim::FirmwareOf(family);
    AddReader(names.contact, firmware);
    AddReader(names.contactless, firmware);
    AddReader(names.sam, firmware);
}

void ReaderSet::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.clear();
}

std::size_t ReaderSet::ReaderCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readers_.size();
}

std::string ReaderSet::NameOf(std::size_t reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return At(reader).name;
}

ReaderFirmware ReaderSet::FirmwareOf(std::size_t reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return At(reader).firmware;
}

// Returns the first match when two readers share a name.
std::size_t ReaderSet::Find(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (readers_[i]->name == name) return i;
    }
    throw std::out_of_range("no simulated reader named \"" + std::string(name) + "\"");
}

std::vector<std::string> ReaderSet::ListedNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        char suffix[16];
        // Index 1 gives " 01 00". Only the low byte of the index is printed, so index 256 lists as
        // " 00 00" again.
        std::snprintf(suffix, sizeof suffix, " %02X 00", static_cast<unsigned>(i & 0xFF));
        names.push_back(readers_[i]->name + suffix);
    }
    return names;
}

void ReaderSet::Insert(std::size_t reader, std::shared_ptr<Card> card) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimReader& r = At(reader);
    r.card = std::move(card);
    r.powered = false;
    // Every card gets a fresh serial: the first insert gives 1, the next 2, and so on.
    // Re-inserting the same card also gets a new serial, so a swap between polls is still seen.
    // Inserting nullptr empties the reader with serial 0.
    r.serial = r.card ? ++lastSerial_ : 0;
}

std::shared_ptr<Card> ReaderSet::Remove(std::size_t reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimReader& r = At(reader);
    std::shared_ptr<Card> card = std::move(r.card);
    // Keeps the reader empty whatever state the moved-from pointer is left in.
    r.card.reset();
    r.powered = false;
    r.serial = 0;
    return card;
}

std::uint32_t ReaderSet::CardSerial(std::size_t reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return At(reader).serial;
}

void ReaderSet::SetKnobs(std::size_t reader, const ReaderKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimReader& r = At(reader);
    r.knobs = knobs;
    // Resets both counters, so the command numbers in the new knobs count from the next command
    // on, as 1.
    r.commandsSinceKnobs = 0;
    r.blocksWrittenSinceKnobs = 0;
}

void ReaderSet::SetReply(std::size_t reader, const Bytes& command, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    At(reader).replies[command] = reply;
}

void ReaderSet::SetLogKept(bool kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    logKept_ = kept;
    // Turning the log off also discards what it already held, so its memory is freed.
    if (!kept)
        for (auto& r : readers_) r->log.clear();
}

// When full, the oldest event is dropped, so at most kLogLimit events are kept.
void ReaderSet::Note(SimReader& r, ReaderEvent event) {
    if (!logKept_) return;
    if (r.log.size() == kLogLimit) r.log.pop_front();
    r.log.push_back(std::move(event));
}

std::vector<ReaderEvent> ReaderSet::Log(std::size_t reader) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& log = At(reader).log;
    return {log.begin(), log.end()};
}

void ReaderSet::ClearLog(std::size_t reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    At(reader).log.clear();
}

void ReaderSet::SetServiceAvailable(bool available) {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceAvailable_ = available;
}

bool ReaderSet::ServiceAvailable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serviceAvailable_;
}

void ReaderSet::SetListingFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    listingFails_ = fails;
}

bool ReaderSet::ListingFails() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listingFails_;
}

bool ReaderSet::PowerUp(std::size_t reader, std::uint32_t* serial, Bytes* atr) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimReader& r = At(reader);
    if (!r.card) return false;
    // Only the first power-up of an inserted card resets it. Later calls, for example from a
    // second shared connection, return the same ATR and leave the card's state alone until
    // PowerDown.
    if (!r.powered) {
        r.card->Reset();
        r.powered = true;
        Note(r, {ReaderEvent::PowerUp, {}});
    }
    *serial = r.serial;
    *atr = r.card->Atr();
    return true;
}

void ReaderSet::PowerDown(std::size_t reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimReader& r = At(reader);
    // Logs only a real change of power state. Powering down an unpowered reader is silent.
    if (r.powered) Note(r, {ReaderEvent::PowerDown, {}});
    r.powered = false;
}

// Called only with r.card set. Every path returns Ok, so transport failures come only from the
// knobs in Transmit.
ReaderSet::Reply ReaderSet::FirmwareAnswer(SimReader& r, const Bytes& command) {
    auto scripted = r.replies.find(command);
    // A scripted reply wins over everything, including the firmware's own commands and the card.
    if (scripted != r.replies.end()) return {Outcome::Ok, scripted->second};

    const bool uidCommand = ((r.firmware == ReaderFirmware::W5181 || r.firmware == ReaderFirmware::EastRiver) &&
                             command == kUidReadW5181) ||
                            (r.firmware == ReaderFirmware::D5 && command == kUidReadD5);
    if (uidCommand) {
        Bytes uid = r.card->Uid();
        if (uid.empty()) return {Outcome::Ok, Status(0x6A, 0x81)};  // no contactless card
        // For a 4-byte UID, W5181 and EastRiver send 04 00, the UID and 90 00, which is 8 bytes;
        // D5 sends the UID and 90 00, which is 6 bytes.
        Bytes reply = r.firmware == ReaderFirmware::D5 ? Bytes{} : kCardTypeBytes;
        reply.insert(reply.end(), uid.begin(), uid.end());
        reply.push_back(0x90);
        reply.push_back(0x00);
        return {Outcome::Ok, reply};
    }
    if (r.firmware == ReaderFirmware::D5 && command == kD5Setup) {
        return {Outcome::Ok, r.knobs.refuseD5Setup ? Status(0x6A, 0x80) : Status(0x90, 0x00)};
    }
    // Frames the Mifare layer does not take fall through to the card's own Transmit.
    if (auto answer = AnswerMifareFrame(r.firmware, r.mifare, *r.card, command)) return {Outcome::Ok, *answer};
    return {Outcome::Ok, r.card->Transmit(command)};
}

ReaderSet::Reply ReaderSet::Transmit(std::size_t reader, std::uint32_t serial, const Bytes& command, std::size_t room) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimReader& r = At(reader);
    // The stale-serial check comes before logging and counting, so commands meant for a card that
    // is gone are neither logged nor counted.
    if (!r.card || r.serial != serial) return {Outcome::NoCard, {}};
    Note(r, {ReaderEvent::Command, command});
    // Counted before any knob is tested, so a command that transmitFails rejects still takes a
    // number.
    const int number = ++r.commandsSinceKnobs;

    if (r.knobs.transmitFails) return {Outcome::CommError, {}};
    if (r.knobs.pullCardAt == number) {
        r.card.reset();
        r.powered = false;
        r.serial = 0;
        return {Outcome::NoCard, {}};
    }
    // A status of 0x6A82 gives the bytes 6A 82.
    const Bytes statusAlone =
        Status(static_cast<std::uint8_t>(r.knobs.status >> 8), static_cast<std::uint8_t>(r.knobs.status));
    if (r.knobs.statusInsteadAt == number) return {Outcome::Ok, statusAlone};
    Reply reply = FirmwareAnswer(r, command);
    // Only a write frame whose reply is exactly 90 00 counts as a carried-out block write and
    // advances the write counter.
    const bool blockWritten = IsMifareWriteFrame(r.firmware, command) && reply.bytes == Bytes{0x90, 0x00};
    if (r.knobs.pullCardAfter == number ||
        (blockWritten && r.knobs.pullCardAfterWrite == ++r.blocksWrittenSinceKnobs)) {
        r.card.reset();
        r.powered = false;
        r.serial = 0;
        return {Outcome::NoCard, {}};
    }
    if (r.knobs.transmitFailsAfter == number) return {Outcome::CommError, {}};
    if (r.knobs.statusAfter == number) return {Outcome::Ok, statusAlone};
    // Applied after the card has acted, so the card's state changes even though the caller sees
    // just one byte.
    if (r.knobs.shortReplyAt == number && reply.bytes.size() > 1) reply.bytes.resize(1);
    // The room check comes last and also applies to scripted and knob-shortened replies.
    if (reply.bytes.size() > room) return {Outcome::CommError, {}};
    return reply;
}

std::shared_ptr<ReaderSet> DefaultReaderSet() {
    // Built once, on first call; the language makes this local static initialisation run only once
    // even across threads.
    static std::shared_ptr<ReaderSet> set = [] {
        auto s = std::make_shared<ReaderSet>();
        s->AddFamily(ReaderFamily::W5181);
        return s;
    }();
    return set;
}

}  // namespace sim
