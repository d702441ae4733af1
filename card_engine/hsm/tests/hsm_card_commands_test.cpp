// The HSM commands that end at a card, through the reader connection on the simulated readers:
// a PSAM in the contact reader, the simulated HSM interface server behind the client.
#include "card_engine/hsm/hsm_card_commands.h"

#include <cstring>

#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/hsm/tests/hsm_test_support.h"
#include "card_engine/reader/cpcsc.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"
#include "sim/cpucard/tests/card_commands.h"
#include "sim/readers/reader_rig.h"

namespace hsmtest {
namespace {

using sim::cpucard::Psam;
using sim::cpucard::test::H;
using sim::cpucard::test::K;

const char* const kContact = "Watchdata W5181 Contact Reader";
const Bytes kGetChallenge = H("0084000004");
// The factory transport key, which the simulated HSM also holds as its undiversified slot 0.
const sim::crypto::Key16 kTransport = K("C80E3A91F25B7D06E4A9C13B8F5D2E70");
const std::uint8_t kWriteKeyHead[5] = {0x84, 0xD4, 0x00, 0x00, 0x1C};
const std::uint8_t kMfKeyRecord[3] = {0x00, 0x00, 0x00};
const std::uint8_t kMaintenanceRecord[3] = {0x01, 0x00, 0x00};

std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

class HsmCardTest : public HsmClientTest {
protected:
    void SetUp() override {
        HsmClientTest::SetUp();
        rig_.Readers().AddFamily(sim::ReaderFamily::W5181);
        rig_.Start();
        rig_.Insert(kContact, psam_);
        reader_ = std::make_unique<CPCSC>();  // on the rig's PC/SC service, now in place
        ASSERT_EQ(reader_->Connect(kSlotContact), 0xFFFFFFFFu);
        FormatDiversifier(diversifier_, 0x01020304);
        CreateClient();
        WaitConnected();
    }

    // The commands the card was sent, in order.
    std::vector<Bytes> CardCommands() {
        std::vector<Bytes> commands;
        for (const sim::ReaderEvent& event : rig_.Readers().Log(kContact))
            if (event.kind == sim::ReaderEvent::Command) commands.push_back(event.bytes);
        return commands;
    }

    // The PSAM with its MF main control key (HSM key 4) and maintenance key (HSM key 5), both
    // diversified by the enterprise id, loaded through the HSM.
    void LoadMfKeys() {
        ASSERT_EQ(HsmExternalAuthenticate(0, *reader_, "auth", diversifier_, 0, 0), 0);
        ASSERT_EQ(HsmLoadKey("mf key", *reader_, kWriteKeyHead, kMfKeyRecord, 3, diversifier_, 4, 2, 0, 0), 0);
        ASSERT_EQ(HsmLoadKey("maintenance", *reader_, kWriteKeyHead, kMaintenanceRecord, 3, diversifier_, 5, 2, 4, 2),
                  0);
    }

    std::shared_ptr<Psam> psam_ = std::make_shared<Psam>(kTransport);
    sim::ReaderRig rig_{sim::ReaderRig::Mode::InProcess};
    std::unique_ptr<CPCSC> reader_;
    std::uint8_t diversifier_[16];
};

TEST_F(HsmCardTest, KeysMacsAndCryptogramsFromTheHsmAreAcceptedByThePsam) {
    LoadMfKeys();
    const Bytes info = H("8888002000010000000101010000");
    ASSERT_EQ(HsmUpdateBinaryMac(diversifier_, "info", *reader_, 0x15, 2, 5, info.data(), 14, 0), 0);
    const Bytes selectMf = H("00A40000023F00");
    ASSERT_TRUE(reader_->Exchange(selectMf.data(), selectMf.size()).StatusIs(0x90, 0x00));
    EXPECT_EQ(HsmExternalAuthenticate(0, *reader_, "auth", diversifier_, 2, 4), 0);
    EXPECT_TRUE(messages_->Texts().empty());

    const Bytes readInfo = H("00B095000E");
    ApduReply reply = reader_->Exchange(readInfo.data(), readInfo.size());
    EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + static_cast<long>(reply.length)), [&] {
        Bytes b = info;
        b.push_back(0x90);
        b.push_back(0x00);
        return b;
    }());
    // The secured write went out as 04 D6 95 00 12, the 14 bytes and 4 MAC bytes.
    auto commands = CardCommands();
    auto write = std::find_if(commands.begin(), commands.end(), [](const Bytes& c) { return c[0] == 0x04; });
    ASSERT_NE(write, commands.end());
    EXPECT_EQ(write->size(), 23u);
    EXPECT_EQ(Bytes(write->begin(), write->begin() + 5), H("04D6950012"));
}

