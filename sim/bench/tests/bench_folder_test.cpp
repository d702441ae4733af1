// The card bench against other processes and tampered files: one process at a time per card, a
// lock that is not held for ever, card paths that stay in the bench, saves that never drop a
// change silently.
#include "sim/bench/bench_folder.h"

#include "platform/pcsc/pcsc.h"
#include "sim/card/card.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used only to compare a file's text before and after a step, so a missing file and an empty one
// read the same.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class BenchFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so each test gets a folder of its own, which
        // TearDown removes whole.
        std::string pattern = (fs::temp_directory_path() / "norix-bench-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The bench sits one level below the temporary folder, so everything it creates goes with
        // that folder.
        bench_ = BenchFolder((dir_ / "b").string());
        bench_.EnsureExists();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A child process that takes `lockPath` (flock, exclusive) and keeps it until killed.
    pid_t HoldInChild(const std::string& lockPath) {
        // The pipe lets the parent wait until the child really holds the lock; without it the
        // parent could try first and the test would depend on timing.
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(lockPath.c_str(), O_RDWR);
            ::flock(fd, LOCK_EX);
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        // Blocks until the child has written its byte, which it does only after flock returned.
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        return child;
    }
    // SIGKILL ends the pause, the kernel drops the child's flock with its descriptor, and waitpid
    // reaps it so no zombie is left.
    static void End(pid_t child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    fs::path dir_;
    // Only a placeholder until SetUp assigns the real folder.
    BenchFolder bench_{""};
};

TEST_F(BenchFolderTest, ACardHeldByAnotherProcessIsRefusedAfterTheLimitNamingTheHolder) {
    const std::string path = bench_.CardPath("cpu-1");
    const pid_t holder = HoldInChild(path);
    const auto start = Clock::now();
    try {
        // A 300 ms limit; the card must be refused with CardInUse, naming both the file and the
        // holder's process id.
        bench_.TakeCard("cpu-1", 300);
        ADD_FAILURE() << "the card was taken while another process held it";
    } catch (const CardInUse& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find("held by process " + std::to_string(holder)), std::string::npos) << what;
    }
    // The refusal has to come after the whole limit, not at the first failed try.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    End(holder);
    // Once the holder is dead, the same call takes the card.
    EXPECT_NE(bench_.TakeCard("cpu-1", 300), nullptr);
}

TEST_F(BenchFolderTest, AHoldWaitingWhileTheCardIsSavedEndsOnTheSavedFile) {
    const std::string path = bench_.CardPath("cpu-1");
    int go[2], taken[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(taken), 0);
    const pid_t child = ::fork();  // before the hold, which a child would share
    if (child == 0) {
        char c;
        (void)!::read(go[0], &c, 1);
        // 'x' reports an exception in the child, 'y' a hold whose stamp matches the file on disk,
        // 'n' a stale one.
        char answer = 'x';
        try {
            // Opens the file that is about to be replaced and waits for its lock.
            auto second = bench_.TakeCard("cpu-1", 10000);
            answer = second->Stamp() == StampOfCardFile(path) ? 'y' : 'n';
        } catch (...) {
        }
        (void)!::write(taken[1], &answer, 1);
        ::_exit(0);
    }
    auto first = bench_.TakeCard("cpu-1", 0);
    const std::shared_ptr<Card> card = LoadBenchCard(path);
    (void)!::write(go[1], "g", 1);
    ::usleep(100 * 1000);
    SaveBenchCard(*card, path, first->Stamp());
    // Letting go here ends the child's wait; it must then stand on the file the save wrote, not on
    // the replaced one.
    first.reset();
    char answer = 0;
    ASSERT_EQ(::read(taken[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y') << "the second process locked the file that the save replaced";
    ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], taken[0], taken[1]}) ::close(fd);
}

TEST_F(BenchFolderTest, ASaveOverAFileChangedMeanwhileIsRefusedAndTheChangeKept) {
    const std::string path = bench_.CardPath("cpu-1");
    auto hold = bench_.TakeCard("cpu-1", 0);
    const std::shared_ptr<Card> card = LoadBenchCard(path);
    // Another program's change, made while the card is held, so the hold's stamp no longer matches
    // the file.
    fs::copy_file(bench_.CardPath("cpu-5"), path, fs::copy_options::overwrite_existing);
    const std::string changed = ReadAll(path);
    try {
        SaveBenchCard(*card, path, hold->Stamp());
        ADD_FAILURE() << "the save went over another program's change";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("changed"), std::string::npos) << e.what();
    }
    // The refused save must leave that change untouched.
    EXPECT_EQ(ReadAll(path), changed);
}

