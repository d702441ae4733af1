// comhost: its value forms, and the program run as a user runs it, against the test module and a
// private registry file.
#include "tools/comhost/values.h"

#include "platform/com/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

using com::testing::ReadFile;
using com::testing::TempDir;
using com::testing::WriteFile;

// Passed to posix_spawn so comhost inherits this process's environment, including QT_QPA_PLATFORM
// when a test sets it.
extern char** environ;

namespace {

// The test module's class by ProgID and by CLSID. The tests use the two forms interchangeably, and
// a script creates by the CLSID.
constexpr char kProgId[] = "NorixTest.Echo.1";
constexpr char kClsid[] = "{842A1C30-5BF7-4DFD-A040-EFF394BA2F17}";

// status stays -1 when posix_spawn fails. A comhost killed by a signal gets 128 plus the signal
// number.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class ComhostTest : public ::testing::Test {
protected:
    // Runs comhost with the private registry file, standard input closed.
    Outcome Comhost(std::vector<std::string> args, bool withRegistry = true) {
        if (withRegistry) args.insert(args.begin(), {"--registry", registry_});
        args.insert(args.begin(), COMHOST);
        std::vector<char*> argv;
        // The pointers go into the strings of `args`, which outlives the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string outPath = dir_.File("out.txt"), errPath = dir_.File("err.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        Outcome run;
        if (posix_spawn(&pid, COMHOST, &actions, nullptr, argv.data(), environ) == 0) {
            int wstatus = 0;
            waitpid(pid, &wstatus, 0);
            run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        posix_spawn_file_actions_destroy(&actions);
        // Read after waitpid, so the files hold this run's complete output.
        run.out = ReadFile(outPath);
        run.err = ReadFile(errPath);
        return run;
    }

    // A failed ASSERT in this void helper returns only from the helper. Callers go on, and later
    // checks fail with their own messages.
    void Register() {
        Outcome r = Comhost({"regsvr", COM_TEST_MODULE});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Every call rewrites the same file, so script errors are named "script.txt:LINE".
    std::string Script(const std::string& text) {
        const std::string path = dir_.File("script.txt");
        WriteFile(path, text);
        return path;
    }

    TempDir dir_;
    // Declared after dir_ because members are built in declaration order; it needs dir_ to exist
    // already. Each test gets a private registry file.
    std::string registry_ = dir_.File("registry.reg");
};

}  // namespace

// Among the cases, a bare number that does not fit I4, such as "3000000000", becomes UI4. One past
// UI4's range, such as "99999999999", becomes text. "s:null" is the text "null", while a bare
// "null" is a null BSTR.
TEST(ComhostValues, TypedForms) {
    struct Case {
        const char* token;
        com::VARTYPE vt;
        std::int64_t number;
        const char16_t* text;  // null: a null BSTR
    };
    // clang-format off
    const Case cases[] = {
        {"u:4294967295", com::VT_UI4, 4294967295, nullptr},
        {"u:0", com::VT_UI4, 0, nullptr},
        {"i:-2147483648", com::VT_I4, -2147483648LL, nullptr},
        {"12", com::VT_I4, 12, nullptr},
        {"-5", com::VT_I4, -5, nullptr},
        {"3000000000", com::VT_UI4, 3000000000LL, nullptr},
        {"s:12", com::VT_BSTR, 0, u"12"},
        {"s:", com::VT_BSTR, 0, u""},
        {"s:null", com::VT_BSTR, 0, u"null"},
        {"null", com::VT_BSTR, 0, nullptr},
        {"发卡", com::VT_BSTR, 0, u"发卡"},
        {"99999999999", com::VT_BSTR, 0, u"99999999999"},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string error;
        auto v = comhost::ParseValue(c.token, &error);
        ASSERT_TRUE(v) << c.token;
        com::VariantHolder held(*v);
        EXPECT_EQ(held->vt, c.vt) << c.token;
        if (c.vt == com::VT_UI4) {
            EXPECT_EQ(held->ulVal, c.number) << c.token;
        } else if (c.vt == com::VT_I4) {
            EXPECT_EQ(held->lVal, c.number) << c.token;
        } else if (c.text == nullptr) {
            EXPECT_EQ(held->bstrVal, nullptr) << c.token;
        } else {
            ASSERT_NE(held->bstrVal, nullptr) << c.token;
            EXPECT_EQ(com::BstrView(held->bstrVal), std::u16string_view(c.text)) << c.token;
        }
    }
    // Each bad token is refused: negative or overlarge for u:, empty, too big for I4, not digits,
    // a decimal, or a blank. The error must quote the token.
    for (const char* bad : {"u:-1", "u:4294967296", "u:", "i:2147483648", "i:x", "u:1.5", "i: 3"}) {
        std::string error;
        EXPECT_FALSE(comhost::ParseValue(bad, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

// A null BSTR and an empty text print differently, and each matches only its own form, "null" or
// "s:". The printed "(null BSTR)" matches neither. A typed form must agree in type as well as in
// bits, so "i:-1" does not match UI4 4294967295.
TEST(ComhostValues, ResultsPrintAndMatch) {
    com::VariantHolder null(com::MakeBstr(nullptr));
    com::VariantHolder empty(com::MakeBstr(com::BstrFrom(u"")));
    com::VariantHolder text(com::MakeBstr(com::BstrFrom(u"发卡 1")));
    com::VariantHolder big(com::MakeUI4(4294967295u));
    com::VariantHolder negative(com::MakeI4(-1001));
    EXPECT_EQ(comhost::FormatResult(*null), "(null BSTR)");
    EXPECT_EQ(comhost::FormatResult(*empty), "");
    EXPECT_EQ(comhost::FormatResult(*text), "发卡 1");
    EXPECT_EQ(comhost::FormatResult(*big), "4294967295");
    EXPECT_EQ(comhost::FormatResult(*negative), "-1001");

    EXPECT_TRUE(comhost::ResultMatches(*null, "null"));
    EXPECT_FALSE(comhost::ResultMatches(*null, "s:"));
    EXPECT_FALSE(comhost::ResultMatches(*null, "(null BSTR)"));
    EXPECT_TRUE(comhost::ResultMatches(*empty, "s:"));
    EXPECT_FALSE(comhost::ResultMatches(*empty, "null"));
    EXPECT_TRUE(comhost::ResultMatches(*text, "s:发卡 1"));
    EXPECT_TRUE(comhost::ResultMatches(*big, "4294967295"));
    EXPECT_TRUE(comhost::ResultMatches(*big, "u:4294967295"));
    EXPECT_FALSE(comhost::ResultMatches(*big, "i:-1"));
    EXPECT_TRUE(comhost::ResultMatches(*negative, "i:-1001"));
    EXPECT_FALSE(comhost::ResultMatches(*negative, "s:-1001"));
}

TEST(ComhostValues, TokensAndAnswers) {
    std::vector<std::string> t;
    ASSERT_TRUE(comhost::Tokenize("  call echo s:\"two  words\" \"\" s:\"q\\\"b\\\\\"\t7 ", &t));
    EXPECT_EQ(t, (std::vector<std::string>{"call", "echo", "s:two  words", "", "s:q\"b\\", "7"}));
    EXPECT_FALSE(comhost::Tokenize("call echo s:\"open", &t));
    EXPECT_EQ(comhost::ParseAnswer("cancel"), 2);
    EXPECT_EQ(comhost::ParseAnswer("IDYES"), 6);
    EXPECT_EQ(comhost::ParseAnswer("1"), 1);
    EXPECT_EQ(comhost::ParseAnswer("maybe"), 0);
    EXPECT_EQ(comhost::AnswerName(7), "IDNO");
}

TEST_F(ComhostTest, HelpAndWrongUsage) {
    Outcome help = Comhost({"--help"}, false);
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"regsvr", "typeinfo", "call", "run", "--registry", "--messages", "null BSTR"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    // Every setting the control and the card engine read in comhost's process, with its default.
    for (const char* setting :
         {"NORIX_REGISTRY", "NORIX_LOG_ROOT", "NORIX_PURSE_REGISTER", "NORIX_PCSC_PROVIDER", "NORIX_SIM_BENCH",
          "NORIX_SIM_BENCH_KNOBS", "NORIX_SIM_BENCH_SEED", "NORIX_HSM_HOST", "NORIX_HSM_PORT", "NORIX_HSM_DATA_KEY",
          "NORIX_HSM_MAC_KEY", "NORIX_HSM_REPLY_WAIT_MS", "NORIX_ROOT_KEY_FILE", "NORIX_M1_KEY_CONSTANT",
          "NORIX_ANSI_CODEPAGE", "NORIX_OEM_CODEPAGE", "NORIX_FIXED_TIME"}) {
        // Each setting is found as its own line "\n  NAME\n". Its note runs up to the next "\n
        // N", which is where the next setting starts, since every setting name begins with N.
        const std::size_t at = help.out.find(std::string("\n  ") + setting + "\n");
        ASSERT_NE(at, std::string::npos) << setting;
        const std::size_t next = help.out.find("\n  N", at + 1);
        const std::string note = help.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_TRUE(note.find("default") != std::string::npos || note.find("--registry") != std::string::npos)
            << note;
    }
    // clang-format off
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate"},
        {"regsvr"},
        {"regsvr", "-u"},
        {"typeinfo"},
        {"call", kProgId},
        {"call", kProgId, "add", "u:-1", "u:2"},
        {"--messages", "gui", "typeinfo", kProgId},
        {"--answer", "OK", "typeinfo", kProgId},
        {"--bogus"},
        {"run"},
    };
    // clang-format on
    for (const auto& args : wrong) {
        Outcome r = Comhost(args);
        // rfind starting at position 0 only compares at the start, so a result of 0 means the text
        // begins with the prefix. Among the wrong usages, "add u:-1" counts as usage too, because
        // the value token cannot be parsed.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << ": " << r.err;
        // One prefix and one hint for every usage error.
        EXPECT_EQ(r.err.rfind("comhost: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" (see comhost --help)\n"), std::string::npos) << r.err;
    }
    // A script that cannot be read is a failure with the system's reason, not wrong usage.
    Outcome missing = Comhost({"run", "/nonexistent/script"});
    // An unreadable script exits 1, not 2, and the reason names the path.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("/nonexistent/script: No such file or directory"), std::string::npos) << missing.err;
}

TEST_F(ComhostTest, RegisterListCallAndUnregister) {
    Outcome reg = Comhost({"regsvr", COM_TEST_MODULE});
    ASSERT_EQ(reg.status, 0) << reg.err;
    EXPECT_NE(reg.out.find("DllRegisterServer"), std::string::npos);
    // regsvr prints the export it called and its HRESULT with the name.
    EXPECT_NE(reg.out.find("0x00000000 (S_OK)"), std::string::npos);

    for (const char* cls : {kProgId, kClsid}) {
        Outcome info = Comhost({"typeinfo", cls});
        ASSERT_EQ(info.status, 0) << info.err;
        // Both forms list the same methods, one per line: DISPID name(types and names) -> result
        // type.
        EXPECT_EQ(info.out.rfind("1 add(UI4 a, UI4 b) -> UI4\n2 negate(I4 value) -> I4\n", 0), 0u) << info.out;
        EXPECT_NE(info.out.find("7 ansi_cut(LPWSTR text, UI4 size) -> BSTR\n"), std::string::npos);
    }

    struct Case {
        std::vector<std::string> args;
        const char* out;
    };
    // clang-format off
    const Case cases[] = {
        {{"call", kProgId, "add", "u:4000000000", "u:294967295"}, "4294967295\n"},
        {{"call", kClsid, "ADD", "1", "2"}, "3\n"},
        {{"call", kProgId, "1", "u:40", "s:2"}, "42\n"},  // by DISPID
        {{"call", kProgId, "negate", "i:-2147483647"}, "2147483647\n"},
        {{"call", kProgId, "echo", "s:发卡 机"}, "发卡 机\n"},
        {{"call", kProgId, "echo", "null"}, "(null BSTR)\n"},
        {{"call", kProgId, "echo", "s:"}, "echo -> \"\"\n"},  // an empty text is seen
        {{"call", kProgId, "describe", "null"}, "null\n"},
        {{"call", kProgId, "describe", "s:"}, "empty\n"},
        {{"call", kProgId, "ansi_hex", "s:a发卡b", "u:3"}, "61\n"},
        {{"call", kProgId, "ansi_hex", "s:a发卡b", "u:4"}, "61B7A2\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Among the cases: 4000000000 + 294967295 = 4294967295, the largest UI4. "ADD" shows the
        // name is matched in any case. "1" calls by DISPID, with "s:2" still accepted for a UI4
        // parameter. An empty echo result prints as echo -> "".
        Outcome r = Comhost(c.args);
        EXPECT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[2];
    }

    // After unregistering, the CLSID no longer resolves to a class (REGDB_E_CLASSNOTREG), and the
    // ProgID no longer resolves to a CLSID at all (CO_E_CLASSSTRING).
    Outcome unreg = Comhost({"regsvr", "-u", COM_TEST_MODULE});
    ASSERT_EQ(unreg.status, 0) << unreg.err;
    EXPECT_NE(unreg.out.find("DllUnregisterServer"), std::string::npos);
    Outcome gone = Comhost({"call", kClsid, "add", "1", "2"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("REGDB_E_CLASSNOTREG"), std::string::npos) << gone.err;
    Outcome goneProgId = Comhost({"typeinfo", kProgId});
    EXPECT_EQ(goneProgId.status, 1);
    EXPECT_NE(goneProgId.err.find("CO_E_CLASSSTRING"), std::string::npos) << goneProgId.err;
}

TEST_F(ComhostTest, CallErrorsShowTheDispatchCode) {
    Register();
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // clang-format off
    const Case cases[] = {
        {{"call", kProgId, "add", "1"}, "DISP_E_BADPARAMCOUNT): 1 argument given, add takes 2: 1 add(UI4 a, UI4 b) -> UI4"},
        {{"call", kProgId, "1", "1", "2", "3"}, "3 arguments given, add takes 2"},
        {{"call", kProgId, "add", "1", "s:two"}, "0x80020005 (DISP_E_TYPEMISMATCH) at argument 2"},
        {{"call", kProgId, "add", "-1", "2"}, "0x8002000A (DISP_E_OVERFLOW) at argument 1"},
        {{"call", kProgId, "nosuch"}, "DISP_E_UNKNOWNNAME"},
        {{"call", kProgId, "77"}, "DISP_E_MEMBERNOTFOUND"},
        {{"call", "{00000000-0000-0000-0000-000000000001}", "add"}, "REGDB_E_CLASSNOTREG"},
        {{"call", "{bad}", "add"}, "CO_E_CLASSSTRING"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each failure exits 1 with nothing on standard output. Calling DISPID 1 with three
        // arguments prints add's declared signature through FindMethod. Argument positions are
        // 1-based.
        Outcome r = Comhost(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Both a corrupt registry file and a read-only one make regsvr fail with exit 1, and neither
// file's contents change. The corruption message also carries the hint about --registry and
// NORIX_REGISTRY.
TEST_F(ComhostTest, BadRegistryGivesAClearErrorAndIsKept) {
    const std::string corrupt = "this is not a registry\n";
    WriteFile(registry_, corrupt);
    Outcome r = Comhost({"regsvr", COM_TEST_MODULE});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SELFREG_E_TYPELIB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("corrupt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(registry_), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--registry or NORIX_REGISTRY"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(registry_), corrupt);
    Outcome call = Comhost({"call", kProgId, "add", "1", "2"});
    EXPECT_EQ(call.status, 1);
    EXPECT_NE(call.err.find("corrupt"), std::string::npos) << call.err;

    // A file holding only this header line, made read-only with mode 0444.
    WriteFile(registry_, "NORIX REGISTRY 1\n");
    ASSERT_EQ(::chmod(registry_.c_str(), 0444), 0);
    Outcome ro = Comhost({"regsvr", COM_TEST_MODULE});
    EXPECT_EQ(ro.status, 1);
    EXPECT_NE(ro.err.find("read-only"), std::string::npos) << ro.err;
    EXPECT_EQ(ReadFile(registry_), "NORIX REGISTRY 1\n");
}

TEST_F(ComhostTest, ScriptRunsCallsWithExpectations) {
    Register();
    const std::string script = Script(R"(# one object, several calls
create NorixTest.Echo.1
call add u:1 u:2
expect 3
expect u:3
call echo null
expect null
call echo s:
expect s:
call echo s:"two words"
expect s:"two words"
call add 1
expect error DISP_E_BADPARAMCOUNT
call lifecycle
expect s:objects=1,closed=0
close
call lifecycle
expect s:objects=1,closed=1
create {842A1C30-5BF7-4DFD-A040-EFF394BA2F17}
call negate -5
expect i:5
release
)");
    // The summary counts 8 call steps (add, three echo, add, two lifecycle, negate) and 9 expect
    // steps of every form.
    Outcome r = Comhost({"run", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("add -> 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("echo -> (null BSTR)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("echo -> \"\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("add -> error 0x8002000E (DISP_E_BADPARAMCOUNT)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("script passed: 8 calls, 9 expectations"), std::string::npos) << r.out;
}

TEST_F(ComhostTest, ScriptStopsAtTheFirstUnmetExpectation) {
    Register();
    struct Case {
        const char* script;
        int status;
        const char* err;
    };
    // clang-format off
    const Case cases[] = {
        {"create NorixTest.Echo.1\ncall echo s:\nexpect null\ncall add 1 2\n", 1, "script.txt:3: expected null, got \"\""},
        {"create NorixTest.Echo.1\ncall echo null\nexpect s:\n", 1, ":3: expected s:, got (null BSTR)"},
        {"create NorixTest.Echo.1\ncall add 1 2\nexpect error DISP_E_TYPEMISMATCH\n", 1, ":3: expected error"},
        {"create NorixTest.Echo.1\ncall add 1 x\nexpect 3\n", 1, "got error 0x80020005"},
        {"call add 1 2\n", 1, ":1: no object"},
        {"create No.Such.1\n", 1, "CO_E_CLASSSTRING"},
        {"create NorixTest.Echo.1\nfly away\n", 2, ":2: unknown or malformed step"},
        {"create NorixTest.Echo.1\ncall add u:-1 2\n", 2, ":2: \"u:-1\""},
        {"create NorixTest.Echo.1\ncall echo s:\"open\n", 2, ":2: unterminated quote"},
        {"create NorixTest.Echo.1\nexpect error NOT_A_CODE\n", 2, "unknown HRESULT"},
        {"answer OK\n", 2, "needs the scripted message driver"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Outcome r = Comhost({"run", Script(c.script)});
        EXPECT_EQ(r.status, c.status) << c.script << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.script << " -> " << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("comhost: ", 0), 0u) << r.err;
        }
        // No case may reach the end of its script.
        EXPECT_EQ(r.out.find("script passed"), std::string::npos);
    }
}

// A pattern is matched in time that grows with the result's length, not with the ways the
// pattern could match it: a long result does not exhaust the stack and nested repeats that fail
// to match do not run for ever.
TEST_F(ComhostTest, ExpectLikeCopesWithLongResultsAndNestedRepeats) {
    Register();
    const std::string script = Script("create NorixTest.Echo.1\ncall echo s:" + std::string(200000, 'a') +
                                      "\nexpect-like (a|b)*\ncall echo s:" + std::string(40, 'a') +
                                      "c\nexpect-like (a*)*b\n");
    Outcome r = Comhost({"run", script});
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("script.txt:5: expected a result like (a*)*b, got \"aaaa"), std::string::npos)
        << r.err.substr(0, 2000);
}

TEST_F(ComhostTest, ScriptedMessageDriverAnswersBoxes) {
    Register();
    const std::string script = Script(R"(create NorixTest.Echo.1
answer CANCEL
answer YES
call ask "s:Insert the card?"
expect 2
expect-box "Insert the card?"
call ask s:again
expect 6
call ask s:third
expect 2
expect-box "Insert the card?"
)");
    Outcome r = Comhost({"--messages", "script", "run", script});
    // The last box has no queued answer left: it gets its default (Cancel); and the second
    // expect-box looks at the second box, which said "again".
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(":11: expected message box \"Insert the card?\", got \"again\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[message] NorixTest: Insert the card? -> IDCANCEL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[message] NorixTest: again -> IDYES"), std::string::npos) << r.err;

    // The lowercase "ok" is accepted and answers the box with IDOK, which is 1.
    Outcome call = Comhost({"--messages", "script", "--answer", "ok", "call", kProgId, "ask", "s:Go?"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "1\n");
    EXPECT_NE(call.err.find("[message] NorixTest: Go? -> IDOK"), std::string::npos) << call.err;

    // The Qt driver runs the command inside a Qt event loop.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Outcome qt = Comhost({"--messages", "qt", "call", kProgId, "add", "u:2", "u:3"});
    unsetenv("QT_QPA_PLATFORM");
    EXPECT_EQ(qt.status, 0) << qt.err;
    EXPECT_EQ(qt.out, "5\n");

    // The console driver with no terminal takes the default answer and prints the box.
    Outcome console = Comhost({"call", kProgId, "ask", "s:Go?"});
    EXPECT_EQ(console.status, 0) << console.err;
    EXPECT_EQ(console.out, "2\n");
    EXPECT_NE(console.err.find("Go?"), std::string::npos) << console.err;
}
