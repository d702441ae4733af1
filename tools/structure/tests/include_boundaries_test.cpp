// The folder boundaries of the repository, checked on every #include line of every source.
//
// Each source folder (a top-level folder with a CMakeLists.txt) has a row saying which folders it
// may include from; the row of the longest folder that holds a file applies to it. Sources include
// each other from the repository root, so a quoted include names the folder it reaches into. Tests
// (files under a tests/ folder) may include what their top-level folder may, and the simulators.
// A second table says which outside libraries each folder may include; the standard library and
// the operating system's own headers are free everywhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct FolderRule {
    std::string_view folder;
    std::vector<std::string_view> may;  // folders (ending in /) or single headers
};

// Which way includes go. The card engine is layered platform <- card_engine <- card_control; the
// other deliverables stand on the platform alone.
// clang-format off
const FolderRule kFolders[] = {
    // The stand-ins for the operating system's services (text, message boxes, PC/SC, COM, clock):
    // the bottom of everything, knowing nothing above it.
    {"platform/", {"platform/"}},
    // Readers, card commands and card operations, over the platform's seams.
    {"card_engine/", {"platform/", "card_engine/"}},
    // The engine's lowest layer, text and numbers: no user interface and no reader behind it (a
    // caller fault is reported through its own hook, which the message layer fills).
    {"card_engine/util/", {"platform/text/", "platform/clock/", "card_engine/util/"}},
    // The DES block core: plain computation over caller buffers, shared with Doorbench.
    {"card_engine/crypto/", {"card_engine/crypto/"}},
    // The control runs card operations through the engine.
    {"card_control/", {"platform/", "card_engine/", "card_control/"}},
    // Lanscout stands alone on the platform.
    {"lanscout/", {"platform/", "lanscout/"}},
    // Doorbench stands alone on the platform and borrows only the engine's DES block core. Inside,
    // it is layered, each layer including only those below it: crypto, records, storage and base
    // at the bottom; form; link; commands; window; the program (app/ and main.cpp), which is this
    // row.
    {"doorbench/", {"platform/", "doorbench/", "card_engine/crypto/des.h"}},
    // The tool's ciphers and strict conversions, over the engine's DES block core.
    {"doorbench/crypto/", {"doorbench/crypto/", "card_engine/crypto/des.h"}},
    // Door-access and device records, with the conversions they use.
    {"doorbench/records/", {"doorbench/records/", "doorbench/crypto/"}},
    // The settings file and the list files.
    {"doorbench/storage/", {"platform/", "doorbench/storage/"}},
    // What every layer uses: the system's text, date texts, the handler guard, where files lie.
    {"doorbench/base/", {"platform/", "doorbench/base/"}},
    // The forms as data, built into widgets, and the main window's typed controls.
    {"doorbench/form/", {"platform/", "doorbench/base/", "doorbench/form/"}},
    // The device session with its transports, and the frames it carries.
    {"doorbench/link/", {"platform/", "doorbench/crypto/", "doorbench/records/", "doorbench/base/", "doorbench/link/"}},
    // Command tables and their runner, over the session and the typed controls.
    {"doorbench/commands/",
     {"platform/", "doorbench/crypto/", "doorbench/records/", "doorbench/base/", "doorbench/form/", "doorbench/link/",
      "doorbench/commands/"}},
    // The platform server, beside the commands: over the platform frame, never over a control.
    {"doorbench/server/",
     {"platform/", "doorbench/crypto/", "doorbench/records/", "doorbench/base/", "doorbench/link/", "doorbench/server/"}},
    // The main window and the other forms, over everything below them.
    {"doorbench/window/",
     {"platform/", "doorbench/crypto/", "doorbench/records/", "doorbench/storage/", "doorbench/base/", "doorbench/form/",
      "doorbench/link/", "doorbench/commands/", "doorbench/server/", "doorbench/window/"}},
    // The tray service manager stands alone on the platform.
    {"tray_manager/", {"platform/", "tray_manager/"}},
    // The simulators keep their own encoders, decoders and ciphers instead of the deliverables'
    // code, so that a wrong layout or a wrong cipher cannot agree with itself.
    {"sim/", {"platform/", "sim/"}},
    // Programs around the deliverables reach them through their boundaries (COM modules, library
    // exports, command lines), not through their sources.
    {"tools/", {"platform/", "tools/"}},
    // The card bench's tool looks after the simulated readers and cards.
    {"tools/cardbench/", {"platform/", "sim/", "tools/"}},
    // A benchmark drives the code it measures, against simulated peers and their test helpers.
    {"bench/",
     {"platform/", "card_engine/", "card_control/", "lanscout/", "doorbench/", "tray_manager/", "sim/", "bench/"}},
    // Fuzz targets drive the parsers they test, wherever those lie.
    {"fuzz/",
     {"platform/", "card_engine/", "card_control/", "lanscout/", "doorbench/", "tray_manager/", "sim/", "tools/",
      "fuzz/"}},
};
// clang-format on

