// The progress window and the vendor dialog as models: what the drivers are given, Enter and
// Escape, the vendor index in template order, the title with the module's version, centring.
#include "card_control/dialogs.h"

#include "platform/msgbox/scripted_driver.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>

namespace norixctl {
namespace {

// Each test gets its own scripted driver. scope_ is declared after driver_, so it is built from
// the driver already made, and it keeps that driver installed for the whole test.
class DialogsTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ScriptedMessageDriver> driver_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scope_{driver_};
};

// Returns the first text the view records for the control id. It returns "(none)" when there is
// none, so a missing control fails the comparison with a readable value instead of an empty
// string.
std::string TextOf(const platform::WindowView& view, int id) {
    for (const auto& [control, text] : view.texts)
        if (control == id) return text;
    return "(none)";
}

TEST_F(DialogsTest, ProgressWindowOpensHiddenWithItsTextsAndAnEmptyBarAndIgnoresEnterAndEscape) {
    CDistribCard window;
    ASSERT_TRUE(window.Create());
    // The driver keeps one snapshot per change. The last one, taken right after Create, shows the
    // window as it opened, before it is shown or changed.
    const auto opened = driver_->WindowStates().back();
    EXPECT_EQ(opened.title, "UVO发卡功能模块");
    EXPECT_EQ(TextOf(opened, kIdcStepLabel), "正在处理：");
    EXPECT_EQ(TextOf(opened, kIdcProgressLabel), "总体进度：");
    EXPECT_EQ(opened.rangeMin, 0);
    EXPECT_EQ(opened.rangeMax, 100);
    EXPECT_EQ(window.Step(), 1);
    EXPECT_EQ(opened.position, 0);
    EXPECT_FALSE(opened.visible);
    // Centred on the desktop (no parent), halves truncated: (1024 - 632) / 2, (768 - 266) / 2.
    EXPECT_EQ(window.GetWindowRect().left, 196);
    EXPECT_EQ(window.GetWindowRect().top, 251);

    window.ShowWindow(SW_RESTORE);
    window.Banner(">>>>>>  \xC9\xFA\xB3\xC9");  // GBK "生成"
    window.Progress(40);
    window.Progress(140);  // beyond the range: the end of the bar
    // OK and Cancel are sent as Enter and Escape would send them. The checks below show the window
    // stays visible and m_bBusy stays 0.
    window.OnCommand(kIdOk);
    window.OnCommand(kIdCancel);
    const auto last = driver_->WindowStates().back();
    EXPECT_TRUE(last.visible);
    EXPECT_EQ(TextOf(last, kIdcBanner), ">>>>>>  生成");
    EXPECT_EQ(last.position, 100);
    EXPECT_EQ(window.m_bBusy, 0);
}

TEST_F(DialogsTest, AWindowTheDriverRefusesIsNotMade) {
    // The driver refuses only one window. The first Create fails and the next one succeeds, so a
    // refusal leaves no lasting state behind.
    driver_->FailWindows(1);
    CDistribCard refused;
    EXPECT_FALSE(refused.Create());
    CDistribCard next;
    EXPECT_TRUE(next.Create());
}

TEST_F(DialogsTest, VendorIndexFollowsTheTemplateOrderAndNoChoiceIsCancel) {
    // The module is loaded only so that an address inside it can be given to the dialog as
    // moduleAddress. The version in the title is read from that module.
    void* module = dlopen(NORIXCTL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const void* inModule = dlsym(module, "DllGetClassObject");

    // answer is the index the driver picks, result is what DoModal returns, and vendor is the
    // expected m_nCardVendor. Index 7 lies past the seven options, so like a cancelled choice it
    // gives Cancel and leaves the vendor at 0.
    struct Case {
        int answer;
        int result;
        int vendor;
    } cases[] = {
        {4, kIdOk, 4}, {3, kIdOk, 3}, {0, kIdOk, 0}, {platform::kChoiceCancelled, kIdCancel, 0}, {7, kIdCancel, 0}};
    for (const Case& c : cases) {
        // Clearing the driver drops the choices from earlier passes, so at(0) below is this pass's
        // own question.
        driver_->Clear();
        driver_->ThenChoose(c.answer);
        CSelectCPUCardType dialog;
        dialog.moduleAddress = inModule;
        EXPECT_EQ(dialog.DoModal(), c.result) << c.answer;
        EXPECT_EQ(dialog.m_nCardVendor, c.vendor) << c.answer;
        const auto asked = driver_->Choices().at(0);
        EXPECT_EQ(asked.title, "NORIX平台发卡模块(版本:1.1.0.1)");
        EXPECT_EQ(asked.initial, 0);
        EXPECT_EQ(asked.options,
                  (std::vector<std::string>{"普通白卡", "握奇", "天喻", "南方全球通", "恒宝", "明华白卡", "华虹"}));
        EXPECT_EQ(asked.group, "NORIX平台用户卡类型选择 ");
    }
    dlclose(module);
}

TEST_F(DialogsTest, VersionTextOfAModuleWithoutAVersionRecordLeavesTheTextAsItWas) {
    char text[128] = "unchanged";
    // The address is in this test program, which has no version record. The call returns 0 and
    // does not write to the buffer.
    EXPECT_EQ(GetModuleVersionText(reinterpret_cast<const void*>(&GetModuleVersionText), text), 0);
    EXPECT_STREQ(text, "unchanged");
    CSelectCPUCardType dialog;  // this program has no version record: the caller's empty text
    dialog.DoModal();
    EXPECT_EQ(driver_->Choices().at(0).title, "NORIX平台发卡模块(版本:)");
}

}  // namespace
}  // namespace norixctl
