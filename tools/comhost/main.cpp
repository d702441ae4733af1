// comhost: the host program for in-process servers. It registers and unregisters modules, lists a
// class's methods, calls a method, and runs scripts of calls on one object.
#include "platform/cli/command_line.h"
#include "platform/com/registry.h"
#include "platform/msgbox/console_driver.h"
#include "platform/msgbox_qt/qt_driver.h"
#include "tools/comhost/commands.h"
#include "tools/comhost/values.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The short description handed to the one command-line parser together with the program's name.
constexpr char kAbout[] =
    R"TEXT(The host program for in-process servers: registers and unregisters modules, lists a class's
methods, calls a method, and runs scripts of calls on one object.)TEXT";

// The help epilog. HelpAndWrongUsage searches --help output for words such as "null BSTR", so
// rewording this text can break that test.
constexpr char kCommands[] = R"TEXT(Commands:
  regsvr [-u] MODULE                 register the in-process server MODULE (DllRegisterServer), or
                                     unregister it with -u (DllUnregisterServer); prints the HRESULT
  typeinfo PROGID|{CLSID}            list the methods of the class's dispatch interface, one line
                                     each: DISPID name(parameter types and names) -> result type
  call PROGID|{CLSID} METHOD ARGS... create the object, call METHOD (a name, or a DISPID number)
                                     with ARGS, print the result, close and release the object
  run SCRIPT                         run a script of calls on objects in this one process

Arguments and expected values:
  u:N      UI4 (unsigned 32-bit)     i:N      I4 (signed 32-bit)
  s:TEXT   text (BSTR), UTF-8        null     a null BSTR
  N        a bare integer: I4 when it fits, else UI4
  TEXT     anything else: text
Results print as UTF-8 text or a decimal number; a null BSTR prints as "(null BSTR)". When the
object says why it answered a failure, the reason follows on standard error:
  comhost: METHOD answered RESULT: REASON

Script steps, one per line (# starts a comment; "double quotes" group blanks, with \" and \\):
  create PROGID|{CLSID}   create the object (closing and releasing the previous one)
  call METHOD ARGS...     call a method; prints the call, then "METHOD -> RESULT" or
                          "METHOD -> error CODE"
  expect VALUE            the last call succeeded with this value (forms as above; a bare word
                          compares with the printed result)
  expect-like PATTERN     the last call's printed result matches PATTERN whole (POSIX extended
                          regular expression)
  expect error CODE       the last call failed with CODE (DISP_E_TYPEMISMATCH or 0x80020005)
  answer ANSWER [ACTION]  answer the next message box with OK, CANCEL, YES, NO, ABORT, RETRY,
                          IGNORE (scripted message driver only); with an ACTION on the card bench,
                          done while the box is up: insert READER CARD or remove READER
  bench ACTION            the same action on the card bench at once
  choose INDEX|cancel     answer the next choice dialog (the card-vendor dialog) with an option
                          or with Cancel (scripted driver only; unanswered choices are cancelled)
  expect-box TEXT         the next message box not yet checked showed TEXT (scripted driver only)
  close                   the host closes the object (the control's OnClose runs)
  release                 release the object and unload modules that allow it
The script stops at the first unmet expectation. The card bench is the one NORIX_SIM_BENCH names
(see cardbench --help); READER is a reader's name, number, or contact, contactless or sam.
An error HRESULT or an unmet expectation exits with 1.)TEXT";

// A function-local static, so main (which registers the options) and Usage (called later from
// RunCommand) work on the same parser. It is built on the first call.
platform::cli::CommandLine& Cli() {
    static platform::cli::CommandLine cli("comhost", kAbout);
    return cli;
}

// Returns what UsageError returns, and callers return that straight away as the exit status. The
// tests expect 2, with the text starting "comhost: " and containing " (see comhost --help)".
int Usage(const std::string& why) { return Cli().UsageError(why); }

// Declared ahead because main, defined first, calls it both directly and inside the Qt driver's
// lambda.
int RunCommand(const std::string& command, const std::vector<std::string>& rest,
               const std::shared_ptr<comhost::ReportingMessageDriver>& scripted);

}  // namespace