// What a test may include besides what its top-level folder may: the simulated peers, and the
// helper that runs a program of the build's bin folder as a person would.
constexpr std::string_view kTestsMayAlso[] = {"sim/", "tools/usability/program_run.h"};

struct LibraryRule {
    std::vector<std::string_view> headers;  // header names, or their beginnings
    std::vector<std::string_view> folders;  // where they may be included
    bool anyTest;                           // tests anywhere may include them as well
};

// Outside libraries, each behind the one place that is meant to use it.
// clang-format off
const LibraryRule kLibraries[] = {
    // Qt: the windows of the GUI programs, the Qt drivers of the platform's message layer, the
    // benchmark that drives Doorbench's window, the fuzz target that feeds its command rows'
    // reply readers, and the test that looks at the control's windows as the Qt driver draws them.
    // The card engine, the control, Lanscout and the simulators have no toolkit behind them.
    {{"Q", "qpa/"},
     {"platform/", "doorbench/", "tray_manager/", "bench/doorplatform/", "fuzz/targets/device_link.cpp",
      "card_control/tests/windows_qt_test.cpp"},
     false},
    // The PC/SC client library, only behind the platform's PC/SC seam.
    {{"winscard.h", "pcsclite.h", "wintypes.h"}, {"platform/pcsc/"}, false},
    // The PC/SC reader-driver interface: the simulated readers' driver for a real pcscd.
    {{"ifdhandler.h", "reader.h", "debuglog.h"}, {"sim/readers/"}, false},
    // OpenSSL is the independent oracle of the simulators, tests and benchmarks, never part of a
    // deliverable, whose ciphers are its own.
    {{"openssl/"}, {"sim/", "bench/"}, true},
    // Code-page conversions live in one place.
    {{"iconv.h"}, {"platform/text/"}, false},
    // The database client: the tray's database shutdown.
    {{"mysql.h", "errmsg.h", "mariadb/"}, {"tray_manager/"}, false},
};
// clang-format on

struct Violation {
    std::string where;  // file:line, from the root
    std::string include;
    std::string why;
    bool operator==(const Violation&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Violation& v) {
    return out << v.where << ": #include " << v.include << ": " << v.why;
}

bool IsSource(const fs::path& path) {
    static const std::vector<std::string> kExtensions = {".c",  ".cc",  ".cpp", ".cxx", ".h",
                                                         ".hh", ".hpp", ".hxx", ".inc", ".ipp"};
    return std::find(kExtensions.begin(), kExtensions.end(), path.extension().string()) != kExtensions.end();
}

bool IsTest(std::string_view file) { return file.find("/tests/") != std::string_view::npos; }

// A folder pattern ends in '/' and covers everything below it; anything else names one file.
bool Covers(std::string_view pattern, std::string_view path) {
    return pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
}

const FolderRule* RuleOf(std::string_view file) {
    const FolderRule* best = nullptr;
    for (const FolderRule& rule : kFolders)
        if (file.starts_with(rule.folder) && (!best || rule.folder.size() > best->folder.size())) best = &rule;
    return best;
}

const FolderRule* TopRuleOf(std::string_view file) {
    for (const FolderRule& rule : kFolders)
        if (file.substr(0, file.find('/') + 1) == rule.folder) return &rule;
    return nullptr;
}

std::string CheckProjectInclude(std::string_view file, std::string_view include) {
    const bool rooted = std::any_of(std::begin(kFolders), std::end(kFolders), [&](const FolderRule& rule) {
        return rule.folder.find('/') == rule.folder.size() - 1 && include.starts_with(rule.folder);
    });
    if (!rooted) return "a quoted include names its file from the repository root";
    const FolderRule* rule = IsTest(file) ? TopRuleOf(file) : RuleOf(file);
    if (rule == nullptr) return "no row for this folder";
    if (std::any_of(rule->may.begin(), rule->may.end(), [&](std::string_view p) { return Covers(p, include); }))
        return "";
    if (IsTest(file) &&
        std::ranges::any_of(kTestsMayAlso, [&](std::string_view also) { return include.starts_with(also); }))
        return "";
    return std::string(rule->folder) + " may not include from there";
}

std::string CheckLibraryInclude(std::string_view file, std::string_view include) {
    for (const LibraryRule& library : kLibraries) {
        if (std::none_of(library.headers.begin(), library.headers.end(),
                         [&](std::string_view h) { return include.starts_with(h); }))
            continue;
        if (library.anyTest && IsTest(file)) return "";
        if (std::any_of(library.folders.begin(), library.folders.end(),
                        [&](std::string_view f) { return file.starts_with(f); }))
            return "";
        return "this library is not for this folder";
    }
    return "";
}

// Every #include of every source in the source folders under `root`.
std::vector<Violation> CheckTree(const fs::path& root) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<Violation> found;
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // Build trees and hidden folders hold no CMakeLists.txt of their own at the top.
        if (entry.is_directory() && !name.starts_with(".") && fs::exists(entry.path() / "CMakeLists.txt"))
            folders.push_back(entry.path());
    }
    for (const fs::path& folder : folders) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
            const std::string file = fs::relative(entry.path(), root).generic_string();
            if (RuleOf(file) == nullptr) {
                found.push_back({file, "", "no row for this folder"});
                continue;
            }
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch m;
                if (!std::regex_search(line, m, kInclude)) continue;
                const std::string include = m[2].str();
                const std::string why =
                    m[1] == "\"" ? CheckProjectInclude(file, include) : CheckLibraryInclude(file, include);
                if (!why.empty()) {
                    const char open = m[1].str()[0];
                    found.push_back(
                        {file + ":" + std::to_string(number), open + include + (open == '<' ? ">" : "\""), why});
                }
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const Violation& a, const Violation& b) { return a.where < b.where; });
    return found;
}

