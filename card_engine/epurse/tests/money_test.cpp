// Retry safety of the e-purse operations: whatever fault hits a load or deduction, and however it
// is retried (in the same process, or in a new one that has only the card images and the
// register file), the card's purse moves by the amount exactly once, and what each attempt
// reports agrees with the card. Cards with a new random UID at each activation and a second card
// with the same UID are part of it. Also: a host killed between the command and its reply, a
// register file that cannot be used, a load that fills the purse, and retries that stop before
// they can settle.
#include "card_engine/epurse/tests/money_cards.h"

#include "card_engine/epurse/purse_common.h"
#include "card_engine/log/log.h"
#include "card_engine/purse_register/purse_register.h"
#include "platform/clock/clock.h"
#include "platform/file/tests/other_process.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/cpucard/card_image.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string_view>
#include <utility>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace money_test;

const std::string kLoadUnknown =
    "充值结果未知：卡片未应答。请将同一张卡放回后重新充值同一金额，系统将先核对卡上计数器，不会重复充值!";
const std::string kDeductUnknown =
    "扣款结果未知：卡片未应答。请将同一张卡放回后重新扣款同一金额，系统将先核对卡上计数器，不会重复扣款!";

// What an attempt returned and showed.
struct Attempt {
    Outcome outcome;
    std::vector<std::string> texts;
};

// A child process's standard output, read to its end or, with `until`, to the first line that
// equals it.
std::string ReadFrom(int fd, const std::string& until = "") {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (!until.empty() && out.find(until + "\n") != std::string::npos) break;
    }
    return out;
}

class Money : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-money-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        SetLogRoot(root_.string());
        purse::SetRegisterPath(RegisterFile());
        platform::SetFixedTime({2020, 7, 4, 5, 23, 0, 0});
        rig.Readers().AddFamily(sim::ReaderFamily::W5181);
        rig.Start();
    }
    void TearDown() override {
        LogCloseDaily();
        SetLogRoot("/");
        purse::SetRegisterPath("");
        platform::ClearFixedTime();
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }

    // Puts the readers of another family in place of those there (W5181 at the start).
    void UseFamily(sim::ReaderFamily family) {
        rig.Readers().Clear();
        rig.Readers().AddFamily(family);
        contactless_ = sim::NamesOf(family).contactless;
        sam_ = sim::NamesOf(family).sam;
        family_ = family;
    }

    std::string RegisterFile() const { return (root_ / "purse_in_doubt.txt").string(); }

    // New cards: the user card (behind a random-UID front when asked) and the PSAM.
    void Fresh(bool randomUid = false) {
        user = MakeUserCard(kFixedUid, kCardNumber);
        psam = MakePsam();
        randomUid_ = randomUid;
        PutUserCardBack();
        rig.Insert(sam_, psam);
        ClearLogs();
    }
    void PutUserCardBack() {
        rig.Insert(contactless_, randomUid_ ? std::shared_ptr<sim::Card>(std::make_shared<RandomUidCard>(user))
                                            : std::shared_ptr<sim::Card>(user));
    }
    void ClearLogs() {
        rig.Readers().ClearLog(rig.Readers().Find(contactless_));
        rig.Readers().ClearLog(rig.Readers().Find(sam_));
        driver->Clear();
    }
    int CommandsSent(const char* reader) {
        int n = 0;
        for (const auto& e : rig.Readers().Log(reader)) n += e.kind == sim::ReaderEvent::Command;
        return n;
    }
    // The k-th command sent to the user card since the logs were cleared.
    sim::Bytes Sent(int k) {
        int n = 0;
        for (const auto& e : rig.Readers().Log(contactless_))
            if (e.kind == sim::ReaderEvent::Command && ++n == k) return e.bytes;
        return {0, 0};
    }
    int CountSent(std::uint8_t ins) {
        int n = 0;
        for (const auto& e : rig.Readers().Log(contactless_))
            n += e.kind == sim::ReaderEvent::Command && e.bytes.size() > 1 && e.bytes[0] == 0x80 && e.bytes[1] == ins;
        return n;
    }

    std::uint32_t Balance() { return user->GetPurse().balance; }
    std::uint16_t Counter(Op op) {
        return IsLoad(op) ? user->GetPurse().onlineCounter : user->GetPurse().offlineCounter;
    }
    std::size_t Recorded() {
        purse::Register r(RegisterFile());
        EXPECT_TRUE(r.Open()) << r.Describe();
        return r.Entries().size();
    }

    Attempt Here(Op op) {
        driver->Clear();
        Attempt a{money_test::Run(op, AmountOf(op)), {}};
        a.texts = driver->Texts();
        return a;
    }

    // Runs the operation in a new host process on the cards as they are now (saved to image
    // files, loaded back afterwards); `extra` are further options of the host.
    Attempt InNewProcess(Op op, const std::vector<std::string>& extra = {}) {
        const std::string userImage = (root_ / "user.card").string();
        const std::string psamImage = (root_ / "psam.card").string();
        sim::cpucard::SaveCardImage(*user, userImage);
        sim::cpucard::SaveCardImage(*psam, psamImage);
        std::string out;
        int status = Spawn(op, userImage, psamImage, extra, out, nullptr);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        Reload(userImage, psamImage);
        return Parse(out);
    }

    // Starts a host, waits until it says "hung" (it stopped between a command and its reply)
    // and kills it.
    void KillHostBetweenCommandAndReply(Op op) {
        const std::string userImage = (root_ / "user.card").string();
        const std::string psamImage = (root_ / "psam.card").string();
        sim::cpucard::SaveCardImage(*user, userImage);
        sim::cpucard::SaveCardImage(*psam, psamImage);
        std::string out;
        const std::string ins = IsLoad(op) ? "52" : "54";
        const int status = Spawn(op, userImage, psamImage, {"--hang-after-ins", ins}, out, "hung");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << out;
        EXPECT_EQ(out, "hung\n");
        Reload(userImage, psamImage);
    }

    void Reload(const std::string& userImage, const std::string& psamImage) {
        std::shared_ptr<sim::cpucard::CpuCard> u = sim::cpucard::LoadCardImage(userImage);
        user = std::dynamic_pointer_cast<sim::cpucard::UserCard>(u);
        ASSERT_NE(user, nullptr);
        psam = std::dynamic_pointer_cast<sim::cpucard::Psam>(
            std::shared_ptr<sim::cpucard::CpuCard>(sim::cpucard::LoadCardImage(psamImage)));
        ASSERT_NE(psam, nullptr);
        PutUserCardBack();
        rig.Insert(sam_, psam);
    }

    // Runs the host; with `until`, kills it once that line came. Returns the wait status.
    int Spawn(Op op, const std::string& userImage, const std::string& psamImage, const std::vector<std::string>& extra,
              std::string& out, const char* until) {
        std::vector<std::string> args = {NORIX_PURSE_HOST, NameOf(op), std::to_string(AmountOf(op)), userImage,
                                         psamImage};
        if (randomUid_) args.push_back("--random-uid");
        if (family_ == sim::ReaderFamily::EastRiver) args.push_back("--east-river");
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v = *e;
            if (v.rfind("NORIX_LOG_ROOT=", 0) != 0 && v.rfind("NORIX_PURSE_REGISTER=", 0) != 0 &&
                v.rfind("NORIX_FIXED_TIME=", 0) != 0 && v.rfind("NORIX_PCSC_PROVIDER=", 0) != 0)
                env.push_back(v);
        }
        env.push_back("NORIX_LOG_ROOT=" + root_.string());
        env.push_back("NORIX_PURSE_REGISTER=" + RegisterFile());
        env.push_back("NORIX_FIXED_TIME=2020-07-04 05:23:00.000");
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        EXPECT_EQ(spawned, 0) << argv[0];
        out = ReadFrom(fds[0], until ? until : "");
        if (until != nullptr) ::kill(pid, SIGKILL);
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    static Attempt Parse(const std::string& out) {
        Attempt a;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t space = line.find(' ');
            const std::string name = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (name == "code") a.outcome.code = std::stoi(value);
            if (name == "balance") a.outcome.balance = std::stoi(value);
            if (name == "counter") a.outcome.counter = static_cast<std::uint16_t>(std::stoul(value));
            if (name == "number") a.outcome.number = static_cast<std::uint32_t>(std::stoul(value));
            if (name == "text") a.texts.push_back(value);
        }
        return a;
    }

    sim::ReaderRig rig{sim::ReaderRig::Mode::InProcess};
    std::shared_ptr<platform::ScriptedMessageDriver> driver = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scopedDriver{driver};
    std::shared_ptr<sim::cpucard::UserCard> user;
    std::shared_ptr<sim::cpucard::Psam> psam;
    bool randomUid_ = false;
    sim::ReaderFamily family_ = sim::ReaderFamily::W5181;
    std::string contactless_ = kContactless;
    std::string sam_ = kSam;
    fs::path root_;
};

