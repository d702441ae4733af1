// The real program on the offscreen platform, ended by SIGTERM or SIGINT while a box of its start-up
// waits for an answer nobody gives: it closes as the user closes it, saving its settings and lists,
// and ends with status 0. The signal is sent once the program catches it; the box is up by then or
// comes after, and either way it is the box's wait that takes the signal, for start-up runs no other
// event loop.
#include "tools/usability/program_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace doorbench {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Case {
    const char* name;
    int signal;
    bool large_card_list;  // a second box before the error list's: the card list is refused
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EndSignalTest : public ::testing::TestWithParam<Case> {};

TEST_P(EndSignalTest, ASignalDuringAStartUpBoxClosesTheWindowAndSaves) {
    const Case& c = GetParam();
    char made[] = "/tmp/doorbench_end_signal_XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string folder = made;
    // No errLis.txt: start-up shows a box saying so and waits for it.
    std::ofstream(folder + "/guanlika.cfg", std::ios::binary) << "kept\r\n";
    std::string cards;
    if (c.large_card_list) {
        while (cards.size() <= (1u << 20)) cards += "12345678901234567890\r\n";
        std::ofstream(folder + "/kalist.cfg", std::ios::binary) << cards;
    }
    usability::Running doorbench({"Doorbench"}, {"QT_QPA_PLATFORM=offscreen", "DOORBENCH_WINDIR=" + folder + "/win"},
                                 folder);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!usability::CatchesSignal(doorbench.pid(), c.signal) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(usability::CatchesSignal(doorbench.pid(), c.signal)) << "no handler while the box waits";
    kill(doorbench.pid(), c.signal);
    const usability::Outcome outcome = doorbench.Wait(30s);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/win/Lanscout.ini")) << "settings saved";
    EXPECT_EQ(ReadAll(folder + "/guanlika.cfg"), "kept\r\n") << "the list loaded is saved";
    EXPECT_TRUE(std::filesystem::exists(folder + "/SYS.cfg")) << "the device list saved";
    if (c.large_card_list) {
        EXPECT_EQ(ReadAll(folder + "/kalist.cfg"), cards) << "the refused list is kept";
    }
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Boxes, EndSignalTest,
                         ::testing::Values(Case{"SigtermOneBox", SIGTERM, false}, Case{"SigintTwoBoxes", SIGINT, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace doorbench
