// The control's main path against a plain PC/SC loop. A CPU user card is issued through the
// control norixctl (key cards, PSAM, the user card from the user mother card), then load and
// purchase pairs (norix_recharge and norix_deduction, security mode 1 with the PSAM in the SAM
// reader, silent) are called in-process the way a host calls them. Every connection and APDU the
// engine makes is recorded on the way to the readers. The cards are then put back as they were
// and the recorded work is sent again by a plain loop (one context, Connect, SCardTransmit,
// Disconnect): every reply must be byte for byte the one the engine got, and the cards must end
// as the engine left them, so both did the same card work. The two take turns in rounds of 50
// pairs, so that both are timed under the same state of the machine. Prints transactions per
// second of both and the engine's overhead, with the purse register's share (its work of as many
// transactions timed alone on the same folder), the reader listings' share and the floor of a
// durable write on that folder (back to back and at the control's pace) beside them, first on
// the in-process simulated readers (the card bench, NORIX_PCSC_PROVIDER=sim), then through a real
// pcscd with the reader driver.
//
//   control_bench [--pairs N (1000)] [--warm-up N (20)]
//
// The cards answer from a seeded random source (NORIX_SIM_BENCH_SEED in-process), so that the
// same commands to the same card get the same answers. pcscd's socket lies at a fixed place: run
// it through sim/readers/tests/in_private_pcscd_namespace.sh (make bench does); where pcscd cannot
// be started, that part says "skipped". Figures only mean something from an optimised build
// without sanitizers (make bench). Exits 0 when every call and every reply was as expected.
#include "card_engine/purse_register/purse_register.h"
#include "platform/cli/command_line.h"
#include "platform/com/bstr.h"
#include "platform/com/host.h"
#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/com/variant.h"
#include "platform/file/whole_file.h"
#include "platform/msgbox/scripted_driver.h"
#include "platform/pcsc/pcsc.h"
#include "platform/text/text.h"
#include "sim/bench/bench_folder.h"
#include "sim/cpucard/card_image.h"
#include "sim/readers/reader_rig.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

constexpr std::uint32_t kSeed = 20130907;
constexpr char kProgId[] = "NORIXCTL.norixctlCtrl.1";
constexpr char kAid[] = "D1560000401020300000001100000000";
constexpr std::uint32_t kEnterprise = 300;
constexpr std::uint32_t kAppId = 20130907;
constexpr std::uint32_t kUser = 20130907;
constexpr std::uint32_t kStartBalance = 100000;  // fen on the purse before the pairs
constexpr std::uint32_t kAmount = 1000;          // fen loaded, then paid, in each pair
constexpr std::uint32_t kActive = 20200101;      // the cards' dates
constexpr std::uint32_t kExpiry = 20991231;

// --- what the engine sends to its readers ---------------------------------------------------------

// One step of the engine's card work: a connection made, an APDU and its reply, a connection ended.
struct Event {
    enum Kind { Connect, Transmit, Disconnect } kind;
    int connection;
    std::string reader;  // Connect
    DWORD value = 0;     // Connect: share mode; Transmit: protocol; Disconnect: disposition
    Bytes command;       // Transmit
    Bytes reply;         // Transmit
    LONG rc = SCARD_S_SUCCESS;
};

// Passes every call to the readers on and, while recording, keeps the connections that were made
// and the APDUs sent on them. Contexts and reader lists are the engine's own business (a plain
// host needs one context), so only connections and APDUs are kept.
class RecordingPcsc : public platform::PcscApi {
public:
    explicit RecordingPcsc(std::shared_ptr<platform::PcscApi> readers)
        : shared_(std::move(readers)), readers_(*shared_) {}

