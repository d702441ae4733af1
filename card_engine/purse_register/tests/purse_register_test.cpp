// The register of purse transactions in doubt, on real files: what one register object records
// another (as a later process would) reads back; a file that cannot be read, does not parse or
// cannot be written is an error and stays as it was; the register never holds more than its
// capacity; writers in parallel lose nothing.
#include "card_engine/purse_register/purse_register.h"

#include "card_engine/log/log.h"
#include "platform/clock/clock.h"
#include "platform/file/file_checks.h"
#include "platform/file/tests/other_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <cstring>

namespace {

namespace fs = std::filesystem;
using purse::CardKey;
using purse::Direction;
using purse::InDoubt;
using purse::Register;
using Kind = purse::RegisterError::Kind;

CardKey Key(std::uint8_t n) {
    return CardKey{{0x86, 0x00, 0x02, 0x02, 0x01, 0x30, 0x00, n}, {0xD1, 0x56, 0x00, 0x01, 0x01, 0x80}};
}

InDoubt Record(std::uint8_t n, Direction d = Direction::Credit, std::uint32_t amount = 500) {
    InDoubt r;
    r.key = Key(n);
    r.direction = d;
    r.amount = amount;
    r.balanceBefore = 4294967295u;
    r.counterBefore = 65535;
    r.reference = 0x5F001234;
    r.uid = 0x44332211;
    return r;
}

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The register's text without its free room (lines that are empty or begin with a space).
std::string Lines(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != ' ') kept += line + "\n";
    return kept;
}

class PurseRegister : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-register-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "purse_in_doubt.txt").string();
        platform::SetFixedTime({2020, 7, 4, 5, 23, 0, 0});
    }
    void TearDown() override {
        platform::ClearFixedTime();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(PurseRegister, WhatOneRecordsAnotherReadsBackUntilItIsCleared) {
    Register first(path_);
    ASSERT_TRUE(first.Open()) << first.Describe();
    EXPECT_TRUE(first.Entries().empty()) << "a missing file is an empty register";
    ASSERT_TRUE(first.Record(Record(1)));
    ASSERT_TRUE(first.Record(Record(2, Direction::Debit, 300)));
    EXPECT_EQ(Lines(Read(path_)),
              "NORIX PURSE REGISTER 1\n"
              "8600020201300001 D15600010180 credit 500 4294967295 65535 1593840180 1144201745 20200704052300\n"
              "8600020201300002 D15600010180 debit 300 4294967295 65535 1593840180 1144201745 20200704052300\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "readable by its owner only";

    Register later(path_);
    ASSERT_TRUE(later.Open());
    const InDoubt* found = later.Find(Key(2));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->direction, Direction::Debit);
    EXPECT_EQ(found->amount, 300u);
    EXPECT_EQ(found->balanceBefore, 4294967295u);
    EXPECT_EQ(found->counterBefore, 65535);
    EXPECT_EQ(found->reference, 0x5F001234u);
    EXPECT_EQ(found->uid, 0x44332211u);
    EXPECT_EQ(found->recorded, "20200704052300");
    EXPECT_EQ(later.Find(CardKey{Key(2).card, {0xD1, 0x56}}), nullptr) << "another application of the card";

    // A new record of the same card replaces its old one.
    ASSERT_TRUE(later.Record(Record(1, Direction::Debit, 7)));
    ASSERT_TRUE(later.Clear(Key(2)));
    ASSERT_TRUE(later.Clear(Key(9))) << "nothing to clear is fine";
    ASSERT_TRUE(first.Open());
    ASSERT_EQ(first.Entries().size(), 1u);
    EXPECT_EQ(first.Entries()[0].amount, 7u);
    EXPECT_EQ(Lines(Read(path_)),
              "NORIX PURSE REGISTER 1\n"
              "-600020201300002 D15600010180 debit 300 4294967295 65535 1593840180 1144201745 20200704052300\n"
              "8600020201300001 D15600010180 debit 7 4294967295 65535 1593840180 1144201745 20200704052300\n")
        << "a replaced record makes the file anew; a cleared one is marked where it stands";
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_TRUE(entry.path() == path_ || entry.path() == path_ + ".lock") << entry.path();
    }
}

