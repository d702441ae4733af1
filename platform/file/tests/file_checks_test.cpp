#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

class FileChecks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-checks-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Make(const std::string& name, mode_t mode) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << "x\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    fs::path dir_;
};

TEST_F(FileChecks, TrustsOnlyFilesNobodyElseCanChange) {
    struct Case {
        const char* what;
        mode_t fileMode;
        uid_t fileOwner;  // 0 stands for this process's user
        mode_t folderMode;
        uid_t folderOwner;
        const char* reasonPart;  // nullptr: trusted
    };
    const Case cases[] = {
        {"own file, private folder", 0600, 0, 0700, 0, nullptr},
        {"readable by all", 0644, 0, 0755, 0, nullptr},
        {"world-writable file", 0666, 0, 0700, 0, "written by others"},
        {"group-writable file", 0620, 0, 0700, 0, "written by others"},
        {"file of another user", 0644, kOtherUser, 0700, 0, "belongs to user 65534"},
        {"world-writable folder", 0644, 0, 0777, 0, "folder"},
        {"group-writable folder", 0644, 0, 0770, 0, "folder"},
        {"shared folder with the sticky bit", 0644, 0, 01777, 0, nullptr},
        {"folder of another user", 0644, 0, 0755, kOtherUser, "belongs to user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / "f";
        fs::create_directory(folder);
        const std::string path = (folder / "settings").string();
        std::ofstream(path) << "x\n";
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner == 0 ? ::geteuid() : c.fileOwner, -1), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner == 0 ? ::geteuid() : c.folderOwner, -1), 0);
        std::string reason;
        const int rc = platform::CheckTrustedFile(path, reason);
        if (c.reasonPart == nullptr) {
            EXPECT_EQ(rc, 0) << reason;
        } else {
            EXPECT_EQ(rc, EPERM);
            EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
            EXPECT_NE(reason.find(folder.string()), std::string::npos) << "names the file or folder: " << reason;
        }
        fs::remove_all(folder);
    }
}

// The stats without timestamps tell what stat tells of a file's identity, kind, owner and size,
// by path (following links) and by descriptor, so that its answers and stat's may be compared.
TEST_F(FileChecks, StatWithoutTimesTellsWhatStatTells) {
    const std::string file = Make("file", 0640);
    fs::create_symlink(file, dir_ / "link");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [path, byFd] : {std::pair<std::string, int>{file, -1},
                                     {(dir_ / "link").string(), -1},
                                     {dir_.string(), -1},
                                     {std::string(), fd}}) {
        SCOPED_TRACE(path.empty() ? "descriptor" : path);
        struct stat expected {
        }, got{};
        ASSERT_EQ(path.empty() ? ::fstat(fd, &expected) : ::stat(path.c_str(), &expected), 0);
        ASSERT_EQ(path.empty() ? platform::FstatWithoutTimes(byFd, got) : platform::StatWithoutTimes(path, got), 0);
        EXPECT_EQ(got.st_dev, expected.st_dev);
        EXPECT_EQ(got.st_ino, expected.st_ino);
        EXPECT_EQ(got.st_mode, expected.st_mode);
        EXPECT_EQ(got.st_nlink, expected.st_nlink);
        EXPECT_EQ(got.st_uid, expected.st_uid);
        EXPECT_EQ(got.st_gid, expected.st_gid);
        EXPECT_EQ(got.st_size, expected.st_size);
    }
    ::close(fd);
    struct stat st {};
    EXPECT_EQ(platform::StatWithoutTimes((dir_ / "none").string(), st), ENOENT);
    EXPECT_EQ(platform::FstatWithoutTimes(-1, st), EBADF);
}

TEST_F(FileChecks, FollowsLinksMissingFilesAndFifos) {
    std::string reason;
    EXPECT_EQ(platform::CheckTrustedFile((dir_ / "none").string(), reason), ENOENT);

    // A link in a private folder to a file in a folder anyone may write: the real folder counts.
    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    std::ofstream((open / "real").string()) << "x\n";
    ::chmod((open / "real").c_str(), 0644);
    fs::create_symlink(open / "real", dir_ / "link");
    EXPECT_EQ(platform::CheckTrustedFile((dir_ / "link").string(), reason), EPERM);
    EXPECT_NE(reason.find(open.string()), std::string::npos) << reason;

    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::CheckTrustedFile((dir_ / "fifo").string(), reason), EPERM);
    EXPECT_NE(reason.find("not a regular file"), std::string::npos) << reason;
}

TEST_F(FileChecks, FifosAndFoldersAreRefusedWithoutBlocking) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = -1;
    // With no writer a blocking open would never return; the test's own time limit would catch it.
    EXPECT_EQ(platform::OpenRegularFile(fifo, O_RDONLY, fd), platform::kNotRegularFile);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(platform::OpenRegularFile(fifo, O_WRONLY, fd), ENXIO) << "no reader: refused at once";
    EXPECT_EQ(platform::OpenRegularFile(dir_.string(), O_RDONLY, fd), EISDIR);
    std::string text = "old";
    EXPECT_EQ(platform::ReadFileWhole(fifo, 100, text), platform::kNotRegularFile);
    EXPECT_EQ(platform::FileErrorText(platform::kNotRegularFile).find("not a regular file"), 0u);

    const std::string plain = Make("plain", 0600);
    ASSERT_EQ(platform::OpenRegularFile(plain, O_RDONLY, fd), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once known to be a file";
    ::close(fd);
}

TEST_F(FileChecks, ALockHeldElsewhereTimesOutNamingTheHolder) {
    const std::string path = Make("lock", 0600);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::LockWithin(fd, true, 200), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(platform::LockWithin(fd, false, 0), ETIMEDOUT) << "a shared lock waits for an exclusive one";
    EXPECT_EQ(platform::LockHolderText(fd), " (held by process " + std::to_string(child) + ")");
    (void)!::write(release[1], "x", 1);
    EXPECT_EQ(platform::LockWithin(fd, true, 5000), 0) << "taken once the holder is gone";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    for (int p : {ready[0], ready[1], release[0], release[1]}) ::close(p);
}

TEST_F(FileChecks, AWriterRemovesOnlyStaleTemporariesOfItsOwnFile) {
    const std::string path = (dir_ / "state").string();
    auto age = [](const std::string& file, int seconds) {
        struct timeval times[2];
        ::gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ::utimes(file.c_str(), times);
    };
    const std::string stale = Make("state.tmp-a1B2c3", 0600);
    age(stale, 120);
    const std::string fresh = Make("state.tmp-Z9y8X7", 0600);  // another writer at work
    const std::string otherFile = Make("states.tmp-q1w2e3", 0600);
    age(otherFile, 120);
    const std::string notTemporary = Make("state.bak", 0600);
    age(notTemporary, 120);
    const std::string ownCopy = Make("state.backup", 0600);  // a person's copy: six letters too
    age(ownCopy, 120);
    const std::string othersOwn = Make("state.tmp-p0o9i8", 0600);
    age(othersOwn, 120);
    ASSERT_EQ(::chown(othersOwn.c_str(), kOtherUser, -1), 0);

    ASSERT_EQ(platform::ReplaceFileWhole(path, "new\n", 0600), 0);
    EXPECT_FALSE(fs::exists(stale));
    for (const std::string& kept : {fresh, otherFile, notTemporary, ownCopy, othersOwn})
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

}  // namespace
