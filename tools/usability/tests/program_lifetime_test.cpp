// Programs that listen own their port: a second copy on a port in use fails with the reason and
// exits 1, and the first goes on. Doorbench opened and closed normally ends with status 0, on the
// offscreen platform and on a display.
#include "tools/usability/program_run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace usability {
namespace {

using namespace std::chrono_literals;

struct Listener {
    std::string program;
    std::vector<std::string> freePort;  // arguments that make it listen on a free port
    std::string portPattern;            // where its first line shows the port (one group)
    std::string portOption;             // the option that asks for a port
};

// clang-format off
const std::vector<Listener> kListeners = {
    {"norix_hsm_sim", {"--port", "0"}, R"(listening on 127\.0\.0\.1:(\d+))", "--port"},
    {"doorctl-sim", {"--tcp-port", "0"}, R"(tcp 127\.0\.0\.1:(\d+))", "--tcp-port"},
    {"doorctl-sim", {"--tcp-port", "0"}, R"(udp 127\.0\.0\.1:(\d+))", "--udp-port"},
    {"pelum", {"--port", "0"}, R"(listening on (\d+))", "--port"},
    {"ethmodule-sim", {"--port", "0", "--modules", "1"}, R"(module 0 at [0-9.]+:(\d+))", "--port"},
};
// clang-format on

// Whether the process runs (it is neither gone nor a zombie).
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void PrintTo(const Listener& l, std::ostream* os) { *os << l.program << " " << l.portOption; }

class PortInUse : public ::testing::TestWithParam<Listener> {};

TEST_P(PortInUse, SecondCopyExitsOneWithTheReason) {
    const Listener& l = GetParam();
    std::vector<std::string> first{l.program};
    first.insert(first.end(), l.freePort.begin(), l.freePort.end());
    Running owner(first);
    ASSERT_TRUE(owner.WaitForOutput("\n", 20s)) << owner.Err();
    std::smatch found;
    const std::string out = owner.Out();
    ASSERT_TRUE(std::regex_search(out, found, std::regex(l.portPattern))) << out;
    const std::string port = found[1];

    const Outcome second = RunToEnd({l.program, l.portOption, port});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(port), std::string::npos) << second.err;

    EXPECT_TRUE(Alive(owner.pid())) << "the first copy ended: " << owner.Err();
}

INSTANTIATE_TEST_SUITE_P(Listeners, PortInUse, ::testing::ValuesIn(kListeners),
                         [](const ::testing::TestParamInfo<Listener>& info) {
                             std::string name = info.param.program + info.param.portOption;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Opens Doorbench with `env` in a folder of its own, ends the session with SIGTERM as a desktop
// does, and checks that the window closed as the user closes it and the program ended with 0.
void OpenAndClose(const std::vector<std::string>& env) {
    char made[] = "/tmp/norix-doorbench-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string folder = made;
    std::ofstream(folder + "/errLis.txt").close();  // the tool's error list; a missing one is reported at start
    std::vector<std::string> settings = env;
    settings.push_back("DOORBENCH_WINDIR=" + folder);
    Running doorbench({"Doorbench"}, settings, folder);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!CatchesSignal(doorbench.pid(), SIGTERM) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(CatchesSignal(doorbench.pid(), SIGTERM)) << doorbench.Err();
    kill(doorbench.pid(), SIGTERM);
    const Outcome outcome = doorbench.Wait(30s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("LeakSanitizer"), std::string::npos) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/Lanscout.ini"));  // saved by the window's close
    std::filesystem::remove_all(folder);
}

TEST(Doorbench, OpenedAndClosedNormallyExitsZeroOffscreen) { OpenAndClose({"QT_QPA_PLATFORM=offscreen"}); }

// On a display Qt also talks to the session bus, whose library keeps memory to the end of the
// process: the sanitizer build's suppression file must keep that from failing the close.
TEST(Doorbench, OpenedAndClosedNormallyExitsZeroOnADisplay) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    Running display({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    ASSERT_TRUE(display.WaitForOutput("\n", 20s)) << display.Err();
    std::string number = display.Out();
    number.erase(number.find('\n'));
    OpenAndClose({"QT_QPA_PLATFORM=xcb", "DISPLAY=:" + number});
    kill(display.pid(), SIGTERM);
    display.Wait(10s);
}

}  // namespace
}  // namespace usability
