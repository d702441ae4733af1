// The e-purse operations against the simulated readers, a simulated CPU user card personalised
// with keys of the shared diversification and a simulated PSAM holding their parents. What the
// cards compute and check runs on OpenSSL; the test's own expectations (TAC, MAC2, session key)
// are computed with the simulator's crypto, never with the engine's. Built twice: on the
// simulated readers in-process, and (NORIX_THROUGH_PCSCD) through a real pcscd.
#include "card_engine/epurse/epurse.h"
#include "card_engine/epurse/tests/money_cards.h"
#include "card_engine/log/log.h"
#include "card_engine/purse_register/purse_register.h"
#include "platform/clock/clock.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"
#include "sim/crypto/des.h"
#include "sim/crypto/diversify.h"
#include "sim/card/test_bytes.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace crypto = sim::crypto;
using sim::Bytes;
using sim::test_bytes::Cat;
using sim::test_bytes::H;
using sim::cpucard::Key;

#if NORIX_THROUGH_PCSCD
constexpr sim::ReaderRig::Mode kMode = sim::ReaderRig::Mode::Pcscd;
#else
constexpr sim::ReaderRig::Mode kMode = sim::ReaderRig::Mode::InProcess;
#endif

using money_test::Blk;
using money_test::K;
using money_test::kCardNumber;
using money_test::kContactless;
using money_test::kLoadKey;
using money_test::kMotherLoad;
using money_test::kPsamTerminal;
using money_test::kPurchaseKey;
using money_test::kSam;
using money_test::kSerial;
using money_test::kTacKey;
using money_test::kTerminal;

std::uint32_t Be32(const Bytes& b) { return std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; }

template <typename C>
Bytes B(const C& c) {
    return Bytes(c.begin(), c.end());
}

// The AID in lower case: the operations take either case.
const char* const kAidText = "d15600010180000000000001a0b0c0d0";
// 2020-07-04 05:23:00 UTC is 5F001234 seconds after 1970.
const Bytes kDateTime = H("20200704052300");
const Bytes kRandom = H("A0A1A2A3");

std::span<const std::uint8_t, 6> Span6(const Bytes& b) { return std::span<const std::uint8_t, 6>(b.data(), 6); }
std::span<const std::uint8_t, 16> Span16(const crypto::Key16& k) { return k; }

// A user card that refuses CREDIT FOR LOAD as a card does when MAC2 is wrong.
class CreditRefusingCard : public sim::cpucard::UserCard {
public:
    using UserCard::UserCard;
    Bytes Transmit(const Bytes& c) override {
        if (c.size() > 1 && c[0] == 0x80 && c[1] == 0x52) return {0x93, 0x02};
        return UserCard::Transmit(c);
    }
};

// A user card whose answer to DEBIT FOR PURCHASE comes back with a MAC2 that does not match.
class BadMac2Card : public sim::cpucard::UserCard {
public:
    using UserCard::UserCard;
    Bytes Transmit(const Bytes& c) override {
        Bytes reply = UserCard::Transmit(c);
        if (c.size() > 1 && c[0] == 0x80 && c[1] == 0x54 && reply.size() == 10) reply[7] ^= 0x01;
        return reply;
    }
};

// A PSAM that refuses the confirmation of a purchase.
class ConfirmRefusingPsam : public sim::cpucard::Psam {
public:
    using Psam::Psam;
    Bytes Transmit(const Bytes& c) override {
        if (c.size() > 1 && c[0] == 0x80 && c[1] == 0x72) return {0x93, 0x02};
        return Psam::Transmit(c);
    }
};

