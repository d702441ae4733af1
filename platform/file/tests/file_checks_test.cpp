/*
 * Tests the checks of file_checks.h on files, folders and links made in a fresh temporary folder
 * and then given to another user id with chown and lchown, which only root may do. Each case
 * builds its own folder or file, calls OpenRegularFile or OpenTrustedFile, and compares the return
 * code, the text read through the descriptor and the words of `reason`, then removes what it made
 * before the next case. Other tests have a forked process hold a lock, race eight threads creating
 * one file, swap a file in through the opened hook, and check which temporaries ReplaceFileWhole
 * removes beside the file it writes.
 */
#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"
#include "platform/file/tests/other_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owner given to files, folders and links that must count as another user's; the expected reasons
// quote this same number, so the two must change together.
constexpr uid_t kOtherUser = 65534;

// Gives each test its own folder, made by mkdtemp so that runs side by side do not collide, and
// removes it with all it holds afterwards.
class FileChecks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-checks-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so `pattern` then holds the
        // real name of the folder made.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The whole text of `fd` from its start, which it closes; "(not open)" for -1.
    static std::string ReadAll(int fd) {
        // Shows a failed open in the expectation's output instead of reading from -1.
        if (fd < 0) return "(not open)";
        std::string text;
        char buffer[256];
        // pread at the length gathered so far reads from the start whatever the descriptor's own
        // offset is; a read of 0 (end) or -1 (error) ends the loop.
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    }
    // Writes "x\n" to `name` in the test folder and sets `mode` afterwards with chmod, which the
    // umask does not limit.
    std::string Make(const std::string& name, mode_t mode) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << "x\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    fs::path dir_;
};

// Each row gives the file's and its folder's mode and owner and either nullptr (trusted) or a part
// the reason must hold; for example a 0644 file in a 01777 folder is trusted because the sticky
// bit keeps others from replacing it, while in a 0777 folder it is refused.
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
        // Giving the file to another user needs root; -1 keeps its group.
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner == 0 ? ::geteuid() : c.fileOwner, -1), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner == 0 ? ::geteuid() : c.folderOwner, -1), 0);
        std::string reason;
        int fd = -1;
        const int rc = platform::OpenTrustedFile(path, O_RDONLY, fd, reason);
        if (c.reasonPart == nullptr) {
            EXPECT_EQ(rc, 0) << reason;
            EXPECT_EQ(ReadAll(fd), "x\n");
        } else {
            EXPECT_EQ(rc, platform::kUntrusted);
            EXPECT_EQ(fd, -1);
            EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
            // The folder's path is a prefix of the file's path, so this one check accepts a reason
            // that names either the file or the folder.
            EXPECT_NE(reason.find(folder.string()), std::string::npos) << "names the file or folder: " << reason;
        }
        // The folder is removed each round so the next row's modes and owners start from nothing.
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
    // byFd is -1 for the three paths and the descriptor for the last entry, whose empty path
    // selects fstat; the paths cover a file, a link to it (followed by stat) and a folder.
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
    // Failures come back as the errno value itself rather than -1.
    EXPECT_EQ(platform::StatWithoutTimes((dir_ / "none").string(), st), ENOENT);
    EXPECT_EQ(platform::FstatWithoutTimes(-1, st), EBADF);
}