TEST_F(PurseRegister, AFileThatCannotBeUsedIsAnErrorAndStaysAsItWas) {
    const std::string header = "NORIX PURSE REGISTER 1\n";
    const std::string good = "8600020201300001 D15600010180 credit 500 1200 0 0 0 20200704052300\n";
    struct Row {
        const char* name;
        std::string text;
        std::string detail;
    };
    // clang-format off
    const Row rows[] = {
        {"another header", "NORIX PURSE REGISTER 2\n" + good, "line 1: not a register"},
        {"empty file", "", "empty"},
        {"cut short", header + good.substr(0, good.size() - 1), "cut short"},
        {"a field missing", header + "8600020201300001 D15600010180 credit 500 1200 0 0 20200704052300\n",
         "line 2: not a record"},
        {"odd hexadecimal digits", header + "860002020130000 D15600010180 credit 500 1200 0 0 0 20200704052300\n",
         "line 2: not a record"},
        {"unknown direction", header + "8600020201300001 D15600010180 load 500 1200 0 0 0 20200704052300\n",
         "line 2: not a record"},
        {"counter out of range", header + "8600020201300001 D15600010180 credit 500 1200 65536 0 0 20200704052300\n",
         "line 2: not a record"},
        {"amount out of range", header + "8600020201300001 D15600010180 debit 4294967296 1200 0 0 0 20200704052300\n",
         "line 2: not a record"},
        {"a sign", header + "8600020201300001 D15600010180 debit -5 1200 0 0 0 20200704052300\n",
         "line 2: not a record"},
        {"two records of one card", header + good + good, "line 3: a second record of its card"},
        {"binary garbage", std::string("\x7f" "ELF\x02\x01\x01\x00", 8), "line 1: not a register"},
        {"too large", header + std::string(70000, '#') + "\n", "larger than any register"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        { std::ofstream(path_, std::ios::binary | std::ios::trunc) << row.text; }
        Register r(path_);
        EXPECT_FALSE(r.Open());
        EXPECT_EQ(r.Error().kind, Kind::Corrupt);
        EXPECT_EQ(r.Error().detail, row.detail);
        EXPECT_NE(r.Describe().find(path_), std::string::npos) << "names the file";
        EXPECT_FALSE(r.Record(Record(3)));
        EXPECT_FALSE(r.Clear(Key(1)));
        EXPECT_EQ(Read(path_), row.text) << "left as it was";
    }

    // Unreadable: the path is a folder.
    fs::remove(path_);
    fs::create_directory(path_);
    Register folder(path_);
    EXPECT_FALSE(folder.Open());
    EXPECT_EQ(folder.Error().kind, Kind::Unreadable);
    EXPECT_FALSE(folder.Record(Record(3)));
    EXPECT_EQ(folder.Error().kind, Kind::Unreadable);
    fs::remove(path_);

    // Read-only: readable, so what it holds is known, but nothing may be recorded or cleared.
    { std::ofstream(path_) << header + good; }
    fs::permissions(path_, fs::perms::owner_read);
    Register readOnly(path_);
    EXPECT_FALSE(readOnly.Open());
    EXPECT_EQ(readOnly.Error().kind, Kind::ReadOnly);
    ASSERT_EQ(readOnly.Entries().size(), 1u);
    EXPECT_FALSE(readOnly.Clear(Key(1)));
    EXPECT_EQ(readOnly.Error().kind, Kind::ReadOnly);
    EXPECT_FALSE(readOnly.Record(Record(3)));
    EXPECT_EQ(Read(path_), header + good);
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);

    // A folder that does not exist: nothing can ever be recorded there.
    Register nowhere((dir_ / "missing" / "register.txt").string());
    EXPECT_FALSE(nowhere.Open());
    EXPECT_EQ(nowhere.Error().kind, Kind::ReadOnly);
}

