// Failures of the control and of comhost as a person meets them: a call that fails where the
// control shows no box (or a box in the operation's own words only) keeps its answer, and comhost
// prints the reason on standard error, which the daily log keeps too; a class that is not
// registered names the registry file and the command that registers; a module that is not found
// names the path looked at.
#include "platform/text/text.h"
#include "tools/usability/program_run.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace usability {
namespace {

namespace fs = std::filesystem;

constexpr char kProgId[] = "NORIXCTL.norixctlCtrl.1";
constexpr char kCpuAid[] = "s:D1560000401020300000001100000000";
constexpr char kNoService[] =
    "读卡器服务不可用，卡片本身未必有问题。NORIX_PCSC_PROVIDER=pcsclite所指的PC/SC服务无法连接，请启动pcscd，"
    "或设置NORIX_PCSC_PROVIDER=sim使用卡台";

class ControlFailureText : public ::testing::Test {
protected:
    void SetUp() override {
        char made[] = "/tmp/norix-failure-text-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        folder_ = made;
        fs::create_directory(folder_ + "/log");  // a log root named by the setting must be there
    }
    void TearDown() override { fs::remove_all(folder_); }

    // comhost with a registry, log root and card bench of this test's own; `readers` is "sim" for
    // the card bench, "none" for the system's PC/SC service with no service to reach.
    Outcome Comhost(const std::vector<std::string>& args, const std::string& readers,
                    const std::string& workFolder = "", const std::string& registry = "") {
        std::vector<std::string> words = {BinFolder() + "/comhost", "--registry",
                                          registry.empty() ? Registry() : registry};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env = {"NORIX_LOG_ROOT=" + folder_ + "/log", "NORIX_SIM_BENCH=" + folder_ + "/bench"};
        if (readers == "sim") {
            env.push_back("NORIX_PCSC_PROVIDER=sim");
        } else {
            // pcsc-lite's client looks for the service at this socket: there is none.
            env.push_back("NORIX_PCSC_PROVIDER=pcsclite");
            env.push_back("PCSCLITE_CSOCK_NAME=" + folder_ + "/no-pcscd.comm");
        }
        Running program(words, env, workFolder);
        return program.Wait(std::chrono::seconds(60));
    }

    std::string Registry() const { return folder_ + "/registry.reg"; }

    // The daily log's lines so far, as UTF-8.
    std::string DailyLog() const {
        std::string text;
        if (!fs::exists(folder_ + "/log/uvodc")) return text;
        for (const auto& file : fs::directory_iterator(folder_ + "/log/uvodc")) {
            std::ifstream in(file.path(), std::ios::binary);
            std::ostringstream whole;
            whole << in.rdbuf();
            text += platform::GbkToUtf8(whole.str());
        }
        return text;
    }

