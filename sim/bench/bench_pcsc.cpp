// The simulated reader set as a bench: the PC/SC service over the readers and cards of a bench
// folder (bench_folder.h). Before it connects, it takes the readers file as it is now (a card put
// in or taken out by the bench tool or a script is seen at the next connect; the readers and
// their names are fixed when the bench is opened, so a context or a listing needs no look).
// A connection holds its card for this process (BenchFolder::TakeCard): another process that
// connects to the same card waits for it, at most kBenchLockLimitMs, and then gets the sharing
// violation a reader gives for a card in use. When a connection ends, the card is saved to its
// file, so that every operation's result stays on the card for the next run; a file changed
// meanwhile by a program that does not hold cards is reported, and the connection's end fails.
#include "sim/bench/bench_folder.h"

#include "platform/pcsc/pcsc.h"
#include "sim/cpucard/card_image.h"
#include "sim/mifare/mifare_image.h"
#include "sim/readers/sim_pcsc.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace sim::bench {
namespace {

// NORIX_SIM_BENCH_HOLD_MS=N (0 to 60000): for tests of two processes at one card, each connect
// waits this long once its card is loaded, which widens the window in which another process
// could load the same card.
int HoldDelayMs() {
    const char* setting = std::getenv("NORIX_SIM_BENCH_HOLD_MS");
    if (setting == nullptr || *setting == '\0') return 0;
    char* end = nullptr;
    const long value = std::strtol(setting, &end, 10);
    if (*end != '\0' || value < 0 || value > 60000) {
        std::fprintf(stderr, "NORIX_SIM_BENCH_HOLD_MS: \"%s\" is not a number from 0 to 60000; not used\n", setting);
        return 0;
    }
    return static_cast<int>(value);
}

ReaderFirmware FirmwareByName(const std::string& reader) {
    for (ReaderFamily family : {ReaderFamily::W5181, ReaderFamily::EastRiver, ReaderFamily::D5}) {
        const FamilyNames n = NamesOf(family);
        if (reader == n.contact || reader == n.contactless || reader == n.sam) return FirmwareOf(family);
    }
    return ReaderFirmware::Plain;
}

class BenchPcsc : public platform::PcscApi {
public:
    explicit BenchPcsc(std::string folder)
        : folder_(std::move(folder)), set_(std::make_shared<ReaderSet>()), pcsc_(set_) {
        folder_.EnsureExists();
        for (const ReaderSlot& slot : folder_.Readers()) set_->AddReader(slot.reader, FirmwareByName(slot.reader));
        loaded_.resize(set_->ReaderCount());
        holds_.resize(set_->ReaderCount());
        holdDelayMs_ = HoldDelayMs();
        ApplyKnobSetting();
        ApplySeedSetting();
    }

    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        return pcsc_.EstablishContext(scope, context);
    }
    LONG ReleaseContext(SCARDCONTEXT context) override { return pcsc_.ReleaseContext(context); }
    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override {
        return pcsc_.ListReaders(context, readers);
    }
    LONG Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD protocols, SCARDHANDLE* card,
                 DWORD* active) override {
        Sync();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto listed = set_->ListedNames();
        std::size_t index = listed.size();
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i] == reader) index = i;
        if (index < listed.size()) {
            if (const LONG rc = Hold(index); rc != SCARD_S_SUCCESS) return rc;
        }
        const LONG rc = pcsc_.Connect(context, reader, shareMode, protocols, card, active);
        if (index < listed.size()) {
            if (rc == SCARD_S_SUCCESS) handles_[*card] = index;
            else Unhold(index);
        }
        return rc;
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
        LONG rc = pcsc_.Disconnect(card, disposition);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handles_.find(card);
        if (it != handles_.end()) {
            if (!Unhold(it->second) && rc == SCARD_S_SUCCESS) rc = SCARD_F_UNKNOWN_ERROR;
            handles_.erase(it);
        }
        return rc;
    }
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        return pcsc_.Transmit(card, protocol, send, sendLength, receive, receiveLength);
    }