class Purse : public ::testing::Test {
public:  // the table rows act on the fixture
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norix-epurse-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        SetLogRoot(root_.string());
        purse::SetRegisterPath(RegisterFile());
        platform::SetFixedTime({2020, 7, 4, 5, 23, 0, 0});
        if (kMode == sim::ReaderRig::Mode::Pcscd) {
            if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
        }
        rig.Readers().AddFamily(sim::ReaderFamily::W5181);
        rig.Start();
        Fresh<sim::cpucard::UserCard, sim::cpucard::Psam>();
    }
    void TearDown() override {
        LogCloseDaily();
        SetLogRoot("/");
        purse::SetRegisterPath("");
        platform::ClearFixedTime();
        fs::remove_all(root_);
    }

    // New cards in both readers: the user card with 1200 fen, the PSAM with its terminal number
    // and the parents of the card's load and purchase keys.
    template <typename UserCardType = sim::cpucard::UserCard, typename PsamType = sim::cpucard::Psam>
    void Fresh() {
        auto u = money_test::MakeUserCard<UserCardType>(money_test::kFixedUid, kCardNumber);
        u->SetRandomSource([](std::size_t n) {
            Bytes b(n);
            for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
            return b;
        });
        auto p = money_test::MakePsam<PsamType>();
        user = u;
        psam = p;
        rig.Insert(kContactless, user);
        rig.Insert(kSam, psam);
        ClearLogs();
    }

    const sim::cpucard::Purse& Wallet() { return user->GetPurse(); }
    std::string RegisterFile() const { return (root_ / "purse_in_doubt.txt").string(); }

    void ClearLogs() {
        rig.Readers().ClearLog(rig.Readers().Find(kContactless));
        rig.Readers().ClearLog(rig.Readers().Find(kSam));
        driver->Clear();
    }
    // Commands the reader passed on, in order.
    std::vector<Bytes> Sent(const char* reader) {
        std::vector<Bytes> out;
        for (const auto& e : rig.Readers().Log(reader))
            if (e.kind == sim::ReaderEvent::Command) out.push_back(e.bytes);
        return out;
    }
    // The last command of this instruction (class 80) the reader passed on.
    Bytes LastSent(const char* reader, std::uint8_t ins) {
        Bytes last;
        for (const auto& c : Sent(reader))
            if (c.size() > 1 && c[0] == 0x80 && c[1] == ins) last = c;
        return last;
    }
    int CountSent(const char* reader, std::uint8_t ins) {
        int n = 0;
        for (const auto& c : Sent(reader)) n += c.size() > 1 && c[0] == 0x80 && c[1] == ins;
        return n;
    }
    // The daily log so far, which is then started afresh.
    std::string TakeLog() {
        LogCloseDaily();
        const fs::path file = root_ / "uvodc" / "uvodc_20200704.log";
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        in.close();
        fs::remove(file);
        return s.str();
    }

    // The operations with the fixture's keys and numbers.
    int LoadWithKey(std::uint32_t amount, const crypto::Key16& key = kLoadKey, const char* aid = kAidText) {
        balance = -1;
        counter = 0xEEEE;
        return CreditLoadKeyCard(Span6(kTerminal), Span16(key), context, aid, amount, &balance, &counter);
    }
    int LoadWithPsam(std::uint32_t amount, const char* aid = kAidText) {
        balance = -1;
        counter = 0xEEEE;
        terminalOut.fill(0xEE);
        return CreditLoadPsam(terminalOut, &balance, context, aid, kSerial, amount, &counter);
    }
    int DeductWithKey(std::uint32_t amount, const char* aid = kAidText) {
        balance = -1;
        counter = 0xEEEE;
        receipt = {};
        return ReverseKeyCard(Span6(kTerminal), Span16(kPurchaseKey), context, aid, amount, &balance, &counter,
                              &receipt);
    }
    int DeductWithPsam(std::uint32_t amount, const char* aid = kAidText) {
        balance = -1;
        counter = 0xEEEE;
        receipt = {};
        return ReversePsam(&balance, &counter, context, aid, kSerial, amount, &receipt);
    }

    sim::ReaderRig rig{kMode};
    std::shared_ptr<platform::ScriptedMessageDriver> driver = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scopedDriver{driver};
    std::shared_ptr<sim::cpucard::UserCard> user;
    std::shared_ptr<sim::cpucard::Psam> psam;
    CardOpContext context;
    std::int32_t balance = -1;
    std::uint16_t counter = 0;
    std::array<std::uint8_t, 6> terminalOut{};
    DeductionReceipt receipt;
    fs::path root_;
};