    void Record(bool on) {
        if (on) listing_ = {};
        recording_ = on;
    }
    std::vector<Event> Take() { return std::exchange(events_, {}); }
    // The engine's reader listings while recording: how many and how long they took.
    struct Listing {
        long count = 0;
        double seconds = 0;
    };
    Listing Listings() const { return listing_; }

    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        return readers_.EstablishContext(scope, context);
    }
    LONG ReleaseContext(SCARDCONTEXT context) override { return readers_.ReleaseContext(context); }
    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override {
        if (!recording_) return readers_.ListReaders(context, readers);
        const auto started = std::chrono::steady_clock::now();
        const LONG rc = readers_.ListReaders(context, readers);
        listing_.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++listing_.count;
        return rc;
    }
    LONG Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD protocols, SCARDHANDLE* card,
                 DWORD* active) override {
        const LONG rc = readers_.Connect(context, reader, shareMode, protocols, card, active);
        if (recording_ && rc == SCARD_S_SUCCESS) {
            connections_[*card] = next_;
            events_.push_back({Event::Connect, next_++, reader, shareMode, {}, {}, rc});
        }
        return rc;
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
        const LONG rc = readers_.Disconnect(card, disposition);
        if (auto it = connections_.find(card); recording_ && it != connections_.end()) {
            events_.push_back({Event::Disconnect, it->second, {}, disposition, {}, {}, rc});
            connections_.erase(it);
        }
        return rc;
    }
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        const LONG rc = readers_.Transmit(card, protocol, send, sendLength, receive, receiveLength);
        if (auto it = connections_.find(card); recording_ && it != connections_.end()) {
            events_.push_back({Event::Transmit,
                               it->second,
                               {},
                               protocol,
                               Bytes(send, send + sendLength),
                               rc == SCARD_S_SUCCESS ? Bytes(receive, receive + *receiveLength) : Bytes(),
                               rc});
        }
        return rc;
    }

private:
    std::shared_ptr<platform::PcscApi> shared_;
    platform::PcscApi& readers_;
    bool recording_ = false;
    Listing listing_;
    int next_ = 0;
    std::map<SCARDHANDLE, int> connections_;
    std::vector<Event> events_;
};

struct Work {
    std::size_t connections = 0;
    std::size_t apdus = 0;
    Work& operator+=(const Work& other) {
        connections += other.connections;
        apdus += other.apdus;
        return *this;
    }
};

Work Count(const std::vector<Event>& events) {
    Work w;
    for (const Event& e : events) {
        if (e.kind == Event::Connect) ++w.connections;
        if (e.kind == Event::Transmit) ++w.apdus;
    }
    return w;
}

// The plain loop: the recorded connections and APDUs sent again, each reply compared with the
// one the engine got. Throws at the first difference.
void Replay(platform::PcscApi& api, const std::vector<Event>& events) {
    SCARDCONTEXT context = 0;
    if (api.EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS)
        throw std::runtime_error("plain loop: no PC/SC context");
    std::vector<SCARDHANDLE> cards;
    BYTE reply[258];
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (cards.size() <= static_cast<std::size_t>(e.connection)) cards.resize(e.connection + 1);
        SCARDHANDLE& card = cards[e.connection];
        LONG rc = SCARD_S_SUCCESS;
        bool same = true;
        switch (e.kind) {
        case Event::Connect: {
            DWORD active = 0;
            rc = api.Connect(context, e.reader, e.value, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active);
            break;
        }
        case Event::Transmit: {
            DWORD length = sizeof reply;
            rc = api.Transmit(card, e.value, e.command.data(), static_cast<DWORD>(e.command.size()), reply, &length);
            same = rc != SCARD_S_SUCCESS || Bytes(reply, reply + length) == e.reply;
            break;
        }
        case Event::Disconnect: rc = api.Disconnect(card, e.value); break;
        }
        if (rc != e.rc || !same) {
            api.ReleaseContext(context);
            throw std::runtime_error("plain loop: step " + std::to_string(i + 1) + " of " +
                                     std::to_string(events.size()) + " did not get the engine's answer");
        }
    }
    api.ReleaseContext(context);
}

// --- the control, as its host calls it -------------------------------------------------------------

using Arg = std::variant<std::uint32_t, std::string>;