// Order matters here. Options are registered, parsed, checked against each other, the message
// driver is installed, and the command is validated before any Qt event loop starts.
int main(int argc, char** argv) {
    // Overwritten by the --messages callback while Parse runs.
    std::string driverName = "console";
    // Filled in command-line order while Parse runs. It is only applied after parsing, because
    // --answer may come before --messages chooses the driver.
    std::vector<int> answers;
    platform::cli::CommandLine& cli = Cli();
    // Each Custom callback returns "" to accept its value, or else the reason for refusing it.
    cli.Custom("--registry", "FILE",
               "the registry file (default: $NORIX_REGISTRY, else $XDG_DATA_HOME/norix/registry.reg,\n"
               "else ~/.local/share/norix/registry.reg)",
               [](const std::string& file) -> std::string {
                   // An empty name is refused. Otherwise the registry path is set during parsing,
                   // before any command reaches the registry.
                   if (file.empty()) return "needs a file name";
                   com::SetRegistryPath(file);
                   return "";
               })
        .Custom("--messages", "console|script|qt",
                "how message boxes are shown (default console). console: printed to standard error and,\n"
                "when standard input is a terminal, answered there (a box with only OK waits for Enter);\n"
                "windows show as progress lines, choice dialogs as numbered lists. script: answered from\n"
                "\"answer\" steps or --answer options, else with their default answer; each box is reported\n"
                "on standard error. qt: message boxes, the control's windows and choice dialogs as Qt\n"
                "windows, in a Qt event loop (QT_QPA_PLATFORM picks the display)",
                [&driverName](const std::string& name) -> std::string {
                    // Only these three names are accepted; the test "--messages gui" expects exit
                    // status 2.
                    if (name != "console" && name != "script" && name != "qt")
                        return "takes console, script or qt, not \"" + name + "\"";
                    driverName = name;
                    return "";
                })
        .Custom(
            "--answer", "ANSWER", "queue an answer for the scripted driver (OK, CANCEL, YES, NO, ...; repeatable)",
            [&answers](const std::string& name) -> std::string {
                // ParseAnswer gives 0 for a word it does not know (for "maybe", say), and names in
                // any case with or without "ID", or plain numbers, for the rest. The trailing true
                // goes with "repeatable" in the help: each --answer adds to the queue.
                const int answer = comhost::ParseAnswer(name);
                if (answer == 0) return "unknown answer \"" + name + "\"";
                answers.push_back(answer);
                return "";
            },
            true)
        .EnvNote("NORIX_REGISTRY", "the registry file when --registry is not given")
        // The settings that the card engine and the control read in this process.
        .EnvNote("NORIX_LOG_ROOT",
                 "the folder of the control's daily log (uvodc/) and card_parse.log (default $XDG_STATE_HOME/norix,\n"
                 "else ~/.local/state/norix, made for its owner only)")
        .EnvNote("NORIX_PURSE_REGISTER",
                 "the register of purse transactions in doubt (default purse_in_doubt.txt in the log root)")
        .EnvNote("NORIX_PCSC_PROVIDER",
                 "where the readers are: pcsclite, the system's PC/SC service (default), or sim, the card bench")
        .EnvNote("NORIX_SIM_BENCH",
                 "the card bench that sim and script steps use (default $XDG_DATA_HOME/norix/bench, else\n"
                 "~/.local/share/norix/bench; see cardbench --help)")
        .EnvNote("NORIX_SIM_BENCH_KNOBS", "tests: failure knobs of a bench reader, READER:knob=N[,knob=N] (default none)")
        .EnvNote("NORIX_SIM_BENCH_SEED", "tests: the bench's CPU cards take their random bytes from this seed (default unset)")
        .EnvNote("NORIX_HSM_HOST", "IPv4 address of the HSM interface server (default 127.0.0.1)")
        .EnvNote("NORIX_HSM_PORT", "its TCP port (default 20001)")
        .EnvNote("NORIX_HSM_DATA_KEY", "its frame data key, 32 hexadecimal digits (default the built-in key)")
        .EnvNote("NORIX_HSM_MAC_KEY", "its frame MAC key, 32 hexadecimal digits (default the built-in key)")
        .EnvNote("NORIX_HSM_REPLY_WAIT_MS", "longest wait for one HSM reply in milliseconds (default 5000)")
        .EnvNote("NORIX_ROOT_KEY_FILE", "a file of the 38 platform root keys for a root-card issue (default the built-in keys)")
        .EnvNote("NORIX_M1_KEY_CONSTANT", "the M1 sector-key derivation constant, 8 ASCII characters (default NORIXMFK)")
        .EnvNote("NORIX_ANSI_CODEPAGE", "the code page of arguments, results and reader names (default 936)")
        .EnvNote("NORIX_OEM_CODEPAGE", "the code page of messages and window texts; 950 for traditional (default 936)")
        .EnvNote("NORIX_FIXED_TIME", "tests: a fixed local time YYYY-MM-DD hh:mm:ss.mmm (default unset: the clock)")
        .Operands({"regsvr [-u] MODULE", "typeinfo PROGID|{CLSID}", "call PROGID|{CLSID} METHOD ARGS...", "run SCRIPT"})
        .Epilog(kCommands);
    // Parse hands back an exit status when parsing itself ends the run (the tests see 0 for --help
    // and 2 for --bogus). An empty result lets main go on.
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    // Only the scripted driver uses queued answers, so giving them to any other driver is wrong
    // usage rather than being dropped silently.
    if (!answers.empty() && driverName != "script") return Usage("--answer needs --messages script");

    // Stays null unless the script driver is chosen. RunScript gets it as it is, and steps that
    // need it ("answer OK", for example) fail with exit 2 when it is null.
    std::shared_ptr<comhost::ReportingMessageDriver> scripted;
    if (driverName == "script") {
        // Boxes are reported on standard error. Answers from --answer are queued here, before any
        // "answer" step of a script can add more.
        scripted = std::make_shared<comhost::ReportingMessageDriver>(stderr);
        for (int a : answers) scripted->ThenAnswer(a);
        // Installed as the process's message driver, and also kept in `scripted` so script steps
        // can queue answers on it and check its boxes.
        platform::SetMessageDriver(scripted);
    } else if (driverName == "console") {
        // Reads answers from standard input and prints on standard error. With standard input on
        // /dev/null the tests see a box get its default answer, 2. For qt no driver is set at this
        // point.
        platform::SetMessageDriver(std::make_shared<platform::ConsoleMessageDriver>(stdin, stderr, true));
    }

    const std::vector<std::string>& args = cli.operands();
    // Operands hold the command and what follows it once the options are parsed.
    if (args.empty()) return Usage("no command");
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // The command is checked here so that an unknown command is refused before any Qt event loop
    // starts.
    if (command != "regsvr" && command != "typeinfo" && command != "call" && command != "run")
        return Usage("unknown command " + command);
    // argc and argv go on to Qt as well. The lambda captures by reference, and RunCommand's status
    // becomes the program's exit status.
    if (driverName == "qt") {
        // Windows and boxes of the Qt driver, inside a Qt event loop.
        return platform::RunWithQtDriver("comhost", argc, argv, [&] { return RunCommand(command, rest, scripted); });
    }
    return RunCommand(command, rest, scripted);
}