private:
    struct Loaded {
        std::string name;
        CardFileStamp stamp;
        std::shared_ptr<Card> card;
    };
    struct Held {
        std::unique_ptr<CardHold> hold;
        int connections = 0;
    };

    // Takes the card of a reader for this process (the caller holds mutex_), loading it again when
    // another process saved it since this one loaded it. SCARD_E_SHARING_VIOLATION when another
    // process keeps it beyond the limit.
    LONG Hold(std::size_t reader) {
        Held& h = holds_[reader];
        Loaded& l = loaded_[reader];
        if (h.connections > 0 || !l.card) {
            ++h.connections;  // an empty reader: the connect itself tells
            return SCARD_S_SUCCESS;
        }
        try {
            h.hold = folder_.TakeCard(l.name, kBenchLockLimitMs);
            if (!(h.hold->Stamp() == l.stamp)) {
                std::shared_ptr<Card> card = LoadBenchCard(h.hold->Path());
                Seed(*card);
                set_->Insert(reader, card);
                l = {l.name, h.hold->Stamp(), card};
            }
        } catch (const CardInUse& e) {
            std::fprintf(stderr, "card bench: %s\n", e.what());
            return SCARD_E_SHARING_VIOLATION;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "card bench: card %s left out: %s\n", l.name.c_str(), e.what());
            h.hold.reset();
            set_->Remove(reader);
            l = {};
            return SCARD_E_NO_SMARTCARD;
        }
        if (holdDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdDelayMs_));
        ++h.connections;
        return SCARD_S_SUCCESS;
    }

    // Ends one connection to a reader's card; the last one saves the card and lets it go. False
    // when the card could not be saved (reported on standard error).
    bool Unhold(std::size_t reader) {
        Held& h = holds_[reader];
        if (h.connections > 0) --h.connections;
        if (h.connections > 0 || !h.hold) return true;
        const bool saved = Save(reader);
        h.hold.reset();
        return saved;
    }

    void Seed(Card& card) {
        if (auto* cpu = dynamic_cast<cpucard::CpuCard*>(&card); cpu && seed_)
            cpu->SetRandomSource(cpucard::CpuCard::SeededRandom(*seed_));
    }

    // Makes the readers hold what the readers file says, loading a card whose file changed.
    void Sync() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ReaderSlot> slots;
        try {
            slots = folder_.Readers();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "card bench: %s\n", e.what());
            return;
        }
        for (std::size_t i = 0; i < slots.size() && i < loaded_.size(); ++i) {
            Loaded& l = loaded_[i];
            const std::string path = slots[i].card.empty() ? "" : folder_.CardPath(slots[i].card);
            const CardFileStamp stamp = path.empty() ? CardFileStamp{} : StampOfCardFile(path);
            if (l.name == slots[i].card && l.stamp == stamp) continue;
            if (holds_[i].connections > 0) continue;  // in use here: its card stays until it is let go
            std::shared_ptr<Card> card;
            if (!path.empty()) {
                try {
                    card = LoadBenchCard(path);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "card bench: card %s left out: %s\n", slots[i].card.c_str(), e.what());
                }
            }
            if (card) {
                Seed(*card);
                set_->Insert(i, card);
                l = {slots[i].card, stamp, card};
            } else {
                set_->Remove(i);
                l = {};
            }
        }
    }

    // NORIX_SIM_BENCH_KNOBS="READER:knob=N[,knob=N...]": failure knobs of one reader for this
    // process, counted from its start (tests make a card leave the field at a chosen command).
    // Knobs: pullCardAt, pullCardAfter, shortReplyAt, transmitFailsAfter, pullCardAfterWrite.
    void ApplyKnobSetting() {
        const char* setting = std::getenv("NORIX_SIM_BENCH_KNOBS");
        if (setting == nullptr || *setting == '\0') return;
        const std::string text = setting;
        const auto colon = text.find(':');
        try {
            if (colon == std::string::npos) throw std::invalid_argument("no READER: before the knobs");
            ReaderKnobs knobs;
            std::size_t at = colon + 1;
            while (at < text.size()) {
                const auto end = std::min(text.find(',', at), text.size());
                const std::string item = text.substr(at, end - at);
                const auto eq = item.find('=');
                if (eq == std::string::npos) throw std::invalid_argument("\"" + item + "\" is not knob=N");
                const std::string name = item.substr(0, eq);
                const int value = std::stoi(item.substr(eq + 1));
                if (name == "pullCardAt") knobs.pullCardAt = value;
                else if (name == "pullCardAfter") knobs.pullCardAfter = value;
                else if (name == "shortReplyAt") knobs.shortReplyAt = value;
                else if (name == "transmitFailsAfter") knobs.transmitFailsAfter = value;
                else if (name == "pullCardAfterWrite") knobs.pullCardAfterWrite = value;
                else throw std::invalid_argument("unknown knob \"" + name + "\"");
                at = end + 1;
            }
            set_->SetKnobs(folder_.FindReader(text.substr(0, colon)), knobs);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "NORIX_SIM_BENCH_KNOBS: %s; no knob set\n", e.what());
        }
    }

    // NORIX_SIM_BENCH_SEED=N (0 to 4294967295): the CPU cards' random bytes (challenges, purse
    // transactions) come from a sequence of this seed that starts again whenever a card is loaded
    // from its file, so that the same commands to the same card image get the same answers.
    void ApplySeedSetting() {
        const char* setting = std::getenv("NORIX_SIM_BENCH_SEED");
        if (setting == nullptr || *setting == '\0') return;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(setting, &end, 10);
        if (*setting == '-' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull) {
            std::fprintf(stderr,
                         "NORIX_SIM_BENCH_SEED: \"%s\" is not a number from 0 to 4294967295; cards keep "
                         "their own random source\n",
                         setting);
            return;
        }
        seed_ = static_cast<std::uint32_t>(value);
    }

    // Writes the card of a reader back to its file (the caller holds it). False, with the reason on
    // standard error, when it cannot: the file was changed by a program that does not hold cards,
    // or cannot be written.
    bool Save(std::size_t reader) {
        Loaded& l = loaded_.at(reader);
        if (!l.card) return true;
        try {
            l.stamp = SaveBenchCard(*l.card, folder_.CardPath(l.name), l.stamp);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "card bench: card %s not saved: %s\n", l.name.c_str(), e.what());
            l = {};  // loaded again from its file at the next connect
            return false;
        }
    }

    BenchFolder folder_;
    std::shared_ptr<ReaderSet> set_;
    SimPcsc pcsc_;
    std::mutex mutex_;
    std::vector<Loaded> loaded_;
    std::map<SCARDHANDLE, std::size_t> handles_;
    std::vector<Held> holds_;
    int holdDelayMs_ = 0;
    std::optional<std::uint32_t> seed_;
};

platform::PcscApi* MakeBench() {
    try {
        return new BenchPcsc(DefaultBenchFolder());
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "NORIX_PCSC_PROVIDER=sim: %s (the bench folder is NORIX_SIM_BENCH); no card reader can be used\n",
                     e.what());
        return nullptr;
    }
}

}  // namespace
}  // namespace sim::bench

// Looked up by the PC/SC seam when the provider setting names the simulator. The provider lives
// for the rest of the process; null when the bench cannot be made or read.
extern "C" __attribute__((visibility("default"))) platform::PcscApi* norix_sim_pcsc_api() {
    static platform::PcscApi* api = sim::bench::MakeBench();
    return api;
}
