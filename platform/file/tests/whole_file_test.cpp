/*
 * Tests for the whole-file writer and reader. Each test gets a fresh private folder under the
 * system temporary directory: SetUp makes it with mkdtemp, and TearDown removes it with everything
 * in it. The tests check that a replace lands with the asked mode and leaves no temporary beside
 * the file, and that a failed replace keeps the old text. They also check that reads tell their
 * error cases apart by return code, and how MayReplaceFile and FolderOf judge paths.
 */
#include "platform/file/whole_file.h"

#include "platform/file/file_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-file-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, so the pattern is a mutable string passed
        // through data().
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Gives the owner full rights on the folder again before remove_all, so the removal can go
        // through whatever mode a test left on the folder.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(WholeFile, ReplacesWithTheGivenModeAndLeavesNothingBeside) {
    const std::string path = (dir_ / "state").string();
    ASSERT_EQ(platform::ReplaceFileWhole(path, "one\n", 0600), 0);
    // The second call renames over an existing file, which is the case where a temporary could be
    // left behind.
    ASSERT_EQ(platform::ReplaceFileWhole(path, "two\n", 0600), 0);
    std::string text;
    ASSERT_EQ(platform::ReadFileWhole(path, 100, text), 0);
    EXPECT_EQ(text, "two\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Only "state" should remain in the folder; a count of one means the temporary was renamed
    // away.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(WholeFile, AFailedReplaceLeavesTheFileAsItWas) {
    const std::string path = (dir_ / "state").string();
    ASSERT_EQ(platform::ReplaceFileWhole(path, "kept\n", 0600), 0);
    // Where the new file would go is not a folder: nothing can be written beside the file.
    EXPECT_EQ(platform::ReplaceFileWhole((dir_ / "state" / "x").string(), "new\n", 0600), ENOTDIR);
    std::string text;
    ASSERT_EQ(platform::ReadFileWhole(path, 100, text), 0);
    EXPECT_EQ(text, "kept\n");
}

TEST_F(WholeFile, ReadTellsMissingTooLargeAndUnreadableApart) {
    // `text` starts non-empty to show that each failing read clears it.
    std::string text = "x";
    EXPECT_EQ(platform::ReadFileWhole((dir_ / "none").string(), 100, text), ENOENT);
    EXPECT_TRUE(text.empty());
    // Writes 101 bytes, one more than the 100-byte limit passed below, so the read must end with
    // EFBIG.
    std::ofstream((dir_ / "big").string()) << std::string(101, 'b');
    EXPECT_EQ(platform::ReadFileWhole((dir_ / "big").string(), 100, text), EFBIG);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(platform::ReadFileWhole(dir_.string(), 100, text), EISDIR);
    // A link that another user made is not followed; one's own is.
    std::ofstream((dir_ / "small").string()) << "small";
    fs::create_symlink(dir_ / "small", dir_ / "link");
    ASSERT_EQ(platform::ReadFileWhole((dir_ / "link").string(), 100, text), 0);
    EXPECT_EQ(text, "small");
    // Changing the owner of the link itself (lchown, not the target) to another user id makes the
    // same link count as foreign.
    ASSERT_EQ(::lchown((dir_ / "link").c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::ReadFileWhole((dir_ / "link").string(), 100, text), platform::kForeignLink);
    EXPECT_TRUE(text.empty());
}

TEST_F(WholeFile, MayReplaceRefusesAReadOnlyFileOrFolder) {
    const std::string path = (dir_ / "state").string();
    EXPECT_TRUE(platform::MayReplaceFile(path)) << "missing, in a writable folder";
    std::ofstream(path) << "x";
    EXPECT_TRUE(platform::MayReplaceFile(path));
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_FALSE(platform::MayReplaceFile(path)) << "read-only, also for root";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // A folder that does not exist cannot take a new file, so the access() check on it fails and
    // the answer is false.
    EXPECT_FALSE(platform::MayReplaceFile((dir_ / "no-folder" / "state").string()));
    // A bare name maps to ".", a name right under the root maps to "/", and any other path maps to
    // everything before its last slash.
    EXPECT_EQ(platform::FolderOf("state"), ".");
    EXPECT_EQ(platform::FolderOf("/state"), "/");
    EXPECT_EQ(platform::FolderOf("/a/b/state"), "/a/b");
}

}  // namespace