enum class Fault { PullBefore, PullAfter, ShortReply, TransmitFails };

const char* NameOf(Fault f) {
    switch (f) {
    case Fault::PullBefore: return "card pulled before the command";
    case Fault::PullAfter: return "card pulled after the command";
    case Fault::ShortReply: return "short reply";
    case Fault::TransmitFails: return "reply lost in transport";
    }
    return "";
}

sim::ReaderKnobs KnobsFor(Fault f, int k) {
    switch (f) {
    case Fault::PullBefore: return {.pullCardAt = k};
    case Fault::PullAfter: return {.pullCardAfter = k};
    case Fault::ShortReply: return {.shortReplyAt = k};
    case Fault::TransmitFails: return {.transmitFailsAfter = k};
    }
    return {};
}

struct Variant {
    const char* name;
    bool randomUid;
    bool newProcess;
    bool secondCard;  // a second card with the same UID is used between the attempt and its retry
};

class Sweep : public Money, public ::testing::WithParamInterface<Op> {};

// Every command of the operation on each of its readers, every fault, each way of retrying.
TEST_P(Sweep, EveryFaultAndRetryMovesTheMoneyExactlyOnce) {
    const Op op = GetParam();
    const std::uint32_t amount = AmountOf(op);
    const std::uint32_t after = IsLoad(op) ? kStartBalance + amount : kStartBalance - amount;
    const std::string unknown = IsLoad(op) ? kLoadUnknown : kDeductUnknown;
    // clang-format off
    const Variant variants[] = {
        {"fixed UID, retry in the same process", false, false, false},
        {"fixed UID, retry in a new process", false, true, false},
        {"random UID at each activation, retry in the same process", true, false, false},
        {"random UID at each activation, retry in a new process", true, true, false},
        {"a second card with the same UID in between", false, false, true},
    };
    // clang-format on
    std::vector<const char*> readers = {kContactless};
    if (IsPsamForm(op)) readers.push_back(kSam);
    int faultsSeen = 0;
    for (const Variant& v : variants) {
        for (const char* reader : readers) {
            for (const Fault fault : {Fault::PullBefore, Fault::PullAfter, Fault::ShortReply, Fault::TransmitFails}) {
                for (int k = 1;; ++k) {
                    SCOPED_TRACE(std::string(NameOf(op)) + ", " + v.name + ", " + reader + ", " + NameOf(fault) +
                                 " at command " + std::to_string(k));
                    fs::remove(RegisterFile());
                    Fresh(v.randomUid);
                    rig.Readers().SetKnobs(reader, KnobsFor(fault, k));
                    const Attempt first = Here(op);
                    const bool hit = CommandsSent(reader) >= k;
                    rig.Readers().SetKnobs(reader, {});
                    if (!hit) break;  // the operation has no command k on this reader
                    ++faultsSeen;

                    // The card as it is: the old balance or moved once, and the report agrees.
                    const bool moved = Balance() != kStartBalance;
                    ASSERT_EQ(Balance(), moved ? after : kStartBalance);
                    ASSERT_EQ(Counter(op), moved ? 1 : 0);
                    const bool inDoubt = first.outcome.code == 5 && first.texts == std::vector<std::string>{unknown};
                    if (first.outcome.code == 0 || first.outcome.code == 6) {
                        EXPECT_TRUE(moved) << "reported done: " << first.outcome.code;
                    } else if (!inDoubt) {
                        EXPECT_FALSE(moved) << "reported not done: " << first.outcome.code;
                    }
                    EXPECT_EQ(Recorded(), inDoubt ? 1u : 0u) << "only a transaction in doubt stays recorded";

                    if (first.outcome.code == 0 || first.outcome.code == 6) continue;  // no retry wanted
                    if (fault == Fault::PullBefore || fault == Fault::PullAfter) {
                        if (reader == kSam) rig.Insert(kSam, psam);
                    }
                    if (v.secondCard) {
                        // Another card that shows the same UID and the same purse as this one had:
                        // the operation is a new one on it, and this card's record stays.
                        auto second = MakeUserCard(kFixedUid, kOtherCardNumber);
                        rig.Insert(kContactless, second);
                        const Attempt other = Here(op);
                        EXPECT_EQ(other.outcome.code, 0);
                        EXPECT_EQ(second->GetPurse().balance, after);
                        EXPECT_EQ(Recorded(), inDoubt ? 1u : 0u);
                    }
                    PutUserCardBack();
                    ClearLogs();
                    const Attempt retry = v.newProcess ? InNewProcess(op) : Here(op);
                    EXPECT_EQ(retry.outcome.code, 0) << (retry.texts.empty() ? "" : retry.texts[0]);
                    EXPECT_TRUE(retry.texts.empty()) << retry.texts[0];
                    EXPECT_EQ(retry.outcome.balance, static_cast<std::int32_t>(kStartBalance))
                        << "the balance before the one transaction";
                    EXPECT_EQ(retry.outcome.counter, 0);
                    ASSERT_EQ(Balance(), after) << "moved exactly once";
                    ASSERT_EQ(Counter(op), 1);
                    EXPECT_EQ(Recorded(), 0u);
                    if (!v.newProcess) {
                        EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), moved ? 0 : 1)
                            << "a transaction done is never sent again";
                    }
                }
            }
        }
    }
    EXPECT_GE(faultsSeen, 5 * 4 * (IsPsamForm(op) ? 9 : 5)) << "every command of both readers was hit";
}