TEST(IncludeBoundaries, TheRepositoryKeepsThem) {
    const fs::path root = NORIX_SOURCE_DIR;
    ASSERT_TRUE(fs::exists(root / "card_engine/reader/cpcsc.h")) << root;
    const std::vector<Violation> found = CheckTree(root);
    for (const Violation& v : found) ADD_FAILURE() << v;
}

// A small tree of its own, with one include of each kind that the tables refuse among ones they allow.
class IncludeBoundariesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-structure-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void Write(const std::string& file, const std::string& text) {
        fs::create_directories((root_ / file).parent_path());
        std::ofstream(root_ / file) << text;
    }
    fs::path root_;
};

TEST_F(IncludeBoundariesFixture, APlantedUpwardIncludeFails) {
    for (const char* folder : {"platform", "card_engine", "doorbench", "sim", "scratch"})
        Write(std::string(folder) + "/CMakeLists.txt", "");
    Write("platform/text/text.h", "#pragma once\n#include <iconv.h>\n#include <string>\n");
    Write("card_engine/util/convert.h", "#pragma once\n#include \"platform/text/text.h\"\n");
    Write("card_engine/reader/cpcsc.cpp",
          "#include \"card_engine/util/convert.h\"\n#include \"platform/text/text.h\"\n");
    Write("card_engine/reader/tests/cpcsc_test.cpp",
          "#include \"card_engine/reader/cpcsc.h\"\n#include \"sim/readers/reader_rig.h\"\n#include <openssl/evp.h>\n");
    Write("doorbench/crypto/tool_cipher.cpp", "#include \"card_engine/crypto/des.h\"\n");
    Write("sim/readers/reader_rig.h", "#pragma once\n#include \"platform/text/text.h\"\n");
    Write("scripts/tool.cpp", "#include \"card_engine/util/convert.h\"\n");  // no CMakeLists.txt: not a source folder
    ASSERT_EQ(CheckTree(root_), std::vector<Violation>{}) << "the allowed includes pass";

    // The planted upward include: the platform reaching into the card engine.
    Write("platform/text/text.cpp", "#include \"platform/text/text.h\"\n\n#  include \"card_engine/util/convert.h\"\n");
    // And the other ways across: sideways from a simulator into a deliverable, the utility layer
    // to the message box, Doorbench's device link up into its window, around the table with a
    // relative path, a library out of its place, and a folder the table does not know.
    Write("sim/doorctl/doorctl_sim.h", "#pragma once\n#include \"doorbench/records/door_records.h\"\n");
    Write("card_engine/util/convert.cpp",
          "#include \"card_engine/util/convert.h\"\n#include \"platform/msgbox/msgbox.h\"\n");
    Write("card_engine/reader/pcsc_m1.h", "#pragma once\n#include \"../util/convert.h\"\n#include <QString>\n");
    Write("doorbench/link/device_link.cpp", "#include \"card_engine/util/convert.h\"\n");
    Write("doorbench/link/device_link.h",
          "#pragma once\n#include \"doorbench/crypto/hex_text.h\"\n#include \"doorbench/window/main_window.h\"\n");
    Write("scratch/x.cpp", "int x;\n");
    // clang-format off
    const std::vector<Violation> expected = {
        {"card_engine/reader/pcsc_m1.h:2", "\"../util/convert.h\"", "a quoted include names its file from the repository root"},
        {"card_engine/reader/pcsc_m1.h:3", "<QString>", "this library is not for this folder"},
        {"card_engine/util/convert.cpp:2", "\"platform/msgbox/msgbox.h\"", "card_engine/util/ may not include from there"},
        {"doorbench/link/device_link.cpp:1", "\"card_engine/util/convert.h\"", "doorbench/link/ may not include from there"},
        {"doorbench/link/device_link.h:3", "\"doorbench/window/main_window.h\"", "doorbench/link/ may not include from there"},
        {"platform/text/text.cpp:3", "\"card_engine/util/convert.h\"", "platform/ may not include from there"},
        {"scratch/x.cpp", "", "no row for this folder"},
        {"sim/doorctl/doorctl_sim.h:2", "\"doorbench/records/door_records.h\"", "sim/ may not include from there"},
    };
    // clang-format on
    EXPECT_EQ(CheckTree(root_), expected);
}

}  // namespace