    std::string folder_;
};

TEST_F(ControlFailureText, AFailureWithoutABoxKeepsItsAnswerAndSaysWhyOnStandardErrorAndInTheDailyLog) {
    ASSERT_EQ(Comhost({"regsvr", BinFolder() + "/norixctl.ocx"}, "sim").status, 0);
    struct Case {
        const char* readers;
        std::vector<std::string> call;  // method and arguments
        std::string printed;            // the result line
        std::string reason;
    };
    // A fresh bench: a blank key card in the contact reader, the contactless reader empty.
    // clang-format off
    const std::vector<Case> cases = {
        {"none", {"norix_get_balance", "u:1", kCpuAid, "s:", "u:300"}, "-1", kNoService},
        {"none", {"norix_detect_all_smartcard"}, "norix_detect_all_smartcard -> \"\"", kNoService},
        {"sim", {"norix_get_balance", "u:1", kCpuAid, "s:", "u:300"}, "-1",
         "读卡器Watchdata W5181 Contactless Reader中没有卡(SCARD_E_NO_SMARTCARD)"},
        {"sim", {"norix_detect_connectless_smartcard", "i:1"}, "norix_detect_connectless_smartcard -> \"\"",
         "读卡器Watchdata W5181 Contactless Reader中没有卡(SCARD_E_NO_SMARTCARD)"},
        {"sim", {"norix_detect_connectless_smartcard", "i:0"}, "norix_detect_connectless_smartcard -> \"\"",
         "参数BlockTime为0秒，未检测卡片"},
        {"sim", {"norix_recharge", "u:1", kCpuAid, "s:", "u:1", "u:0", "u:1", "u:300"}, "norix_recharge -> \"\"",
         "参数creditamount为0：金额须为1到2147483647分，未操作卡片"},
        {"sim", {"norix_deduction", "u:1", kCpuAid, "s:", "u:1", "u:2147483648", "u:1", "u:300"},
         "norix_deduction -> \"\"", "参数DeductionAmount为2147483648：金额须为1到2147483647分，未操作卡片"},
        {"sim", {"norix_dist_ucard", kCpuAid, "s:12345", "u:3", "u:300", "s:", "u:20130907", "s:张三", "u:20200101",
                 "u:20991231", "u:1", "u:2", "u:1", "s:110101199001011234"},
         "norix_dist_ucard -> \"\"", "用户卡类型选择对话框被取消(未选择卡片厂商)，未发卡"},
        {"sim", {"norix_dist_kcard", "u:4", "u:1", "s:", "u:0", "u:300", "s:", "s:", "u:0", "u:0", "u:0", "u:0"},
         "norix_dist_kcard -> \"\"", "参数dist_mode为4，只能是0到3"},
        {"sim", {"norix_format_kcard", "u:5", "u:300"}, "0", "参数format_mode为5，只能是0到3"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> args = {"call", kProgId};
        args.insert(args.end(), c.call.begin(), c.call.end());
        const std::string& method = c.call[0];
        const std::string before = DailyLog();
        const Outcome outcome = Comhost(args, c.readers);
        EXPECT_EQ(outcome.status, 0) << method << ": " << outcome.err;
        EXPECT_EQ(outcome.out, c.printed + "\n") << method;
        const std::string answer = c.printed.find(" -> ") != std::string::npos ? "\"\"" : c.printed;
        EXPECT_NE(outcome.err.find("comhost: " + method + " answered " + answer + ": " + c.reason + "\n"),
                  std::string::npos)
            << method << ": " << outcome.err;
        const std::string logged = DailyLog().substr(before.size());
        EXPECT_NE(logged.find("[" + method + "]result:" + answer + ",reason:" + c.reason + "\r\n"), std::string::npos)
            << method << ": " << logged;
    }
}

TEST_F(ControlFailureText, ACpuBalanceThatTheCardRefusesSaysWhy) {
    ASSERT_EQ(Comhost({"regsvr", BinFolder() + "/norixctl.ocx"}, "sim").status, 0);
    const std::vector<std::string> bench = {"NORIX_SIM_BENCH=" + folder_ + "/bench"};
    ASSERT_EQ(RunToEnd({BinFolder() + "/cardbench", "new", "cpunoapp", "noapp"}, bench).status, 0);
    ASSERT_EQ(RunToEnd({BinFolder() + "/cardbench", "insert", "contactless", "noapp"}, bench).status, 0);
    struct Case {
        const char* aid;
        std::string reason;
    };
    const Case cases[] = {
        {kCpuAid, "[选择用户卡应用]处理出错,错误码:6a 82"},  // a CPU card without the platform's application
        {"s:D15600", "应用标识须为32位十六进制数字"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Comhost({"call", kProgId, "norix_get_balance", "u:1", c.aid, "s:", "u:300"}, "sim");
        EXPECT_EQ(outcome.out, "-1\n");
        EXPECT_NE(outcome.err.find("comhost: norix_get_balance answered -1: " + c.reason + "\n"), std::string::npos)
            << outcome.err;
    }
}

TEST_F(ControlFailureText, AReasonABoxShowedIsNotRepeatedAndNoneFollowsASuccess) {
    ASSERT_EQ(Comhost({"regsvr", BinFolder() + "/norixctl.ocx"}, "sim").status, 0);
    // An M1 balance says in its own box that the card is missing, and why.
    const Outcome m1 = Comhost({"call", kProgId, "norix_get_balance", "u:0", "s:", "s:12345", "u:300"}, "none");
    EXPECT_EQ(m1.out, "-1\n");
    EXPECT_NE(m1.err.find("无法检测到NORIX平台企业用户卡，请确定卡已放好！(原因:" + std::string(kNoService) + ")"),
              std::string::npos)
        << m1.err;
    EXPECT_EQ(m1.err.find("answered"), std::string::npos) << m1.err;

    // In one process: each call's reasons are its own, and a call that succeeds has none.
    const std::string script = folder_ + "/script";
    std::ofstream(script) << "create " << kProgId << "\n"
                          << "call norix_detect_connectless_smartcard i:1\n"
                          << "expect s:\n"
                          << "call norix_recharge u:1 " << kCpuAid << " s: u:1 u:0 u:1 u:300\n"
                          << "expect s:\n"
                          << "bench insert contactless cpu-1\n"
                          << "call norix_detect_connectless_smartcard i:1\n"
                          << "expect-like [12],[0-9]+\n";
    const Outcome run = Comhost({"--messages", "script", "run", script}, "sim");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> reasons;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" answered ") != std::string::npos) reasons.push_back(line);
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "comhost: norix_detect_connectless_smartcard answered \"\": 读卡器Watchdata W5181 "
                           "Contactless Reader中没有卡(SCARD_E_NO_SMARTCARD)",
                           "comhost: norix_recharge answered \"\": 参数creditamount为0：金额须为1到2147483647分，"
                           "未操作卡片"}))
        << run.err;
}

