// The settings file's profile semantics and the tool's file names and line files.
#include "doorbench/storage/file_names.h"
#include "doorbench/storage/profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace doorbench {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/doorbench_storage_XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const { return ReadWholeFile(Path(name)).value_or("<missing>"); }
    std::string dir_;
};

using ProfileFileTest = TempDir;

TEST_F(ProfileFileTest, ReadsLikeTheProfileFunctions) {
    Write("Lanscout.ini",
          "; a comment\r\n[Man]\r\n1=7\r\n2 =  192.168.1.20  \r\n3=\r\n4=\"quoted\"\r\n1=second\r\n"
          "[KaiTong]\n6=1\nnot a key\n[man]\n5=late\n");
    ProfileFile ini(Path("Lanscout.ini"));
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"Man", "1", "7"},             {"MAN", "1", "7"},               // sections without regard to case
        {"Man", "2", "192.168.1.20"},  {"Man", "3", ""},               // trimmed; empty stays empty
        {"Man", "4", "quoted"},        {"Man", "9", "default"},        // quotes removed; missing key
        {"KaiTong", "6", "1"},         {"Nowhere", "1", "default"},    // LF lines; missing section
        {"man", "5", "default"},       // a repeated section is not searched: the first one answers
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(ProfileFile(Path("missing.ini")).ReadString("Man", "1", "d"), "d");
}

TEST_F(ProfileFileTest, WritesInPlaceAndKeepsOtherLines) {
    Write("Lanscout.ini", "; keep me\r\n[Man]\r\n1=7\r\n\r\n[list]\r\n1=0\r\n");
    ProfileFile ini(Path("Lanscout.ini"));
    ini.WriteString("man", "1", "8");             // replaces the line
    ini.WriteString("Man", "2", "10.0.0.1");      // added at the end of its section, before the blank line
    ini.WriteString("week", "4", "08:00-10:00");  // a new section at the end
    ini.WriteString("list", "2", "\xB2\xE2");     // GBK bytes pass unchanged
    EXPECT_EQ(
        Read("Lanscout.ini"),
        "; keep me\r\n[Man]\r\n1=8\r\n2=10.0.0.1\r\n\r\n[list]\r\n1=0\r\n2=\xB2\xE2\r\n\r\n[week]\r\n4=08:00-10:00\r\n");
    EXPECT_EQ(ini.ReadString("week", "4", ""), "08:00-10:00");
}

TEST_F(ProfileFileTest, NewFileIsPrivateAndAFailedWriteSaysSo) {
    ProfileFile ini(Path("Lanscout.ini"));
    ini.WriteString("PWDPWD", "1", "7D2B9E04C6A1F853");
    EXPECT_EQ(Read("Lanscout.ini"), "[PWDPWD]\r\n1=7D2B9E04C6A1F853\r\n");
    struct stat st {};
    ASSERT_EQ(stat(Path("Lanscout.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ProfileFile nowhere(Path("no/such/folder/Lanscout.ini"));
    try {
        nowhere.WriteString("Man", "1", "1");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no/such/folder/Lanscout.ini"), std::string::npos);
    }
}

using FileNamesTest = TempDir;

TEST_F(FileNamesTest, NamesResolveWithoutRegardToCase) {
    Write("sys.cfg", "1\r\n");
    EXPECT_EQ(ResolveFileName(dir_, "SYS.cfg"), Path("sys.cfg"));
    EXPECT_EQ(ResolveFileName(dir_, "sys.cfg"), Path("sys.cfg"));
    EXPECT_EQ(ResolveFileName(dir_, "week.cfg"), Path("week.cfg"));
    EXPECT_EQ(EntryKindAnyCase(dir_, "SYS.CFG"), EntryKind::kRegularFile);
    EXPECT_EQ(EntryKindAnyCase(dir_, "week.cfg"), EntryKind::kMissing);
    Write("SYS.cfg", "2\r\n");  // both spellings present: the exact one wins
    EXPECT_EQ(ResolveFileName(dir_, "SYS.cfg"), Path("SYS.cfg"));

    // What else a name may hold: only a regular file, or a link to one, is a file to load.
    fs::create_directory(Path("kalist.cfg"));
    fs::create_symlink(Path("sys.cfg"), Path("Week.cfg"));
    fs::create_symlink(Path("gone.cfg"), Path("mima.cfg"));
    EXPECT_EQ(EntryKindAnyCase(dir_, "KALIST.cfg"), EntryKind::kOther);
    EXPECT_EQ(EntryKindAnyCase(dir_, "week.cfg"), EntryKind::kRegularFile);
    EXPECT_EQ(EntryKindAnyCase(dir_, "mima.cfg"), EntryKind::kOther) << "a dangling link";
}

TEST_F(FileNamesTest, LinesLoadAndSaveLikeALineList) {
    struct Case {
        const char* content;
        std::vector<std::string> lines;
    };
    // clang-format off
    const Case cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r\n\r\n", {"a", "b", ""}},
    };
    // clang-format on
    for (const auto& c : cases) {
        Write("kalist.cfg", c.content);
        EXPECT_EQ(LoadLines(Path("kalist.cfg")), c.lines) << c.content;
    }
    // Up to the limit a file loads; one byte more is refused with its name, not read any further.
    Write("kalist.cfg", std::string(kMaxLineFileBytes - 2, 'x') + "\r\n");
    EXPECT_EQ(LoadLines(Path("kalist.cfg")).size(), 1u);
    Write("kalist.cfg", std::string(kMaxLineFileBytes - 1, 'x') + "\r\n");
    try {
        LoadLines(Path("kalist.cfg"));
        ADD_FAILURE() << "a file over the limit was loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("kalist.cfg\" is larger than 1048576 bytes"), std::string::npos)
            << e.what();
    }
    SaveLines(Path("out.cfg"), {"1", "Tcp", "192.168.1.9", "4001"});
    EXPECT_EQ(Read("out.cfg"), "1\r\nTcp\r\n192.168.1.9\r\n4001\r\n");
    SaveLines(Path("out.cfg"), {});
    EXPECT_EQ(Read("out.cfg"), "");
    EXPECT_THROW(LoadLines(Path("missing.cfg")), std::runtime_error);
    ASSERT_EQ(::mkfifo(Path("fifo.cfg").c_str(), 0600), 0);
    EXPECT_EQ(EntryKindAnyCase(dir_, "FIFO.cfg"), EntryKind::kOther);
    EXPECT_THROW(LoadLines(Path("fifo.cfg")), std::runtime_error) << "refused, not waited on";
    EXPECT_FALSE(ReadWholeFile(Path("fifo.cfg")));
    EXPECT_THROW(SaveLines(Path("no/such/out.cfg"), {"x"}), std::runtime_error);
}

}  // namespace
}  // namespace doorbench