namespace {

// Checks the operand count of each command and hands the command to its function in commands.h.
// Any mismatch is wrong usage.
int RunCommand(const std::string& command, const std::vector<std::string>& rest,
               const std::shared_ptr<comhost::ReportingMessageDriver>& scripted) {
    if (command == "regsvr") {
        // "regsvr -u" with no module fails both tests and falls through to usage.
        if (rest.size() == 1 && rest[0] != "-u") return comhost::Regsvr(rest[0], false);
        if (rest.size() == 2 && rest[0] == "-u") return comhost::Regsvr(rest[1], true);
        return Usage("regsvr takes [-u] MODULE");
    }
    if (command == "typeinfo") {
        if (rest.size() != 1) return Usage("typeinfo takes PROGID or {CLSID}");
        return comhost::TypeInfo(rest[0]);
    }
    if (command == "call") {
        // The class and the method are required; the argument list may be empty.
        if (rest.size() < 2) return Usage("call takes PROGID|{CLSID} METHOD ARGS...");
        return comhost::Call(rest[0], rest[1], {rest.begin() + 2, rest.end()});
    }
    if (command == "run") {
        if (rest.size() != 1) return Usage("run takes SCRIPT");
        // `scripted` may be null; RunScript decides which steps need it.
        return comhost::RunScript(rest[0], scripted);
    }
    return Usage("unknown command " + command);
}

}  // namespace