class Control {
public:
    explicit Control(const std::string& module) {
        if (com::RegisterServer(module, false) != com::S_OK)
            throw std::runtime_error("cannot register " + module + ": " + com::LastComError());
        com::CLSID clsid;
        if (com::CLSIDFromProgID(kProgId, &clsid) != com::S_OK ||
            com::CoCreateInstance(clsid, nullptr, com::IID_IDispatch, object_.put()) != com::S_OK)
            throw std::runtime_error(std::string("cannot create ") + kProgId + ": " + com::LastComError());
    }
    ~Control() {
        com::ComPtr<com::IOleObjectLite> ole;
        if (object_.As(com::IID_IOleObjectLite, &ole) == com::S_OK) ole->Close(com::OLECLOSE_NOSAVE);
        ole.reset();
        object_.reset();
        com::CoFreeUnusedLibraries();
    }

    // Calls a method with numbers (UI4) and UTF-8 texts; the result as text.
    std::string Call(const char* method, const std::vector<Arg>& given) {
        std::vector<com::VARIANT> args;
        args.reserve(given.size());
        for (const Arg& a : given) {
            if (const auto* n = std::get_if<std::uint32_t>(&a)) {
                args.push_back(com::MakeUI4(*n));
            } else {
                args.push_back(com::MakeBstr(com::BstrFrom(platform::Utf8ToUtf16(std::get<std::string>(a)))));
            }
        }
        com::VariantHolder result;
        const std::string name = method;
        const com::HRESULT hr =
            com::CallMethod(object_.get(), std::u16string(name.begin(), name.end()), args, result.get());
        for (auto& a : args) com::VariantClear(&a);
        if (hr != com::S_OK) throw std::runtime_error(name + " failed: " + com::HresultText(hr));
        if (result->vt == com::VT_BSTR)
            return result->bstrVal ? platform::Utf16ToUtf8(com::BstrView(result->bstrVal)) : std::string();
        return std::to_string(result->ulVal);
    }

    // Calls and throws unless the result is `expected` (or starts with it, for `prefix`).
    void Expect(const char* method, const std::vector<Arg>& given, const std::string& expected, bool prefix = false) {
        const std::string got = Call(method, given);
        if (prefix ? got.rfind(expected, 0) != 0 : got != expected)
            throw std::runtime_error(std::string(method) + " answered \"" + got + "\", expected \"" + expected +
                                     (prefix ? "...\"" : "\""));
    }

private:
    com::ComPtr<com::IDispatch> object_;
};

// The load and the purchase of one pair; the balance is the same after each pair.
void Pair(Control& control, std::uint32_t operation) {
    const std::string before = std::to_string(kStartBalance);
    const std::string loaded = std::to_string(kStartBalance + kAmount);
    control.Expect("norix_recharge", {1u, kAid, "", kUser, kAmount, operation, kEnterprise}, loaded + ",", true);
    control.Expect("norix_deduction", {1u, kAid, "", kUser, kAmount, operation + 1, kEnterprise}, before + ",", true);
}

// --- the cards ----------------------------------------------------------------------------------