// The TAC of a purchase as the card's TAC key gives it.
std::uint32_t ExpectedPurchaseTac(std::uint32_t amount, const Bytes& terminal, const Bytes& number) {
    const Bytes a = {std::uint8_t(amount >> 24), std::uint8_t(amount >> 16), std::uint8_t(amount >> 8),
                     std::uint8_t(amount)};
    return Be32(B(crypto::Tac(K(kTacKey), Cat({a, {0x06}, terminal, number, kDateTime}))));
}

TEST_F(Purse, KeyFormLoadsAndDeducts) {
    EXPECT_EQ(GetCpuBalance(kAidText, context), 1200);

    ASSERT_EQ(LoadWithKey(500), 0);
    EXPECT_EQ(balance, 1200) << "the balance before the load";
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(Wallet().balance, 1700u);
    EXPECT_EQ(Wallet().onlineCounter, 1);
    EXPECT_EQ(GetCpuBalance(kAidText, context), 1700);
    EXPECT_EQ(TakeLog(),
              "20200704 05:23:00.000 [CPU Card CreditLoad 5]CreditForLoad ok,blance:1200,creditamount:500\r\n");
    // The date and time of MAC2 are those sent with CREDIT FOR LOAD (the card checked MAC2).
    const Bytes credit = LastSent(kContactless, 0x52);
    ASSERT_EQ(credit.size(), 17u);
    EXPECT_EQ(Bytes(credit.begin(), credit.begin() + 12), Cat({H("805200000B"), kDateTime}));

    ASSERT_EQ(DeductWithKey(300), 0);
    EXPECT_EQ(balance, 1700);
    EXPECT_EQ(counter, 0) << "the offline counter before the deduction";
    EXPECT_EQ(Wallet().balance, 1400u);
    EXPECT_EQ(Wallet().offlineCounter, 1);
    EXPECT_EQ(Wallet().onlineCounter, 1);
    // The terminal transaction number is the time in seconds, sent least significant byte first.
    EXPECT_EQ(receipt.transactionNumber, 0x5F001234u);
    const Bytes debit = LastSent(kContactless, 0x54);
    ASSERT_EQ(debit.size(), 21u);
    EXPECT_EQ(Bytes(debit.begin(), debit.begin() + 16), Cat({H("805401000F 3412005F"), kDateTime}));
    EXPECT_EQ(receipt.tac, ExpectedPurchaseTac(300, kTerminal, H("3412005F")));
    // Its last two bytes as sent (00 5F) end the session-key block.
    const crypto::Key8 sk = crypto::SessionKey(kPurchaseKey, Blk(Cat({kRandom, H("0000 005F")})));
    EXPECT_EQ(receipt.mac2, Be32(B(crypto::PurseMac(sk, H("0000012C")))));
    EXPECT_EQ(GetCpuBalance(kAidText, context), 1400);

    // The counters go on counting.
    ASSERT_EQ(LoadWithKey(100), 0);
    EXPECT_EQ(counter, 1);
    ASSERT_EQ(DeductWithKey(100), 0);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(Wallet().onlineCounter, 2);
    EXPECT_EQ(Wallet().offlineCounter, 2);
    EXPECT_EQ(Wallet().balance, 1400u);
    EXPECT_TRUE(driver->Texts().empty());
}

TEST_F(Purse, ALogThatCannotBeWrittenChangesNoResult) {
    // The log root is a plain file: the log folder can be neither found nor made under it.
    const fs::path notAFolder = root_ / "not-a-folder";
    std::ofstream(notAFolder) << "x";
    LogCloseDaily();
    SetLogRoot(notAFolder.string());

    EXPECT_EQ(LoadWithKey(500), 0);
    EXPECT_EQ(Wallet().balance, 1700u);
    EXPECT_EQ(DeductWithKey(300), 0);
    EXPECT_EQ(Wallet().balance, 1400u);
    EXPECT_TRUE(driver->Texts().empty());
    auto otherKey = crypto::Diversify(K(kMotherLoad), Blk(H("8600020201300022")));
    EXPECT_EQ(LoadWithKey(500, otherKey), -1);
    EXPECT_EQ(driver->Texts(), std::vector<std::string>{"充值权限认证失败!"});
    EXPECT_EQ(Wallet().balance, 1400u);
    EXPECT_FALSE(fs::exists(root_ / "uvodc"));
}