// The card carries a command out and answers with a status word that says its memory may have
// changed (65 81 memory failure, 63 00 a warning), at every command of the operation on each of
// its readers, on both reader families, retried in the same process and in a new one: the money
// moves exactly once, no attempt reports done what was not, and the operator is told.
TEST_P(Sweep, AStatusWordThatMayMeanTheCardChangedIsSettledFromTheCard) {
    const Op op = GetParam();
    const std::uint32_t after = IsLoad(op) ? kStartBalance + AmountOf(op) : kStartBalance - AmountOf(op);
    const std::uint8_t moneyIns = IsLoad(op) ? 0x52 : 0x54;
    int moneyHits = 0;
    for (const sim::ReaderFamily family : {sim::ReaderFamily::W5181, sim::ReaderFamily::EastRiver}) {
        UseFamily(family);
        std::vector<std::string> readers = {contactless_};
        if (IsPsamForm(op)) readers.push_back(sam_);
        for (const std::uint16_t status : {std::uint16_t{0x6581}, std::uint16_t{0x6300}}) {
            for (const bool newProcess : {false, true}) {
                for (const std::string& reader : readers) {
                    for (int k = 1;; ++k) {
                        char trace[160];
                        std::snprintf(trace, sizeof trace, "%s, %s, %04X after command %d, retry %s", NameOf(op),
                                      reader.c_str(), status, k, newProcess ? "in a new process" : "here");
                        SCOPED_TRACE(trace);
                        fs::remove(RegisterFile());
                        Fresh();
                        rig.Readers().SetKnobs(reader, {.statusAfter = k, .status = status});
                        const Attempt first = Here(op);
                        std::vector<sim::Bytes> sent;
                        for (const auto& e : rig.Readers().Log(reader))
                            if (e.kind == sim::ReaderEvent::Command) sent.push_back(e.bytes);
                        rig.Readers().SetKnobs(reader, {});
                        if (static_cast<int>(sent.size()) < k) break;  // no command k on this reader
                        const sim::Bytes& hit = sent[static_cast<std::size_t>(k - 1)];
                        const bool moneyCommand =
                            reader == contactless_ && hit.size() > 1 && hit[0] == 0x80 && hit[1] == moneyIns;
                        moneyHits += moneyCommand;

                        const bool moved = Balance() != kStartBalance;
                        ASSERT_EQ(Balance(), moved ? after : kStartBalance);
                        ASSERT_EQ(Counter(op), moved ? 1 : 0);
                        if (first.outcome.code == 0 || first.outcome.code == 6) {
                            EXPECT_TRUE(moved) << "reported done: " << first.outcome.code;
                        } else {
                            EXPECT_FALSE(moved) << "reported failed: " << first.outcome.code;
                            EXPECT_FALSE(first.texts.empty()) << "a failure is shown";
                        }
                        if (moneyCommand) {
                            // Settled from the card while it is still there: done, and said so.
                            EXPECT_EQ(first.outcome.code, 0);
                            ASSERT_FALSE(first.texts.empty()) << "the operator is told";
                            EXPECT_NE(first.texts[0].find(IsLoad(op) ? "充值已完成" : "扣款已完成"), std::string::npos)
                                << first.texts[0];
                        }
                        EXPECT_EQ(Recorded(), 0u) << "the card stayed: nothing is left in doubt";
                        if (first.outcome.code == 0 || first.outcome.code == 6) continue;

                        PutUserCardBack();
                        ClearLogs();
                        const Attempt retry = newProcess ? InNewProcess(op) : Here(op);
                        EXPECT_EQ(retry.outcome.code, 0) << (retry.texts.empty() ? "" : retry.texts[0]);
                        ASSERT_EQ(Balance(), after) << "moved exactly once";
                        ASSERT_EQ(Counter(op), 1);
                        EXPECT_EQ(Recorded(), 0u);
                    }
                }
            }
        }
    }
    EXPECT_EQ(moneyHits, 2 * 2 * 2) << "the money command was hit on both families, with both status words";
}