// The key tree, the PSAM and a CPU user card issued on a fresh bench, the first cards in their
// readers as a person swaps them when the control asks; then the PSAM in the SAM reader, the
// user card loaded to the starting balance, security mode 1 and silent.
void IssueCards(Control& control, platform::ScriptedMessageDriver& driver, const sim::bench::BenchFolder& bench) {
    const auto ok = [&driver] { driver.ThenAnswer(platform::IDOK); };
    const auto swapTo = [&driver, &bench](std::string card) {
        driver.Then([&bench, card](const platform::MessageRequest&) {
            bench.Insert("contact", card);
            return static_cast<int>(platform::IDOK);
        });
    };
    // A key card's arguments: those before the two dates, the dates, and the application id.
    const auto with = [](std::vector<Arg> head, std::uint32_t last) {
        head.emplace_back(kActive);
        head.emplace_back(kExpiry);
        head.emplace_back(last);
        return head;
    };
    const std::string issued = "0," + std::to_string(kAppId) + ",4294967295,1";
    control.Call("norix_set_security_model", {0u});
    control.Call("norix_set_silent", {0u});

    ok(), ok();
    control.Expect("norix_dist_kcard", with({0u, 1u, "NORIX", 0u, 0u, "", "", 0u}, kAppId), issued);
    swapTo("keycard-2"), ok();
    control.Expect("norix_dist_kcard",
                   with({1u, 7u, "示范发卡单位", 13u, kEnterprise, "示范企业", "示范路1号", 0u}, kAppId), issued);
    swapTo("keycard-3"), ok();
    control.Expect("norix_dist_kcard", with({2u, 8u, "", 0u, kEnterprise, "", "", 0u}, kAppId + 1),
                   "0," + std::to_string(kAppId + 1) + ",4294967295,1");
    bench.Insert("contact", "keycard-2");
    swapTo("psam-1"), ok();
    control.Expect("norix_dist_kcard", with({3u, 7u, "", 0u, kEnterprise, "", "", 12345678u}, kAppId), issued);

    bench.Insert("contact", "keycard-3");
    bench.Insert("contactless", "cpu-1");
    driver.ThenChoose(1);
    const std::vector<Arg> user = {kAid, "12345", 3u, kEnterprise,         "示范", kUser, "张三", kActive, kExpiry,
                                   1u,   2u,      1u, "110101199001011234"};
    control.Expect("norix_dist_ucard", user, "1,8600020" + std::to_string(kUser), true);

    bench.Insert("sam", "psam-1");
    control.Call("norix_set_security_model", {1u});
    control.Call("norix_set_silent", {1u});
    control.Expect("norix_recharge", {1u, kAid, "", kUser, kStartBalance, 1u, kEnterprise},
                   std::to_string(kStartBalance) + ",", true);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a card file whole under a new name and moves it into place, so that the bench sees a
// changed file and loads the card afresh (with its random source started again).
void PutBack(const std::string& path, const std::string& bytes) {
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) throw std::runtime_error("cannot write " + fresh);
    }
    fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(fresh, path);
}

// --- the runs -----------------------------------------------------------------------------------

struct Figures {
    double controlSeconds = 0;
    double plainSeconds = 0;
    Work work;
    RecordingPcsc::Listing listing;  // the engine's reader listings during the control's run
    double registerSeconds = 0;      // the register's work of as many transactions, done alone
    double floorMedian = 0;          // one durable write in place: median and mean, seconds
    double floorMean = 0;
    double pacedMedian = 0;  // the same at the control's pace
    double pacedMean = 0;
};