TEST_F(PurseRegister, NeverHoldsMoreThanItsCapacity) {
    Register r(path_);
    ASSERT_TRUE(r.Open());
    for (std::size_t i = 0; i < purse::kRegisterCapacity; ++i) {
        InDoubt record = Record(0);
        record.key.card.push_back(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(r.Record(record)) << i << r.Describe();
    }
    const std::string full = Read(path_);
    EXPECT_FALSE(r.HasRoomFor(Key(1)));
    EXPECT_EQ(r.Error().kind, Kind::Full);
    EXPECT_FALSE(r.Record(Record(1)));
    EXPECT_EQ(r.Error().kind, Kind::Full);
    EXPECT_EQ(Read(path_), full);
    EXPECT_EQ(r.Entries().size(), purse::kRegisterCapacity);

    // A card that has its record may still replace it, and a cleared one makes room.
    InDoubt again = Record(0, Direction::Debit);
    again.key.card.push_back(0);
    EXPECT_TRUE(r.HasRoomFor(again.key));
    EXPECT_TRUE(r.Record(again));
    EXPECT_TRUE(r.Clear(again.key));
    EXPECT_TRUE(r.HasRoomFor(Key(1)));
    EXPECT_TRUE(r.Record(Record(1)));
    EXPECT_LT(Read(path_).size(), 64u * 1024u) << "a full register still reads back";
    Register later(path_);
    EXPECT_TRUE(later.Open()) << later.Describe();
}

TEST_F(PurseRegister, WritersInParallelLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            Register r(path_);
            for (int i = 0; i < 10; ++i) {
                InDoubt record = Record(static_cast<std::uint8_t>(t));
                record.key.card.push_back(static_cast<std::uint8_t>(i));
                EXPECT_TRUE(r.Record(record)) << r.Describe();
                if (i % 2 == 1) {
                    EXPECT_TRUE(r.Clear(record.key));
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    Register r(path_);
    ASSERT_TRUE(r.Open());
    EXPECT_EQ(r.Entries().size(), 30u);
}

// A process killed at any step of a change leaves a register that reads back: a change made
// durable is there, one not yet written is not, and the next process records and clears.
const char* g_killAt = nullptr;
void KillAt(const char* step) {
    if (std::strcmp(step, g_killAt) == 0) ::raise(SIGKILL);
}

TEST_F(PurseRegister, AProcessKilledAtAnyStepLeavesARegisterThatSettles) {
    struct Row {
        const char* step;
        bool clearing;  // the change killed: a clear of card 1 (else a record of card 3)
        bool compact;   // the record is written by a whole-file replace (free room used up)
        int doneState;  // -1: either; 0: not done; 1: done
    };
    // clang-format off
    const Row rows[] = {
        {"record writing", false, false, 0}, {"record written", false, false, -1}, {"record synced", false, false, 1},
        {"clear writing", true, false, 0},   {"clear written", true, false, -1},   {"clear synced", true, false, 1},
        {"replace writing", false, true, 0}, {"replace synced", false, true, 1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        fs::remove(path_);
        {
            Register setUp(path_);
            ASSERT_TRUE(setUp.Record(Record(1)));
            ASSERT_TRUE(setUp.Record(Record(2)));
        }
        if (row.compact) {
            // No free room left: a cleared record fills the journal to its end.
            std::string text = Read(path_);
            const std::string used = text.substr(0, text.find("\n ") + 1);
            text = used + "-" + std::string(text.size() - used.size() - 2, 'x') + "\n";
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killAt = row.step;
            purse::SetStepHookForTest(KillAt);
            Register r(path_);
            row.clearing ? r.Clear(Key(1)) : r.Record(Record(3));
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed at its step";

        Register after(path_);
        ASSERT_TRUE(after.Open()) << after.Describe();
        const bool done = row.clearing ? after.Find(Key(1)) == nullptr : after.Find(Record(3).key) != nullptr;
        if (row.doneState >= 0) {
            EXPECT_EQ(done, row.doneState == 1);
        }
        EXPECT_NE(after.Find(Key(2)), nullptr) << "the other card's record stays";
        EXPECT_EQ(after.Find(Key(1)) != nullptr, !(row.clearing && done));
        // The next process settles: the lock was let go, and it records and clears.
        EXPECT_TRUE(after.Clear(Key(1)));
        EXPECT_TRUE(after.Clear(Record(3).key));
        EXPECT_TRUE(after.Record(Record(4)));
        Register check(path_);
        ASSERT_TRUE(check.Open());
        EXPECT_EQ(check.Entries().size(), 2u);
    }
}

// Processes sharing one register (two hosts at once) lose nothing, also while the journal is
// written anew when its free room runs out.
TEST_F(PurseRegister, ProcessesSharingTheRegisterLoseNothing) {
    { Register r(path_); ASSERT_TRUE(r.Record(Record(200))); }  // the parent's journal is open before the fork
    std::vector<pid_t> children;
    for (int p = 0; p < 4; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Register r(path_);
            bool ok = true;
            for (int i = 0; i < 150 && ok; ++i) {
                InDoubt record = Record(static_cast<std::uint8_t>(p));
                record.key.card.push_back(static_cast<std::uint8_t>(i));
                ok = r.Record(record) && (i % 10 == 0 || r.Clear(record.key));
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Register r(path_);
    ASSERT_TRUE(r.Open()) << r.Describe();
    EXPECT_EQ(r.Entries().size(), 1u + 4u * 15u);
    EXPECT_TRUE(r.Clear(Record(200).key)) << "the parent's open journal follows the file the children replaced";
    Register again(path_);
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(again.Entries().size(), 4u * 15u);
}

// The register decides money: a file, lock or folder that another user owns or may write is
// not trusted, and nothing is recorded or cleared in it.
TEST_F(PurseRegister, AFileOthersCouldHavePlantedIsRefusedWithItsReason) {
    const std::string good = "NORIX PURSE REGISTER 1\n8600020201300001 D15600010180 debit 500 1200 0 0 0 20200704052300\n";
    const fs::path shared = dir_ / "shared";
    const std::string path = (shared / "purse_in_doubt.txt").string();
    struct Row {
        const char* name;
        mode_t folderMode;
        std::function<void()> arrange;
        std::string says;  // empty: trusted
    };
    // clang-format off
    const Row rows[] = {
        {"a shared folder without the sticky bit", 0777, [] {},
         "the folder " + shared.string() + " of " + path + ".lock may be written by others than its owner"},
        {"a shared folder with the sticky bit", 01777, [] {}, ""},
        {"a register of another user", 01777, [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
         path + " belongs to user 65534"},
        {"a register others may write", 0700, [&] { fs::permissions(path, fs::perms::group_write, fs::perm_options::add); },
         path + " may be written by others than its owner"},
        {"a lock of another user", 01777,
         [&] { std::ofstream(path + ".lock").flush(); ASSERT_EQ(::chown((path + ".lock").c_str(), 65534, 65534), 0); },
         path + ".lock belongs to user 65534"},
        {"a lock others may write", 0700,
         [&] { std::ofstream(path + ".lock").flush(); fs::permissions(path + ".lock", fs::perms::all); },
         path + ".lock may be written by others than its owner"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(shared);
        fs::create_directory(shared);
        { std::ofstream(path) << good; }
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        row.arrange();
        ASSERT_EQ(::chmod(shared.c_str(), row.folderMode), 0);
        Register r(path);
        if (row.says.empty()) {
            EXPECT_TRUE(r.Open()) << r.Describe();
            continue;
        }
        EXPECT_FALSE(r.Open());
        EXPECT_EQ(r.Error().kind, Kind::Untrusted);
        EXPECT_TRUE(r.Entries().empty()) << "nothing it holds is believed";
        EXPECT_NE(r.Describe().find(path), std::string::npos);
        EXPECT_NE(r.Describe().find(row.says), std::string::npos) << r.Describe();
        EXPECT_FALSE(r.Clear(Key(1)));
        EXPECT_EQ(r.Error().kind, Kind::Untrusted);
        EXPECT_FALSE(r.Record(Record(2)));
        EXPECT_EQ(Read(path), good) << "left as it was";
    }
}

// Where another user may make files (a folder with the sticky bit, as /tmp), a link they plant at
// the register's name or its lock's leads nowhere: nothing is made where it points, nothing is
// recorded, whether or not the system itself protects links in such folders. A link of one's own
// to the register is followed.
TEST_F(PurseRegister, ALinkAnotherUserPlantedLeadsNowhere) {
    const auto [shared, guarded] = platform::testing::MakeAttackFolders(dir_);
    const std::string path = (shared / "purse_in_doubt.txt").string();
    for (const std::string& at : {path + ".lock", path}) {
        SCOPED_TRACE(at);
        fs::remove_all(guarded / "made");
        fs::remove(path);
        fs::remove(path + ".lock");
        ASSERT_TRUE(platform::testing::AsUser(65534, [&] {
            return ::symlink((guarded / "made").c_str(), at.c_str()) == 0;
        })) << "planted as user 65534";
        Register r(path);
        EXPECT_FALSE(r.Record(Record(1)));
        EXPECT_EQ(r.Error().kind, Kind::Untrusted);
        EXPECT_NE(r.Describe().find(at + " is a symbolic link that belongs to user 65534"), std::string::npos)
            << r.Describe();
        EXPECT_FALSE(r.Open());
        EXPECT_FALSE(fs::exists(guarded / "made")) << "nothing made where the link points";
    }

    fs::remove(path);
    fs::remove(path + ".lock");
    const std::string own = (guarded / "own.txt").string();
    { std::ofstream(own) << "NORIX PURSE REGISTER 1\n"; }
    fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(own, path);
    Register r(path);
    ASSERT_TRUE(r.Record(Record(1))) << r.Describe();
    Register again(path);
    ASSERT_TRUE(again.Open()) << again.Describe();
    EXPECT_NE(again.Find(Key(1)), nullptr);
}

// What is read is the file that was checked: a register put at the path between its open and the
// checks is not what the records come from, and one of another user that was opened is refused
// even when a trusted one is put in its place meanwhile.
TEST_F(PurseRegister, ARegisterSwappedInBetweenOpenAndCheckIsNotBelieved) {
    static std::string s_path, s_swapIn;  // the hook renames s_swapIn over s_path when it is opened
    platform::SetOpenedHookForTest([](const char* opened) {
        if (s_path != opened || s_swapIn.empty()) return;
        fs::rename(s_swapIn, s_path);
        s_swapIn.clear();
    });
    const std::string header = "NORIX PURSE REGISTER 1\n";
    const std::string trusted = header + "8600020201300001 D15600010180 credit 500 1200 0 0 0 20200704052300\n";
    const std::string planted = header + "8600020201300009 D15600010180 debit 500 1200 0 0 0 20200704052300\n";
    const auto write = [](const std::string& p, const std::string& text, uid_t owner) {
        { std::ofstream(p) << text; }
        ::chmod(p.c_str(), 0600);
        ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    };
    const uid_t self = ::geteuid();

    // A trusted register, another user's put in its place once it is opened.
    write(path_, trusted, self);
    write(path_ + ".swap", planted, 65534);
    s_path = path_;
    s_swapIn = path_ + ".swap";
    Register first(path_);
    EXPECT_TRUE(first.Open()) << first.Describe();
    EXPECT_NE(first.Find(Key(1)), nullptr);
    EXPECT_EQ(first.Find(Key(9)), nullptr) << "nothing of the file put in its place";
    EXPECT_TRUE(s_swapIn.empty()) << "the swap was made";
    Register next(path_);
    EXPECT_FALSE(next.Open()) << "the file now at the path is another user's";
    EXPECT_EQ(next.Error().kind, Kind::Untrusted);

    // Another user's register, a trusted one put in its place once it is opened.
    const std::string other = (dir_ / "other.txt").string();
    write(other, planted, 65534);
    write(other + ".swap", trusted, self);
    s_path = other;
    s_swapIn = other + ".swap";
    Register second(other);
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.Error().kind, Kind::Untrusted);
    EXPECT_NE(second.Describe().find(other + " belongs to user 65534"), std::string::npos) << second.Describe();
    EXPECT_TRUE(second.Entries().empty());
    EXPECT_TRUE(s_swapIn.empty()) << "the swap was made";
    platform::SetOpenedHookForTest(nullptr);
}

// A register or lock that is a FIFO is refused at once instead of blocking the open; a lock
// held by another process is waited for a few seconds, then named with its holder.
TEST_F(PurseRegister, NeitherAFifoNorAHeldLockHangsTheCaller) {
    for (const std::string& fifo : {path_, path_ + ".lock"}) {
        SCOPED_TRACE(fifo);
        fs::remove(path_);
        fs::remove(path_ + ".lock");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Should the open block, a writer comes after 3 s and the time shows it.
        std::promise<void> done;
        std::thread unblock([&, finished = done.get_future()] {
            if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        const auto started = std::chrono::steady_clock::now();
        Register r(path_);
        EXPECT_FALSE(r.Open());
        EXPECT_FALSE(r.Record(Record(1)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_NE(r.Describe().find("not a regular file"), std::string::npos) << r.Describe();
        EXPECT_NE(r.Describe().find(path_), std::string::npos);
        done.set_value();
        unblock.join();
        fs::remove(fifo);
    }

    ASSERT_TRUE(Register(path_).Record(Record(1)));
    Register r(path_);
    {
        const platform::testing::HeldLock held(path_ + ".lock");
        ASSERT_GT(held.Pid(), 0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(r.Clear(Key(1)));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::seconds(4));
        EXPECT_LT(waited, std::chrono::seconds(30));
        EXPECT_EQ(r.Error().kind, Kind::WriteFailed);
        EXPECT_NE(r.Describe().find("its lock " + path_ + ".lock was not free within 5 s (held by process " +
                                    std::to_string(held.Pid()) + ")"),
                  std::string::npos)
            << r.Describe();
    }
    EXPECT_TRUE(r.Clear(Key(1))) << "the lock is free again";
}

// Temporary files of whole-file replaces that a killed writer left are removed by the next
// replace: those of this register, older than a minute.
TEST_F(PurseRegister, LeftoversOfKilledReplacesAreRemovedByTheNextOne) {
    const auto age = [](const fs::path& p, int seconds) {
        { std::ofstream(p) << "left"; }
        const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    age(path_ + ".tmp-Ab12Cd", 120);
    age(path_ + ".tmp-xYz789", 5);
    age(dir_ / "other.txt.tmp-Ab12Cd", 120);
    age(path_ + ".tmp-Ab12Cd.keep", 120);
    ASSERT_TRUE(Register(path_).Record(Record(1)));  // the journal is made: a whole-file replace
    EXPECT_FALSE(fs::exists(path_ + ".tmp-Ab12Cd")) << "an old leftover";
    EXPECT_TRUE(fs::exists(path_ + ".tmp-xYz789")) << "perhaps a replace under way";
    EXPECT_TRUE(fs::exists(dir_ / "other.txt.tmp-Ab12Cd")) << "another file's";
    EXPECT_TRUE(fs::exists(path_ + ".tmp-Ab12Cd.keep"));
}

TEST_F(PurseRegister, ThePathIsASettingBesideTheLogs) {
    const std::string logRoot = LogRoot();
    SetLogRoot(dir_.string());
    ::unsetenv("NORIX_PURSE_REGISTER");
    EXPECT_EQ(purse::RegisterPath(), (dir_ / "purse_in_doubt.txt").string());
    ::setenv("NORIX_PURSE_REGISTER", "/elsewhere/register.txt", 1);
    EXPECT_EQ(purse::RegisterPath(), "/elsewhere/register.txt");
    purse::SetRegisterPath("/set/register.txt");
    EXPECT_EQ(purse::RegisterPath(), "/set/register.txt");
    purse::SetRegisterPath("");
    ::unsetenv("NORIX_PURSE_REGISTER");
    EXPECT_EQ(purse::RegisterPath(), (dir_ / "purse_in_doubt.txt").string());
    SetLogRoot(logRoot);
}

// Every record line, cleared ones too, lies within one 512-byte sector of the file, so that the
// single write that puts it there reaches the disk whole: records of many lengths written in
// place one after another, and the file written anew when a card's record is replaced.
TEST_F(PurseRegister, ARecordLineNeverCrossesASectorBoundary) {
    constexpr std::size_t kSector = 512;
    const auto expectWholeLines = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::string text = Read(path_);
        std::size_t records = 0;
        for (std::size_t at = text.find('\n') + 1; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            if (text[at] != ' ' && at != end) {
                ++records;
                EXPECT_EQ(at / kSector, end / kSector) << "the line at " << at << " ends at " << end;
            }
            at = end + 1;
        }
        EXPECT_GE(records, 40u) << "enough lines to cross many sectors";
    };
    // Card numbers and identifiers of 1 to 32 bytes: lines of about 60 to 190 bytes.
    const auto recordOf = [](int i) {
        InDoubt r = Record(0);
        r.key.card.assign(static_cast<std::size_t>(i % 32 + 1), static_cast<std::uint8_t>(i));
        r.key.application.assign(static_cast<std::size_t>(i * 7 % 32 + 1), 0xA5);
        return r;
    };
    Register r(path_);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(r.Record(recordOf(i))) << i << r.Describe();
        if (i % 3 == 0) {
            ASSERT_TRUE(r.Clear(recordOf(i).key));
        }
    }
    expectWholeLines("written in place");
    InDoubt replaced = recordOf(1);
    replaced.amount = 4294967295u;
    ASSERT_TRUE(r.Record(replaced));
    expectWholeLines("written anew");
    for (int i = 60; i < 90; ++i) ASSERT_TRUE(r.Record(recordOf(i))) << i << r.Describe();
    expectWholeLines("written in place after the new file");
    Register later(path_);
    ASSERT_TRUE(later.Open()) << later.Describe();
    EXPECT_EQ(later.Entries().size(), 40u + 30u);
}

}  // namespace