INSTANTIATE_TEST_SUITE_P(Operations, Sweep, ::testing::Values(Op::LoadKey, Op::LoadPsam, Op::DeductKey, Op::DeductPsam),
                         [](const ::testing::TestParamInfo<Op>& info) {
                             std::string name = NameOf(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// How the status word of the money command reads: refused with nothing changed (the record is
// cleared, nothing is asked), or in doubt (settled from the card's counters at once, shown with
// the outcome). A card that refuses changes nothing; one in doubt may or may not have acted.
TEST_F(Money, TheStatusWordOfTheMoneyCommandReadsThreeWays) {
    struct Row {
        std::uint16_t status;
        bool carriedOut;  // the card acted before it answered (only for statuses in doubt)
        int code;
    };
    // clang-format off
    const Row rows[] = {
        {0x9302, false, 5}, {0x9401, false, 5}, {0x6283, false, 5}, {0x6400, false, 5}, {0x6700, false, 5},
        {0x6985, false, 5}, {0x6F00, false, 5},
        {0x6581, true, 0}, {0x6300, true, 0}, {0x63C1, true, 0}, {0x6600, true, 0},
        {0x6581, false, 5}, {0x6300, false, 5},
    };
    // clang-format on
    for (const Op op : {Op::LoadKey, Op::DeductKey}) {
        for (const Row& row : rows) {
            char trace[96];
            std::snprintf(trace, sizeof trace, "%s, %04X, %s", NameOf(op), row.status,
                          row.carriedOut ? "carried out" : "not carried out");
            SCOPED_TRACE(trace);
            const bool refusal = (row.status >> 8) != 0x63 && (row.status >> 8) != 0x65 && (row.status >> 8) != 0x66;
            fs::remove(RegisterFile());
            Fresh();
            // Command 5 is the money command of both key forms.
            rig.Readers().SetKnobs(contactless_, row.carriedOut
                                                     ? sim::ReaderKnobs{.statusAfter = 5, .status = row.status}
                                                     : sim::ReaderKnobs{.statusInsteadAt = 5, .status = row.status});
            const Attempt a = Here(op);
            rig.Readers().SetKnobs(contactless_, {});
            EXPECT_EQ(Sent(5)[1], IsLoad(op) ? 0x52 : 0x54);
            EXPECT_EQ(a.outcome.code, row.code);
            EXPECT_EQ(Balance() != kStartBalance, row.carriedOut);
            EXPECT_EQ(Recorded(), 0u);
            EXPECT_EQ(CountSent(0x50), refusal ? 1 : 2) << "only a status in doubt asks the card again";
            char status[8];
            std::snprintf(status, sizeof status, "%02x %02x", row.status >> 8, row.status & 0xFF);
            ASSERT_EQ(a.texts.size(), 1u);
            EXPECT_NE(a.texts[0].find(status), std::string::npos) << a.texts[0];
            if (refusal) {
                EXPECT_EQ(a.texts[0],
                          std::string(IsLoad(op) ? "[充值失败!]" : "[余额冲正失败!]") + "处理出错,错误码:" + status);
            } else {
                EXPECT_NE(a.texts[0].find(row.carriedOut ? "已完成" : "未完成"), std::string::npos) << a.texts[0];
            }
            if (a.outcome.code != 0) {
                // A failure that the card shows as not done is retried as a new transaction.
                PutUserCardBack();
                ClearLogs();
                EXPECT_EQ(Here(op).outcome.code, 0);
                EXPECT_EQ(Counter(op), 1);
                EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), 1);
            }
        }
    }
}

// A fixed-layout file answered with fewer bytes than its layout (90 00 all the same) is a
// failed read: the card number of file 0015 (10 of 30 bytes) and the PSAM's terminal number of
// file 0016 (3 of 6). Nothing is recorded, nothing moves.
TEST_F(Money, AFixedLayoutFileAnsweredShortIsAFailedRead) {
    struct Row {
        const char* name;
        Op op;
        bool psamFile;
        sim::Bytes command;  // the READ BINARY answered short
        int code;
        std::string text;
    };
    // clang-format off
    const Row rows[] = {
        {"user card number, key load", Op::LoadKey, false, H("00B095001E"), 3, "无法读取用户卡公共信息文件，无法确认卡号!"},
        {"user card number, PSAM deduction", Op::DeductPsam, false, H("00B095001E"), 3, "无法读取用户卡公共信息文件，无法确认卡号!"},
        {"PSAM terminal number, PSAM load", Op::LoadPsam, true, H("00B0960006"), -11, "[读PSAM卡终端机编号]处理出错,错误码:00 00"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(RegisterFile());
        UseFamily(sim::ReaderFamily::W5181);  // readers without scripted replies
        Fresh();
        const sim::Bytes shortReply = row.psamFile ? H("112233 9000") : H("00000000000000000000 9000");
        rig.Readers().SetReply(row.psamFile ? sam_ : contactless_, row.command, shortReply);
        const Attempt a = Here(row.op);
        EXPECT_EQ(a.outcome.code, row.code);
        EXPECT_EQ(a.texts, std::vector<std::string>{row.text});
        EXPECT_EQ(CountSent(0x50), 0);
        EXPECT_EQ(Balance(), kStartBalance);
        EXPECT_EQ(Recorded(), 0u);
    }
}

// A record in doubt settled from the card (balance 1200, both counters 0): by the counter of the
// record's kind moved by exactly one (modulo 2^16) AND the balance moved by the amount, or by
// both unchanged; anything else tells neither way. A done one of the same kind and amount is the
// repetition; of another amount, a new transaction that is carried out.
TEST_F(Money, TheCardsCountersSettleARecordInDoubt) {
    enum class Then { Repeat, CarryOut, Refuse };
    constexpr std::uint32_t kOwn = 0;  // the record's amount is the operation's
    struct Row {
        const char* name;
        std::uint32_t amount;  // of the record (kOwn: the operation's)
        std::int64_t moved;    // how far the purse is from the record's balance before, in its direction
        std::uint16_t counterBefore;
        Then then;
    };
    // clang-format off
    const Row rows[] = {
        {"unchanged: not done", kOwn, 0, 0, Then::CarryOut},
        {"counter FFFF -> 0 and the balance moved: done", kOwn, -1, 0xFFFF, Then::Repeat},
        {"counter moved by one, the balance by another amount", kOwn, -2, 0xFFFF, Then::Refuse},
        {"counter moved by more than one", kOwn, -1, 0xFFFE, Then::Refuse},
        {"balance as before, counter moved", kOwn, 0, 0xFFFF, Then::Refuse},
        {"counter as before, the balance moved", kOwn, -1, 0, Then::Refuse},
        {"done, of another amount", 200, 200, 0xFFFF, Then::CarryOut},
    };
    // clang-format on
    for (const Op op : {Op::LoadKey, Op::DeductKey}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(NameOf(op)) + ", " + row.name);
            fs::remove(RegisterFile());
            Fresh();
            const std::uint32_t amount = AmountOf(op);
            const std::int64_t moved = row.moved == -1 ? amount : row.moved == -2 ? amount + 100 : row.moved;
            purse::InDoubt doubt;
            doubt.key = {kCardNumber, kAid};
            doubt.direction = IsLoad(op) ? purse::Direction::Credit : purse::Direction::Debit;
            doubt.amount = row.amount == kOwn ? amount : row.amount;
            doubt.balanceBefore =
                static_cast<std::uint32_t>(IsLoad(op) ? kStartBalance - moved : kStartBalance + moved);
            doubt.counterBefore = row.counterBefore;
            {
                purse::Register r(RegisterFile());
                ASSERT_TRUE(r.Record(doubt)) << r.Describe();
            }
            const Attempt a = Here(op);
            EXPECT_EQ(Recorded(), 0u) << "settled one way or the other";
            switch (row.then) {
            case Then::Repeat:
                EXPECT_EQ(a.outcome.code, 0);
                EXPECT_TRUE(a.texts.empty());
                EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), 0) << "not sent again";
                EXPECT_EQ(Balance(), kStartBalance);
                break;
            case Then::CarryOut:
                EXPECT_EQ(a.outcome.code, 0);
                if (row.amount != kOwn) {
                    EXPECT_EQ(a.texts, std::vector<std::string>{IsLoad(op) ? "上次未确认的充值已在卡上完成!"
                                                                           : "上次未确认的扣款已在卡上完成!"});
                }
                EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), 1);
                EXPECT_EQ(Balance(), IsLoad(op) ? kStartBalance + amount : kStartBalance - amount);
                break;
            case Then::Refuse:
                EXPECT_EQ(a.outcome.code, 4);
                EXPECT_EQ(a.texts,
                          std::vector<std::string>{"上次未确认的交易无法从卡上核对，请先核对卡上余额和交易记录!"});
                EXPECT_EQ(Balance(), kStartBalance);
                break;
            }
        }
    }
}