TEST_F(Purse, PsamFormLoadsAndDeducts) {
    ASSERT_EQ(LoadWithPsam(500), 0);
    EXPECT_EQ(balance, 1200);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(B(terminalOut), kPsamTerminal);
    EXPECT_EQ(Wallet().balance, 1700u);
    EXPECT_EQ(Wallet().onlineCounter, 1);
    // The PSAM was asked for the session key with the user card number (load key 27/12).
    const auto samSent = Sent(kSam);
    ASSERT_GE(samSent.size(), 4u);
    EXPECT_EQ(samSent[0], H("00B0960006"));
    EXPECT_EQ(samSent[1], H("00A4000002DF03"));
    EXPECT_EQ(samSent[2], Cat({H("801A271208"), kCardNumber}));
    EXPECT_EQ(TakeLog(), "") << "the PSAM form writes no daily-log lines";

    ASSERT_EQ(DeductWithPsam(300), 0);
    EXPECT_EQ(balance, 1700);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(Wallet().balance, 1400u);
    EXPECT_EQ(Wallet().offlineCounter, 1);
    EXPECT_EQ(receipt.transactionNumber, 1u) << "the PSAM's first transaction number";
    EXPECT_EQ(psam->TransactionNumber(), 2u);
    EXPECT_EQ(receipt.tac, ExpectedPurchaseTac(300, kPsamTerminal, H("00000001")));
    EXPECT_EQ(CountSent(kSam, 0x72), 1) << "the PSAM confirmed the card's MAC2";

    ASSERT_EQ(DeductWithPsam(200), 0);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(receipt.transactionNumber, 2u);
    EXPECT_EQ(Wallet().balance, 1200u);
    EXPECT_TRUE(driver->Texts().empty());
}

TEST_F(Purse, BalanceIsTheCardsAnswerOrMinusOneWithoutMessage) {
    user->Application()->purse->balance = 10000;
    EXPECT_EQ(GetCpuBalance(kAidText, context), 10000);
    EXPECT_EQ(Sent(kContactless).back(), H("805C000204"));
    EXPECT_EQ(GetCpuBalance("D15600010180000000000001A0B0C0D1", context), -1) << "no such application";
    // A GET BALANCE answer without its 4 bytes, or one byte short of them, is no balance.
    for (const char* reply : {"9000", "002710 9000"}) {
        rig.Readers().SetReply(kContactless, H("805C000204"), H(reply));
        EXPECT_EQ(GetCpuBalance(kAidText, context), -1) << reply;
    }
    rig.Remove(kContactless);
    EXPECT_EQ(GetCpuBalance(kAidText, context), -1) << "no card";
    EXPECT_TRUE(driver->Texts().empty());
}

TEST_F(Purse, KeyFormDeductionWithAWrongMac2IsDoneAndLogged) {
    // The card's own MAC2 (its last 4 bytes, after the TAC) is no mismatch.
    Fresh();
    EXPECT_EQ(DeductWithKey(300), 0);
    EXPECT_EQ(TakeLog().find("MAC2 mismatch"), std::string::npos);

    Fresh<BadMac2Card>();
    // The card answered 90 00: the purse is debited, so the deduction is reported done; the MAC2
    // that does not match goes to the daily log.
    EXPECT_EQ(DeductWithKey(300), 0);
    EXPECT_EQ(Wallet().balance, 900u);
    EXPECT_TRUE(driver->Texts().empty());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("[CPU Card Purse]DebitForPurchase MAC2 mismatch,uid:1144201745,blance:1200,amount:300"),
              std::string::npos)
        << log;
}

