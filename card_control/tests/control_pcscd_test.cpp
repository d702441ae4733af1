// The control as its host drives it, with its readers in a real pcscd: the root card and an
// enterprise mother card issued, checked and washed back, the cards swapped in the contact
// reader while the control's message boxes wait, as a person does; CPU user cards of makers 1, 5
// and 6 issued, loaded, debited and listed.
#include "platform/com/bstr_text.h"
#include "platform/com/host.h"
#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/msgbox/scripted_driver.h"
#include "platform/text/text.h"
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/user_card.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace com;
namespace fs = std::filesystem;

sim::crypto::Key16 KeyOf(const char* hex) {
    sim::crypto::Key16 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return key;
}

// The card vendor's transport key of blank key cards.
sim::crypto::Key16 TransportKey() { return KeyOf("C80E3A91F25B7D06E4A9C13B8F5D2E70"); }

// A user card that keeps its last answer to DEBIT FOR PURCHASE (TAC and MAC2, then the status):
// the deduction's result reports them.
class DebitRecordingCard : public sim::cpucard::UserCard {
public:
    using UserCard::UserCard;
    sim::Bytes Transmit(const sim::Bytes& command) override {
        sim::Bytes answer = UserCard::Transmit(command);
        if (command.size() > 2 && command[0] == 0x80 && command[1] == 0x54) {
            std::lock_guard<std::mutex> guard(lock_);
            lastDebit_ = answer;
        }
        return answer;
    }
    sim::Bytes LastDebit() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lastDebit_;
    }

private:
    mutable std::mutex lock_;
    sim::Bytes lastDebit_;
};

// The fields of a result text between its commas.
std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(text.substr(start, comma - start));
    fields.push_back(text.substr(start));
    return fields;
}

class ControlThroughPcscd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
        std::string pattern = (fs::temp_directory_path() / "norix-control-pcscd-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("NORIX_LOG_ROOT", dir_.c_str(), 1);
        // The log root is taken once per process; the purse register follows each test's folder.
        ::setenv("NORIX_PURSE_REGISTER", (dir_ / "purse_in_doubt.txt").c_str(), 1);
        SetRegistryPath((dir_ / "registry.reg").string());
        rig_ = std::make_unique<sim::ReaderRig>(sim::ReaderRig::Mode::Pcscd);
        rig_->Readers().AddFamily(sim::ReaderFamily::W5181);
        rig_->Start();
        ASSERT_EQ(RegisterServer(NORIXCTL_MODULE, false), S_OK) << LastComError();
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID("NORIXCTL.norixctlCtrl.1", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, ctl_.put()), S_OK);
    }
    void TearDown() override {
        if (ctl_) {
            ComPtr<IOleObjectLite> ole;
            if (ctl_->QueryInterface(IID_IOleObjectLite, reinterpret_cast<void**>(ole.put())) == S_OK) ole->Close(0);
            ole.reset();
            ctl_.reset();
        }
        CoFreeUnusedLibraries();
        rig_.reset();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    // Calls a method with numbers (UI4) and texts; returns the result as text.
    std::string Call(const std::u16string& method, const std::vector<std::variant<std::uint32_t, std::string>>& given) {
        std::vector<VARIANT> args;
        for (const auto& a : given) {
            if (const auto* n = std::get_if<std::uint32_t>(&a)) {
                args.push_back(MakeUI4(*n));
            } else {
                args.push_back(MakeBstr(BstrFrom(platform::Utf8ToUtf16(std::get<std::string>(a)))));
            }
        }
        VariantHolder result;
        EXPECT_EQ(CallMethod(ctl_.get(), method, args, result.get()), S_OK);
        for (auto& a : args) VariantClear(&a);
        if (result->vt == VT_BSTR) return platform::Utf16ToUtf8(BstrView(result->bstrVal));
        return std::to_string(result->ulVal);
    }

    platform::ScriptedMessageDriver::Handler SwapTo(std::shared_ptr<sim::Card> card) {
        return [this, card](const platform::MessageRequest&) {
            rig_->Insert(contact_, card);
            return static_cast<int>(platform::IDOK);
        };
    }

    fs::path dir_;
    std::unique_ptr<sim::ReaderRig> rig_;
    ComPtr<IDispatch> ctl_;
    std::string contact_ = sim::NamesOf(sim::ReaderFamily::W5181).contact;
    std::string contactless_ = sim::NamesOf(sim::ReaderFamily::W5181).contactless;
    std::shared_ptr<platform::ScriptedMessageDriver> driver_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scope_{driver_};
};

TEST_F(ControlThroughPcscd, KeyCardsAreIssuedCheckedAndWashed) {
    auto root = std::make_shared<sim::cpucard::KeyCard>(TransportKey());
    auto mother = std::make_shared<sim::cpucard::KeyCard>(TransportKey());
    rig_->Insert(contact_, root);
    EXPECT_EQ(Call(u"norix_dist_kcard", {0u, 1u, "NORIX", 0u, 0u, "", "", 0u, 20200101u, 20991231u, 11u}),
              "0,11,4294967295,1");

    driver_->Then(SwapTo(mother));  // "请取出NORIX平台根密钥卡，然后...": the blank card goes in
    EXPECT_EQ(Call(u"norix_dist_kcard",
                   {1u, 7u, "示范发卡单位", 3u, 300u, "示范企业", "示范路1号", 0u, 20200101u, 20991231u, 12u}),
              "0,12,4294967295,1");
    EXPECT_EQ(Call(u"norix_check_parent_card", {300u, 1u}), "12");

    // The mother card's wash asks for the root card, then for the card to wash.
    driver_->Then(SwapTo(root));
    driver_->Then(SwapTo(mother));
    EXPECT_EQ(Call(u"norix_format_kcard", {1u, 300u}), "4294967295");
    driver_->Then(SwapTo(root));
    EXPECT_EQ(Call(u"norix_format_kcard", {0u, 0u}), "4294967295");
    EXPECT_EQ(driver_->Texts().back(), "密钥卡洗卡成功!");
    EXPECT_EQ(rig_->WhatIsLeftOpen(), "");
}

