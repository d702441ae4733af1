/*
 * Runs the host's commands against COM objects: registering a module, listing a class's methods
 * from its type library, one call in a process of its own, and scripts. A script goes through
 * ScriptRunner line by line, and each call step stores its HRESULT and result for the expect steps
 * that follow. The answer and choose steps queue replies on the scripted message driver, which the
 * message boxes and choices the object shows during later calls then use. Bench steps, and bench
 * actions queued with an answer, run the bench tool beside this program as a child process. A
 * failure inside a message box is kept in a shared string and checked after the call that showed
 * the box.
 */
#include "tools/comhost/commands.h"

#include "platform/com/host.h"
#include "platform/com/module.h"
#include "tools/comhost/session.h"
#include "tools/comhost/values.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <climits>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <regex>

namespace comhost {
namespace {

// A file in comhost's own folder.
std::string BesideComhost(const std::string& name) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminating zero and may fill the buffer, so one byte is kept free and
    // only n bytes are used; when it fails, the bare name is returned.
    if (n <= 0) return name;
    std::string path(self, static_cast<std::size_t>(n));
    // Keeps everything up to and including the last slash: /a/b/comhost with "cardbench" gives
    // /a/b/cardbench.
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Runs a program with its output going to comhost's standard error; an empty text when it ends
// with status 0, else what went wrong.
std::string RunProgram(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // argv points into the strings of command, which outlive the spawn; the const_cast only fits
    // posix_spawn's signature.
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes a copy of comhost's standard error, so the tool's
    // messages never mix into comhost's standard output.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and does not search PATH, which is why BesideComhost
    // supplies a full path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) return "cannot run " + command[0] + ": " + std::strerror(rc);
    int status = 0;
    // Waits again when a signal interrupts the wait, so the status is always that of the finished
    // child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit with status 0 passes; death by a signal or any other status is a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return command[0] + " failed";
}

// The printed form of a result: an empty text shows as "" so that it is never taken for a line that
// is missing; everything else as FormatResult gives it.
std::string ShownResult(const com::VARIANT& value) {
    // Only a non-null BSTR with empty text gets the quotes; a null BSTR is left to FormatResult.
    if (value.vt == com::VT_BSTR && value.bstrVal != nullptr && FormatResult(value).empty()) return "\"\"";
    return FormatResult(value);
}

// The object's reason for what a call answered, when it gave one: "comhost: METHOD answered
// RESULT: REASON" on `err`.
void PrintCallReason(std::FILE* err, const std::string& method, const std::string& shown, const std::string& reason) {
    // Without a reason nothing is printed, so a call that gave none adds no line.
    if (reason.empty()) return;
    std::fprintf(err, "comhost: %s answered %s: %s\n", method.c_str(), shown.c_str(), reason.c_str());
    // Flushed so that the reason comes before whatever is written next on a stream it may share.
    std::fflush(err);
}

// Methods whose setting belongs to the process: after a `comhost call` of one of them the process
// ends, and the next call starts with the module's default again.
struct ProcessSetting {
    const char* method;
    const char* what;
};
// Call compares the called method's name with these, to warn that the setting ends with the
// process.
constexpr ProcessSetting kProcessSettings[] = {
    {"norix_set_security_model", "the security mode"},
    {"norix_set_silent", "the silent flag"},
};

// Runs one script; stops at the first failed step.
class ScriptRunner {
public:
    ScriptRunner(std::string path, std::shared_ptr<ReportingMessageDriver> driver, ScriptIo io)
        : path_(std::move(path)), driver_(std::move(driver)), io_(std::move(io)) {
        // Without a bench action in io, the bench tool beside comhost is run; one given in io
        // replaces it.
        if (!io_.bench) io_.bench = &BenchAction;
    }
    // last_ owns the result of the last call until the next call or the end of the runner.
    ~ScriptRunner() { com::VariantClear(&last_); }

