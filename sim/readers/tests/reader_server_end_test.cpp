// The reader server program leaves nothing behind however it is stopped: its reader list for
// pcscd, the folder for it when the program made it, and its socket with the socket's folder.
#include "sim/readers/tests/child_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using sim::test_support::Child;

class ReaderServerEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char made[] = "/tmp/norix-server-end-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        folder_ = made;
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string folder_;
};

TEST_F(ReaderServerEnd, EveryWayOfStoppingRemovesWhatTheServerMade) {
    struct Case {
        const char* how;
        bool folderThere;  // the folder for pcscd was there before (and stays)
    };
    // clang-format off
    const Case cases[] = {
        {"quit",         false},
        {"end of input", false},
        {"SIGTERM",      false},
        {"SIGINT",       true},
        {"SIGHUP",       false},
        {"quit",         true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.folderThere ? ", folder there before" : ", folder made"));
        const std::string conf = folder_ + "/conf";
        if (c.folderThere) {
            fs::create_directory(conf);
            std::ofstream(conf + "/reader.conf") << "# left by a server that could not clean up\n";
        }
        Child server = Child::Start({NORIX_READER_SERVER, "--conf", conf});
        const std::string ready = server.ReadLine();
        ASSERT_EQ(ready.rfind("ready /", 0), 0u) << ready;
        const fs::path socket = ready.substr(6);
        ASSERT_TRUE(fs::exists(socket));
        ASSERT_TRUE(fs::exists(conf + "/reader.conf"));

        const std::string how = c.how;
        if (how == "quit") {
            EXPECT_EQ(server.Ask("quit"), "ok");
        } else if (how == "end of input") {
            std::fclose(server.in);
            server.in = nullptr;
        } else {
            ::kill(server.pid, how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : SIGHUP);
        }
        EXPECT_EQ(server.Wait(), 0);
        EXPECT_FALSE(fs::exists(conf + "/reader.conf"));
        EXPECT_EQ(fs::exists(conf), c.folderThere);
        EXPECT_FALSE(fs::exists(socket.parent_path())) << socket;
        fs::remove_all(conf);
    }
}

// pcscd loads the driver that a reader list in the folder names: a folder that someone else may
// change is refused, and left as it was.
TEST_F(ReaderServerEnd, AFolderOthersCouldChangeIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"open to all",
         [](const std::string& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::all);
         },
         "may be written by others than its owner"},
        {"a symbolic link", [this](const std::string& f) { fs::create_directory_symlink(folder_, f); },
         "is a symbolic link"},
        {"another user's",
         [](const std::string& f) {
             fs::create_directory(f);
             (void)!::chown(f.c_str(), 65534, 65534);
         },
         "belongs to user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // only root can give it away
        const std::string conf = folder_ + "/conf";
        c.make(conf);
        Child server = Child::Start({NORIX_READER_SERVER, "--conf", conf}, folder_ + "/said");
        EXPECT_EQ(server.Wait(), 1);
        std::ifstream said(folder_ + "/said");
        const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(conf + "/reader.conf"));
        fs::remove(conf);
    }
}

}  // namespace
