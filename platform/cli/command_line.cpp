/*
 * Implements a declarative command line: each builder call (Flag, Text, Number, Decimal, Custom)
 * records an Option with its help fields and a take callback, and Parse then checks the arguments
 * against those records. Parse works in three passes: a scan for --help, then the environment
 * variables registered by EnvNumber, then the options. Because the options come last, an option
 * value overwrites an environment value. Help is built from the same Option and Variable records.
 * UsageError and Failure write to the streams chosen by Output.
 */
#include "platform/cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

namespace platform::cli {
namespace {

// Range(1, 10) gives "1..10"; it is used both in help notes and in refusal messages.
std::string Range(long min, long max) { return std::to_string(min) + ".." + std::to_string(max); }

std::string Shown(double value) {
    char text[32];
    // %g drops trailing zeros, so 2.0 shows as "2" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Lines of `text`, each indented by `indent` blanks after the first.
std::string Indented(const std::string& text, std::size_t indent) {
    std::string out;
    for (char c : text) {
        out += c;
        // Pads after each newline so that continuation lines start under the first line's column,
        // not at the margin.
        if (c == '\n') out.append(indent, ' ');
    }
    return out;
}

}  // namespace

std::string ParseNumber(const std::string& text, long min, long max, long* value) {
    const char* start = text.c_str();
    // sign is 0 or 1 and indexes the first digit, so a leading blank, "+-1" or "-" is refused here
    // even though strtol would skip blanks. On empty text start[0] is the terminator, but the
    // empty check comes first anyway.
    const bool sign = *start == '-' || *start == '+';
    if (text.empty() || !(start[sign] >= '0' && start[sign] <= '9'))
        return "\"" + text + "\" is not a whole number (" + Range(min, max) + ")";
    char* end = nullptr;
    // Reset so that an ERANGE seen below comes only from this strtol call.
    errno = 0;
    const long number = std::strtol(start, &end, 10);
    // Any trailing character, e.g. "12x" or "12 ", refuses the whole text.
    if (*end != '\0') return "\"" + text + "\" is not a whole number (" + Range(min, max) + ")";
    // An overflowing text such as "99999999999999999999" sets ERANGE. On any refusal *value is
    // left unchanged.
    if (errno == ERANGE || number < min || number > max) return text + " is out of range (" + Range(min, max) + ")";
    *value = number;
    return "";
}

std::string SystemReason() { return std::strerror(errno); }

// Messages go to std::cout and std::cerr until Output redirects them.
CommandLine::CommandLine(std::string program, std::string about)
    : program_(std::move(program)), about_(std::move(about)), out_(&std::cout), err_(&std::cerr) {}

CommandLine& CommandLine::Output(std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
    return *this;
}

CommandLine& CommandLine::Flag(const std::string& name, const std::string& help, bool* value) {
    Option option = Describe(name, "", help, "", "");
    option.flag = value;
    options_.push_back(std::move(option));
    return *this;
}

CommandLine& CommandLine::Text(const std::string& name, const std::string& valueName, const std::string& help,
                               std::string* value, const std::string& fallback) {
    // The shown default is the current *value, or `fallback` only when *value is empty.
    Option option = Describe(name, valueName, help, "", value->empty() ? fallback : *value);
    // A text value is never refused, so this take always returns "".
    option.take = [value](const std::string& text) {
        *value = text;
        return std::string();
    };
    options_.push_back(std::move(option));
    return *this;
}

CommandLine& CommandLine::Number(const std::string& name, const std::string& valueName, const std::string& help,
                                 long min, long max, long* value) {
    // The default shown in help is *value at the time of this call, so the variable must hold its
    // default before Number is called.
    Option option = Describe(name, valueName, help, Range(min, max), std::to_string(*value));
    option.take = [=](const std::string& text) { return ParseNumber(text, min, max, value); };
    options_.push_back(std::move(option));
    return *this;
}

CommandLine& CommandLine::Decimal(const std::string& name, const std::string& valueName, const std::string& help,
                                  double min, double max, bool minExcluded, double* value) {
    // E.g. min 0, max 1 gives "0..1", or "more than 0, up to 1" when minExcluded.
    const std::string range = (minExcluded ? "more than " + Shown(min) + ", up to " : Shown(min) + "..") + Shown(max);
    Option option = Describe(name, valueName, help, range, Shown(*value));
    option.take = [=](const std::string& text) -> std::string {
        const char* start = text.c_str();
        char* end = nullptr;
        errno = 0;
        const double number = std::strtod(start, &end);
        // strtod skips leading blanks, so they are refused explicitly. NaN is refused because
        // every range comparison below would be false and let it through.
        if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(*start)) || std::isnan(number))
            return "\"" + text + "\" is not a number (" + range + ")";
        // With minExcluded, min itself is out of range while max stays allowed.
        if (errno == ERANGE || number > max || number < min || (minExcluded && number == min))
            return text + " is out of range (" + range + ")";
        *value = number;
        return "";
    };
    options_.push_back(std::move(option));
    return *this;
}