// A symbolic link as the last part of the path is followed only when it and its folder belong to
// this user or root; the trusted open also holds every folder on the way to the rules. The
// answers never depend on the system's own protection of links in sticky folders, since the
// system is never asked to follow that last part.
TEST_F(FileChecks, FollowsOnlyLinksOfThisUserOrRootInTheirFolders) {
    const uid_t self = ::geteuid();
    struct Case {
        const char* what;
        uid_t linkOwner;
        mode_t folderMode;  // of the folder that holds the link
        uid_t folderOwner;
        std::string target;  // where the link leads, relative to the test's folder unless absolute
        int plain;           // what OpenRegularFile answers
        int trusted;         // and OpenTrustedFile
        const char* reasonPart;
    };
    const std::string real = (dir_ / "real" / "file").string();
    // clang-format off
    const Case cases[] = {
        {"own link, own folder", self, 0700, self, real, 0, 0, nullptr},
        {"own link, relative", self, 0700, self, "../real/file", 0, 0, nullptr},
        {"own link to own link", self, 0700, self, "second", 0, 0, nullptr},
        {"own link in a sticky folder all may write", self, 01777, 0, real, 0, 0, nullptr},
        {"root's link in a sticky folder all may write", 0, 01777, 0, real, 0, 0, nullptr},
        {"another user's link in a sticky folder", kOtherUser, 01777, 0, real,
         platform::kForeignLink, platform::kUntrusted, "is a symbolic link that belongs to user 65534"},
        {"another user's link in own folder", kOtherUser, 0700, self, real,
         platform::kForeignLink, platform::kUntrusted, "is a symbolic link that belongs to user 65534"},
        {"own link in another user's folder", self, 0755, kOtherUser, real,
         platform::kForeignLink, platform::kUntrusted, "belongs to user 65534"},
        {"own link to a file in a folder all may write", self, 0700, self, (dir_ / "open" / "file").string(),
         0, platform::kUntrusted, "the folder "},
        {"own link that leads nowhere", self, 0700, self, (dir_ / "real" / "none").string(), ENOENT, ENOENT, nullptr},
        {"own links in a circle", self, 0700, self, "link", ELOOP, ELOOP, nullptr},
    };
    // clang-format on
    fs::create_directories(dir_ / "real");
    // Made writable by all so that a link into it tests whether the trusted open also checks the
    // folder of the file a link leads to.
    fs::create_directories(dir_ / "open");
    ::chmod((dir_ / "open").c_str(), 0777);
    // Both targets hold "x\n" with mode 0644, so any open that is accepted reads the same text.
    for (const fs::path& file : {dir_ / "real" / "file", dir_ / "open" / "file"}) {
        std::ofstream(file) << "x\n";
        ::chmod(file.c_str(), 0644);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / "links";
        fs::create_directory(folder);
        const std::string link = (folder / "link").string();
        // A relative target is taken from the link's folder, so "../real/file" and "second" reach
        // the real file; "second" is made every round for the link-to-link row, and "link" leads
        // to itself for the circle row.
        fs::create_symlink(c.target, link);
        fs::create_symlink(real, folder / "second");
        // lchown changes the owner of the link itself, not of where it leads; an owner of 0 here
        // is root, unlike the first test where 0 stands for this user.
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, -1), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, -1), 0);
        int fd = -1;
        EXPECT_EQ(platform::OpenRegularFile(link, O_RDONLY, fd), c.plain);
        if (c.plain == 0) {
            EXPECT_EQ(ReadAll(fd), "x\n");
        }
        std::string reason;
        // fd is reused: a successful plain open above was closed by ReadAll.
        EXPECT_EQ(platform::OpenTrustedFile(link, O_RDONLY, fd, reason), c.trusted) << reason;
        if (c.trusted == 0) {
            EXPECT_EQ(ReadAll(fd), "x\n");
        }
        if (c.reasonPart != nullptr) {
            EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
            // The reason must name the link, either as its first words or after " of " as when it
            // speaks of the link's folder.
            EXPECT_EQ(reason.rfind(link, 0) == 0 || reason.find(" of " + link) != std::string::npos, true)
                << "names the link: " << reason;
        }
        fs::remove_all(folder);
    }
}