struct FailureRow {
    std::string name;
    std::function<void(Purse&)> arrange;
    std::function<int(Purse&)> run;
    int code;
    std::vector<std::string> messages;
    std::uint32_t balanceAfter;  // the card's purse afterwards
    std::string logLine;         // the daily log's text after the time stamp ("" none)
};

TEST_F(Purse, FailuresGiveTheirCodeAndMessage) {
    const std::string noPlatformCard = "无法检测到NORIX平台用户卡，请确定卡已插好！";
    const std::string noCard = "无法检测到用户卡，请确定卡已插好！";
    const std::string noPsam = "无法检测到PSAM卡，请确定卡已插好！";
    const std::string psamKeyFailed = "使用维护密钥加密BIN文件失败，INIT_DES失败!";
    auto noUserCard = [](Purse& t) { t.rig.Remove(kContactless); };
    auto noSam = [](Purse& t) { t.rig.Remove(kSam); };
    auto noTerminalFile = [](Purse& t) {
        auto& files = t.psam->Mf().files;
        std::erase_if(files, [](const auto& f) { return f.fid == 0x0016; });
    };
    auto noPsamDirectory = [](Purse& t) {
        auto& children = t.psam->Mf().children;
        std::erase_if(children, [](const auto& d) { return d->fid == 0xDF03; });
    };
    auto otherKey = crypto::Diversify(K(kMotherLoad), Blk(H("8600020201300022")));
    const char* otherAid = "D15600010180000000000001A0B0C0D1";
    const auto loadKey = [](std::uint32_t a) { return [a](Purse& t) { return t.LoadWithKey(a); }; };
    const auto loadPsam = [](std::uint32_t a) { return [a](Purse& t) { return t.LoadWithPsam(a); }; };
    const auto deductKey = [](std::uint32_t a) { return [a](Purse& t) { return t.DeductWithKey(a); }; };
    const auto deductPsam = [](std::uint32_t a) { return [a](Purse& t) { return t.DeductWithPsam(a); }; };
    auto nothing = [](Purse&) {};

    // clang-format off
    const std::vector<FailureRow> rows = {
        {"wrong load key: MAC1 does not match", nothing,
         [&](Purse& t) { return t.LoadWithKey(500, otherKey); }, -1, {"充值权限认证失败!"}, 1200, ""},
        {"card refuses CREDIT FOR LOAD", [](Purse& t) { t.Fresh<CreditRefusingCard>(); }, loadKey(500), 5,
         {"[充值失败!]处理出错,错误码:93 02"}, 1200,
         "[CPU Card CreditLoad 4]CreditForLoad faile,blance:1200,creditamount:500"},
        {"load beyond what the purse holds", nothing, loadKey(0xFFFFFFFFu), 4,
         {"[用户卡充值初始化]处理出错,错误码:6a 80"}, 1200,
         "[CPU Card CreditLoad 3]InitCredit faile,blance:-1,creditamount:-1"},
        {"application not on the card", nothing, [&](Purse& t) { return t.LoadWithKey(500, kLoadKey, otherAid); }, 3,
         {"[发用户卡充值选择DF]处理出错,错误码:6a 82"}, 1200,
         "[CPU Card CreditLoad 2]open cpu card app faile,blance:-1,creditamount:500"},
        {"no user card, key load", noUserCard, loadKey(500), 1, {noPlatformCard}, 1200,
         "[CPU Card CreditLoad 1]open cpu card faile,blance:-1,creditamount:500"},
        {"no user card, key deduction", noUserCard, deductKey(300), 1, {noCard}, 1200, ""},
        {"no user card, PSAM load", noUserCard, loadPsam(500), 1, {noPlatformCard}, 1200, ""},
        {"no PSAM, PSAM load", noSam, loadPsam(500), 1, {noPsam}, 1200, ""},
        {"no PSAM, PSAM deduction", noSam, deductPsam(300), 1, {noPsam}, 1200, ""},
        {"deduction above the balance, key form", nothing, deductKey(1201), 4,
         {"[用户卡充值初始化]处理出错,错误码:94 01"}, 1200, ""},
        {"deduction above the balance, PSAM form", nothing, deductPsam(1201), 4,
         {"[用户卡充值初始化]处理出错,错误码:94 01"}, 1200, ""},
        {"PSAM refuses the confirmation: the purse is debited", [](Purse& t) {
             t.Fresh<sim::cpucard::UserCard, ConfirmRefusingPsam>();
         },
         deductPsam(300), 6, {"[PSAM卡消费确认失败]处理出错,错误码:93 02"}, 900,
         "[CPU Card Purse]PSAM confirmation failed, purse debited,uid:1144201745,blance:1200,amount:300"},
        {"PSAM terminal file unreadable, load", noTerminalFile, loadPsam(500), -11,
         {"[读PSAM卡终端机编号]处理出错,错误码:00 00"}, 1200, ""},
        {"PSAM terminal file unreadable, deduction", noTerminalFile, deductPsam(300), -11,
         {"[读PSAM卡终端机编号]处理出错,错误码:00 00"}, 1200, ""},
        {"PSAM directory missing, load", noPsamDirectory, loadPsam(500), -12,
         {"[选择PSAM卡应用目录]处理出错,错误码:6a 82"}, 1200, ""},
        {"PSAM directory missing, deduction", noPsamDirectory, deductPsam(300), -12,
         {"[选择PSAM卡应用目录]处理出错,错误码:6a 82"}, 1200, ""},
        {"PSAM without the load key: its message twice", [](Purse& t) {
             std::erase_if(t.psam->Mf().FindChild(0xDF03)->keys, [](const Key& k) { return k.type == 0x27; });
         },
         loadPsam(500), -1, {psamKeyFailed, psamKeyFailed}, 1200, ""},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        row.arrange(*this);
        ClearLogs();
        EXPECT_EQ(row.run(*this), row.code);
        EXPECT_EQ(driver->Texts(), row.messages);
        EXPECT_EQ(user->GetPurse().balance, row.balanceAfter);
        const std::string log = TakeLog();
        EXPECT_EQ(log.empty() ? "" : log.substr(22, log.size() - 24), row.logLine);
        if (row.code == 5) {
            EXPECT_EQ(balance, -1);
            EXPECT_EQ(counter, 0);
        }
    }
}

