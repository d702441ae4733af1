// Every program of the build's bin folder that a person runs keeps one convention: --help prints
// the usage on standard output and exits 0; an unknown option, an option without its value and a
// number that does not parse or is out of range exit 2 and name the option; a file that cannot be
// read exits 1 with the system's reason; a Qt program without a display says so and exits 1.
// A new program joins with one row of kPrograms.
#include "tools/usability/program_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace usability {
namespace {

constexpr char kMissing[] = "/nonexistent/norix-usability/input";

struct Program {
    std::string name;                    // file name in the bin folder
    std::vector<std::string> before;     // words every refused run starts with (a command, ...)
    std::string valueOption;             // an option that takes a value ("" when it has none)
    std::string numberOption;            // an option that takes a number ("" when it has none)
    std::string malformed, outOfRange;   // values of numberOption that are refused
    std::vector<std::string> readsFile;  // arguments naming a file it reads (kMissing), or none
    std::string variable, badSetting;    // an environment setting and a value that is refused
};

// clang-format off
const std::vector<Program> kPrograms = {
    {"norix_hsm_sim", {}, "--keys", "--port", "abc", "70000", {"--port", "0", "--keys", kMissing},
     "NORIX_HSM_DATA_KEY", "12345"},
    {"doorctl-sim", {}, "--serial", "--tcp-port", "abc", "70000", {"--serial", kMissing}, "", ""},
    {"ethmodule-sim", {}, "--password", "--modules", "2x", "300", {}, "", ""},
    {"doorfleet-sim", {}, "--host", "--port", "abc", "70000", {}, "", ""},
    {"pelum", {}, "--log", "--port", "abc", "70000", {"--port", "0", "--log", kMissing}, "PELUM_PORT", "abc"},
    {"norix_reader_server", {}, "--conf", "", "", "", {"--conf", "/tmp", "--driver", kMissing}, "", ""},
    {"norix_cpucard_image", {}, "", "", "", "", {"show", kMissing}, "", ""},
    {"norix_mifare_image", {}, "", "", "", "", {"show", kMissing}, "", ""},
    {"comhost", {}, "--registry", "", "", "", {"--messages", "script", "run", kMissing}, "", ""},
    {"cardbench", {}, "--bench", "", "", "", {}, "", ""},
    {"Doorbench", {}, "", "", "", "", {}, "", ""},
    {"orv_scs", {}, "", "", "", "", {}, "", ""},
    {"crypto_bench", {}, "--seconds", "--seconds", "fast", "0", {}, "", ""},
    {"hsm_bench", {}, "--round-trips", "--round-trips", "many", "0", {}, "", ""},
    {"tray_refresh_bench", {}, "--processes", "--runs", "3.5", "0", {}, "", ""},
    {"doorplatform_bench", {}, "--seconds", "--controllers", "many", "20001", {}, "", ""},
    {"reader_server_bench", {}, "--apdus", "--restarts", "many", "0", {}, "", ""},
    {"control_bench", {}, "--pairs", "--warm-up", "many", "-1", {}, "", ""},
};
// clang-format on

// The programs that show Qt windows, with the arguments that make them open their first window.
const std::map<std::string, std::vector<std::string>> kQtWindows = {
    {"Doorbench", {}},
    {"orv_scs", {}},
    {"comhost", {"--messages", "qt", "run", kMissing}},
};

// Programs of the bin folder that are not run by a person: test helpers.
const std::set<std::string> kNotForPeople = {"lanscout_c_caller", "norix_purse_host"};

struct Case {
    const Program* program;
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

std::vector<std::string> Words(const Program& p, std::vector<std::string> tail) {
    std::vector<std::string> words{p.name};
    words.insert(words.end(), p.before.begin(), p.before.end());
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const Program& p : kPrograms) {
        cases.push_back({&p, "help", {p.name, "--help"}, {}});
        cases.push_back({&p, "unknown_option", Words(p, {"--no-such-option"}), {}});
        if (!p.valueOption.empty()) cases.push_back({&p, "missing_value", Words(p, {p.valueOption}), {}});
        if (!p.numberOption.empty()) {
            cases.push_back({&p, "malformed_number", Words(p, {p.numberOption, p.malformed}), {}});
            cases.push_back({&p, "number_out_of_range", Words(p, {p.numberOption, p.outOfRange}), {}});
        }
        if (!p.readsFile.empty()) cases.push_back({&p, "missing_file", Words(p, p.readsFile), {}});
        if (!p.variable.empty()) cases.push_back({&p, "bad_environment", {p.name}, {p.variable + "=" + p.badSetting}});
        if (const auto qt = kQtWindows.find(p.name); qt != kQtWindows.end())
            cases.push_back({&p, "no_display", Words(p, qt->second), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}});
    }
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.program->name << " " << c.what; }

class ProgramConvention : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramConvention, Holds) {
    const Case& c = GetParam();
    const Program& p = *c.program;
    const Outcome outcome = RunToEnd(c.args, c.env);
    SCOPED_TRACE("stdout: " + outcome.out + "\nstderr: " + outcome.err);
    if (c.what == "help") {
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out.rfind("usage: " + p.name, 0), 0u);
        for (const std::string& option : {p.valueOption, p.numberOption}) {
            if (!option.empty()) {
                EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
            }
        }
        EXPECT_NE(outcome.out.find("--help"), std::string::npos);
        EXPECT_EQ(outcome.err, "");
    } else if (c.what == "no_display") {
        // Said before Qt would abort the process, and before anything is started or written.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.err, p.name + ": no display (DISPLAY and WAYLAND_DISPLAY unset; "
                                        "QT_QPA_PLATFORM=offscreen runs it without one)\n");
    } else if (c.what == "missing_file") {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(kMissing), std::string::npos);
        EXPECT_NE(outcome.err.find("No such file or directory"), std::string::npos);
    } else {
        EXPECT_EQ(outcome.status, 2);
        const std::string named = c.what == "unknown_option"    ? "--no-such-option"
                                  : c.what == "missing_value"   ? p.valueOption
                                  : c.what == "bad_environment" ? p.variable
                                                                : p.numberOption;
        EXPECT_NE(outcome.err.find(named), std::string::npos) << named;
        if (c.what == "malformed_number") {
            EXPECT_NE(outcome.err.find("\"" + p.malformed + "\""), std::string::npos);
        }
        if (c.what == "number_out_of_range") {
            EXPECT_NE(outcome.err.find("out of range"), std::string::npos);
        }
        EXPECT_EQ(outcome.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramConvention, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.program->name + "_" + info.param.what;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Every program in the bin folder is in the table, or named as one that is not run by a person.
TEST(ProgramTable, CoversEveryProgramOfTheBinFolder) {
    std::set<std::string> listed = kNotForPeople;
    for (const Program& p : kPrograms) listed.insert(p.name);
    for (const auto& entry : std::filesystem::directory_iterator(BinFolder())) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (!entry.is_regular_file() || stat(entry.path().c_str(), &info) != 0 || (info.st_mode & S_IXUSR) == 0)
            continue;
        if (name.ends_with("_test") || name.ends_with(".so") || name.ends_with(".ocx") ||
            name.find(".so.") != std::string::npos)
            continue;
        EXPECT_TRUE(listed.count(name)) << name
                                        << " is not in the table of tools/usability/tests/program_convention_test.cpp";
    }
}

}  // namespace
}  // namespace usability
