// The command-line convention's parser: what the program table of tools/usability does not reach.
#include "platform/cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace platform::cli {
namespace {

// Holds what one Parse call returned plus everything written to the two streams during that call;
// `exit` is empty when parsing succeeded and the program should go on.
struct Parsed {
    std::optional<int> exit;
    std::string out, err;
};

class CommandLineTest : public ::testing::Test {
protected:
    // The constructor body runs after every member is initialized, so port_ already holds 20001
    // when it is registered, and the help test expects that value shown as its default.
    CommandLineTest() : cli_("prog", "What prog does.") {
        cli_.Output(out_, err_)
            .Number("--port", "N", "port", 0, 65535, &port_)
            .Text("--name", "TEXT", "a name", &name_, "none")
            .Flag("--quiet", "say less", &quiet_)
            .Custom(
                "--add", "X", "add X (repeatable)",
                [this](const std::string& x) {
                    added_.push_back(x);
                    // The test that passes --add twice expects success, so returning an empty
                    // string counts as accepting the value.
                    return std::string();
                },
                true)
            .EnvNumber("PROG_TEST_PORT", "the port", 0, 65535, &port_);
    }
    // Both streams are emptied first so each result holds only this call's output, because the
    // same CommandLine is parsed several times in one test.
    Parsed Parse(const std::vector<std::string>& args) {
        out_.str("");
        err_.str("");
        auto exit = cli_.Parse(args);
        return {exit, out_.str(), err_.str()};
    }

    std::ostringstream out_, err_;
    CommandLine cli_;
    // The preset value that the help reports as the default of both --port and PROG_TEST_PORT,
    // which write to the same variable.
    long port_ = 20001;
    std::string name_;
    bool quiet_ = false;
    std::vector<std::string> added_;
};

TEST_F(CommandLineTest, TakesEachFormOfAnOption) {
    // Covers the joined form (--port=0, also the lower bound of the range), the separate value, a
    // bare flag, and a repeated custom option in both forms.
    const Parsed p = Parse({"--port=0", "--name", "-x-", "--quiet", "--add", "a", "--add=b"});
    EXPECT_EQ(p.exit, std::nullopt) << p.err;
    EXPECT_EQ(port_, 0);
    EXPECT_EQ(name_, "-x-");  // a value may start with a dash
    EXPECT_TRUE(quiet_);
    EXPECT_EQ(added_, (std::vector<std::string>{"a", "b"}));
}

// Each case must exit with kExitUsage and write nothing to out. It must write exactly one line to
// err that names the program, the option or argument and the reason, and points to --help.
TEST_F(CommandLineTest, RefusesWithTheOptionAndWhy) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--port", "1", "--port", "2"}, "prog: --port is given twice (see prog --help)\n"},
        {{"--quiet=yes"}, "prog: --quiet takes no value (see prog --help)\n"},
        {{"--port", "-1"}, "prog: --port: -1 is out of range (0..65535) (see prog --help)\n"},
        {{"--port", "99999999999999999999"},
         "prog: --port: 99999999999999999999 is out of range (0..65535) (see prog --help)\n"},
        {{"--port", " 5"}, "prog: --port: \" 5\" is not a whole number (0..65535) (see prog --help)\n"},
        {{"--port", ""}, "prog: --port: \"\" is not a whole number (0..65535) (see prog --help)\n"},
        {{"stray"}, "prog: unexpected argument \"stray\" (see prog --help)\n"},
        {{"-"}, "prog: unexpected argument \"-\" (see prog --help)\n"},
    };
    // The message streamed after the check names the failing case in the test output.
    for (const auto& c : cases) {
        const Parsed p = Parse(c.args);
        EXPECT_EQ(p.exit, kExitUsage) << c.message;
        EXPECT_EQ(p.err, c.message);
        EXPECT_EQ(p.out, "");
    }
}