// Where a file is to be made (a lock), a link another user planted in a sticky folder leads
// nowhere: nothing is made or opened where it points, also when the attacker makes the link as
// that user. A link of one's own still leads to its file, made there when missing.
TEST_F(FileChecks, ALinkPlantedWhereAFileIsToBeMadeMakesNothing) {
    // `shared` is sticky and writable by all, `guarded` writable only by its owner, and the test
    // folder is opened up so the other user can reach both.
    const auto [shared, guarded] = platform::testing::MakeAttackFolders(dir_);
    const std::string kept = (guarded / "kept").string();
    std::ofstream(kept) << "kept\n";
    // Two targets: one missing, which must not be created through the link, and one present, whose
    // text must stay "kept\n".
    for (const std::string& target : {(guarded / "made").string(), kept}) {
        SCOPED_TRACE(target);
        const std::string lock = (shared / "state.lock").string();
        // The other user plants the link as themselves.
        ASSERT_TRUE(platform::testing::AsUser(kOtherUser, [&] { return ::symlink(target.c_str(), lock.c_str()) == 0; }))
            << "planted as user 65534";
        int fd = -1;
        // With O_CREAT the planted link is refused too, so creating goes through the same link
        // check as opening.
        EXPECT_EQ(platform::OpenRegularFile(lock, O_RDWR | O_CREAT, fd), platform::kForeignLink);
        std::string reason;
        EXPECT_EQ(platform::OpenTrustedFile(lock, O_RDWR | O_CREAT, fd, reason), platform::kUntrusted);
        EXPECT_NE(reason.find(lock + " is a symbolic link that belongs to user 65534"), std::string::npos) << reason;
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(fs::exists(guarded / "made"));
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
        // Removed so that the next target's round can plant its link anew.
        fs::remove(lock);
    }

    // A link of this user in the test's own folder is followed even with O_CREAT, and the missing
    // file is created where it leads.
    const std::string own = (dir_ / "own.lock").string();
    fs::create_symlink(guarded / "made", own);
    int fd = -1;
    std::string reason;
    ASSERT_EQ(platform::OpenTrustedFile(own, O_RDWR | O_CREAT, fd, reason, 0640), 0) << reason;
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::lstat((guarded / "made").c_str(), &st), 0) << "made where the own link leads";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Mode 0640 shows that createMode reached the file made at the link's target.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A file to be made that is there already is opened, not made anew: two processes making the
// same lock at the same moment hold the same file. One of another user there is refused by the
// trusted open.
TEST_F(FileChecks, AFileToBeMadeThatIsThereAlreadyIsOpened) {
    // Twenty rounds of eight threads, released together by the barrier, each call OpenTrustedFile
    // with O_CREAT on a freshly removed path; all must succeed and hold the same inode, so the
    // threads that lose the create open the winner's file rather than failing or making another.
    const std::string path = (dir_ / "state.lock").string();
    constexpr int kOpeners = 8;
    for (int round = 0; round < 20; ++round) {
        fs::remove(path);
        std::barrier start(kOpeners);
        std::vector<ino_t> inodes(kOpeners);
        std::vector<int> results(kOpeners, -1);
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i) {
            openers.emplace_back([&, i] {
                start.arrive_and_wait();
                int fd = -1;
                std::string reason;
                results[i] = platform::OpenTrustedFile(path, O_RDWR | O_CREAT, fd, reason);
                struct stat st {};
                // A thread whose open failed leaves its inode 0; its result has failed the
                // expectation already.
                if (fd >= 0 && ::fstat(fd, &st) == 0) inodes[i] = st.st_ino;
                if (fd >= 0) ::close(fd);
            });
        }
        for (auto& t : openers) t.join();
        for (int i = 0; i < kOpeners; ++i) {
            EXPECT_EQ(results[i], 0) << "round " << round;
            EXPECT_EQ(inodes[i], inodes[0]) << "round " << round;
        }
    }
    // Once the file belongs to another user, the existing file found under O_CREAT is still
    // checked and refused.
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, -1), 0);
    int fd = -1;
    std::string reason;
    EXPECT_EQ(platform::OpenTrustedFile(path, O_RDWR | O_CREAT, fd, reason), platform::kUntrusted);
    EXPECT_NE(reason.find(path + " belongs to user 65534"), std::string::npos) << reason;
}

// What is used is what was checked: another file put at the path between the open and the checks
// (a link flipped, a file renamed over it) changes nothing of what the open answers or reads.
TEST_F(FileChecks, AFileSwappedInBetweenOpenAndCheckIsNotWhatIsRead) {
    // Static because the hook is a plain function pointer and cannot capture locals.
    static fs::path s_swapIn, s_path;  // what the hook puts at the path
    const std::string path = (dir_ / "settings").string();
    // Helpers that make a file of this user with mode 0600, one given to the other user, and a
    // link of this user; each returns the path it made.
    const auto ownFile = [&](const std::string& name, const char* text) {
        std::ofstream(dir_ / name) << text;
        ::chmod((dir_ / name).c_str(), 0600);
        return dir_ / name;
    };
    const auto othersFile = [&](const std::string& name) {
        const fs::path p = ownFile(name, "planted\n");
        EXPECT_EQ(::chown(p.c_str(), kOtherUser, -1), 0);
        return p;
    };
    const auto ownLinkTo = [&](const std::string& name, const fs::path& to) {
        fs::create_symlink(to, dir_ / name);
        return dir_ / name;
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;  // what is at the path when it is opened
        std::function<fs::path()> swapIn;
        int result;
    };
    // In each row the hook renames `swap` over `settings` right after the open; the answer must
    // follow what was at the path when it was opened, so a trusted file stays readable as
    // "trusted\n" and another user's file stays refused, whatever now sits there.
    const Case cases[] = {
        {"a trusted file, another user's renamed over it", [&] { ownFile("settings", "trusted\n"); },
         [&] { return othersFile("swap"); }, 0},
        {"another user's file, a trusted one renamed over it", [&] { othersFile("settings"); },
         [&] { return ownFile("swap", "trusted\n"); }, platform::kUntrusted},
        {"an own link to a trusted file, flipped to another user's",
         [&] { ownLinkTo("settings", ownFile("trusted", "trusted\n")); },
         [&] { return ownLinkTo("swap", othersFile("planted")); }, 0},
    };
    // Only opens of the test's own path trigger the swap; rename replaces the name at once, so no
    // moment exists with nothing at the path.
    platform::SetOpenedHookForTest([](const char* opened) {
        if (s_path == opened) fs::rename(s_swapIn, s_path);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the test folder so each row starts with only what its arrange makes.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        c.arrange();
        s_swapIn = c.swapIn();
        s_path = path;
        int fd = -1;
        std::string reason;
        EXPECT_EQ(platform::OpenTrustedFile(path, O_RDONLY, fd, reason), c.result) << reason;
        if (c.result == 0) {
            EXPECT_EQ(ReadAll(fd), "trusted\n");
        } else {
            EXPECT_NE(reason.find("belongs to user 65534"), std::string::npos) << reason;
        }
        // `swap` is gone only if the hook ran, which shows the path really changed between the
        // open and the checks.
        EXPECT_FALSE(fs::exists(s_swapIn)) << "the swap was made";
    }
    // Cleared so that later tests' opens are not renamed.
    platform::SetOpenedHookForTest(nullptr);
}

// A missing file and, under O_CREAT, a missing folder both give ENOENT, while a FIFO gives
// kNotRegularFile and leaves fd at -1.
TEST_F(FileChecks, MissingFilesAndFifosAreToldApart) {
    std::string reason;
    int fd = -1;
    EXPECT_EQ(platform::OpenTrustedFile((dir_ / "none").string(), O_RDONLY, fd, reason), ENOENT);
    EXPECT_EQ(platform::OpenTrustedFile((dir_ / "no-folder" / "none").string(), O_RDWR | O_CREAT, fd, reason), ENOENT);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::OpenTrustedFile((dir_ / "fifo").string(), O_RDONLY, fd, reason), platform::kNotRegularFile);
    EXPECT_EQ(fd, -1);
}