TEST_F(BenchFolderTest, CardPathsStayInTheBench) {
    const std::string readers = bench_.Folder() + "/readers";
    std::string text = ReadAll(readers);
    const std::string before = ReadAll("/etc/passwd");
    // An escape up the tree, an absolute path and a hidden name; each is rejected both in the
    // readers file and by CardPath.
    for (const char* bad : {"../../../../etc/passwd", "/etc/passwd", ".hidden"}) {
        SCOPED_TRACE(bad);
        // Rewrites the readers file from the original text each time, so only one bad entry is
        // present per round.
        std::ofstream(readers) << text << "Extra Reader=" << bad << "\n";
        try {
            bench_.Readers();
            ADD_FAILURE() << "a card outside the bench was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("is no card name"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(readers), std::string::npos) << e.what();
        }
        EXPECT_THROW(bench_.CardPath(bad), std::invalid_argument);
    }
    // Nothing outside the bench may be read into or written over.
    EXPECT_EQ(ReadAll("/etc/passwd"), before);
}

TEST_F(BenchFolderTest, FifosAreRefusedWithoutWaiting) {
    const std::string path = bench_.CardPath("cpu-1");
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The unary plus turns each captureless lambda into a plain function pointer, so both share
    // one element type in the list.
    for (auto attempt : {+[](BenchFolder&, const std::string& p) { LoadBenchCard(p); },
                         +[](BenchFolder& b, const std::string&) { b.TakeCard("cpu-1", 0); }}) {
        try {
            // Opening a FIFO that has no writer would block; the bench must refuse it by its type
            // instead of hanging.
            attempt(bench_, path);
            ADD_FAILURE() << "a FIFO was taken for a card";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
    }
    const std::string readers = bench_.Folder() + "/readers";
    fs::remove(readers);
    // The readers file is refused the same way when it is a FIFO.
    ASSERT_EQ(::mkfifo(readers.c_str(), 0600), 0);
    EXPECT_THROW(bench_.Readers(), std::runtime_error);
}

TEST_F(BenchFolderTest, TheBenchLockHeldElsewhereIsReportedAfterTheLimit) {
    const std::string lock = bench_.Folder() + "/lock";
    const pid_t holder = HoldInChild(lock);
    const auto start = Clock::now();
    try {
        bench_.Insert("contactless", "cpu-1");
        ADD_FAILURE() << "the bench was changed under another process's lock";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(lock), std::string::npos) << what;
        EXPECT_NE(what.find("held by process " + std::to_string(holder)), std::string::npos) << what;
    }
    // Like the card lock, the bench lock is reported only after its full limit.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kBenchLockLimitMs));
    End(holder);
}

// Through the PC/SC provider: a connection's end reports a card file that another program changed
// meanwhile instead of dropping the connection's work or the other program's change.
TEST_F(BenchFolderTest, TheProviderReportsAChangedFileWhenTheConnectionEnds) {
    // The settings pick the simulated provider on this bench and are cleared once it is made, so
    // later tests in the process do not inherit them.
    setenv("NORIX_SIM_BENCH", bench_.Folder().c_str(), 1);
    setenv("NORIX_PCSC_PROVIDER", "sim", 1);
    std::shared_ptr<platform::PcscApi> api = platform::PcscApiFromSetting();
    unsetenv("NORIX_PCSC_PROVIDER");
    unsetenv("NORIX_SIM_BENCH");
    SCARDCONTEXT context = 0;
    ASSERT_EQ(api->EstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(api->ListReaders(context, &names), SCARD_S_SUCCESS);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(api->Connect(context, names.at(0), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                           &protocol),
              SCARD_S_SUCCESS);
    const std::string path = bench_.CardPath("keycard-1");
    fs::copy_file(bench_.CardPath("keycard-2"), path + ".new");
    // A rename, as a program that takes no card lock would do, replaces the card file while the
    // connection still holds the card.
    fs::rename(path + ".new", path);  // as a program that does not hold cards would replace it
    const std::string changed = ReadAll(path);
    testing::internal::CaptureStderr();
    // Ending the connection must fail and explain itself on stderr rather than overwrite the new
    // file or silently drop its own work.
    EXPECT_NE(api->Disconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    const std::string note = testing::internal::GetCapturedStderr();
    EXPECT_NE(note.find("card keycard-1 not saved"), std::string::npos) << note;
    // The other program's version survives.
    EXPECT_EQ(ReadAll(path), changed);
    api->ReleaseContext(context);
}

}  // namespace
}  // namespace sim::bench