TEST_F(ControlFailureText, AClassNotRegisteredNamesTheRegistryFileAndHowToRegister) {
    const std::string how =
        " (the registry file is chosen with --registry or NORIX_REGISTRY); a module registers its "
        "classes there with: comhost regsvr MODULE\n";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case before[] = {
        {{"call", kProgId, "norix_detect_all_smartcard"},
         "cannot create NORIXCTL.norixctlCtrl.1: 0x800401F3 (CO_E_CLASSSTRING): ProgID \"NORIXCTL.norixctlCtrl.1\" is "
         "not registered in the registry file " +
             Registry() + ", which does not exist yet" + how},
        {{"typeinfo", "{00000000-0000-0000-0000-000000000001}"},
         "class {00000000-0000-0000-0000-000000000001} is not registered in the registry file " + Registry() +
             ", which does not exist yet" + how},
    };
    for (const Case& c : before) {
        const Outcome outcome = Comhost(c.args, "sim");
        EXPECT_EQ(outcome.status, 1) << c.args[0];
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }

    // The module named from another folder: the path looked at, and the one beside comhost.
    const Outcome elsewhere = Comhost({"regsvr", "norixctl.ocx"}, "sim", folder_);
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_NE(elsewhere.err.find("DllRegisterServer in norixctl.ocx failed: 0x800401F8 (CO_E_DLLNOTFOUND): module "
                                 "norixctl.ocx not found: " +
                                 folder_ +
                                 "/norixctl.ocx: No such file or directory; comhost's own folder has one: "
                                 "comhost regsvr " +
                                 BinFolder() + "/norixctl.ocx\n"),
              std::string::npos)
        << elsewhere.err;
    EXPECT_FALSE(fs::exists(Registry()));

    // Registered into one file, looked for in another that exists.
    ASSERT_EQ(Comhost({"regsvr", BinFolder() + "/norixctl.ocx"}, "sim").status, 0);
    const std::string other = folder_ + "/other.reg";
    std::ofstream(other) << "NORIX REGISTRY 1\n";
    const Outcome lookup = Comhost({"typeinfo", kProgId}, "sim", "", other);
    EXPECT_EQ(lookup.status, 1);
    EXPECT_NE(
        lookup.err.find("ProgID \"NORIXCTL.norixctlCtrl.1\" is not registered in the registry file " + other + how),
        std::string::npos)
        << lookup.err;
}

}  // namespace
}  // namespace usability