template <typename F>
double Seconds(F&& run) {
    const auto started = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void Print(const char* where, long pairs, const Figures& f) {
    const double transactions = 2.0 * static_cast<double>(pairs);
    const double control = transactions / f.controlSeconds;
    const double plain = transactions / f.plainSeconds;
    const double overhead = (f.controlSeconds / f.plainSeconds - 1.0) * 100.0;
    std::printf("%s: %ld load/purchase pairs (%zu connections, %zu APDUs)\n", where, pairs, f.work.connections,
                f.work.apdus);
    std::printf("  control norixctl   %8.0f transactions/s  (%.3f s)\n", control, f.controlSeconds);
    std::printf("  plain PC/SC loop   %8.0f transactions/s  (%.3f s, every reply as the engine's)\n", plain,
                f.plainSeconds);
    // The aim is for the reader of the figures; the exit status judges only the replies.
    std::printf("  engine overhead    %+7.1f %%  (aim: at most +20 %%, %s; informative only)\n", overhead,
                overhead <= 20.0 ? "within it" : "above it");
    // The shares are in microseconds a transaction and in per cent of the plain loop's time, the
    // unit the overhead is given in.
    const auto share = [&](double seconds) {
        return std::pair(seconds / transactions * 1e6, seconds / f.plainSeconds * 100.0);
    };
    const auto [overheadUs, overheadPct] = share(f.controlSeconds - f.plainSeconds);
    const auto [registerUs, registerPct] = share(f.registerSeconds);
    const auto [listingUs, listingPct] = share(f.listing.seconds);
    std::printf("  of which:          overhead %.0f us a transaction\n", overheadUs);
    std::printf("    purse register   %6.0f us a transaction (%+.1f %%): its Open, Record and Clear of each\n"
                "                     transaction timed alone on the same folder\n",
                registerUs, registerPct);
    std::printf("    reader listing   %6.0f us a transaction (%+.1f %%): %.2f listings a transaction\n", listingUs,
                listingPct, static_cast<double>(f.listing.count) / transactions);
    const auto floor = [&](const char* how, double median, double mean) {
        std::printf(
            "  durable-write floor %s: 100 bytes written in place and fdatasync, median %.0f us, mean %.0f us;\n"
            "                     two a transaction: %+.1f %% (median) %+.1f %% (mean)\n",
            how, median * 1e6, mean * 1e6, 2.0 * median * transactions / f.plainSeconds * 100.0,
            2.0 * mean * transactions / f.plainSeconds * 100.0);
    };
    floor("back to back", f.floorMedian, f.floorMean);
    floor("at the control's pace", f.pacedMedian, f.pacedMean);
    std::fflush(stdout);
}

// The purse register's work of `transactions` load or purchase transactions as the engine does
// it (a register opened, a record written ahead, then cleared), alone, on a file beside the
// control's register. Seconds.
double RegisterAlone(const std::string& folder, long transactions) {
    const std::string path = folder + "/register-alone.txt";
    purse::InDoubt record;
    record.key = {{0x86, 0x00, 0x02, 0x02, 0x01, 0x30, 0x00, 0x14}, {0xD1, 0x56, 0x00, 0x00, 0x40, 0x10, 0x20, 0x30}};
    record.amount = kAmount;
    record.balanceBefore = kStartBalance;
    const double seconds = Seconds([&] {
        for (long i = 0; i < transactions; ++i) {
            purse::Register doubts(path);
            record.counterBefore = static_cast<std::uint16_t>(i);
            if (!doubts.Open() || !doubts.HasRoomFor(record.key) || !doubts.Record(record) ||
                !doubts.Clear(record.key))
                throw std::runtime_error("register alone: " + doubts.Describe());
        }
    });
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::remove(path + ".lock", ignored);
    return seconds;
}

// The floor of one durable write on the register's file system: 100 bytes written in place into
// a file made beforehand and made durable with fdatasync, `count` times, with `pause` seconds
// between one write's end and the next one's start. Median and mean seconds of a write.
// Back to back it is the device's floor; at the control's pace it is what a sync costs there
// as well: a file system may then have more to write with it (ext4 without a journal writes the
// file's inode block again whenever the modification time, kept to the clock tick, moved on).
std::pair<double, double> DurableWriteFloor(const std::string& folder, long count, double pause) {
    const std::string path = folder + "/durable-floor.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + path);
    const std::string room(32 * 1024, ' '), line(100, 'x');
    bool ok = ::write(fd, room.data(), room.size()) == static_cast<ssize_t>(room.size()) && ::fsync(fd) == 0;
    std::vector<double> times;
    for (long i = 0; ok && i < count; ++i) {
        if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        const off_t at = static_cast<off_t>(i * 512 % room.size());
        times.push_back(Seconds([&] {
            ok = ::pwrite(fd, line.data(), line.size(), at) == static_cast<ssize_t>(line.size()) && ::fdatasync(fd) == 0;
        }));
    }
    ::close(fd);
    ::unlink(path.c_str());
    if (!ok || times.empty()) throw std::runtime_error("durable-write floor: cannot write " + path);
    double sum = 0;
    for (const double t : times) sum += t;
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], sum / static_cast<double>(times.size())};
}

// The register alone and the floor, right after a run, under the same load of the machine; the
// floor also at the control's pace: two writes a transaction, as far apart as in its run.
void MeasureShares(Figures& f, const std::string& folder, long pairs) {
    f.registerSeconds = RegisterAlone(folder, 2 * pairs);
    std::tie(f.floorMedian, f.floorMean) = DurableWriteFloor(folder, 2 * pairs, 0);
    const double apart = f.controlSeconds / (4.0 * static_cast<double>(pairs)) - f.floorMedian;
    std::tie(f.pacedMedian, f.pacedMean) = DurableWriteFloor(folder, std::min(2 * pairs, 2000L), std::max(apart, 0.0));
}