CommandLine& CommandLine::Custom(const std::string& name, const std::string& valueName, const std::string& help,
                                 std::function<std::string(const std::string&)> take, bool repeat) {
    Option option = Describe(name, valueName, help, "", "");
    option.take = std::move(take);
    option.repeat = repeat;
    options_.push_back(std::move(option));
    return *this;
}

CommandLine& CommandLine::Require(const std::string& name) {
    // An unknown name is silently ignored, so Require must come after the call that describes the
    // option.
    if (Option* option = Find(name)) option->required = true;
    return *this;
}

CommandLine& CommandLine::EnvNumber(const std::string& variable, const std::string& help, long min, long max,
                                    long* value) {
    // The help note embeds the range and *value at registration time, e.g. "(1..10; default 3)".
    variables_.push_back(Variable{variable, help + " (" + Range(min, max) + "; default " + std::to_string(*value) + ")",
                                  [=](const std::string& text) { return ParseNumber(text, min, max, value); }});
    return *this;
}

CommandLine& CommandLine::EnvNote(const std::string& variable, const std::string& help) {
    // A null take makes Parse skip the variable; it only appears in the help.
    variables_.push_back(Variable{variable, help, nullptr});
    return *this;
}

CommandLine& CommandLine::Operands(std::vector<std::string> synopsis) {
    operandSynopsis_ = std::move(synopsis);
    takesOperands_ = true;
    return *this;
}

CommandLine& CommandLine::Epilog(std::string text) {
    epilog_ = std::move(text);
    return *this;
}

CommandLine::Option CommandLine::Describe(const std::string& name, const std::string& valueName,
                                          const std::string& help, const std::string& range,
                                          const std::string& shownDefault) {
    Option option;
    option.name = name;
    option.valueName = valueName;
    option.help = help;
    option.range = range;
    option.shownDefault = shownDefault;
    return option;
}