TEST_F(Purse, AidTextOtherThan32HexDigitsIsRefusedBeforeAnythingIsSent) {
    // clang-format off
    const char* const texts[] = {
        "D15600010180000000000001A0B0C0D",    // 31 digits
        "D15600010180000000000001A0B0C0D00",  // 33 digits
        "D15600010180000000000001A0B0C0DG",   // not hexadecimal
        "D1560001018000000000 001A0B0C0D0",   // a space
        "",
        nullptr,
    };
    // clang-format on
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "(null)");
        ClearLogs();
        EXPECT_EQ(GetCpuBalance(text, context), -1);
        EXPECT_TRUE(driver->Texts().empty()) << "the balance shows no message";
        EXPECT_EQ(LoadWithKey(500, kLoadKey, text), 3);
        EXPECT_EQ(LoadWithPsam(500, text), 3);
        EXPECT_EQ(DeductWithKey(300, text), 3);
        EXPECT_EQ(DeductWithPsam(300, text), 3);
        const std::string load = "[发用户卡充值选择DF]处理出错,应用标识须为32位十六进制数字";
        const std::string deduct = "[用户卡充值冲正选择DF]处理出错,应用标识须为32位十六进制数字";
        EXPECT_EQ(driver->Texts(), (std::vector<std::string>{load, load, deduct, deduct}));
        EXPECT_TRUE(Sent(kContactless).empty());
        EXPECT_TRUE(Sent(kSam).empty());
        // Through pcscd the service itself may power a card up; in-process nothing does.
        if (kMode == sim::ReaderRig::Mode::InProcess) {
            EXPECT_TRUE(rig.Readers().Log(kContactless).empty()) << "the user card was not even powered";
            EXPECT_TRUE(rig.Readers().Log(kSam).empty());
        }
        EXPECT_EQ(Wallet().balance, 1200u);
        EXPECT_NE(TakeLog().find("[CPU Card CreditLoad 2]open cpu card app faile,blance:-1,creditamount:500"),
                  std::string::npos);
    }
}