TEST_F(CommandLineTest, HelpWinsAndShowsDefaultsAndRanges) {
    // --help wins even after an out-of-range value such as 70000; the help goes to out with exit
    // kExitOk, and nothing goes to err.
    const Parsed p = Parse({"--port", "70000", "--help"});
    EXPECT_EQ(p.exit, kExitOk);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out.rfind("usage: prog [--port N] [--name TEXT] [--quiet] [--add X]...\n\nWhat prog does.\n", 0), 0u)
        << p.out;
    // Names are padded to a common column: "--port N" (8 characters) gets 5 spaces and "--name
    // TEXT" (11) gets 2, so both descriptions start at column 13.
    EXPECT_NE(p.out.find("  --port N     port (0..65535; default 20001)\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("  --name TEXT  a name (default none)\n"), std::string::npos) << p.out;
    // The environment setting is listed with the same range and default as the option bound to the
    // same variable.
    EXPECT_NE(p.out.find("PROG_TEST_PORT\n      the port (0..65535; default 20001)\n"), std::string::npos) << p.out;
}

// The environment is process-wide, so the variable is removed at the end; EXPECT failures do not
// return early, so unsetenv is always reached.
TEST_F(CommandLineTest, EnvironmentSettingIsNamedAndAnOptionOverridesIt) {
    setenv("PROG_TEST_PORT", "http", 1);
    Parsed p = Parse({});
    EXPECT_EQ(p.exit, kExitUsage);
    EXPECT_EQ(
        p.err,
        "prog: the environment variable PROG_TEST_PORT: \"http\" is not a whole number (0..65535) (see prog --help)\n");
    setenv("PROG_TEST_PORT", "7000", 1);
    p = Parse({});
    EXPECT_EQ(port_, 7000);
    // The variable still holds 7000 here, so the 8000 shows that the option overrides the
    // environment.
    p = Parse({"--port", "8000"});
    EXPECT_EQ(port_, 8000);
    unsetenv("PROG_TEST_PORT");
}

TEST(CommandLine, OperandsEndTheOptionsAndRequiredOptionsAreChecked) {
    std::ostringstream out, err;
    std::string registry;
    CommandLine cli("host", "Hosts.");
    cli.Output(out, err)
        .Text("--registry", "FILE", "the registry", &registry)
        .Require("--registry")
        .Operands({"run SCRIPT"});
    // "run" is the first word that is not an option, so it ends the options, and "--help" and "-u"
    // after it become operands.
    EXPECT_EQ(cli.Parse({"--registry", "r", "run", "--help", "-u"}), std::nullopt) << err.str();
    EXPECT_EQ(cli.operands(), (std::vector<std::string>{"run", "--help", "-u"}));
    // The --registry given in the earlier parse does not count for this call, so the requirement
    // fails. err holds only this message because the first parse wrote nothing there.
    EXPECT_EQ(cli.Parse({"--", "-file"}), kExitUsage);
    EXPECT_EQ(err.str(), "host: --registry FILE is required (see host --help)\n");
    CommandLine again("host", "Hosts.");
    again.Output(out, err).Operands({"run SCRIPT"});
    // "--" also ends the options, so "-file" becomes an operand instead of an unknown option.
    EXPECT_EQ(again.Parse({"--", "-file"}), std::nullopt);
    EXPECT_EQ(again.operands(), (std::vector<std::string>{"-file"}));
}

}  // namespace
// A required option shows no default in the help (it has none a person could rely on).
TEST(CommandLine, TheHelpSaysARequiredOptionIsRequiredInsteadOfADefault) {
    long port = 0;
    CommandLine cli("fleet", "Fleets.");
    cli.Number("--port", "N", "server port", 1, 65535, &port).Require("--port");
    // Help() returns the text directly, so this CommandLine needs no Output streams.
    const std::string help = cli.Help();
    EXPECT_NE(help.find("--port N    server port (1..65535; required)"), std::string::npos) << help;
    EXPECT_EQ(help.find("default"), std::string::npos) << help;
}

}  // namespace platform::cli
