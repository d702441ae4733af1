// The message layer: the scripted driver answers and records boxes in order; the console driver
// prints, asks on a terminal when the box offers a choice, and with nobody at a terminal takes the
// default answer; it shows a module's window as a progress line and a choice as a numbered list.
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

TEST(ConsoleDriver, WindowsPrintAProgressLineWhenShownAndChanged) {
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    ConsoleMessageDriver console(nullptr, out);
    WindowView view;
    view.title = "UVO发卡功能模块";
    view.texts = {{205, "0\n1\n2\n3\n4\n5"}, {203, "BD"}};
    view.bannerControl = 205;
    view.stepControl = 203;
    console.UpdateWindow(view);  // hidden: nothing
    view.visible = true;
    console.UpdateWindow(view);  // shown with the template's texts: nothing yet
    view.texts = {{205, ">>>>>>  对密钥卡洗卡\n\n卡类型：企业母卡"}, {203, "BD"}};
    view.setSinceShown = {205};
    console.UpdateWindow(view);  // the banner alone: not yet
    view.texts[1].second = "密钥卡洗卡......";
    view.setSinceShown = {205, 203};
    console.UpdateWindow(view);
    console.UpdateWindow(view);  // unchanged: not again
    view.position = 40;
    console.UpdateWindow(view);
    view.visible = false;
    view.setSinceShown = {};
    console.UpdateWindow(view);
    view.visible = true;  // the next operation: the last one's texts are not printed again
    view.position = 0;
    console.UpdateWindow(view);
    view.setSinceShown = {203};  // its step set again, to the same text
    console.UpdateWindow(view);
    std::rewind(out);
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n),
              "[UVO发卡功能模块] >>>>>>  对密钥卡洗卡 | 密钥卡洗卡...... [....................] 0%\n"
              "[UVO发卡功能模块] >>>>>>  对密钥卡洗卡 | 密钥卡洗卡...... [########............] 40%\n"
              "[UVO发卡功能模块] >>>>>>  对密钥卡洗卡 | 密钥卡洗卡...... [....................] 0%\n");
    std::fclose(out);
}

TEST(ConsoleDriver, AChoiceIsListedByNumberAndReadOnATerminal) {
    ChoiceRequest request{"厂商", "请选择", "类型", {"普通白卡", "握奇", "天喻"}, 0};
    std::FILE* out = std::tmpfile();
    std::FILE* notTerminal = std::tmpfile();
    ASSERT_TRUE(out && notTerminal);
    EXPECT_EQ(ConsoleMessageDriver(notTerminal, out).Choose(request), kChoiceCancelled);

    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    std::FILE* in = fdopen(slave, "r");
    ASSERT_TRUE(in);
    ConsoleMessageDriver console(in, out, true);
    // An index out of range is asked again; Enter keeps the checked option; c cancels.
    const std::string typed = "7\n2\n\nc\n\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    EXPECT_EQ(console.Choose(request), 2);
    EXPECT_EQ(console.Choose(request), 0);
    EXPECT_EQ(console.Choose(request), kChoiceCancelled);
    // With waitOnOk an OK box waits for Enter on a terminal (the last line typed).
    EXPECT_EQ(console.Show({"请插入企业母卡....", "norixctl", MB_OK}), IDOK);
    std::rewind(out);
    char buf[2048] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    const std::string printed(buf, n);
    EXPECT_NE(printed.find(" *0) 普通白卡\n  1) 握奇\n  2) 天喻\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("no terminal to choose on: cancelled"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[norixctl] 请插入企业母卡....\n (Enter) OK ? "), std::string::npos) << printed;
    close(master);
    std::fclose(in);
    std::fclose(out);
    std::fclose(notTerminal);
}
