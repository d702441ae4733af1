// The simulated reader set as a bench: the PC/SC service over the readers and cards of a bench
// folder (bench_folder.h). Before it connects, it takes the readers file as it is now (a card put
// in or taken out by the bench tool or a script is seen at the next connect; the readers and
// their names are fixed when the bench is opened, so a context or a listing needs no look);
// when a connection ends, the card is saved to its file, so that every operation's result stays
// on the card for the next run.
#include "sim/bench/bench_folder.h"

#include "platform/pcsc/pcsc.h"
#include "sim/cpucard/card_image.h"
#include "sim/mifare/mifare_image.h"
#include "sim/readers/sim_pcsc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace sim::bench {
namespace {

struct FileStamp {
    bool exists = false;
    long long mtimeNs = 0;
    long long size = 0;
    unsigned long long inode = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino)};
}

ReaderFirmware FirmwareByName(const std::string& reader) {
    for (ReaderFamily family : {ReaderFamily::W5181, ReaderFamily::EastRiver, ReaderFamily::D5}) {
        const FamilyNames n = NamesOf(family);
        if (reader == n.contact || reader == n.contactless || reader == n.sam) return FirmwareOf(family);
    }
    return ReaderFirmware::Plain;
}

std::shared_ptr<Card> LoadCard(const std::string& path) {
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    if (first.rfind("norix-mifare-card", 0) == 0) return mifare::LoadMifareImage(path);
    return cpucard::LoadCardImage(path);
}

class BenchPcsc : public platform::PcscApi {
public:
    explicit BenchPcsc(std::string folder)
        : folder_(std::move(folder)), set_(std::make_shared<ReaderSet>()), pcsc_(set_) {
        folder_.EnsureExists();
        for (const ReaderSlot& slot : folder_.Readers()) set_->AddReader(slot.reader, FirmwareByName(slot.reader));
        loaded_.resize(set_->ReaderCount());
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
        const LONG rc = pcsc_.Connect(context, reader, shareMode, protocols, card, active);
        if (rc == SCARD_S_SUCCESS) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto listed = set_->ListedNames();
            for (std::size_t i = 0; i < listed.size(); ++i)
                if (listed[i] == reader) handles_[*card] = i;
        }
        return rc;
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
        const LONG rc = pcsc_.Disconnect(card, disposition);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handles_.find(card);
        if (it != handles_.end()) {
            Save(it->second);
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
        FileStamp stamp;
        std::shared_ptr<Card> card;
    };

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
            const FileStamp stamp = path.empty() ? FileStamp{} : StampOf(path);
            if (l.name == slots[i].card && l.stamp == stamp) continue;
            std::shared_ptr<Card> card;
            if (!path.empty()) {
                try {
                    card = LoadCard(path);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "card bench: card %s left out: %s\n", slots[i].card.c_str(), e.what());
                }
            }
            if (card) {
                if (auto* cpu = dynamic_cast<cpucard::CpuCard*>(card.get()); cpu && seed_)
                    cpu->SetRandomSource(cpucard::CpuCard::SeededRandom(*seed_));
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

    // Writes the card of a reader back to its file, unless the file was changed from outside
    // since it was loaded (then the file is what counts).
    void Save(std::size_t reader) {
        Loaded& l = loaded_.at(reader);
        if (!l.card) return;
        const std::string path = folder_.CardPath(l.name);
        if (!(StampOf(path) == l.stamp)) return;
        try {
            if (auto* cpu = dynamic_cast<cpucard::CpuCard*>(l.card.get())) {
                cpucard::SaveCardImage(*cpu, path);
            } else if (auto* m1 = dynamic_cast<mifare::MifareClassic1K*>(l.card.get())) {
                mifare::SaveMifareImage(*m1, path);
            }
            l.stamp = StampOf(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "card bench: card %s not saved: %s\n", l.name.c_str(), e.what());
        }
    }

    BenchFolder folder_;
    std::shared_ptr<ReaderSet> set_;
    SimPcsc pcsc_;
    std::mutex mutex_;
    std::vector<Loaded> loaded_;
    std::map<SCARDHANDLE, std::size_t> handles_;
    std::optional<std::uint32_t> seed_;
};

platform::PcscApi* MakeBench() {
    try {
        return new BenchPcsc(DefaultBenchFolder());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "NORIX_PCSC_PROVIDER=sim: %s; no card reader can be used\n", e.what());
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
