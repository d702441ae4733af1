// The reader server as a person meets it: its folder for pcscd holds only the reader list, and
// a command it does not know is answered as such.
#include "tools/usability/program_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace usability {
namespace {

namespace fs = std::filesystem;

class ReaderServerUsage : public ::testing::Test {
protected:
    void SetUp() override {
        char made[] = "/tmp/norix-reader-usage-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        folder_ = made;
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string folder_;
};

TEST_F(ReaderServerUsage, RefusesAFolderThatHoldsOtherFilesAndLeavesItAsItWas) {
    std::ofstream(folder_ + "/notes.txt") << "mine\n";
    const Outcome outcome = RunToEnd({"norix_reader_server", "--conf", folder_}, {}, "quit\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(folder_ + " holds notes.txt: pcscd reads every file of its folder"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(folder_ + "/reader.conf"));
    EXPECT_EQ(outcome.out, "");
}

TEST_F(ReaderServerUsage, MakesAMissingFolderAndNamesAnUnknownCommand) {
    const std::string conf = folder_ + "/pcscd-conf";
    const Outcome outcome =
        RunToEnd({"norix_reader_server", "--conf", conf}, {}, "frobnicate 0\nlist\nremove 7\nquit\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("\nerror: unknown command frobnicate (list, insert, remove, quit)\nok 3\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\nerror: give the index of a reader (see list)\nok\n"), std::string::npos)
        << outcome.out;
    // What it made is gone when it ends.
    EXPECT_FALSE(fs::exists(conf));
    // A reader list left behind by a server that could not clean up (killed) is taken over and
    // removed at the end; the folder, which was there before, stays.
    fs::create_directory(conf);
    std::ofstream(conf + "/reader.conf") << "FRIENDLYNAME \"old\"\n";
    EXPECT_EQ(RunToEnd({"norix_reader_server", "--conf", conf}, {}, "quit\n").status, 0);
    EXPECT_TRUE(fs::is_directory(conf));
    EXPECT_FALSE(fs::exists(conf + "/reader.conf"));
}

}  // namespace
}  // namespace usability