CommandLine::Option* CommandLine::Find(const std::string& name) {
    for (Option& option : options_)
        if (option.name == name) return &option;
    return nullptr;
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
    // argv[0], the program path, is skipped when argc is positive.
    return Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

std::optional<int> CommandLine::Parse(const std::vector<std::string>& args) {
    // Clearing seen and operands_ lets Parse run more than once on the same CommandLine.
    for (Option& option : options_) option.seen = false;
    operands_.clear();
    // --help wins over everything else on the line, so that it always answers.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            *out_ << Help() << std::flush;
            return kExitOk;
        }
        // The scan stops at the first operand, so a "--help" after a command word is left as an
        // operand and does not print help.
        if (takesOperands_ && (arg.empty() || arg[0] != '-')) break;
    }
    for (const Variable& variable : variables_) {
        // A variable that is not set keeps the default already in its target.
        const char* text = variable.take ? std::getenv(variable.name.c_str()) : nullptr;
        if (text == nullptr) continue;
        const std::string why = variable.take(text);
        if (!why.empty()) return UsageError("the environment variable " + variable.name + ": " + why);
    }
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // A lone "-" has size 1 and is treated like an operand, not an option.
        if (arg.size() < 2 || arg[0] != '-') {
            if (takesOperands_) break;
            return UsageError("unexpected argument \"" + arg + "\"");
        }
        // "--port=80" splits into name "--port" and value "80"; "--port=" gives an empty value
        // that take still checks.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        Option* option = Find(name);
        if (option == nullptr) return UsageError("unknown option " + name);
        // A repeatable option (Custom with repeat) may appear any number of times; each value goes
        // through take.
        if (option->seen && !option->repeat) return UsageError(name + " is given twice");
        option->seen = true;
        if (option->flag != nullptr) {
            // "--verbose=1" is refused rather than read as true.
            if (equals != std::string::npos) return UsageError(name + " takes no value");
            *option->flag = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken as the value even if it starts with "-", e.g. "--name
            // --x" gives name the value "--x".
            value = args[++i];
        } else {
            return UsageError(name + " needs a value " + option->valueName);
        }
        const std::string why = option->take(value);
        if (!why.empty()) return UsageError(name + ": " + why);
    }
    for (const Option& option : options_)
        if (option.required && !option.seen) return UsageError(option.name + " " + option.valueName + " is required");
    // i already points past "--" when that ended the loop, so "--" is never itself an operand.
    operands_.assign(args.begin() + static_cast<long>(i), args.end());
    if (!takesOperands_ && !operands_.empty()) return UsageError("unexpected argument \"" + operands_.front() + "\"");
    return std::nullopt;
}

std::string CommandLine::Help() const {
    std::string out;
    if (takesOperands_) {
        // With operands, one usage line is printed per synopsis entry and the options are
        // summarised as "[OPTIONS]".
        const std::string head = options_.empty() ? program_ : program_ + " [OPTIONS]";
        for (std::size_t i = 0; i < operandSynopsis_.size(); ++i)
            out += (i == 0 ? "usage: " : "       ") + head + " " + operandSynopsis_[i] + "\n";
    } else {
        out += "usage: " + program_;
        for (const Option& option : options_) {
            const std::string word = option.name + (option.flag ? "" : " " + option.valueName);
            // Required options are shown bare, optional ones in brackets, with "..." for a
            // repeatable one.
            out += option.required ? " " + word : " [" + word + "]" + (option.repeat ? "..." : "");
        }
        out += "\n";
    }
    out += "\n" + about_ + "\n\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& option : options_) {
        std::string help = option.help;
        std::string notes = option.range;
        // A required option has no default: the help says it must be given.
        if (option.required) notes += notes.empty() ? "required" : "; required";
        else if (!option.shownDefault.empty())
            notes += (notes.empty() ? "default " : "; default ") + option.shownDefault;
        // E.g. range "0..65535" and default 20001 give "help (0..65535; default 20001)".
        if (!notes.empty()) help += (help.empty() ? "(" : " (") + notes + ")";
        rows.emplace_back(option.name + (option.flag ? "" : " " + option.valueName), help);
    }
    rows.emplace_back("-h, --help", "show this help and exit");
    std::size_t width = 0;
    // The widest left column sets the alignment for every row, including the help row.
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& row : rows)
        out +=
            "  " + row.first + std::string(width - row.first.size() + 2, ' ') + Indented(row.second, width + 4) + "\n";
    if (!variables_.empty()) {
        out += "\nEnvironment:\n";
        for (const Variable& variable : variables_)
            out += "  " + variable.name + "\n      " + Indented(variable.help, 6) + "\n";
    }
    // Ensures exactly one newline ends the epilog whether or not the text already has one.
    if (!epilog_.empty()) out += "\n" + epilog_ + (epilog_.back() == '\n' ? "" : "\n");
    out += "\nExit status: 0 done, 1 a failure (reported with its reason), 2 wrong usage.\n";
    return out;
}

int CommandLine::UsageError(const std::string& why) const {
    *err_ << program_ << ": " << why << " (see " << program_ << " --help)" << std::endl;
    return kExitUsage;
}

int CommandLine::Failure(const std::string& what) const {
    *err_ << program_ << ": " << what << std::endl;
    return kExitFailure;
}

}  // namespace platform::cli