// A card put in the card's place while the reply was lost is not asked about the transaction:
// the other card (the same purse as this one had, another card number) would show it as not
// done. The outcome stays unknown and recorded, and the card itself settles it afterwards.
TEST_F(Money, ALostReplyIsSettledOnTheSameCardOnly) {
    // The card in the reader: this one up to and with the money command, the other one after.
    class Swapping : public sim::Card {
    public:
        Swapping(std::shared_ptr<sim::Card> first, std::shared_ptr<sim::Card> second)
            : first_(std::move(first)), second_(std::move(second)) {}
        sim::Bytes Atr() const override { return first_->Atr(); }
        sim::Bytes Uid() const override { return first_->Uid(); }
        void Reset() override { (swapped_ ? second_ : first_)->Reset(); }
        sim::Bytes Transmit(const sim::Bytes& c) override {
            if (swapped_) return second_->Transmit(c);
            sim::Bytes reply = first_->Transmit(c);
            swapped_ = c.size() > 1 && c[0] == 0x80 && (c[1] == 0x52 || c[1] == 0x54);
            return reply;
        }

    private:
        std::shared_ptr<sim::Card> first_, second_;
        bool swapped_ = false;
    };
    for (const Op op : {Op::LoadKey, Op::DeductKey}) {
        SCOPED_TRACE(NameOf(op));
        fs::remove(RegisterFile());
        Fresh();
        rig.Insert(contactless_, std::make_shared<Swapping>(user, MakeUserCard(kFixedUid, kOtherCardNumber)));
        rig.Readers().SetKnobs(contactless_, {.transmitFailsAfter = 5});
        const Attempt a = Here(op);
        rig.Readers().SetKnobs(contactless_, {});
        EXPECT_EQ(a.outcome.code, 5);
        EXPECT_EQ(a.texts, std::vector<std::string>{IsLoad(op) ? kLoadUnknown : kDeductUnknown});
        EXPECT_EQ(Recorded(), 1u);
        PutUserCardBack();
        ClearLogs();
        EXPECT_EQ(Here(op).outcome.code, 0);
        EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), 0) << "done once, never again";
        EXPECT_EQ(Counter(op), 1);
    }
}