// A CPU user card as the issue loads it through the HSM: the application main key written by the
// control under the transport key, then the maintenance and TAC keys by the HSM under its key 0x34
// (the application main key), diversified for the card; the public-information file then takes a
// MAC under the new maintenance key.
TEST_F(HsmCardTest, UserCardKeysLoadedByTheHsmProtectItsFiles) {
    const Bytes aid = H("D15600000545464D4D4F4E45593031FF");
    const sim::crypto::Key16 vendorTransport = K("404142434445464748494A4B4C4D4E4F");
    const Bytes mainKey = H("9B27E05CD318A4F67E0B952C1DA83F60");
    rig_.Insert("Watchdata W5181 Contactless Reader",
                std::make_shared<sim::cpucard::UserCard>(aid, vendorTransport, 1, H("11223344")));
    CPCSC card;
    ASSERT_NE(card.Connect(kSlotContactless), 0u);
    ASSERT_TRUE(card.SelectDfName(std::span<const std::uint8_t, 16>(aid.data(), 16)));
    ASSERT_EQ(card.ExternalAuthenticate(0, 4, std::span<const std::uint8_t, 16>(vendorTransport.data(), 16)), 0);
    ASSERT_EQ(card.WriteKeyOfType(0x39, std::span<const std::uint8_t, 16>(mainKey.data(), 16),
                                  std::span<const std::uint8_t, 16>(vendorTransport.data(), 16)),
              0);

    std::uint8_t d[24];
    BuildDiversifier24(d, 0x00000007, 12345678);
    const std::uint8_t maintenanceHead[5] = {0x84, 0xD4, 0x01, 0x01, 0x1C};
    const std::uint8_t maintenanceRecord[5] = {0xF6, 0xF0, 0xF0, 0xFF, 0x33};
    const std::uint8_t tacRecord[5] = {0xF4, 0xF0, 0xF0, 0x01, 0x00};
    ASSERT_EQ(HsmLoadKey("maintenance", card, maintenanceHead, maintenanceRecord, 5, d, 32, 3, 0x34, 0), 0);
    EXPECT_EQ(HsmLoadKey("tac", card, maintenanceHead, tacRecord, 5, d, 23, 3, 0x34, 0), 0);

    Bytes info(30);
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(HsmUpdateBinaryMac(d, "info", card, 0x15, 3, 32, info.data(), 30, 0), 0);
    const Bytes read = H("00B095001E");
    ApduReply reply = card.Exchange(read.data(), read.size());
    ASSERT_TRUE(reply.StatusIs(0x90, 0x00));
    EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 30), info);
    // A MAC under another slot's key is refused by the card.
    EXPECT_EQ(HsmUpdateBinaryMac(d, "info", card, 0x15, 3, 33, info.data(), 30, 0), -6);
    EXPECT_EQ(messages_->Texts().size(), 1u);
}

TEST_F(HsmCardTest, CardThatRefusesGivesMinusSixWithItsStatus) {
    // The cryptogram of another key: the card answers with an error status.
    EXPECT_EQ(HsmExternalAuthenticate(0, *reader_, "auth", diversifier_, 2, 5), -6);
    auto texts = messages_->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(Utf8(u8"[auth]加载密钥写卡密钥指令失败，错误代码为:"), 0), 0u) << texts[0];
}

TEST_F(HsmCardTest, HsmRefusalSendsNothingToTheCard) {
    server_.SetFaults({.errorCode = 0x31});
    EXPECT_EQ(HsmLoadKey("mf key", *reader_, kWriteKeyHead, kMfKeyRecord, 3, diversifier_, 4, 2, 0, 0), -2);
    EXPECT_EQ(messages_->Texts(),
              std::vector<std::string>{Utf8(u8"[mf key]加密机加密指令失败,加密机返回的错误代码是:31.")});
    EXPECT_EQ(CardCommands(), std::vector<Bytes>{kGetChallenge});
}

