#include "sim/bench/bench_reader_source.h"

#include "sim/card/card.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace sim::bench {
namespace {

std::atomic<std::uint32_t> g_nextSerial{1};

std::uint32_t NewSerial() {
    std::uint32_t serial = g_nextSerial++;
    if (serial == 0) serial = g_nextSerial++;
    return serial;
}

}  // namespace

BenchReaderSource::BenchReaderSource(std::string folder, std::shared_ptr<platform::PcscApi> bench)
    : folder_(std::move(folder)), bench_(std::move(bench)) {
    if (!bench_ || bench_->EstablishContext(SCARD_SCOPE_SYSTEM, &context_) != SCARD_S_SUCCESS)
        throw std::runtime_error("the card bench in " + folder_ + " serves no readers");
    std::vector<std::string> names;
    if (bench_->ListReaders(context_, &names) != SCARD_S_SUCCESS || names.empty()) {
        bench_->ReleaseContext(context_);
        throw std::runtime_error("the card bench in " + folder_ + " lists no readers");
    }
    // The provider lists the readers in the order of the readers file, each with its numbers.
    std::vector<ReaderSlot> own;
    try {
        own = BenchFolder(folder_).Readers();
    } catch (const std::exception&) {
        bench_->ReleaseContext(context_);
        throw;
    }
    if (own.size() != names.size()) {
        bench_->ReleaseContext(context_);
        throw std::runtime_error("the card bench in " + folder_ + " changed its readers while it was opened");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto slot = std::make_unique<Slot>();
        slot->name = own[i].reader;
        slot->reader = names[i];
        slots_.push_back(std::move(slot));
    }
}

BenchReaderSource::~BenchReaderSource() {
    for (auto& slot : slots_) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        EndConnection(*slot);
    }
    bench_->ReleaseContext(context_);
}

void BenchReaderSource::EndConnection(Slot& slot) {
    if (slot.handle == 0) return;
    bench_->Disconnect(slot.handle, SCARD_UNPOWER_CARD);
    slot.handle = 0;
    // The save just made is this reader's own: it is no new card.
    if (!slot.card.empty()) slot.stamp = StampOfCardFile(BenchFolder(folder_).CardPath(slot.card));
}

void BenchReaderSource::Follow(Slot& slot, std::size_t reader) {
    std::vector<ReaderSlot> listed;
    try {
        listed = BenchFolder(folder_).Readers();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "card bench: %s\n", e.what());
        return;  // as it was
    }
    const std::string card = reader < listed.size() ? listed[reader].card : "";
    if (card != slot.card) {
        // Taken out or swapped: a card still powered is let go (and saved) first.
        EndConnection(slot);
        slot.card = card;
        slot.stamp = card.empty() ? CardFileStamp{} : StampOfCardFile(BenchFolder(folder_).CardPath(card));
        slot.serial = card.empty() ? 0 : NewSerial();
        return;
    }
    if (card.empty() || slot.handle != 0) return;  // a powered card is this reader's until let go
    const CardFileStamp stamp = StampOfCardFile(BenchFolder(folder_).CardPath(card));
    if (!(stamp == slot.stamp)) {
        // Written by another process since: the card as that one left it.
        slot.stamp = stamp;
        slot.serial = NewSerial();
    }
}

std::uint32_t BenchReaderSource::CardSerial(std::size_t reader) {
    Slot& slot = *slots_.at(reader);
    std::lock_guard<std::mutex> lock(slot.mutex);
    Follow(slot, reader);
    return slot.serial;
}

bool BenchReaderSource::PowerUp(std::size_t reader, std::uint32_t* serial, Bytes* atr) {
    Slot& slot = *slots_.at(reader);
    std::lock_guard<std::mutex> lock(slot.mutex);
    EndConnection(slot);  // a power-up of a powered card is a reset
    Follow(slot, reader);
    if (slot.card.empty()) return false;
    try {
        // The answer to reset of the card in its file (read only: the card itself is the provider's).
        *atr = LoadBenchCard(BenchFolder(folder_).CardPath(slot.card))->Atr();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "card bench: card %s: %s\n", slot.card.c_str(), e.what());
        return false;
    }
    const LONG rc = bench_->Connect(context_, slot.reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                    &slot.handle, &slot.protocol);
    if (rc != SCARD_S_SUCCESS) {
        slot.handle = 0;
        return false;
    }
    *serial = slot.serial;
    return true;
}

void BenchReaderSource::PowerDown(std::size_t reader) {
    Slot& slot = *slots_.at(reader);
    std::lock_guard<std::mutex> lock(slot.mutex);
    EndConnection(slot);
}

ReaderSet::Reply BenchReaderSource::Transmit(std::size_t reader, std::uint32_t serial, const Bytes& command,
                                             std::size_t room) {
    Slot& slot = *slots_.at(reader);
    std::lock_guard<std::mutex> lock(slot.mutex);
    ReaderSet::Reply reply;
    if (slot.handle == 0 || serial != slot.serial) return reply;  // no card, or another one
    Bytes received(room);
    DWORD length = static_cast<DWORD>(room);
    const LONG rc = bench_->Transmit(slot.handle, slot.protocol, command.data(), static_cast<DWORD>(command.size()),
                                     received.data(), &length);
    if (rc == SCARD_W_REMOVED_CARD || rc == SCARD_E_NO_SMARTCARD || rc == SCARD_W_RESET_CARD) return reply;
    if (rc != SCARD_S_SUCCESS) {
        reply.outcome = ReaderSet::Outcome::CommError;
        return reply;
    }
    received.resize(length);
    reply.outcome = ReaderSet::Outcome::Ok;
    reply.bytes = std::move(received);
    return reply;
}

}  // namespace sim::bench