// The two cards of the pairs, as files of the card bench.
struct CardFiles {
    std::string user;
    std::string psam;
};

// The pairs are measured in rounds of this many: each round the control's run and the plain
// loop's run of the same work follow each other from the same cards, so that both meet the same
// state of the machine (its disk's writeback, other programs) and a change of it between the
// start and the end of the measurement does not count for one of them only.
constexpr long kRoundPairs = 50;

// The two cards' state, as the card images hold it.
struct CardState {
    std::string user;
    std::string psam;
    bool operator==(const CardState&) const = default;
};

// Where the cards are: `take` tells their state, `put` brings them into a state (loaded afresh,
// their random source started again).
struct CardPlace {
    std::function<CardState()> take;
    std::function<void(const CardState&)> put;
};

// The measured pairs in rounds: the control's pairs from the round's cards, recorded; the cards
// put back; the plain loop sends the recorded work to `readers`, which must leave the cards as
// the control left them.
Figures RunRounds(const char* where, Control& control, RecordingPcsc& recorder, platform::PcscApi& readers,
                  const CardPlace& cards, long pairs, std::uint32_t operation) {
    Figures f;
    for (long done = 0; done < pairs; done += kRoundPairs) {
        const CardState start = cards.take();
        cards.put(start);
        recorder.Record(true);
        f.controlSeconds += Seconds([&] {
            for (long i = 0; i < std::min(kRoundPairs, pairs - done); ++i, operation += 2) Pair(control, operation);
        });
        recorder.Record(false);
        f.listing.count += recorder.Listings().count;
        f.listing.seconds += recorder.Listings().seconds;
        const std::vector<Event> events = recorder.Take();
        f.work += Count(events);
        const CardState afterControl = cards.take();

        cards.put(start);
        f.plainSeconds += Seconds([&] { Replay(readers, events); });
        if (!(cards.take() == afterControl))
            throw std::runtime_error(std::string(where) + ": the plain loop left the cards otherwise than the control");
    }
    return f;
}

// In-process: the cards are the bench's files.
Figures RunInProcess(Control& control, RecordingPcsc& recorder, platform::PcscApi& readers, const CardFiles& files,
                     long pairs, long warmUp) {
    std::uint32_t operation = 100;
    for (long i = 0; i < warmUp; ++i, operation += 2) Pair(control, operation);
    const CardPlace bench{[&] {
                              return CardState{ReadFile(files.user), ReadFile(files.psam)};
                          },
                          [&](const CardState& state) {
                              PutBack(files.user, state.user);
                              PutBack(files.psam, state.psam);
                          }};
    return RunRounds("in-process", control, recorder, readers, bench, pairs, operation);
}