TEST_F(HsmCardTest, FailedChallengeGivesMinusOneWithoutMessageOrRequest) {
    rig_.Readers().SetReply(kContact, kGetChallenge, H("6D00"));
    EXPECT_EQ(HsmExternalAuthenticate(0, *reader_, "auth", diversifier_, 0, 0), -1);
    EXPECT_EQ(HsmLoadKey("mf key", *reader_, kWriteKeyHead, kMfKeyRecord, 3, diversifier_, 4, 2, 0, 0), -1);
    const Bytes data(6, 0x11);
    EXPECT_EQ(HsmUpdateBinaryMac(diversifier_, "data", *reader_, 0x16, 2, 5, data.data(), 6, 0), -1);
    EXPECT_TRUE(messages_->Texts().empty());
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HsmCardTest, UnusableKeyRecordIsNeverSentToTheCard) {
    const std::string unusable = Utf8(u8"[mf key]通信失败(接收加密机接口服务器数据失败)！");
    struct Case {
        const char* what;
        sim::hsm::HsmSimFaults faults;
    };
    // clang-format off
    const Case cases[] = {
        {"record length not what Lc announces", {.patchOffset = 10, .patchValue = 16}},
        {"reply shorter than its record", {.replyLength = 20}},
        // 11 bytes before the 24-byte record, then its 4-byte MAC: 39 bytes in all.
        {"reply one byte short of its record and MAC", {.replyLength = 38}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_.Readers().ClearLog(rig_.Readers().Find(kContact));
        server_.SetFaults(c.faults);
        EXPECT_EQ(HsmLoadKey("mf key", *reader_, kWriteKeyHead, kMfKeyRecord, 3, diversifier_, 4, 2, 0, 0), -5);
        EXPECT_EQ(messages_->Texts().back(), unusable);
        EXPECT_EQ(CardCommands(), std::vector<Bytes>{kGetChallenge});
    }
    // A reply that ends with the MAC is whole.
    server_.SetFaults({.replyLength = 39});
    EXPECT_EQ(HsmLoadKey("mf key", *reader_, kWriteKeyHead, kMfKeyRecord, 3, diversifier_, 4, 2, 0, 0), 0);
}

// Only 90 00 is success: any other status, 90 xx among them, is the card's refusal.
TEST_F(HsmCardTest, CardAnswerOtherThanNineThousandIsARefusal) {
    const Bytes apdu = H("00820000081122334455667788");
    struct Case {
        const char* answer;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"9000", 0, ""},
        {"9001", -6, Utf8(u8"[send]加载密钥写卡密钥指令失败，错误代码为:90 01.")},
        {"9100", -6, Utf8(u8"[send]加载密钥写卡密钥指令失败，错误代码为:91 00.")},
        {"6300", -6, Utf8(u8"[send]加载密钥写卡密钥指令失败，错误代码为:63 00.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto before = messages_->Texts().size();
        rig_.Readers().SetReply(kContact, apdu, H(c.answer));
        EXPECT_EQ(HsmSendCardApdu(*reader_, apdu.data(), "send", static_cast<int>(apdu.size())), c.code);
        const auto texts = messages_->Texts();
        if (c.message.empty()) {
            EXPECT_EQ(texts.size(), before);
        } else {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), c.message);
        }
    }
}

TEST_F(HsmCardTest, ServerDownFailsAtOnceWithMinusFour) {
    cm_north_destroy();
    server_.SetFaults({.refuse = true});
    CreateClient();
    EXPECT_EQ(HsmExternalAuthenticate(0, *reader_, "auth", diversifier_, 0, 0), -4);
    EXPECT_EQ(messages_->Texts(),
              std::vector<std::string>{Utf8(u8"[auth]通信失败(无法将指令发送到加密机接口服务器)！加密机接口服务器127.0.0.1:") +
                                       std::to_string(server_.Port()) +
                                       Utf8(u8"无法连接(设置NORIX_HSM_HOST、NORIX_HSM_PORT)。")});
}

TEST_F(HsmCardTest, NoCardGivesMinusFiveWithItsMessage) {
    CPCSC unconnected;
    const Bytes apdu = H("0082000008");
    EXPECT_EQ(HsmSendCardApdu(unconnected, apdu.data(), "send", static_cast<int>(apdu.size())), -5);
    EXPECT_EQ(messages_->Texts(), std::vector<std::string>{Utf8(u8"[send]加载密钥写卡指令失败！")});
}

}  // namespace
}  // namespace hsmtest