// The tests that put a card back right after a reader knob pulled it run in-process only:
// through pcscd the card's return within one poll period is not seen, because pcscd marked the
// reader empty already when the engine let go of the pulled card.
#if !NORIX_THROUGH_PCSCD

// A card that leaves the field around CREDIT FOR LOAD or DEBIT FOR PURCHASE (the fifth command to
// the user card: UID, SELECT, READ BINARY of the card number, INITIALIZE, then the transaction).
struct LostReplyRow {
    std::string name;
    sim::ReaderKnobs knobs;
    bool load;
    bool psamForm;
    bool cardActed;  // whether the card carried the transaction out before it left
};

TEST_F(Purse, LostReplyIsReportedAndTheRetryNeverRepeatsIt) {
    const std::string loadUnknown =
        "充值结果未知：卡片未应答。请将同一张卡放回后重新充值同一金额，系统将先核对卡上计数器，不会重复充值!";
    const std::string deductUnknown =
        "扣款结果未知：卡片未应答。请将同一张卡放回后重新扣款同一金额，系统将先核对卡上计数器，不会重复扣款!";
    // clang-format off
    const std::vector<LostReplyRow> rows = {
        {"load, card pulled after CREDIT", {.pullCardAfter = 5}, true, false, true},
        {"load, card pulled before CREDIT arrived", {.pullCardAt = 5}, true, false, false},
        {"PSAM load, card pulled after CREDIT", {.pullCardAfter = 5}, true, true, true},
        {"deduction, card pulled after DEBIT", {.pullCardAfter = 5}, false, false, true},
        {"deduction, card pulled before DEBIT arrived", {.pullCardAt = 5}, false, false, false},
        {"PSAM deduction, card pulled after DEBIT", {.pullCardAfter = 5}, false, true, true},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh();
        auto run = [&] {
            return row.load ? (row.psamForm ? LoadWithPsam(500) : LoadWithKey(500))
                            : (row.psamForm ? DeductWithPsam(300) : DeductWithKey(300));
        };
        const std::uint8_t ins = row.load ? 0x52 : 0x54;
        const std::uint32_t after = row.load ? 1700 : 900;
        rig.Readers().SetKnobs(kContactless, row.knobs);

        EXPECT_EQ(run(), 5);
        EXPECT_EQ(Sent(kContactless)[4][1], ins) << "the knob hit the transaction command";
        EXPECT_EQ(balance, -1);
        EXPECT_EQ(counter, 0);
        EXPECT_EQ(driver->Texts(), std::vector<std::string>{row.load ? loadUnknown : deductUnknown});
        EXPECT_EQ(Wallet().balance, row.cardActed ? after : 1200u);
        EXPECT_NE(TakeLog().find("reply lost, outcome unknown"), std::string::npos);
        const std::uint32_t firstNumber = receipt.transactionNumber;
        if (!row.load) {
            EXPECT_NE(firstNumber, 0u) << "the number of the deduction in doubt";
        }

        // The same card back, the same transaction again.
        rig.Readers().SetKnobs(kContactless, {});
        rig.Insert(kContactless, user);
        ClearLogs();
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(driver->Texts().empty());
        EXPECT_EQ(balance, 1200) << "the balance before the one transaction";
        EXPECT_EQ(counter, 0);
        EXPECT_EQ(Wallet().balance, after) << "carried out once";
        EXPECT_EQ(row.load ? Wallet().onlineCounter : Wallet().offlineCounter, 1);
        EXPECT_EQ(CountSent(kContactless, ins), row.cardActed ? 0 : 1);
        if (!row.load && row.cardActed) {
            EXPECT_EQ(receipt.transactionNumber, firstNumber) << "the number of the one deduction";
        }
        EXPECT_NE(TakeLog().find(row.cardActed ? "settled: done" : "settled: not done"), std::string::npos);

        // The retry settled it: the next transaction is a new one.
        ClearLogs();
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(CountSent(kContactless, ins), 1);
        EXPECT_EQ(row.load ? Wallet().onlineCounter : Wallet().offlineCounter, 2);
    }
}

