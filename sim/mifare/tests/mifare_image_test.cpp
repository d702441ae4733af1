// Mifare card images: a card survives a save and a load whole; a broken image is refused with the
// file and line named.
#include "sim/mifare/mifare_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sim::mifare {
namespace {

// Each test works in its own new directory under /tmp, removed again in TearDown.
class MifareImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mifare_image_XXXXXX";
        // mkdtemp fills in the XXXXXX of pattern in place, so dir_ takes the name of the directory
        // it made.
        ASSERT_TRUE(::mkdtemp(pattern));
        dir_ = pattern;
    }
    // The directory is removed through the shell, with the path in single quotes.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Writes the text as given, so a test can hand-make a broken image.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(MifareImageTest, AnIssuedCardSurvivesSaveAndLoad) {
    MifareClassic1K card({0x01, 0x02, 0x03, 0x04});
    Block data;
    data.fill(0x5A);
    card.Program(5, data);
    // Block 7 is the trailer of sector 1 and holds keys {1..6} and {7..12}, so the round trip must
    // keep both keys and the access bytes.
    card.Program(7, MakeTrailer({1, 2, 3, 4, 5, 6}, {0x78, 0x77, 0x88, 0x00}, {7, 8, 9, 10, 11, 12}));

    const std::string path = dir_ + "/card.m1";
    SaveMifareImage(card, path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the image must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = LoadMifareImage(path);
    EXPECT_EQ(loaded->Contents(), card.Contents());
    EXPECT_EQ(loaded->Uid(), (Bytes{1, 2, 3, 4}));
    // The loaded card enforces its stored keys.
    EXPECT_EQ(loaded->Authenticate(4, MifareAccess::KeyType::B, {7, 8, 9, 10, 11, 12}), MifareAccess::Result::Ok);

    const std::string again = dir_ + "/again.m1";
    SaveMifareImage(*loaded, again);
    // A second save of the loaded card must give the same text, so no block changes on the way
    // through.
    EXPECT_EQ(Read(again), Read(path));
}

TEST_F(MifareImageTest, BrokenImagesAreRefusedNamingFileAndLine) {
    std::string good;
    {
        MifareClassic1K card({0x11, 0x22, 0x33, 0x44});
        SaveMifareImage(card, dir_ + "/good.m1");
        good = Read(dir_ + "/good.m1");
    }
    // Replaces the first place where from occurs in the good image.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string block5 = "block 5 00000000000000000000000000000000\n";
    // In the uid case byte 4 of block 0 is 0x11 ^ 0x22 ^ 0x33 ^ 0x44 = 0x44, so changing it to
    // 0x45 makes block 0 invalid.
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"magic", "norix-cpu-card 1\n", "line 1: not a Mifare card image"},
        {"missing", replace(block5, ""), "block 5 is missing"},
        {"twice", replace(block5, block5 + block5), "line 8: block 5 given twice"},
        {"hex", replace(block5, "block 5 0000000000000000000000000000000g\n"), "line 7: block 5 is not 16"},
        {"short", replace(block5, "block 5 00\n"), "line 7: block 5 is not 16"},
        {"number", replace(block5, "block 64 00000000000000000000000000000000\n"), "line 7: no block number: 64"},
        {"unknown", replace(block5, "uid 11223344\n"), "line 7: unexpected line"},
        {"end", replace("end\n", ""), "ends without \"end\""},
        {"uid", replace("block 0 1122334444", "block 0 1122334445"), "block 0 holds no valid UID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(std::string(c.name) + ".m1", c.text);
        try {
            LoadMifareImage(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            // Each message must contain both the file path and the expected error text.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // A file that does not exist is also refused with runtime_error.
    EXPECT_THROW(LoadMifareImage(dir_ + "/none.m1"), std::runtime_error);
}

TEST_F(MifareImageTest, AFailedSaveLeavesTheOldImage) {
    MifareClassic1K card({0x01, 0x02, 0x03, 0x04});
    // A folder that does not exist makes the save throw.
    EXPECT_THROW(SaveMifareImage(card, dir_ + "/no/such/folder/card.m1"), std::runtime_error);

    const std::string path = Write("card.m1", "old\n");
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary file cannot be made
    EXPECT_THROW(SaveMifareImage(card, path), std::runtime_error);
    // The old contents must still be there after the save throws.
    EXPECT_EQ(Read(path), "old\n");
}

}  // namespace
}  // namespace sim::mifare