    // Returns the first status that is not kExitOk; the session is closed and released, and the
    // summary printed, only when every step passed.
    int Run(std::istream& in) {
        std::string line;
        while (std::getline(in, line)) {
            ++lineNo_;
            std::vector<std::string> tokens;
            if (!Tokenize(line, &tokens)) return Usage("unterminated quote");
            // Blank lines and tokens that start with # are skipped, but the line number still
            // counts them for messages.
            if (tokens.empty() || tokens[0].starts_with("#")) continue;
            int status = Step(tokens);
            if (status != kExitOk) return status;
        }
        session_.CloseAndRelease();
        std::fprintf(io_.out, "script passed: %d calls, %d expectations\n", calls_, expectations_);
        return kExitOk;
    }

private:
    // A card-bench action: "insert READER CARD" or "remove READER", done by the bench's own tool
    // cardbench (beside comhost) on the bench of the setting. An empty text when done, else why not.
    static std::string BenchAction(const std::vector<std::string>& a) {
        std::vector<std::string> command = {BesideComhost("cardbench")};
        command.insert(command.end(), a.begin(), a.end());
        return RunProgram(command);
    }

    static bool IsBenchAction(const std::vector<std::string>& a) {
        // insert takes exactly a reader and a card, remove exactly a reader; every other bench
        // command is refused.
        return (a.size() == 3 && a[0] == "insert") || (a.size() == 2 && a[0] == "remove");
    }

