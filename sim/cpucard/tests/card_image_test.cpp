// Saving a simulated card to its image file and loading it back in a later run.
#include "sim/cpucard/card_image.h"
#include "sim/cpucard/card_image_tool.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/tests/card_commands.h"
#include "sim/cpucard/user_card.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::cpucard::test {
namespace {

namespace fs = std::filesystem;

// Tests that a card saved with SaveCardImage and read back with LoadCardImage keeps its profile,
// UID, response style, keys, files, purse and profile state, and that saving a loaded card gives
// the same text. They also check that bad or truncated images, a failed save and bad tool
// arguments are reported with the file and reason, and leave files untouched. Each test gets its
// own temporary directory from the fixture. The tool is driven through RunCardImageTool with
// argument vectors and string streams, checking exit codes 0, 1 and 2.
const Bytes kAid = H("D1560000401020300000001100000000");
const Key16 kTransport = K("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
const Key16 kMain = K("9B27E05CD318A4F67E0B952C1DA83F60");

class CardImage : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep directories apart, so parallel processes and
        // separate tests never share image files.
        dir = fs::temp_directory_path() / ("cardimage-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // remove_all also takes the directory that FailedSaveLeavesTheOldImage creates in place of a
    // temporary file.
    void TearDown() override { fs::remove_all(dir); }
    std::string Path(const char* name) const { return (dir / name).string(); }
    // Writes the text exactly as given, with no newline added. The temporary stream closes at the
    // end of the statement, so the file is complete before it is loaded.
    void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    fs::path dir;
};

TEST_F(CardImage, IssuedUserCardKeepsKeysFilesAndPurseAcrossRuns) {
    const std::string path = Path("user.card");
    {
        UserCard card(kAid, kTransport, 1, H("A1B2C3D4"));
        ASSERT_EQ(Sw(SelectName(card, kAid)), 0x9000);
        ASSERT_EQ(Sw(ExternalAuthenticate(card, 0, kTransport)), 0x9000);
        // After this key write the transport key no longer authenticates and kMain does, which the
        // checks after loading rely on.
        ASSERT_EQ(Sw(WriteKey(card, H("84D43900"), KeyRecord({}, kMain), kTransport)), 0x9000);
        // 12345 is 0x3039, the value GET BALANCE must return after loading.
        card.Application()->purse->balance = 12345;
        // A style other than the default, so the load has to bring it back from the file.
        card.SetResponseStyle(ResponseStyle::GetResponse);
        // The card goes out of scope at the end of this block, so everything below comes from the
        // file alone.
        SaveCardImage(card, path);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The image holds keys, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = LoadCardImage(path);
    ASSERT_EQ(loaded->Profile(), "usercard");
    EXPECT_EQ(loaded->Uid(), H("A1B2C3D4"));
    EXPECT_EQ(loaded->GetResponseStyle(), ResponseStyle::GetResponse);
    ASSERT_EQ(Sw(SelectName(*loaded, kAid)), 0x9000);
    EXPECT_EQ(Sw(ExternalAuthenticate(*loaded, 0, kTransport)), 0x6300);
    EXPECT_EQ(Sw(ExternalAuthenticate(*loaded, 0, kMain)), 0x9000);
    EXPECT_EQ(loaded->Transmit(H("805C000204")), H("00003039 9000"));
    // File 0015, read by SFI, still holds the zeros of a fresh 30-byte file.
    EXPECT_EQ(loaded->Transmit(H("00B0950003")), H("000000 9000"));
    // No transaction was made, so record 1 of the record file (SFI 0x18, 0x17 = 23 bytes) does not
    // exist.
    EXPECT_EQ(Sw(loaded->Transmit(H("00B201C417"))), 0x6A83);

    // Saved again unchanged, the image is the same text.
    const std::string again = Path("again.card");
    // Loading must drop nothing the saver writes, and saving must be deterministic, or the two
    // texts differ.
    SaveCardImage(*loaded, again);
    std::ifstream a(path), b(again);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
}

TEST_F(CardImage, PsamKeepsItsTransactionNumber) {
    const std::string path = Path("psam.card");
    Psam psam(kTransport);
    // Sets the same profile state map the loader fills, so the transaction number has to pass
    // through save and load.
    psam.LoadProfileState({{"transaction-number", "41"}});
    SaveCardImage(psam, path);
    auto loaded = LoadCardImage(path);
    // The reference dynamic_cast throws std::bad_cast if the loaded card is not a Psam.
    EXPECT_EQ(dynamic_cast<Psam&>(*loaded).TransactionNumber(), 41u);
    EXPECT_EQ(Sw(ExternalAuthenticate(*loaded, 0, kTransport)), 0x9000);
}

TEST_F(CardImage, BadImagesAreRefusedWithTheirFileAndLine) {
    const std::string good = Path("good.card");
    SaveCardImage(Psam(kTransport), good);
    std::ifstream in(good);
    const std::string text(std::istreambuf_iterator<char>(in), {});

    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // Each case edits a fresh copy of the good image once. The searched text must appear in the
    // saved image, since find returning npos would make replace throw std::out_of_range.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // clang-format off
    const Case cases[] = {
        {"not an image", "hello\n", "not a card image"},
        {"cut short", text.substr(0, text.size() - 4), "truncated"},
        {"unknown profile", replace("profile psam", "profile toaster"), "line 2: unknown profile"},
        {"bad hex", replace("atr 3b", "atr 3x"), "not hexadecimal"},
        {"short key", replace(" a0a1a2a3", " a0"), "key value must be 16 bytes"},
        {"PSAM counter too large", replace("transaction-number 1", "transaction-number 99999999999"), "out of range"},
        {"unknown entry", replace("end\n", "frobnicate\nend\n"), "unknown entry frobnicate"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // All cases share one path, so the trace is what tells failures apart.
        SCOPED_TRACE(c.what);
        const std::string path = Path("bad.card");
        WriteText(path, c.text);
        try {
            LoadCardImage(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A file that does not exist is also reported as a runtime_error.
    EXPECT_THROW(LoadCardImage(Path("missing.card")), std::runtime_error);
}

TEST_F(CardImage, LinesOfBlanksOnlyAreSkippedAnywhere) {
    const std::string good = Path("good.card");
    SaveCardImage(Psam(kTransport), good);
    std::ifstream in(good);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // Offset just past the first line, the magic text.
    const std::size_t afterMagic = text.find('\n') + 1;
    // Inserting near the end first leaves afterMagic pointing where it did. The "\r\n" line shows
    // a carriage return also counts as blank.
    text.insert(text.find("end\n"), "\t \n\r\n");
    text.insert(afterMagic, "   \n \t\n");  // the first line after the magic text

    const std::string path = Path("blanks.card");
    WriteText(path, text);
    auto loaded = LoadCardImage(path);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->Profile(), "psam");

    // Blank lines do not stand in for the end line, so an image cut there reads as truncated.
    WriteText(path, text.substr(0, text.find("end\n")) + "  \n");
    try {
        LoadCardImage(path);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
}

TEST_F(CardImage, FailedSaveLeavesTheOldImage) {
    const std::string path = Path("keep.card");
    WriteText(path, "old");
    // Saving goes through the temporary name, and the image is replaced only after that succeeds,
    // so the old text must survive the throw.
    fs::create_directory(path + ".tmp");  // the temporary file cannot be created
    EXPECT_THROW(SaveCardImage(Psam(kTransport), path), std::runtime_error);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(CardImage, ToolMakesBlankCardsAndShowsThem) {
    const std::string user = Path("user.card");
    std::ostringstream out, err;
    ASSERT_EQ(RunCardImageTool({"new", "usercard", "D1560000401020300000001100000000",
                                "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "0", "A1B2C3D4", user},
                               out, err),
              0)
        << err.str();
    ASSERT_EQ(RunCardImageTool({"show", user}, out, err), 0) << err.str();
    // 30 and 75 bytes and 10 records come from the UserCard constructor. Version 0 adds neither
    // 0014 nor 0019, and the one key is the transport key.
    EXPECT_EQ(out.str(),
              "profile usercard\n"
              "UID A1B2C3D4\n"
              "DF 3F00, no key file\n"
              "  DF 3F01 name D1560000401020300000001100000000, 1 keys\n"
              "    EF 0015, 30 bytes\n"
              "    EF 0016, 75 bytes\n"
              "    EF 0018, 0 of 10 records\n"
              "    purse balance 0, online counter 0, offline counter 0\n");
    auto card = LoadCardImage(user);
    ASSERT_EQ(Sw(SelectName(*card, kAid)), 0x9000);
    EXPECT_EQ(Sw(ExternalAuthenticate(*card, 0, kTransport)), 0x9000);

    const std::string psam = Path("psam.card");
    ASSERT_EQ(RunCardImageTool({"new", "psam", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", psam}, out, err), 0);
    EXPECT_EQ(Sw(ExternalAuthenticate(*LoadCardImage(psam), 0, kTransport)), 0x9000);
}

TEST_F(CardImage, ToolRefusesBadArgumentsAndWritesNothing) {
    const std::string file = Path("new.card");
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"new", "keycard", "A0A1", file},
        {"new", "psam", "G0A1A2A3A4A5A6A7A8A9AAABACADAEAF", file},
        {"new", "usercard", "D156", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "1", "A1B2C3D4", file},
        {"new", "usercard", "D1560000401020300000001100000000", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "2", "A1B2C3D4", file},
        {"new", "toaster", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", file},
    };
    // clang-format on
    for (const auto& args : cases) {
        std::ostringstream out, err;
        // Exit code 2 marks a usage error, and the message points to help.
        EXPECT_EQ(RunCardImageTool(args, out, err), 2);
        EXPECT_NE(err.str().find("(see norix_cpucard_image --help)"), std::string::npos) << err.str();
        // No file may be created on any refused argument list.
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(CardImage, ToolReportsAFileItCannotReadOrWriteWithTheReason) {
    std::ostringstream out, err;
    // Exit code 1 marks a file error, reported as the path followed by the system's reason text.
    EXPECT_EQ(RunCardImageTool({"show", Path("missing.card")}, out, err), 1);
    EXPECT_NE(err.str().find(Path("missing.card") + ": No such file or directory"), std::string::npos) << err.str();
    const std::string unwritable = Path("no-folder/new.card");
    // A keycard with a full 16-byte key passes the argument checks, so the failure comes from the
    // missing directory.
    EXPECT_EQ(RunCardImageTool({"new", "keycard", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", unwritable}, out, err), 1);
    EXPECT_NE(err.str().find(unwritable + ": No such file or directory"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace sim::cpucard::test