TEST_F(FileChecks, FifosAndFoldersAreRefusedWithoutBlocking) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = -1;
    // With no writer a blocking open would never return; the test's own time limit would catch it.
    EXPECT_EQ(platform::OpenRegularFile(fifo, O_RDONLY, fd), platform::kNotRegularFile);
    EXPECT_EQ(fd, -1);
    // A write-only open of a FIFO that is not blocking fails at once with ENXIO when no reader has
    // it open; the errno comes back unchanged.
    EXPECT_EQ(platform::OpenRegularFile(fifo, O_WRONLY, fd), ENXIO) << "no reader: refused at once";
    EXPECT_EQ(platform::OpenRegularFile(dir_.string(), O_RDONLY, fd), EISDIR);
    std::string text = "old";
    EXPECT_EQ(platform::ReadFileWhole(fifo, 100, text), platform::kNotRegularFile);
    // The text for the code starts with "not a regular file".
    EXPECT_EQ(platform::FileErrorText(platform::kNotRegularFile).find("not a regular file"), 0u);

    const std::string plain = Make("plain", 0600);
    ASSERT_EQ(platform::OpenRegularFile(plain, O_RDONLY, fd), 0);
    // The descriptor is opened without blocking for the check and must be switched back, or later
    // reads could fail with EAGAIN instead of waiting.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once known to be a file";
    ::close(fd);
}

// A forked child takes the exclusive lock and reports through `ready`; the parent expects a 200 ms
// wait to time out, a shared try with a limit of 0 to fail at once, and the child's pid from
// LockHolderText, then lets the child go through `release`.
TEST_F(FileChecks, ALockHeldElsewhereTimesOutNamingTheHolder) {
    const std::string path = Make("lock", 0600);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child opens its own open file description; flock locks conflict only between
        // different descriptions, so the parent's open below is refused.
        const int fd = ::open(path.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c;
    // Waits until the child holds the lock, so the time-outs below do not race its start.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::LockWithin(fd, true, 200), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // A limit of 0 tries once: against an exclusive lock even a shared one is refused.
    EXPECT_EQ(platform::LockWithin(fd, false, 0), ETIMEDOUT) << "a shared lock waits for an exclusive one";
    EXPECT_EQ(platform::LockHolderText(fd), " (held by process " + std::to_string(child) + ")");
    (void)!::write(release[1], "x", 1);
    // Writing to `release` lets the child exit, which drops its lock; 5000 ms leaves room for
    // that.
    EXPECT_EQ(platform::LockWithin(fd, true, 5000), 0) << "taken once the holder is gone";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    for (int p : {ready[0], ready[1], release[0], release[1]}) ::close(p);
}

// Writing `state` must remove only `state.tmp-a1B2c3`: kept are a temporary of the same form that
// is fresh, one of another file name, other suffixes, a six-letter suffix without ".tmp-", and an
// aged one of another user.
TEST_F(FileChecks, AWriterRemovesOnlyStaleTemporariesOfItsOwnFile) {
    const std::string path = (dir_ / "state").string();
    // Sets access and modification time `seconds` back from now; utimes takes both in one array.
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