// The card leaves again while the retry asks it about the transaction in doubt: the retry stops
// before its own INITIALIZE and keeps the transaction in doubt, so that the try after it still
// settles it instead of carrying it out a second time.
TEST_F(Purse, RetryWhoseCardDoesNotAnswerKeepsTheTransactionInDoubt) {
    const std::string noAnswer = "上次未确认的交易尚未核对：卡片未应答，请将同一张卡放好后重试!";
    for (const bool load : {true, false}) {
        SCOPED_TRACE(load ? "load" : "deduction");
        Fresh();
        auto run = [&] { return load ? LoadWithKey(500) : DeductWithKey(300); };
        const std::uint8_t ins = load ? 0x52 : 0x54;
        const std::uint32_t after = load ? 1700 : 900;
        rig.Readers().SetKnobs(kContactless, {.pullCardAfter = 5});
        EXPECT_EQ(run(), 5);
        ASSERT_EQ(Wallet().balance, after);

        // UID, SELECT, the card number, then the INITIALIZE that asks for the counters: the card
        // is gone.
        rig.Readers().SetKnobs(kContactless, {.pullCardAt = 4});
        rig.Insert(kContactless, user);
        ClearLogs();
        EXPECT_EQ(run(), 4);
        EXPECT_EQ(driver->Texts(), std::vector<std::string>{noAnswer});
        EXPECT_NE(TakeLog().find("settled: no answer"), std::string::npos);

        rig.Readers().SetKnobs(kContactless, {});
        rig.Insert(kContactless, user);
        ClearLogs();
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(CountSent(kContactless, ins), 0) << "not carried out a second time";
        EXPECT_EQ(Wallet().balance, after);
        EXPECT_EQ(load ? Wallet().onlineCounter : Wallet().offlineCounter, 1);
        EXPECT_NE(TakeLog().find("settled: done"), std::string::npos);
    }
}

#endif  // !NORIX_THROUGH_PCSCD

TEST_F(Purse, ReplyLostWhileTheCardStaysIsSettledAtOnce) {
    // The reply of CREDIT FOR LOAD comes back broken; the card is still in the field.
    rig.Readers().SetKnobs(kContactless, {.shortReplyAt = 5});
    EXPECT_EQ(LoadWithKey(500), 0);
    EXPECT_EQ(balance, 1200);
    EXPECT_EQ(Wallet().balance, 1700u);
    EXPECT_TRUE(driver->Texts().empty());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("settled: done"), std::string::npos);
    EXPECT_NE(log.find("[CPU Card CreditLoad 5]CreditForLoad ok,blance:1200,creditamount:500"), std::string::npos);
}

#if !NORIX_THROUGH_PCSCD
TEST_F(Purse, AnotherTransactionAfterAnUnknownOneSaysWhatHappenedFirst) {
    rig.Readers().SetKnobs(kContactless, {.pullCardAfter = 5});
    EXPECT_EQ(LoadWithKey(500), 5);
    rig.Readers().SetKnobs(kContactless, {});
    rig.Insert(kContactless, user);
    ClearLogs();
    // Not a repetition (another amount): the earlier load is reported done, this one goes ahead.
    EXPECT_EQ(LoadWithKey(200), 0);
    EXPECT_EQ(driver->Texts(), std::vector<std::string>{"上次未确认的充值已在卡上完成!"});
    EXPECT_EQ(balance, 1700);
    EXPECT_EQ(Wallet().balance, 1900u);
    EXPECT_EQ(Wallet().onlineCounter, 2);
}

#endif  // !NORIX_THROUGH_PCSCD

}  // namespace
