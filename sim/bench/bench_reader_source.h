// The card bench as the reader server's source of readers (norix_reader_server --bench), so that a
// real pcscd and its clients see the readers and cards that cardbench and NORIX_PCSC_PROVIDER=sim
// use. Every card goes through the bench's own PC/SC provider on the same folder: a power-up
// connects to the card (the provider loads it from its file and holds it for this process),
// commands go over that connection, and a power-down ends it, which saves the card to its file,
// as every connection of the bench does. What a presence poll sees follows the readers file: a card
// put in, swapped or taken out with cardbench, or a card file that another process wrote, shows
// as a new card.
#pragma once

#include "platform/pcsc/pcsc.h"
#include "sim/bench/bench_folder.h"
#include "sim/readers/reader_server.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::bench {

class BenchReaderSource : public ReaderSource {
public:
    // `bench` is the bench's provider on `folder`. Throws std::runtime_error when it serves no
    // context or lists no readers.
    BenchReaderSource(std::string folder, std::shared_ptr<platform::PcscApi> bench);
    // Ends every connection, which saves its card.
    ~BenchReaderSource() override;
    BenchReaderSource(const BenchReaderSource&) = delete;
    BenchReaderSource& operator=(const BenchReaderSource&) = delete;

    std::size_t ReaderCount() const override { return slots_.size(); }
    std::string NameOf(std::size_t reader) const override { return slots_.at(reader)->name; }
    std::uint32_t CardSerial(std::size_t reader) override;
    bool PowerUp(std::size_t reader, std::uint32_t* serial, Bytes* atr) override;
    void PowerDown(std::size_t reader) override;
    ReaderSet::Reply Transmit(std::size_t reader, std::uint32_t serial, const Bytes& command,
                              std::size_t room) override;

private:
    struct Slot {
        std::mutex mutex;     // one reader's calls, one at a time
        std::string name;     // the reader's own name, as the readers file has it
        std::string reader;   // the name the bench's provider lists (its own name and its numbers)
        std::string card;     // the card the readers file names, "" for none
        CardFileStamp stamp;  // its file when this reader last took it in
        std::uint32_t serial = 0;
        SCARDHANDLE handle = 0;  // the connection while the card is powered
        DWORD protocol = 0;
    };

    // Follows the readers file (the caller holds the slot's mutex).
    void Follow(Slot& slot, std::size_t reader);
    // Ends the slot's connection, which saves the card (the caller holds the slot's mutex).
    void EndConnection(Slot& slot);

    std::string folder_;
    std::shared_ptr<platform::PcscApi> bench_;
    SCARDCONTEXT context_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace sim::bench