    // Steps are matched on the first word and the token count; a known word with the wrong count
    // falls through to the unknown-step usage error.
    int Step(const std::vector<std::string>& t) {
        const std::string& word = t[0];
        if (word == "create" && t.size() == 2) {
            std::string error;
            if (com::Failed(session_.Create(t[1], &error))) return Fail(error);
            return kExitOk;
        }
        if (word == "call" && t.size() >= 2) {
            std::vector<com::VARIANT> args;
            std::string error;
            if (!ParseValues({t.begin() + 2, t.end()}, &args, &error)) return Usage(error);
            // The echo is printed and flushed before the call, so the log lines written by message
            // boxes during the call come after it.
            std::string echo = "call " + t[1];
            for (std::size_t i = 2; i < t.size(); ++i) echo += " " + t[i];
            std::fprintf(io_.out, "%s\n", echo.c_str());
            std::fflush(io_.out);
            // The previous result is freed before the call writes the new one into last_.
            com::VariantClear(&last_);
            lastHr_ = session_.Call(t[1], args, &last_, &error);
            for (auto& a : args) com::VariantClear(&a);
            // A call without an object, because no create step succeeded, fails the script; a
            // failing HRESULT alone does not.
            if (!session_.HasObject()) return Fail(error);
            // A bench action that failed inside a box during this call fails the step, even when
            // the call itself succeeded.
            if (!actionError_->empty()) return Fail("bench action in a message box failed: " + *actionError_);
            ++calls_;
            // A failure is only recorded in lastHr_, so a following "expect error" step can check
            // it.
            if (com::Succeeded(lastHr_)) {
                std::fprintf(io_.out, "%s -> %s\n", t[1].c_str(), ShownResult(last_).c_str());
            } else {
                std::fprintf(io_.out, "%s -> error %s\n", t[1].c_str(), com::HresultText(lastHr_).c_str());
            }
            // Out before whatever the next step reports on the error stream, when both go to one place.
            std::fflush(io_.out);
            PrintCallReason(io_.err, t[1], ShownResult(last_), session_.CallReason());
            return kExitOk;
        }
        if (word == "expect" && t.size() == 3 && t[1] == "error") {
            ++expectations_;
            com::HRESULT wanted;
            if (!com::ParseHresult(t[2], &wanted)) return Usage("unknown HRESULT \"" + t[2] + "\"");
            // The HRESULT must be exactly the wanted one; a successful call prints as its result.
            if (lastHr_ != wanted) return Fail("expected error " + com::HresultText(wanted) + ", got " + Outcome());
            return kExitOk;
        }
        if (word == "expect-like" && t.size() == 2) {
            ++expectations_;
            std::regex pattern;
            try {
                // Matched by the library's polynomial (breadth-first) matcher: the default one
                // recurses once per character of the result, which exhausts the stack on a long
                // result, and tries every way nested repeats can split a text that does not
                // match, which takes for ever.
                pattern = std::regex(t[1], std::regex::extended | std::regex_constants::__polynomial);
            } catch (const std::regex_error&) {
                // A pattern that does not compile is a usage error, not a failed expectation.
                return Usage("bad pattern \"" + t[1] + "\"");
            }
            // regex_match must match the whole formatted result, not a part of it, and a failed
            // call never matches.
            if (com::Failed(lastHr_) || !std::regex_match(FormatResult(last_), pattern))
                return Fail("expected a result like " + t[1] + ", got " + Outcome());
            return kExitOk;
        }
        if (word == "expect" && t.size() == 2) {
            ++expectations_;
            if (com::Failed(lastHr_) || !ResultMatches(last_, t[1])) {
                return Fail("expected " + t[1] + ", got " + Outcome());
            }
            return kExitOk;
        }
        if (word == "answer" && t.size() >= 2) {
            if (!driver_) return Usage("\"answer\" needs the scripted message driver (--messages script)");
            // ParseAnswer's 0 marks an unknown name.
            int answer = ParseAnswer(t[1]);
            if (answer == 0) return Usage("unknown answer \"" + t[1] + "\"");
            const std::vector<std::string> action(t.begin() + 2, t.end());
            if (action.empty()) {
                driver_->ThenAnswer(answer);
                return kExitOk;
            }
            if (!IsBenchAction(action)) return Usage("a bench action is insert READER CARD or remove READER");
            auto error = actionError_;
            // The action runs when a box is shown during a later call. The shared error string is
            // captured by value, so it outlives this step; only the first failure is kept, and the
            // queued answer is returned even when the action failed.
            driver_->Then([answer, action, error, bench = io_.bench, log = io_.err](const platform::MessageRequest&) {
                std::string why = bench(action);
                // action[1] exists because IsBenchAction demands at least two words; the third
                // word only comes with insert.
                std::fprintf(log, "[bench] %s%s%s\n", action[0].c_str(), (" " + action[1]).c_str(),
                             action.size() > 2 ? (" " + action[2]).c_str() : "");
                if (!why.empty() && error->empty()) *error = why;
                return answer;
            });
            return kExitOk;
        }
        if (word == "bench" && t.size() >= 2) {
            const std::vector<std::string> action(t.begin() + 1, t.end());
            if (!IsBenchAction(action)) return Usage("a bench action is insert READER CARD or remove READER");
            // A bench step runs at once, between calls; its failure ends the script.
            const std::string why = io_.bench(action);
            if (!why.empty()) return Fail(why);
            return kExitOk;
        }
        if (word == "choose" && t.size() == 2) {
            if (!driver_) return Usage("\"choose\" needs the scripted message driver (--messages script)");
            if (t[1] == "cancel") {
                driver_->ThenChoose(platform::kChoiceCancelled);
                return kExitOk;
            }
            char* end = nullptr;
            const long index = std::strtol(t[1].c_str(), &end, 10);
            // The whole token must be digits for a value from 0 to 99; an empty token or trailing
            // characters are refused.
            if (t[1].empty() || *end != '\0' || index < 0 || index > 99)
                return Usage("choose takes an index or cancel");
            driver_->ThenChoose(static_cast<int>(index));
            return kExitOk;
        }
        if (word == "expect-box" && t.size() == 2) {
            if (!driver_) return Usage("\"expect-box\" needs the scripted message driver (--messages script)");
            ++expectations_;
            // Texts holds every box shown so far, in order; boxesSeen_ counts those already
            // checked, so each expect-box checks the next one.
            const auto texts = driver_->Texts();
            if (boxesSeen_ >= texts.size()) return Fail("expected a message box \"" + t[1] + "\", none was shown");
            const std::string& shown = texts[boxesSeen_++];
            if (shown != t[1]) return Fail("expected message box \"" + t[1] + "\", got \"" + shown + "\"");
            return kExitOk;
        }
        if (word == "close" && t.size() == 1) {
            com::HRESULT hr = session_.Close();
            if (com::Failed(hr)) return Fail("close failed: " + com::HresultText(hr));
            return kExitOk;
        }
        if (word == "release" && t.size() == 1) {
            session_.Release();
            return kExitOk;
        }
        return Usage("unknown or malformed step \"" + word + "\"");
    }

