// The two logs in a temporary root under a fixed clock.
#include "card_engine/log/log.h"

#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permission bits of a file or folder, -1 when it is not there.
int ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        SetLogRoot(root_.string());
        platform::SetFixedTime({2013, 5, 6, 7, 8, 9, 10});
    }
    void TearDown() override {
        LogCloseDaily();
        SetLogRoot("/");
        platform::ClearFixedTime();
        fs::remove_all(root_);
    }
    fs::path Daily(const char* date) const { return root_ / "uvodc" / (std::string("uvodc_") + date + ".log"); }

    fs::path root_;
};

TEST_F(LogTest, DailyLinesAreExactAndTheMissingFolderIsCreated) {
    ASSERT_FALSE(fs::exists(root_ / "uvodc"));
    const std::string expected1 = "20130506 07:08:09.010 充值: 卡号 0000001234 金额 100\r\n";
    EXPECT_EQ(LogWrite("充值: 卡号 %010d 金额 %d", 1234, 100), int(expected1.size()));
    platform::SetFixedTime({2013, 5, 6, 7, 8, 10, 0});
    EXPECT_EQ(LogWrite("%s", "step 2"), 30);
    EXPECT_EQ(ReadFile(Daily("20130506")), expected1 + "20130506 07:08:10.000 step 2\r\n");
}

TEST_F(LogTest, FileIsNamedByItsFirstLineAlsoAcrossMidnight) {
    platform::SetFixedTime({2013, 5, 6, 23, 59, 59, 999});
    LogWrite("first");
    platform::SetFixedTime({2013, 5, 7, 0, 0, 1, 0});
    LogWrite("second");
    EXPECT_EQ(ReadFile(Daily("20130506")), "20130506 23:59:59.999 first\r\n20130507 00:00:01.000 second\r\n");
    EXPECT_FALSE(fs::exists(Daily("20130507")));

    // After the control closes, the next line opens the file of its own date.
    LogCloseDaily();
    LogWrite("third");
    EXPECT_EQ(ReadFile(Daily("20130507")), "20130507 00:00:01.000 third\r\n");
}

TEST_F(LogTest, ExistingFilesAreAppendedTo) {
    fs::create_directory(root_ / "uvodc");
    std::ofstream(Daily("20130506"), std::ios::binary) << "earlier\r\n";
    std::ofstream(root_ / "card_parse.log", std::ios::binary) << "old remark\n";

    LogWrite("later");
    LogCloseDaily();
    LogWrite("after a restart");
    EXPECT_EQ(CardParseLog("record %d: %s\n", 3, "交易"), int(std::string("record 3: 交易\n").size()));
    CardParseLog("%s", "no line end added");

    EXPECT_EQ(ReadFile(Daily("20130506")),
              "earlier\r\n20130506 07:08:09.010 later\r\n20130506 07:08:09.010 after a restart\r\n");
    EXPECT_EQ(ReadFile(root_ / "card_parse.log"), "old remark\nrecord 3: 交易\nno line end added");
}

TEST_F(LogTest, UnwritableRootLosesLinesQuietly) {
    // A root below a plain file can never hold a folder (this holds for root, too).
    const fs::path file = root_ / "plain";
    std::ofstream(file) << "x";
    SetLogRoot((file / "sub").string());

    EXPECT_EQ(LogWrite("lost %d", 1), -1);
    EXPECT_EQ(LogWrite("lost %d", 2), -1);
    EXPECT_EQ(CardParseLog("lost\n"), -1);
    EXPECT_EQ(LogOpenDaily(), -1);
    LogCloseDaily();
    EXPECT_EQ(LogWrite("lost %d", 3), -1);

    // With a usable root again, lines are written.
    SetLogRoot(root_.string());
    EXPECT_GT(LogWrite("kept"), 0);
    EXPECT_GT(CardParseLog("kept\n"), 0);
}

TEST_F(LogTest, OverLongTextsAreCutNeverSplittingACharacter) {
    // 卡 is two bytes in GBK; the room for the text (1023 - 22 - 2 = 999 bytes) is odd.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "卡";
    LogWrite("%s", text.c_str());
    const std::string line = ReadFile(Daily("20130506"));
    ASSERT_EQ(line.size(), 22u + 998u + 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.substr(22, 998), text.substr(0, 998));

    const std::string ascii(5000, 'a');
    EXPECT_EQ(CardParseLog("%s|", ascii.c_str()), kMaxLogLine);
    EXPECT_EQ(ReadFile(root_ / "card_parse.log"), ascii.substr(0, kMaxLogLine));
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) LogWrite("thread %d line %02d", t, i);
        });
    for (auto& th : threads) th.join();

    std::istringstream lines(ReadFile(Daily("20130506")));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.size(), 22u + 16u + 1u) << line;  // prefix, "thread t line ii", CR
    }
    EXPECT_EQ(count, 200);
}

