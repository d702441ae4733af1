// The command line of every program a person runs, one convention for all:
//   --help (or -h) prints the usage with every option, its default and its range on standard
//   output and exits 0;
//   a usage error (an unknown option, an option without its value, a number that does not parse
//   or is out of range, an environment setting that does not parse) names the option or the
//   variable and why on standard error and exits 2;
//   an operational failure (a file that cannot be read, a port in use, ...) says what and why and
//   exits 1 (see Failure).
//
// A program describes its options once; the description is both the parser and the help text:
//
//   platform::cli::CommandLine cli("norix_hsm_sim", "The simulated HSM interface server ...");
//   long port = 20001;
//   cli.Number("--port", "N", "TCP port on 127.0.0.1 (0: a free one)", 0, 65535, &port);
//   if (auto exit = cli.Parse(argc, argv)) return *exit;
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace platform::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class CommandLine {
public:
    // `program` is the name the messages start with; `about` says in a few lines what it does.
    CommandLine(std::string program, std::string about);

    // An option without a value.
    CommandLine& Flag(const std::string& name, const std::string& help, bool* value);
    // An option with a text value; `fallback` describes the default when *value is empty.
    CommandLine& Text(const std::string& name, const std::string& valueName, const std::string& help,
                      std::string* value, const std::string& fallback = "");
    // An option with a whole decimal number from `min` to `max`; the default is *value.
    CommandLine& Number(const std::string& name, const std::string& valueName, const std::string& help, long min,
                        long max, long* value);
    // An option with a decimal fraction from `min` to `max` (more than `min` when `minExcluded`).
    CommandLine& Decimal(const std::string& name, const std::string& valueName, const std::string& help, double min,
                         double max, bool minExcluded, double* value);
    // An option whose value `take` checks and keeps; it returns why a value is refused, or "".
    // `repeat` lets the option be given more than once.
    CommandLine& Custom(const std::string& name, const std::string& valueName, const std::string& help,
                        std::function<std::string(const std::string&)> take, bool repeat = false);

    // Marks an option already described as one that must be given.
    CommandLine& Require(const std::string& name);

    // A whole decimal number from the environment variable `variable`, read by Parse before the
    // options (so an option given as well wins); the default is *value.
    CommandLine& EnvNumber(const std::string& variable, const std::string& help, long min, long max, long* value);
    // An environment variable the program reads itself; listed in the help.
    CommandLine& EnvNote(const std::string& variable, const std::string& help);

    // Words after the options (commands, files). Without this call the program takes none.
    // `synopsis` holds one usage line each, without the program name, e.g. "show FILE".
    CommandLine& Operands(std::vector<std::string> synopsis);
    // Where the help and the messages go (default: standard output and standard error).
    CommandLine& Output(std::ostream& out, std::ostream& err);
    // Text shown at the end of the help (commands, files, exit statuses beyond the usual).
    CommandLine& Epilog(std::string text);

    // Reads the environment settings and argv. Returns the exit status when the program is done
    // (0 after --help, 2 after a usage error, both reported), nothing when it goes on. Options stop
    // at the first word that does not start with "-", and after "--"; "--name=value" also works.
    std::optional<int> Parse(int argc, char** argv);
    std::optional<int> Parse(const std::vector<std::string>& args);

    const std::vector<std::string>& operands() const { return operands_; }
    const std::string& program() const { return program_; }
    std::string Help() const;

    // Reports a usage error on the error output ("PROGRAM: WHY (see PROGRAM --help)") and returns 2.
    int UsageError(const std::string& why) const;
    // Reports an operational failure on the error output ("PROGRAM: WHAT") and returns 1.
    int Failure(const std::string& what) const;

private:
    struct Option {
        std::string name, valueName, help, range, shownDefault;
        std::function<std::string(const std::string&)> take;  // empty for a flag
        bool* flag = nullptr;
        bool repeat = false;
        bool required = false;
        bool seen = false;
    };
    struct Variable {
        std::string name, help;
        std::function<std::string(const std::string&)> take;  // empty for a note
    };

    static Option Describe(const std::string& name, const std::string& valueName, const std::string& help,
                           const std::string& range, const std::string& shownDefault);
    Option* Find(const std::string& name);

    std::string program_, about_, epilog_;
    std::vector<Option> options_;
    std::vector<Variable> variables_;
    std::vector<std::string> operandSynopsis_;
    bool takesOperands_ = false;
    std::vector<std::string> operands_;
    std::ostream* out_;
    std::ostream* err_;
};

// Why a text is not a whole decimal number from `min` to `max` ("" when it is one, kept in *value).
std::string ParseNumber(const std::string& text, long min, long max, long* value);

// The system's reason for the last failed call, e.g. "No such file or directory".
std::string SystemReason();

}  // namespace platform::cli