    // Describes the last call for failure messages; a string result is quoted so that an empty one
    // stays visible.
    std::string Outcome() const {
        if (com::Failed(lastHr_)) return "error " + com::HresultText(lastHr_);
        if (last_.vt == com::VT_BSTR && last_.bstrVal != nullptr) return "\"" + FormatResult(last_) + "\"";
        return FormatResult(last_);
    }

    // A failed step: path:line and the reason, exit status kExitFailed.
    int Fail(const std::string& why) {
        std::fprintf(io_.err, "%s:%d: %s\n", path_.c_str(), lineNo_, why.c_str());
        return kExitFailed;
    }
    // A malformed script: the same place in usage form, exit status kExitUsage.
    int Usage(const std::string& why) {
        std::fprintf(io_.err, "%s\n", UsageText(path_ + ":" + std::to_string(lineNo_) + ": " + why).c_str());
        return kExitUsage;
    }

    std::string path_;
    std::shared_ptr<ReportingMessageDriver> driver_;
    ScriptIo io_;
    ObjectSession session_;
    com::VARIANT last_;
    com::HRESULT lastHr_ = com::S_OK;
    // calls_ and expectations_ feed the closing summary; lineNo_ places each message.
    int lineNo_ = 0, calls_ = 0, expectations_ = 0;
    std::size_t boxesSeen_ = 0;
    // The first failure of a bench action run from inside a message box.
    std::shared_ptr<std::string> actionError_ = std::make_shared<std::string>();
};

}  // namespace

// The scripted driver sees the window first, then the progress report is updated from the same
// view.
void ReportingMessageDriver::UpdateWindow(const platform::WindowView& view) {
    ScriptedMessageDriver::UpdateWindow(view);
    progress_.UpdateWindow(view);
}

int ReportingMessageDriver::Choose(const platform::ChoiceRequest& request) {
    const int index = ScriptedMessageDriver::Choose(request);
    std::fprintf(
        log_, "[choice] %s -> %s\n", request.title.c_str(),
        index < 0 || index >= static_cast<int>(request.options.size()) ? "cancel" : request.options[index].c_str());
    return index;
}

int ReportingMessageDriver::Show(const platform::MessageRequest& request) {
    // The scripted answer is decided first and then logged with the box's caption and text.
    const int answer = ScriptedMessageDriver::Show(request);
    std::fprintf(log_, "[message] %s: %s -> %s\n", request.caption.c_str(), request.text.c_str(),
                 AnswerName(answer).c_str());
    return answer;
}

int Regsvr(const std::string& module, bool unregister) {
    // The entry named in messages follows the direction; the work is done by com::RegisterServer.
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    com::HRESULT hr = com::RegisterServer(module, unregister);
    if (com::Failed(hr)) {
        std::string text = WithReason(std::string(entry) + " in " + module + " failed: " + com::HresultText(hr));
        // A module named from another folder: the one of that name beside comhost, if there is one.
        const std::string beside = BesideComhost(module.substr(module.rfind('/') + 1));
        // The hint appears only when the module was not found, the given path does not exist, and
        // a readable file of that name lies beside comhost.
        if (hr == com::CO_E_DLLNOTFOUND && ::access(module.c_str(), F_OK) != 0 && ::access(beside.c_str(), R_OK) == 0)
            text += "; comhost's own folder has one: comhost regsvr " + beside;
        std::fprintf(stderr, "%s\n", text.c_str());
        return kExitFailed;
    }
    std::printf("%s in %s succeeded: %s\n", entry, module.c_str(), com::HresultText(hr).c_str());
    return kExitOk;
}

int TypeInfo(const std::string& classText) {
    com::CLSID clsid;
    com::TypeLibDesc lib;
    com::HRESULT hr = com::CLSIDFromText(classText, &clsid);
    // The type library is only loaded when the class text parsed, so the first failure's HRESULT
    // is the one reported.
    if (com::Succeeded(hr)) hr = com::LoadTypeLibOfClass(clsid, &lib);
    if (com::Failed(hr)) {
        std::fprintf(stderr, "%s\n",
                     WithReason("no type information for " + classText + ": " + com::HresultText(hr)).c_str());
        return kExitFailed;
    }
    const com::CoClassDesc* coclass = lib.FindCoClass(clsid);
    // The methods come from the class's default interface; a class missing from the library, or
    // one without that interface, is a failure.
    const com::InterfaceDesc* iface = coclass != nullptr ? lib.FindInterface(coclass->defaultInterface) : nullptr;
    if (iface == nullptr) {
        std::fprintf(stderr, "type library %s does not describe class %s\n", lib.name.c_str(),
                     com::GuidToString(clsid).c_str());
        return kExitFailed;
    }
    for (const auto& f : iface->funcs) std::printf("%s\n", com::FormatFunc(f).c_str());
    return kExitOk;
}

std::string UsageText(const std::string& why) { return "comhost: " + why + " (see comhost --help)"; }

// One create and one call in this process; the object goes away with the session when the function
// returns.
int Call(const std::string& classText, const std::string& method, const std::vector<std::string>& argTokens) {
    std::vector<com::VARIANT> args;
    std::string error;
    // Arguments are parsed before the object is created, so bad tokens are a usage error and no
    // object is made.
    if (!ParseValues(argTokens, &args, &error)) {
        std::fprintf(stderr, "%s\n", UsageText(error).c_str());
        return kExitUsage;
    }
    ObjectSession session;
    com::VariantHolder result;
    com::HRESULT hr = session.Create(classText, &error);
    if (com::Succeeded(hr)) hr = session.Call(method, args, result.get(), &error);
    // The arguments are freed whether the call succeeded or not.
    for (auto& a : args) com::VariantClear(&a);
    if (com::Failed(hr)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitFailed;
    }
    // The name from the type information is used when found, both for output and to match the
    // process settings below.
    const com::FuncDesc* f = session.FindMethod(method);
    const std::string name = f != nullptr ? f->name : method;
    // An empty text is printed with the method's name, as a script step prints it.
    if (result->vt == com::VT_BSTR && result->bstrVal != nullptr && FormatResult(*result).empty())
        std::printf("%s -> \"\"\n", name.c_str());
    else
        std::printf("%s\n", FormatResult(*result).c_str());
    // Flushed so that the result line comes before the reason and warnings on standard error.
    std::fflush(stdout);
    PrintCallReason(stderr, name, ShownResult(*result), session.CallReason());
    // Warns once for each process setting the called method matches; the call still ends with
    // kExitOk.
    for (const ProcessSetting& p : kProcessSettings) {
        if (f != nullptr && f->name == p.method)
            std::fprintf(stderr,
                         "comhost: %s lasts for this process only, and each comhost call is a process of its own; "
                         "use comhost run SCRIPT to keep it for the calls that follow\n",
                         p.what);
    }
    return kExitOk;
}

int RunScript(const std::string& path, const std::shared_ptr<ReportingMessageDriver>& driver) {
    std::ifstream in(path);
    // An unreadable script is a failure, not a usage error, and the system's reason is printed.
    if (!in) {
        std::fprintf(stderr, "comhost: cannot read script %s: %s\n", path.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    // Default io: the runner's constructor fills in the bench action.
    return RunScript(in, path, driver, {});
}

int RunScript(std::istream& in, const std::string& name, const std::shared_ptr<ReportingMessageDriver>& driver,
              const ScriptIo& io) {
    // A fresh runner per script, so counts, last result and session never carry over between
    // scripts.
    ScriptRunner runner(name, driver, io);
    return runner.Run(in);
}

}  // namespace comhost