// Through pcscd: the same two cards, loaded into the rig's readers, first from the bench's files.
Figures RunThroughPcscd(Control& control, const CardFiles& files, const std::string& folder, long pairs, long warmUp) {
    sim::ReaderRig rig(sim::ReaderRig::Mode::Pcscd);
    rig.Readers().AddFamily(sim::ReaderFamily::W5181);
    const sim::FamilyNames names = sim::NamesOf(sim::ReaderFamily::W5181);
    std::shared_ptr<sim::cpucard::CpuCard> user, psam;
    const auto insertFresh = [&](const CardFiles& from) {
        user = sim::cpucard::LoadCardImage(from.user);
        psam = sim::cpucard::LoadCardImage(from.psam);
        user->SetRandomSource(sim::cpucard::CpuCard::SeededRandom(kSeed));
        psam->SetRandomSource(sim::cpucard::CpuCard::SeededRandom(kSeed));
        rig.Insert(names.contactless, user);
        rig.Insert(names.sam, psam);
    };
    insertFresh(files);
    rig.Start();
    // The rig put its pcscd client in force; the recorder goes in front of it.
    auto recorder = std::make_shared<RecordingPcsc>(platform::CurrentPcscApi());
    platform::SetPcscApi(recorder);

    std::uint32_t operation = 100000;
    for (long i = 0; i < warmUp; ++i, operation += 2) Pair(control, operation);
    const CardFiles images{folder + "/round-user", folder + "/round-psam"};
    const CardPlace readers{[&] {
                                sim::cpucard::SaveCardImage(*user, images.user);
                                sim::cpucard::SaveCardImage(*psam, images.psam);
                                return CardState{ReadFile(images.user), ReadFile(images.psam)};
                            },
                            [&](const CardState& state) {
                                PutBack(images.user, state.user);
                                PutBack(images.psam, state.psam);
                                insertFresh(images);
                            }};
    Figures f = RunRounds("through pcscd", control, *recorder, rig.Api(), readers, pairs, operation);
    if (const std::string open = rig.WhatIsLeftOpen(); !open.empty())
        throw std::runtime_error("through pcscd: left open: " + open);
    platform::SetPcscApi(nullptr);
    return f;
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "norix-control-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string Path(const char* name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "control_bench",
        "The control norixctl's main path against a plain PC/SC loop: a CPU user card issued, then\n"
        "load/purchase pairs (norix_recharge, norix_deduction; security mode 1, silent) called\n"
        "in-process, and the same connections and APDUs sent again by a plain loop to the same cards\n"
        "(every reply must be the engine's). Prints transactions per second of both and the engine's\n"
        "overhead with two shares of it (the purse register's, timed alone on the same folder, and the\n"
        "reader listings') and the durable-write floor of the register's folder, on the in-process\n"
        "simulated readers and through a real pcscd. pcscd's socket lies\n"
        "at a fixed place: run it through sim/readers/tests/in_private_pcscd_namespace.sh (make bench\n"
        "does). Exits 1 when a call fails or a reply of the plain loop differs from the engine's; the\n"
        "figures and the overhead's aim (+20 %) are informative only and never change the exit status:\n"
        "they are judged by reading them.");
    long pairs = 1000;
    long warmUp = 20;
    cli.Number("--pairs", "N", "load/purchase pairs measured", 1, 1000000, &pairs)
        .Number("--warm-up", "N", "pairs run before the measured ones", 0, 100000, &warmUp);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    try {
        TemporaryFolder folder;
        ::setenv("NORIX_PCSC_PROVIDER", "sim", 1);
        ::setenv("NORIX_SIM_BENCH", folder.Path("bench").c_str(), 1);
        ::setenv("NORIX_SIM_BENCH_SEED", std::to_string(kSeed).c_str(), 1);
        ::setenv("NORIX_LOG_ROOT", folder.Path("log").c_str(), 1);
        ::setenv("NORIX_ANSI_CODEPAGE", "936", 1);
        fs::create_directory(folder.Path("log"));
        com::SetRegistryPath(folder.Path("registry.reg"));
        const sim::bench::BenchFolder bench(folder.Path("bench"));
        bench.EnsureExists();

        auto driver = std::make_shared<platform::ScriptedMessageDriver>();
        platform::ScopedMessageDriver scope(driver);
        const std::shared_ptr<platform::PcscApi> readers = platform::CurrentPcscApi();
        auto recorder = std::make_shared<RecordingPcsc>(readers);
        platform::SetPcscApi(recorder);
        Control control(NORIXCTL_MODULE);
        IssueCards(control, *driver, bench);
        const CardFiles files{bench.CardPath("cpu-1"), bench.CardPath("psam-1")};

        // The register alone and the floor are measured where the control keeps its register.
        const std::string registerFolder = platform::FolderOf(purse::RegisterPath());
        Figures inProcess = RunInProcess(control, *recorder, *readers, files, pairs, warmUp);
        MeasureShares(inProcess, registerFolder, pairs);
        Print("in-process simulated readers", pairs, inProcess);
        if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) {
            std::printf("through pcscd: skipped: %s\n", why.c_str());
        } else {
            Figures throughPcscd = RunThroughPcscd(control, files, folder.Path(""), pairs, warmUp);
            MeasureShares(throughPcscd, registerFolder, pairs);
            Print("through pcscd", pairs, throughPcscd);
        }
        platform::SetPcscApi(nullptr);
        return 0;
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
}
