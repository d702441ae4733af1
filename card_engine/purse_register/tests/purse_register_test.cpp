// The register of purse transactions in doubt, on real files: what one register object records
// another (as a later process would) reads back; a file that cannot be read, does not parse or
// cannot be written is an error and stays as it was; the register never holds more than its
// capacity; writers in parallel lose nothing.
#include "card_engine/purse_register/purse_register.h"

#include "card_engine/log/log.h"
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
    EXPECT_EQ(Read(path_),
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

}  // namespace