// Without NORIX_LOG_ROOT the logs go to the user's own state folder, never to /, and the folder,
// the daily log folder and both files are for their owner only, whatever the umask.
TEST_F(LogTest, DefaultRootIsTheUsersStateFolderForItsOwnerOnly) {
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome != nullptr ? savedHome : "";
    ::unsetenv("NORIX_LOG_ROOT");
    const mode_t savedMask = ::umask(0);

    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    SetLogRoot("");
    const fs::path state = root_ / "state" / "norix";
    EXPECT_EQ(LogRoot(), state.string());
    EXPECT_EQ(ModeOf(root_ / "state"), 0700);
    EXPECT_EQ(ModeOf(state), 0700);
    EXPECT_GT(LogWrite("line"), 0);
    EXPECT_GT(CardParseLog("remark\n"), 0);
    EXPECT_EQ(ModeOf(state / "uvodc"), 0700);
    EXPECT_EQ(ModeOf(state / "uvodc" / "uvodc_20130506.log"), 0600);
    EXPECT_EQ(ModeOf(state / "card_parse.log"), 0600);
    LogCloseDaily();

    // A relative base is not a base: the home folder's usual place is taken.
    for (const char* xdg : {"", "relative/state"}) {
        ::setenv("XDG_STATE_HOME", xdg, 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        SetLogRoot("");
        EXPECT_EQ(LogRoot(), (root_ / "home" / ".local" / "state" / "norix").string()) << xdg;
    }
    EXPECT_EQ(ModeOf(root_ / "home" / ".local" / "state" / "norix"), 0700);

    ::umask(savedMask);
    ::unsetenv("XDG_STATE_HOME");
    if (savedHome != nullptr) ::setenv("HOME", home.c_str(), 1);
    else ::unsetenv("HOME");
}

// A root named by the setting is taken as it stands: its daily folder is made, nothing above it.
TEST_F(LogTest, NamedRootIsNotMadeButItsDailyFolderIsOwnerOnly) {
    const mode_t savedMask = ::umask(0);
    SetLogRoot((root_ / "missing").string());
    EXPECT_EQ(LogWrite("lost"), -1);
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    LogCloseDaily();
    SetLogRoot(root_.string());
    EXPECT_GT(LogWrite("kept"), 0);
    EXPECT_EQ(ModeOf(root_ / "uvodc"), 0700);
    ::umask(savedMask);
}

// A daily folder and logs that an older build or another umask left readable by others are
// narrowed to their owner when opened, and what they held stays; the root named by the setting
// is taken as it stands.
TEST_F(LogTest, AFolderOrLogLeftWiderIsNarrowedWhenOpened) {
    const mode_t savedMask = ::umask(0);
    fs::create_directory(root_ / "uvodc");
    std::ofstream(Daily("20130506"), std::ios::binary) << "earlier\r\n";
    std::ofstream(root_ / "card_parse.log", std::ios::binary) << "old remark\n";
    for (const auto& [path, mode] : {std::pair{root_, 0755}, std::pair{root_ / "uvodc", 0775},
                                     std::pair{Daily("20130506"), 0644}, std::pair{root_ / "card_parse.log", 0666}})
        ASSERT_EQ(::chmod(path.c_str(), mode_t(mode)), 0) << path;

    EXPECT_GT(LogWrite("later"), 0);
    EXPECT_GT(CardParseLog("remark\n"), 0);
    EXPECT_EQ(ModeOf(root_ / "uvodc"), 0700);
    EXPECT_EQ(ModeOf(Daily("20130506")), 0600);
    EXPECT_EQ(ModeOf(root_ / "card_parse.log"), 0600);
    EXPECT_EQ(ModeOf(root_), 0755) << "the named root is the user's";
    EXPECT_EQ(ReadFile(Daily("20130506")), "earlier\r\n20130506 07:08:09.010 later\r\n");
    EXPECT_EQ(ReadFile(root_ / "card_parse.log"), "old remark\nremark\n");
    ::umask(savedMask);
}

// A folder or log that this user may not narrow (another user's, open to everyone) is not
// written to: the line is lost, as for a log that cannot be opened, and the file stays as it was.
TEST_F(LogTest, ALogThatCannotBeNarrowedIsNotWrittenTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to leave files of root's to another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // Run as nobody with the logs under `root`; the exit status has bit 0 set when the daily line
    // was lost, bit 1 when the card-parse line was.
    const auto linesLostAsNobody = [](const fs::path& root) {
        const pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
            SetLogRoot(root.string());
            ::_exit((LogWrite("line") == -1 ? 1 : 0) | (CardParseLog("remark\n") == -1 ? 2 : 0));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    // root's daily folder open to everyone: nobody's line is not put there.
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared / "uvodc");
    ASSERT_EQ(::chmod((shared / "uvodc").c_str(), 0777), 0);
    ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(linesLostAsNobody(shared) & 1, 1);
    EXPECT_TRUE(fs::is_empty(shared / "uvodc"));
    EXPECT_EQ(ModeOf(shared / "uvodc"), 0777);

    // nobody's own folder, but root's logs in it open to everyone.
    const fs::path own = root_ / "own";
    fs::create_directories(own / "uvodc");
    std::ofstream(own / "uvodc" / "uvodc_20130506.log", std::ios::binary) << "root's\n";
    std::ofstream(own / "card_parse.log", std::ios::binary) << "root's\n";
    for (const fs::path& p : {own / "uvodc" / "uvodc_20130506.log", own / "card_parse.log"})
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    for (const fs::path& p : {own, own / "uvodc"}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod((own / "uvodc").c_str(), 0700), 0);
    EXPECT_EQ(linesLostAsNobody(own), 3);
    for (const fs::path& p : {own / "uvodc" / "uvodc_20130506.log", own / "card_parse.log"}) {
        EXPECT_EQ(ReadFile(p), "root's\n") << p;
        EXPECT_EQ(ModeOf(p), 0666) << p;
    }
}

}  // namespace