// The session key is wiped when it goes out of scope.
TEST(SessionKeyMemory, IsWipedWhenItGoesOutOfScope) {
    alignas(epurse::SessionKey) unsigned char storage[sizeof(epurse::SessionKey)];
    auto* key = new (storage) epurse::SessionKey;
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    key->Set(bytes);
    EXPECT_NE(std::count(storage, storage + sizeof storage, 0), static_cast<long>(sizeof storage));
    key->~SessionKey();
    EXPECT_EQ(std::count(storage, storage + sizeof storage, 0), static_cast<long>(sizeof storage));
}

// The host dies after the card carried the transaction out and before the reply came back: the
// record written ahead is all that is left, and the next run settles it from the card.
TEST_F(Money, AHostKilledBetweenTheCommandAndItsReplyIsSettledByTheNextRun) {
    for (const Op op : {Op::LoadKey, Op::LoadPsam, Op::DeductKey, Op::DeductPsam}) {
        for (const bool randomUid : {false, true}) {
            SCOPED_TRACE(std::string(NameOf(op)) + (randomUid ? ", random UID" : ", fixed UID"));
            fs::remove(RegisterFile());
            Fresh(randomUid);
            KillHostBetweenCommandAndReply(op);
            const std::uint32_t after = IsLoad(op) ? kStartBalance + AmountOf(op) : kStartBalance - AmountOf(op);
            ASSERT_EQ(Balance(), after) << "the card carried it out";
            ASSERT_EQ(Recorded(), 1u) << "written ahead";

            const Attempt next = InNewProcess(op);
            EXPECT_EQ(next.outcome.code, 0);
            EXPECT_TRUE(next.texts.empty());
            EXPECT_EQ(next.outcome.balance, static_cast<std::int32_t>(kStartBalance));
            EXPECT_EQ(Balance(), after) << "not carried out a second time";
            EXPECT_EQ(Counter(op), 1);
            EXPECT_EQ(Recorded(), 0u);
            if (!IsLoad(op)) {
                EXPECT_NE(next.outcome.number, 0u) << "the deduction's own number";
            }
        }
    }
}

