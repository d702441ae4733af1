// norix_mifare_image: blank cards as image files, and what an image holds, never its keys.
#include "sim/mifare/mifare_image.h"
#include "sim/mifare/mifare_image_tool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace sim::mifare {
namespace {

// Each test gets a fresh folder under /tmp and captured output and error streams for the tool.
class MifareImageToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so the pattern must be a writable array. A failed
        // ASSERT here ends the test before it runs.
        char pattern[] = "/tmp/mifare_tool_XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir_ = pattern;
    }
    // The folder path is single-quoted for the shell, so the removal covers the whole path.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    int Run(const std::vector<std::string>& args) {
        // Both streams are cleared before each call, so each check sees only that call's output.
        out_.str("");
        err_.str("");
        return RunMifareImageTool(args, out_, err_);
    }
    std::string dir_;
    std::ostringstream out_, err_;
};

TEST_F(MifareImageToolTest, NewMakesABlankCardAndShowListsItsSectors) {
    const std::string path = dir_ + "/card.m1";
    // The UID is given as lowercase hexadecimal and must load back as the bytes A1 B2 C3 D4.
    ASSERT_EQ(Run({"new", "a1b2c3d4", path}), 0) << err_.str();
    EXPECT_EQ(LoadMifareImage(path)->Uid(), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));

    ASSERT_EQ(Run({"show", path}), 0) << err_.str();
    const std::string shown = out_.str();
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // these lines.
    EXPECT_EQ(shown.rfind("UID A1B2C3D4\nsector 0: access FF 07 80 69 (blocks 000 000 000, trailer 001)\n"
                          "  block 0 A1B2C3D4",
                          0),
              0u)
        << shown;
    EXPECT_NE(shown.find("sector 15: access FF 07 80 69"), std::string::npos);
}

TEST_F(MifareImageToolTest, ShowNeverPrintsKeysAndNamesABlockedSector) {
    // On a 1K card, block 7 is sector 1's trailer, block 5 is data in sector 1, and block 11 is
    // sector 2's trailer.
    MifareClassic1K card({1, 2, 3, 4});
    card.Program(7, MakeTrailer({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, {0x78, 0x77, 0x88, 0x00},
                                {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
    Block data{};
    data[15] = 0x0A;
    card.Program(5, data);
    // All-zero access bytes must be named as a blocked sector instead of being decoded.
    card.Program(11, MakeTrailer({}, {0x00, 0x00, 0x00, 0x00}, {}));
    const std::string path = dir_ + "/issued.m1";
    SaveMifareImage(card, path);

    ASSERT_EQ(Run({"show", path}), 0) << err_.str();
    const std::string shown = out_.str();
    EXPECT_NE(shown.find("sector 1: access 78 77 88 00 (blocks 100 100 100, trailer 011)\n"
                         "  block 5 0000000000000000000000000000000A\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("sector 2: access 00 00 00 00 (malformed: the sector is blocked)"), std::string::npos);
    // Both keys written into the trailer must be absent from the output.
    EXPECT_EQ(shown.find("A0A1A2"), std::string::npos);
    EXPECT_EQ(shown.find("B0B1B2"), std::string::npos);
}

TEST_F(MifareImageToolTest, BadArgumentsWriteNothing) {
    const std::string path = dir_ + "/card.m1";
    struct Case {
        std::vector<std::string> args;
        std::string error;
        // Status 2 unless the case gives another.
        int status = 2;  // wrong usage; 1 for a file that cannot be read
    } cases[] = {
        {{}, "no command (see norix_mifare_image --help)"},
        {{"new", path}, "wrong arguments for \"new\""},
        {{"new", "112233", path}, "8 hexadecimal digits"},
        {{"new", "1122334G", path}, "not hexadecimal"},
        {{"show", dir_ + "/none.m1"},
         "cannot read Mifare card image " + dir_ + "/none.m1: No such file or directory",
         1},
        {{"erase", path}, "wrong arguments for \"erase\""},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with its expected error text.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_NE(err_.str().find(c.error), std::string::npos) << err_.str();
        // No case may leave a file at path, not even "new" with a wrong UID.
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
}

}  // namespace
}  // namespace sim::mifare