// The main path of a user card: the key tree, then a blank CPU user card of each maker whose
// cards the bench has (1; 5 with its own transport key; 6 with its keys named by the write
// commands), chosen in the vendor dialog, issued from the user mother card, loaded, debited and
// listed.
TEST_F(ControlThroughPcscd, CpuUserCardsAreIssuedLoadedAndDebited) {
    auto root = std::make_shared<sim::cpucard::KeyCard>(TransportKey());
    auto mother = std::make_shared<sim::cpucard::KeyCard>(TransportKey());
    auto userMother = std::make_shared<sim::cpucard::KeyCard>(TransportKey());
    rig_->Insert(contact_, root);
    ASSERT_EQ(Call(u"norix_dist_kcard", {0u, 1u, "NORIX", 0u, 0u, "", "", 0u, 20200101u, 20991231u, 11u}),
              "0,11,4294967295,1");
    driver_->Then(SwapTo(mother));
    ASSERT_EQ(Call(u"norix_dist_kcard",
                   {1u, 7u, "示范发卡单位", 3u, 300u, "示范企业", "示范路1号", 0u, 20200101u, 20991231u, 12u}),
              "0,12,4294967295,1");
    driver_->Then(SwapTo(userMother));
    ASSERT_EQ(Call(u"norix_dist_kcard", {2u, 8u, "", 0u, 300u, "", "", 0u, 20200101u, 20991231u, 13u}),
              "0,13,4294967295,1");

    const char* aid = "D1560000401020300000001100000000";
    sim::Bytes aidBytes;
    for (int i = 0; i < 16; ++i)
        aidBytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(aid + 2 * i, 2), nullptr, 16)));
    using sim::cpucard::KeyNaming;
    struct Row {
        std::uint32_t maker;
        const char* transportKey;
        sim::cpucard::UserCardMaker style;
        std::uint32_t appId;
        const char* cardNumber;  // with its check digit
        std::uint8_t uidByte;
    };
    const Row rows[] = {
        {1, "6E09A3F57C21D8B46E09A3F57C21D8B4", {}, 20130907, "8600020201309072", 0x11},
        {5, "c3e81a5f07b92d46e1f8a3c5097b4d2e", {KeyNaming::InRecord, true}, 20140501, "8600020201405011", 0x15},
        {6, "6E09A3F57C21D8B46E09A3F57C21D8B4", {KeyNaming::ByCommand, true}, 20140601, "8600020201406019", 0x16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("maker " + std::to_string(r.maker));
        const auto card = std::make_shared<DebitRecordingCard>(aidBytes, KeyOf(r.transportKey), 1,
                                                               sim::Bytes{r.uidByte, 0x22, 0x33, 0x44}, r.style);
        rig_->Insert(contactless_, card);
        driver_->ThenChoose(static_cast<int>(r.maker));
        EXPECT_EQ(Call(u"norix_dist_ucard", {aid, "12345", 3u, 300u, "示范", r.appId, "张三", 20200101u, 20991231u, 1u,
                                             2u, 1u, "110101199001011234"}),
                  std::to_string(r.maker) + "," + r.cardNumber + "," + std::to_string(0x44332200u | r.uidByte));
        EXPECT_EQ(Call(u"norix_recharge", {r.maker, aid, "", r.appId, 1200u, 1u, 300u}), "1200,1");
        EXPECT_EQ(Call(u"norix_recharge", {r.maker, aid, "", r.appId, 500u, 2u, 300u}), "1700,2");
        // Balance, counter, transaction number, then the card's TAC and MAC2 in that order.
        const std::vector<std::string> deduction =
            Fields(Call(u"norix_deduction", {r.maker, aid, "", r.appId, 200u, 3u, 300u}));
        const sim::Bytes debit = card->LastDebit();
        ASSERT_EQ(deduction.size(), 5u);
        ASSERT_EQ(debit.size(), 10u);
        const auto be32 = [&debit](std::size_t at) {
            return std::to_string(std::uint32_t{debit[at]} << 24 | std::uint32_t{debit[at + 1]} << 16 |
                                  std::uint32_t{debit[at + 2]} << 8 | debit[at + 3]);
        };
        EXPECT_EQ(deduction[0], "1500");
        EXPECT_EQ(deduction[1], "0");
        EXPECT_EQ(deduction[3], be32(0)) << "TAC";
        EXPECT_EQ(deduction[4], be32(4)) << "MAC2";
        EXPECT_EQ(Call(u"norix_get_balance", {r.maker, aid, "", 300u}), "1500");
        const std::string list = Call(u"norix_get_trade_list", {r.maker, aid, "", r.appId, 300u});
        EXPECT_EQ(list.rfind("0,200,06,3,", 0), 0u) << list;
    }
    EXPECT_EQ(rig_->WhatIsLeftOpen(), "");
}

}  // namespace
