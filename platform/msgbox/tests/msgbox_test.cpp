// The message layer: the scripted driver answers and records boxes in order; the console driver
// prints, asks on a terminal when the box offers a choice, and with nobody at a terminal takes the
// default answer.
#include "platform/msgbox/console_driver.h"
#include "platform/msgbox/scripted_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <pty.h>
#include <string>
#include <unistd.h>

using namespace platform;

TEST(ScriptedDriver, AnswersInOrderRecordsEveryBoxAndActsWhileShown) {
    auto script = std::make_shared<ScriptedMessageDriver>();
    ScopedMessageDriver use(script);

    bool cardSwapped = false;
    script->ThenAnswer(IDRETRY);
    script->Then([&](const MessageRequest& box) {
        cardSwapped = true;  // what a test does while the box is up
        EXPECT_EQ(box.caption, "cap");
        return IDOK;
    });

    EXPECT_EQ(ShowMessageBox("first", "cap", MB_RETRYCANCEL), IDRETRY);
    EXPECT_FALSE(cardSwapped);
    EXPECT_EQ(ShowMessageBox("second", "cap", MB_OKCANCEL), IDOK);
    EXPECT_TRUE(cardSwapped);
    // No handler left: the default answer of the style.
    EXPECT_EQ(ShowMessageBox("third", "cap", MB_YESNO), IDNO);
    EXPECT_EQ(ShowMessageBox("fourth", "cap"), IDOK);

    EXPECT_EQ(script->Texts(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
    EXPECT_EQ(script->Shown()[2].style, unsigned(MB_YESNO));
    EXPECT_EQ(script->Pending(), 0u);
}

TEST(ScriptedDriver, ScopeRestoresThePreviousDriver) {
    auto outer = std::make_shared<ScriptedMessageDriver>();
    ScopedMessageDriver useOuter(outer);
    {
        auto inner = std::make_shared<ScriptedMessageDriver>();
        ScopedMessageDriver useInner(inner);
        ShowMessageBox("inner", "");
        EXPECT_EQ(inner->Texts().size(), 1u);
    }
    ShowMessageBox("outer", "");
    EXPECT_EQ(outer->Texts(), std::vector<std::string>{"outer"});
}

TEST(ConsoleDriver, PrintsAndTakesTheDefaultWithoutATerminal) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    std::fputs("y\n", in);  // not a terminal: never read
    std::rewind(in);
    ConsoleMessageDriver console(in, out);

    EXPECT_EQ(console.Show({"读卡失败", "norixctl", MB_YESNO}), IDNO);
    EXPECT_EQ(console.Show({"done", "norixctl", MB_OK}), IDOK);

    std::rewind(out);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n), "[norixctl] 读卡失败\n[norixctl] done\n");
    std::fclose(in);
    std::fclose(out);
}

TEST(ConsoleDriver, AsksOnATerminalUntilAnOfferedKeyIsTyped) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    std::FILE* in = fdopen(slave, "r");
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    ConsoleMessageDriver console(in, out);

    // Unknown keys are asked again; the answer is the first offered key, in either case.
    const std::string typed = "x\n\nY\nr\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    EXPECT_EQ(console.Show({"写卡?", "norixctl", MB_YESNOCANCEL}), IDYES);
    EXPECT_EQ(console.Show({"again?", "norixctl", MB_RETRYCANCEL}), IDRETRY);
    // A box with only OK is never asked about.
    EXPECT_EQ(console.Show({"done", "norixctl", MB_OK}), IDOK);

    std::rewind(out);
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    const std::string prompt = " (y) Yes (n) No (c) Cancel ? ";
    EXPECT_EQ(std::string(buf, n), "[norixctl] 写卡?\n" + prompt + prompt + prompt +
                                       "[norixctl] again?\n (r) Retry (c) Cancel ? [norixctl] done\n");

    // The terminal closes (end of input): the default answer.
    close(master);
    EXPECT_EQ(console.Show({"gone?", "norixctl", MB_YESNO}), IDNO);
    std::fclose(in);
    std::fclose(out);
}