// A register that cannot be read, parsed or written stops every load and deduction before the
// card is asked for anything that moves money, with a message naming the file; the file and the
// purse stay as they were.
TEST_F(Money, ARegisterThatCannotBeUsedStopsEveryMoneyOperation) {
    struct Row {
        const char* name;
        std::function<void(const std::string&)> arrange;
        std::string says;
    };
    // clang-format off
    const Row rows[] = {
        {"unreadable (a folder)", [](const std::string& p) { fs::create_directory(p); }, "无法读取(Is a directory)"},
        {"corrupt", [](const std::string& p) { std::ofstream(p) << "NORIX PURSE REGISTER 1\nnot a record\n"; },
         "已损坏(line 2: not a record)"},
        {"read-only", [](const std::string& p) {
             std::ofstream(p) << "NORIX PURSE REGISTER 1\n";
             fs::permissions(p, fs::perms::owner_read);
         },
         "不可写"},
        {"in a folder that does not exist", [](const std::string&) { purse::SetRegisterPath("/nonexistent/purse.txt"); },
         "不可写"},
    };
    // clang-format on
    for (const auto& row : rows) {
        for (const Op op : {Op::LoadKey, Op::LoadPsam, Op::DeductKey, Op::DeductPsam}) {
            SCOPED_TRACE(std::string(row.name) + ", " + NameOf(op));
            fs::remove_all(RegisterFile());
            purse::SetRegisterPath(RegisterFile());
            row.arrange(RegisterFile());
            std::string before;
            std::error_code ignored;
            if (fs::is_regular_file(RegisterFile(), ignored)) {
                std::ifstream in(RegisterFile());
                before.assign(std::istreambuf_iterator<char>(in), {});
            }
            Fresh();
            const Attempt a = Here(op);
            EXPECT_EQ(a.outcome.code, 4);
            ASSERT_EQ(a.texts.size(), 1u);
            EXPECT_NE(a.texts[0].find("未确认交易登记文件" + purse::RegisterPath() + row.says), std::string::npos)
                << a.texts[0];
            EXPECT_NE(a.texts[0].find("本次交易未进行"), std::string::npos) << a.texts[0];
            EXPECT_EQ(CountSent(0x50), 0) << "not even an INITIALIZE";
            EXPECT_EQ(Balance(), kStartBalance);
            if (!before.empty()) {
                std::ifstream in(RegisterFile());
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
            }
            fs::permissions(RegisterFile(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    purse::SetRegisterPath(RegisterFile());
    fs::remove_all(RegisterFile());
    Fresh();
    EXPECT_EQ(Here(Op::LoadKey).outcome.code, 0) << "a register that can be used again lets money move";
}

// A register that someone else could have written is not believed: a planted record that would
// make this load look like the repetition of one the card carried out (and so report it done
// with nothing loaded) stops the load instead, with the file and the reason.
TEST_F(Money, ARegisterOthersCouldHaveWrittenIsNotBelieved) {
    const fs::path shared = root_ / "shared";
    const std::string planted = (shared / "purse_in_doubt.txt").string();
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const Row rows[] = {
        {"owned by another user", [&] { ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0); }},
        {"in a folder all may write", [&] { fs::permissions(shared, fs::perms::all); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(shared);
        fs::create_directory(shared);
        purse::SetRegisterPath(planted);
        purse::InDoubt doubt;
        doubt.key = {kCardNumber, kAid};
        doubt.direction = purse::Direction::Credit;
        doubt.amount = AmountOf(Op::LoadKey);
        doubt.balanceBefore = kStartBalance - doubt.amount;
        doubt.counterBefore = 0xFFFF;
        {
            purse::Register r(planted);
            ASSERT_TRUE(r.Record(doubt)) << r.Describe();
        }
        row.arrange();
        std::ifstream in(planted);
        const std::string before(std::istreambuf_iterator<char>(in), {});
        Fresh();
        const Attempt a = Here(Op::LoadKey);
        EXPECT_EQ(a.outcome.code, 4) << "not reported done";
        ASSERT_EQ(a.texts.size(), 1u);
        EXPECT_NE(a.texts[0].find("未确认交易登记文件" + planted + "不可信任("), std::string::npos) << a.texts[0];
        EXPECT_NE(a.texts[0].find("本次交易未进行"), std::string::npos) << a.texts[0];
        EXPECT_EQ(CountSent(0x50), 0) << "not even an INITIALIZE";
        EXPECT_EQ(Balance(), kStartBalance);
        std::ifstream again(planted);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before) << "left as it was";
    }
    purse::SetRegisterPath(RegisterFile());
}

// A user card that, when it gets the command with instruction `ins`, first lets the test act (as
// if something happened to the host meanwhile).
class HookedCard : public sim::cpucard::UserCard {
public:
    using UserCard::UserCard;
    std::uint8_t ins = 0;
    std::function<void()> hook;
    Bytes Transmit(const Bytes& c) override {
        if (c.size() > 1 && c[0] == 0x80 && c[1] == ins && hook) std::exchange(hook, nullptr)();
        return UserCard::Transmit(c);
    }
};

// The register becomes read-only while the operation runs: before the command that moves money
// nothing is sent; after it, the result stands and the message says the file must be put right.
TEST_F(Money, ARegisterThatCannotBeWrittenMidwayIsShownAndNothingMovesUnrecorded) {
    const std::string notDone = "，为免重复充值或扣款，本次交易未进行!";
    const std::string fixFile = "，请在此卡的下一笔交易之前更正该文件!";
    for (const Op op : {Op::LoadKey, Op::DeductPsam}) {
        for (const bool beforeTheCommand : {true, false}) {
            SCOPED_TRACE(std::string(NameOf(op)) + (beforeTheCommand ? ", at the INITIALIZE" : ", at the command"));
            fs::remove(RegisterFile());
            { std::ofstream(RegisterFile()) << "NORIX PURSE REGISTER 1\n"; }
            Fresh();
            auto hooked = MakeUserCard<HookedCard>(kFixedUid, kCardNumber);
            hooked->ins = beforeTheCommand ? 0x50 : (IsLoad(op) ? 0x52 : 0x54);
            hooked->hook = [this] { fs::permissions(RegisterFile(), fs::perms::owner_read); };
            user = hooked;
            PutUserCardBack();
            const Attempt a = Here(op);
            fs::permissions(RegisterFile(), fs::perms::owner_read | fs::perms::owner_write);
            const std::string says =
                "未确认交易登记文件" + RegisterFile() + "不可写(设置NORIX_PURSE_REGISTER，默认在NORIX_LOG_ROOT之下)";
            if (beforeTheCommand) {
                EXPECT_EQ(a.outcome.code, 5);
                EXPECT_EQ(a.outcome.balance, -1);
                EXPECT_EQ(a.texts, std::vector<std::string>{says + notDone});
                EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), 0) << "not sent without its record";
                EXPECT_EQ(Balance(), kStartBalance);
                EXPECT_EQ(Recorded(), 0u);
            } else {
                EXPECT_EQ(a.outcome.code, 0);
                EXPECT_EQ(a.texts, std::vector<std::string>{says + fixFile});
                EXPECT_NE(Balance(), kStartBalance);
                EXPECT_EQ(Recorded(), 1u) << "the record that could not be cleared";

                // The next transaction of the same kind and amount on that card is refused
                // while the register cannot be written, then carried out as a new one: never
                // taken for the repetition of the one whose record stayed.
                const std::uint32_t once = Balance();
                fs::permissions(RegisterFile(), fs::perms::owner_read);
                PutUserCardBack();
                ClearLogs();
                const Attempt held = Here(op);
                fs::permissions(RegisterFile(), fs::perms::owner_read | fs::perms::owner_write);
                EXPECT_EQ(held.outcome.code, 4);
                EXPECT_EQ(CountSent(0x50), 0);
                EXPECT_EQ(Balance(), once);
                PutUserCardBack();
                ClearLogs();
                const Attempt next = Here(op);
                EXPECT_EQ(next.outcome.code, 0);
                EXPECT_TRUE(next.texts.empty());
                EXPECT_EQ(CountSent(IsLoad(op) ? 0x52 : 0x54), 1) << "carried out";
                EXPECT_EQ(Counter(op), 2);
                EXPECT_EQ(Recorded(), 0u);
            }
        }
    }
}

// A full register takes no new record: a card without one gets no transaction.
TEST_F(Money, AFullRegisterTakesNoNewTransaction) {
    purse::Register r(RegisterFile());
    for (std::size_t i = 0; i < purse::kRegisterCapacity; ++i) {
        purse::InDoubt other;
        other.key = {{0x86, 0x00, 0x02, 0x09, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, kAid};
        ASSERT_TRUE(r.Record(other));
    }
    Fresh();
    const Attempt a = Here(Op::DeductKey);
    EXPECT_EQ(a.outcome.code, 4);
    ASSERT_EQ(a.texts.size(), 1u);
    EXPECT_NE(a.texts[0].find("已满(256笔未核对的交易)"), std::string::npos) << a.texts[0];
    EXPECT_EQ(Balance(), kStartBalance);
}

// A load that filled the purse to the last fen: settling asks with amount 0, which the card
// answers whatever its balance, so the load is known to be done.
TEST_F(Money, ALoadThatFilledThePurseIsSettledAsDone) {
    Fresh();
    const std::uint32_t fill = 0xFFFFFFFFu - kStartBalance;
    rig.Readers().SetKnobs(kContactless, {.pullCardAfter = 5});
    const CardOpContext context;
    std::int32_t balance = 0;
    std::uint16_t counter = 0;
    const auto terminal = std::span<const std::uint8_t, 6>(kTerminal.data(), 6);
    EXPECT_EQ(CreditLoadKeyCard(terminal, kLoadKey, context, kAidText, fill, &balance, &counter), 5);
    ASSERT_EQ(Balance(), 0xFFFFFFFFu);
    rig.Readers().SetKnobs(kContactless, {});
    PutUserCardBack();
    ClearLogs();
    EXPECT_EQ(CreditLoadKeyCard(terminal, kLoadKey, context, kAidText, fill, &balance, &counter), 0);
    EXPECT_TRUE(driver->Texts().empty());
    EXPECT_EQ(CountSent(0x52), 0);
    EXPECT_EQ(Balance(), 0xFFFFFFFFu);
    EXPECT_EQ(Recorded(), 0u);
}

// A retry that stops before it can settle says that the earlier transaction is still in doubt,
// and keeps it; the retry after that settles it.
TEST_F(Money, ARetryThatStopsBeforeSettlingSaysTheEarlierIsStillInDoubt) {
    const std::string loadStill =
        "上次未确认的充值仍未核对(卡号8600020201300014,金额500分)：请将同一张卡放好后重新充值同一金额，系统将先核对卡上计数器，不会重复充值!";
    const std::string deductStill =
        "上次未确认的扣款仍未核对(卡号8600020201300014,金额300分)：请将同一张卡放好后重新扣款同一金额，系统将先核对卡上计数器，不会重复扣款!";
    struct Row {
        const char* name;
        Op op;
        std::function<void(Money&)> arrange;
        int code;
        std::string first;  // the stop's own message
    };
    const char* otherAid = "D15600010180000000000001A0B0C0D1";
    // clang-format off
    const Row rows[] = {
        {"no card, key load", Op::LoadKey, [](Money& t) { t.rig.Remove(kContactless); }, 1,
         "无法检测到NORIX平台用户卡，请确定卡已插好！"},
        {"no card, PSAM deduction", Op::DeductPsam, [](Money& t) { t.rig.Remove(kContactless); }, 1,
         "无法检测到用户卡，请确定卡已插好！"},
        {"no PSAM, PSAM load", Op::LoadPsam, [](Money& t) { t.rig.Remove(kSam); }, 1, "无法检测到PSAM卡，请确定卡已插好！"},
        {"PSAM directory missing, PSAM deduction", Op::DeductPsam,
         [](Money& t) { std::erase_if(t.psam->Mf().children, [](const auto& d) { return d->fid == 0xDF03; }); }, -12,
         "[选择PSAM卡应用目录]处理出错,错误码:6a 82"},
        {"application not selectable, key deduction", Op::DeductKey,
         [otherAid](Money& t) { t.user->Application()->name = sim::test_bytes::H(otherAid); }, 3,
         "[用户卡充值冲正选择DF]处理出错,错误码:6a 82"},
        {"card number unreadable, key load", Op::LoadKey,
         [](Money& t) {
             std::erase_if(t.user->Application()->files, [](const auto& f) { return f.fid == 0x0015; });
         },
         3, "无法读取用户卡公共信息文件，无法确认卡号!"},
    };
    // clang-format on
    for (const bool randomUid : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (randomUid ? ", random UID" : ""));
            fs::remove(RegisterFile());
            Fresh(randomUid);
            rig.Readers().SetKnobs(kContactless, {.pullCardAfter = 5});
            ASSERT_EQ(Here(row.op).outcome.code, 5);
            rig.Readers().SetKnobs(kContactless, {});
            PutUserCardBack();
            const auto savedApp = user->Application()->name;
            const auto savedFiles = user->Application()->files;
            row.arrange(*this);
            const Attempt stopped = Here(row.op);
            EXPECT_EQ(stopped.outcome.code, row.code);
            EXPECT_EQ(stopped.texts, (std::vector<std::string>{row.first, IsLoad(row.op) ? loadStill : deductStill}));
            EXPECT_EQ(Recorded(), 1u) << "kept";

            user->Application()->name = savedApp;
            user->Application()->files = savedFiles;
            PutUserCardBack();
            rig.Insert(kSam, IsPsamForm(row.op) ? MakePsam() : psam);
            ClearLogs();
            const Attempt settled = Here(row.op);
            EXPECT_EQ(settled.outcome.code, 0);
            EXPECT_EQ(CountSent(IsLoad(row.op) ? 0x52 : 0x54), 0);
            EXPECT_EQ(Counter(row.op), 1);
            EXPECT_EQ(Recorded(), 0u);
        }
    }
}

// A register whose lock another process holds stops a load or deduction after one wait of the
// lock's limit, as its message says, not one wait for each look at the register; nothing is sent
// that moves money.
TEST_F(Money, ARegisterLockHeldElsewhereIsWaitedForOnce) {
    static int s_givenUp = 0;
    purse::SetStepHookForTest([](const char* step) { s_givenUp += std::string_view(step) == "lock given up"; });
    purse::SetLockLimitForTest(1000);
    const platform::testing::HeldLock held(RegisterFile() + ".lock");
    ASSERT_GT(held.Pid(), 0);
    for (const Op op : {Op::LoadKey, Op::LoadPsam, Op::DeductKey, Op::DeductPsam}) {
        SCOPED_TRACE(NameOf(op));
        s_givenUp = 0;
        Fresh();
        const Attempt a = Here(op);
        EXPECT_EQ(a.outcome.code, 4);
        EXPECT_EQ(s_givenUp, 1) << "one wait";
        ASSERT_EQ(a.texts.size(), 1u);
        EXPECT_NE(a.texts[0].find("was not free within 1 s (held by process " + std::to_string(held.Pid()) + ")"),
                  std::string::npos)
            << a.texts[0];
        EXPECT_EQ(CountSent(0x50), 0) << "not even an INITIALIZE";
        EXPECT_EQ(Balance(), kStartBalance);
    }
    purse::SetLockLimitForTest(purse::kDefaultLockLimitMs);
    purse::SetStepHookForTest(nullptr);
}

}  // namespace
