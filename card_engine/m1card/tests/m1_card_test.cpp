// M1 user cards on a simulated Mifare Classic 1K behind each reader family: the issue and its
// exact writes, the wallet with its record ring, the wash, the small wallets, the personal data
// and the trade list, and the ways a card can fail a transaction (a card pulled after each write,
// damaged blocks, foreign keys). In-process, and (built with NORIX_THROUGH_PCSCD) the same cases
// through a real pcscd with the project's reader driver.
#include "card_engine/log/log.h"
#include "card_engine/m1card/m1_card.h"
#include "card_engine/purse_register/purse_register.h"
#include "card_engine/util/convert.h"
#include "platform/clock/clock.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/mifare/mifare_card.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::Bytes;
using sim::ReaderFamily;
using sim::ReaderRig;
using sim::mifare::Block;
using sim::mifare::MifareClassic1K;

#if NORIX_THROUGH_PCSCD
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::Pcscd;
#else
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::InProcess;
#endif

const std::array<std::uint8_t, 4> kUid = {0x11, 0x22, 0x33, 0x44};
constexpr std::uint32_t kSerial = 30201005;

struct Family {
    ReaderFamily family;
    const char* name;
};
// clang-format off
const Family kFamilies[] = {
    {ReaderFamily::W5181, "W5181"},
    {ReaderFamily::EastRiver, "EastRiver"},
    {ReaderFamily::D5, "D5"},
};
// clang-format on

Block B(std::initializer_list<std::uint8_t> bytes) {
    Block b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

// The register's key of the wallet (sector 2) of the card with this application serial.
purse::CardKey WalletKey(std::uint32_t appSerial = kSerial) {
    std::uint8_t bcd[4];
    IntToBcd(4, static_cast<std::int32_t>(appSerial), bcd);
    return {{bcd, bcd + 4}, {'M', '1', 2}};
}

// A wallet write of the card of kSerial (or `appSerial`) recorded as in doubt in the register.
void RecordWalletWriteInDoubt(std::uint32_t amount, std::uint32_t balanceBefore, std::uint16_t counterBefore,
                              std::uint32_t uid = 0, std::uint32_t appSerial = kSerial) {
    purse::InDoubt doubt;
    doubt.key = WalletKey(appSerial);
    doubt.amount = amount;
    doubt.balanceBefore = balanceBefore;
    doubt.counterBefore = counterBefore;
    doubt.uid = uid;
    purse::Register reg;
    ASSERT_TRUE(reg.Record(doubt)) << reg.Describe();
}

M1SectorLayout Layout(const char* text) {
    M1SectorLayout layout{};
    EXPECT_EQ(ParseM1SectorDef(text, &layout), 0) << text;
    return layout;
}

class M1CardTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        if (kMode == ReaderRig::Mode::Pcscd && !ReaderRig::WhyNoPcscd().empty())
            GTEST_SKIP() << ReaderRig::WhyNoPcscd();
        rig = std::make_unique<ReaderRig>(kMode);
        rig->Readers().AddFamily(GetParam().family);
        contactless = sim::NamesOf(GetParam().family).contactless;
        card = std::make_shared<MifareClassic1K>(kUid);
        rig->Readers().Insert(contactless, card);
        rig->Start();
        // Sector keys as the key derivation leaves them: six distinct slots.
        for (int slot : {0, 1, 4, 5, 34, 35})
            for (int i = 0; i < 16; ++i) keys.slot[slot][i] = static_cast<std::uint8_t>(slot * 7 + i + 1);
        std::string folder = (fs::temp_directory_path() / "norix-m1card-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        root = folder;
        SetLogRoot(root.string());
        purse::SetRegisterPath((root / "register.txt").string());
        platform::SetFixedTime({2026, 12, 12, 9, 30, 0, 0});
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        purse::SetRegisterPath("");
        platform::ClearFixedTime();
        if (!root.empty()) fs::remove_all(root);
    }

    M1Key Slot(int slot) const { return M1SlotKey(keys, slot); }

    int Issue(const M1SectorLayout& layout, int appMode = 0, std::uint32_t serial = kSerial) {
        std::uint32_t uid = 0;
        const int r = IssueM1Card(ctx, layout, serial, M1Key(kM1TransportKey), keys, "110101199001011234",
                                  "\xd5\xc5\xc8\xfd", appMode, 'X', &uid);
        if (r == 0) {
            EXPECT_EQ(uid, 0x44332211u);
        }
        return r;
    }

    struct Money {
        int result;
        std::int32_t balance;
        std::uint16_t serial;
        std::int32_t incomplete;
    };
    Money Credit(const M1SectorLayout& layout, std::uint32_t amount, std::uint32_t op = 7,
                 std::uint32_t serial = kSerial) {
        Money m{0, -1, 0, 0};
        m.result = M1CardByCreditLoad(&m.balance, &m.serial, ctx, layout, Slot(34), Slot(4), amount, op, serial,
                                      &m.incomplete);
        return m;
    }
    Money Deduct(const M1SectorLayout& layout, std::uint32_t amount, std::uint32_t op = 8,
                 std::uint32_t serial = kSerial) {
        Money m{0, -1, 0, 0};
        m.result =
            M1CardByDeduction(&m.balance, &m.serial, ctx, layout, Slot(34), Slot(4), amount, op, serial, &m.incomplete);
        return m;
    }
    std::int32_t Balance(const M1SectorLayout& layout) { return GetM1Balance(ctx, Slot(34), layout); }

    std::string TradeList(const M1SectorLayout& layout, int* result = nullptr) {
        char text[1024] = {};
        std::uint32_t uid = 0;
        const int r = ReadM1TradeList(text, sizeof text, &uid, ctx, layout, Slot(34));
        if (result) *result = r;
        EXPECT_EQ(uid, 0x44332211u);
        return text;
    }

    int Wash(const M1SectorLayout& layout) {
        return FormatM1Card(Slot(5), Slot(35), ctx, layout, Slot(1), M1Key(kM1TransportKey), M1Key(kM1TransportKey));
    }

    // The blocks written since the last call, in order.
    std::vector<int> Written() {
        std::vector<int> blocks;
        const std::size_t index = rig->Readers().Find(contactless);
        for (const sim::ReaderEvent& e : rig->Readers().Log(index)) {
            if (e.kind != sim::ReaderEvent::Command) continue;
            const Bytes& c = e.bytes;
            if (c.size() == 22 && c[0] == 0x80 && c[1] == 0x11 && c[2] == 0x04) blocks.push_back(c[5]);
            if (c.size() == 21 && c[0] == 0xFF && c[1] == 0xD6) blocks.push_back(c[3]);
        }
        rig->Readers().ClearLog(index);
        return blocks;
    }

    std::string DailyLog() const {
        std::ifstream in(root / "uvodc" / "uvodc_20261212.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Seals a block of the card as the platform writes it.
    void ProgramSealed(int block, Block b) {
        M1Block m;
        std::copy(b.begin(), b.end(), m.begin());
        SealM1Block(m);
        std::copy(m.begin(), m.end(), b.begin());
        card->Program(block, b);
    }

    Block Trailer(int slotA, std::array<std::uint8_t, 4> access, int slotB) const {
        const M1Block t = M1Trailer(Slot(slotA), access, Slot(slotB));
        Block b;
        std::copy(t.begin(), t.end(), b.begin());
        return b;
    }

    std::shared_ptr<platform::ScriptedMessageDriver> boxes = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scopedBoxes{boxes};
    std::unique_ptr<ReaderRig> rig;
    std::shared_ptr<MifareClassic1K> card;
    std::string contactless;
    EnterpriseKeyTable keys;
    CardOpContext ctx;
    fs::path root;
};

// What the wash leaves: data blocks zero, every trailer of the washed sectors the transport
// trailer the platform writes (general-purpose byte 00), sector 0's manufacturer block as it was.
Block TransportWritten() {
    const M1Block t = M1Trailer(M1Key(kM1TransportKey), kM1AccessTransport, M1Key(kM1TransportKey));
    Block transport;
    std::copy(t.begin(), t.end(), transport.begin());
    return transport;
}

void ExpectWashed(const MifareClassic1K& card, std::initializer_list<int> sectors) {
    const Block transport = TransportWritten();
    for (int s : sectors) {
        for (int n = s == 0 ? 1 : 0; n < 3; ++n) EXPECT_EQ(card.BlockAt(s * 4 + n), Block{}) << "block " << s * 4 + n;
        EXPECT_EQ(card.BlockAt(s * 4 + 3), transport) << "sector " << s;
    }
    EXPECT_EQ(card.BlockAt(0), sim::mifare::ManufacturerBlock(kUid));
}

const char* const kEmptyLine = "0,0,00,0,2000-01-01 00:00:00,0A\r\n";

TEST_P(M1CardTest, IssueWritesTrailersThenIdentificationThenWallet) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    EXPECT_EQ(Written(), (std::vector<int>{7, 11, 15, 19, 23, 6, 4, 5, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22}));
    EXPECT_EQ(card->BlockAt(7), Trailer(4, {0x78, 0x77, 0x88, 0x00}, 5));
    for (int s = 2; s <= 5; ++s) EXPECT_EQ(card->BlockAt(s * 4 + 3), Trailer(34, {0x7F, 0x07, 0x88, 0x00}, 35));
    for (int s : {0, 6, 15}) EXPECT_EQ(card->BlockAt(s * 4 + 3), sim::mifare::TransportTrailer());
    EXPECT_EQ(card->BlockAt(4), B({0x30, 0x20, 0x10, 0x05, 0x05, 'X'}));
    EXPECT_EQ(card->BlockAt(5), B({0x30, 0x20, 0x10, 0x05, 0x0C, 0x85, 0x02, 0x05}));
    EXPECT_EQ(card->BlockAt(6), B({'1', '1', '0', '1', '0', '1', '1', '9', 0xD5, 0xC5, 0xC8, 0xFD}));
    EXPECT_EQ(card->BlockAt(8), Block{});
    const Block wallet =
        B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0,
           static_cast<std::uint8_t>(LuhnDigit15(B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}).data()))});
    EXPECT_EQ(card->BlockAt(9), wallet);
    EXPECT_EQ(card->BlockAt(10), wallet);
    for (int b : {12, 13, 14, 16, 17, 18, 20, 21, 22})
        EXPECT_EQ(card->BlockAt(b), B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
    EXPECT_EQ(TradeList(layout), [] {
        std::string s;
        for (int i = 0; i < 9; ++i) s += kEmptyLine;
        return s;
    }());
    EXPECT_TRUE(boxes->Texts().empty());
    std::uint8_t data[8];
    ASSERT_EQ(DetectM1UserCard(ctx, data), 0);
    EXPECT_EQ(Bytes(data, data + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44}));
}

TEST_P(M1CardTest, AppModeOneWritesTheIdentificationPartOnly) {
    const M1SectorLayout layout = Layout("12345,6,789ABCDEF0");
    ASSERT_EQ(Issue(layout, kM1AppModeIdOnly), 0);
    EXPECT_EQ(Written(), (std::vector<int>{7, 27, 6, 4}));
    for (int s = 2; s <= 5; ++s) EXPECT_EQ(card->BlockAt(s * 4 + 3), sim::mifare::TransportTrailer());
    EXPECT_EQ(card->BlockAt(27), Trailer(0, {0x78, 0x77, 0x88, 0x00}, 1));
    // The wash finishes the wallet sectors that were never issued with the transport key.
    ASSERT_EQ(Wash(layout), 0);
    ExpectWashed(*card, {1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST_P(M1CardTest, FullLifeCycle) {
    // Sector 0 and 15 are protected, so that they can become small wallets.
    const M1SectorLayout layout = Layout("12345,6789ABCDEF0,");
    ASSERT_EQ(Issue(layout), 0);
    EXPECT_EQ(card->BlockAt(3), Trailer(0, {0x78, 0x77, 0x88, 0x00}, 1));

    Money m = Credit(layout, 500, 7);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.balance, 0);
    EXPECT_EQ(m.serial, 1);
    EXPECT_EQ(m.incomplete, 0);
    const std::uint32_t t = M1RecordTimeNow();
    EXPECT_EQ(t, 850383000u);  // 2026-12-12 09:30:00 UTC
    M1WalletBlock w = M1WalletBlock::Parse([&] {
        M1Block b;
        const Block c = card->BlockAt(9);
        std::copy(c.begin(), c.end(), b.begin());
        return b;
    }());
    EXPECT_EQ(w.balance, 500u);
    EXPECT_EQ(w.counter, 1);
    EXPECT_EQ(w.serial, 1);
    EXPECT_EQ(w.nextRecord, 13);
    EXPECT_EQ(card->BlockAt(9), card->BlockAt(10));
    const Block record = card->BlockAt(12);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 15),
              (Bytes{0x00, 0x01, 0xF4, 0x01, 0x00, 0x00, 0x88, 0, 0, 0, 7, 0x32, 0xAF, 0xD0, 0x98}));

    m = Deduct(layout, 200, 8);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.balance, 500);
    EXPECT_EQ(m.serial, 2);
    EXPECT_EQ(Balance(layout), 300);

    // Ten more: the ring of nine wraps, the oldest records are overwritten.
    for (int i = 0; i < 10; ++i) {
        platform::SetFixedTime({2026, 12, 12, 10, i, 0, 0});
        m = Credit(layout, 100 + i, 100 + i);
        ASSERT_EQ(m.result, 0) << i;
        EXPECT_EQ(m.balance, 300 + 100 * i + i * (i - 1) / 2);
    }
    EXPECT_EQ(Balance(layout), 300 + 1000 + 45);
    // Serials 1 to 12 went to blocks 12,13,14,16,17,18,20,21,22,12,13,14: blocks hold 10,11,12,4..9.
    std::string expected;
    auto line = [](int serial, int amount, const char* kind, int op, int minute) {
        char text[128];
        std::snprintf(text, sizeof text, "%d,%d,%s,%d,2026-12-12 10:%02d:00,", serial, amount, kind, op, minute);
        return std::string(text);
    };
    const std::string list = TradeList(layout);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(list.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 9u);
    const int serialAt[9] = {10, 11, 12, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 9; ++i) {
        const int k = serialAt[i] - 3;  // the k-th of the ten credits
        EXPECT_EQ(lines[i].substr(0, lines[i].size() - 2), line(serialAt[i], 100 + k, "88", 100 + k, k)) << i;
        const Block b = card->BlockAt(i / 3 * 4 + 12 + i % 3);
        char check[3];
        std::snprintf(check, sizeof check, "%02X", b[15]);
        EXPECT_EQ(lines[i].substr(lines[i].size() - 2), check);
    }

    // Personal data: the holder block and the info byte only.
    const Block idBlock = card->BlockAt(4);
    std::uint32_t uid = 0;
    ASSERT_EQ(SetM1PersonalInfo("ABCDEFGHIJKLMNOPQRST", &uid, ctx, layout, Slot(5), "Li", 'Q'), 0);
    EXPECT_EQ(uid, 0x44332211u);
    EXPECT_EQ(card->BlockAt(6), B({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'L', 'i'}));
    Block changed = idBlock;
    changed[5] = 'Q';
    EXPECT_EQ(card->BlockAt(4), changed);

    // Small wallets in sectors 0 and 15.
    Written();
    const std::uint8_t small[2] = {15, 0};
    ASSERT_EQ(ActivateM1SmallWallet(M1Key(kM1TransportKey), M1Key(kM1TransportKey), ctx, small, Slot(1)), 0);
    EXPECT_EQ(Written(), (std::vector<int>{1, 2, 3, 60, 61, 62, 63}));
    EXPECT_EQ(card->BlockAt(3), TransportWritten());
    EXPECT_EQ(card->BlockAt(63), TransportWritten());

    // The wash takes the card back to the transport state, and it can be issued again.
    ASSERT_EQ(Wash(layout), 0);
    ExpectWashed(*card, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_TRUE(boxes->Texts().empty()) << boxes->Texts()[0];
    ASSERT_EQ(Issue(layout), 0);
    EXPECT_EQ(Balance(layout), 0);
    EXPECT_TRUE(purse::Register().Open());
    EXPECT_TRUE(purse::Register().Entries().empty());
}

TEST_P(M1CardTest, AnotherApplicationSerialWritesNothing) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    Written();
    const sim::mifare::Memory before = card->Contents();
    EXPECT_EQ(Credit(layout, 500, 7, 3020100).result, -5);
    EXPECT_EQ(Deduct(layout, 1, 1, 3020100).result, -5);
    EXPECT_EQ(card->Contents(), before);
    EXPECT_TRUE(Written().empty());
    const std::string text = "M1卡上保存的应用序列号与需要操作业务的应用序列号不一致，请确认是否卡搞乱了！";
    EXPECT_EQ(boxes->Texts(), (std::vector<std::string>{text, text}));
    EXPECT_NE(
        DailyLog().find("[M1CardByCreditLoad 3]m1 card app_serial_id check faile,blance:-1,card_serial_num:3020100,"
                        "creditamount:500,OperationID:7"),
        std::string::npos);
    EXPECT_EQ(DailyLog().find("M1CardByDeduction"), std::string::npos) << "the deduction logs no failed step";
}

TEST_P(M1CardTest, ADeductionBeyondTheBalanceWritesNothing) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    ASSERT_EQ(Credit(layout, 1234).result, 0);
    Written();
    const sim::mifare::Memory before = card->Contents();
    const Money m = Deduct(layout, 1235);
    EXPECT_EQ(m.result, -4);
    EXPECT_EQ(m.balance, 1234);
    EXPECT_EQ(card->Contents(), before);
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(boxes->Texts(),
              std::vector<std::string>{"目前卡上余额只有12.34元，无法冲正所输入的金额，请检查确认冲正金额!"});
    EXPECT_EQ(Deduct(layout, 1234).result, 0);
    EXPECT_EQ(Balance(layout), 0);
}

TEST_P(M1CardTest, ACreditPastTheLargestBalanceIsRefusedBeforeWriting) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    M1WalletBlock w;
    w.balance = kM1MaxBalance - 10;
    w.nextRecord = 12;
    const M1Block full = w.Build();
    Block b;
    std::copy(full.begin(), full.end(), b.begin());
    card->Program(9, b);
    card->Program(10, b);
    Written();
    const Money m = Credit(layout, 11);
    EXPECT_EQ(m.result, -4);
    EXPECT_TRUE(Written().empty());
    ASSERT_EQ(boxes->Texts().size(), 1u);
    EXPECT_NE(boxes->Texts()[0].find("无法充值"), std::string::npos);
    EXPECT_EQ(Credit(layout, 10).result, 0);
    EXPECT_EQ(Balance(layout), static_cast<std::int32_t>(kM1MaxBalance));
}

// A card pulled after the k-th block write of a credit or deduction (wallet block, its copy, the
// record): what is reported, what the card then holds, and that a retry neither doubles nor
// loses the amount.
TEST_P(M1CardTest, ACardPulledAfterEachWrite) {
    const M1SectorLayout layout = Layout("12345");
    struct Row {
        bool credit;
        int write;
        int result;
        int incomplete;
        const char* logLine;  // the daily-log line it leaves
    };
    // clang-format off
    const Row rows[] = {
        {true, 1, -11, 0, "[M1CardByCreditLoad 6]m1 card write e-wallet faile,blance:1000"},
        {true, 2, 0, 1, "[M1CardByCreditLoad 7]m1 card write backup e-wallet faile,blance:1000"},
        {true, 3, 0, 1, "[M1CardByCreditLoad 8]m1 card write list faile,blance:1000"},
        {false, 1, -11, 0, "[M1 Wallet]deduction of 300 (operation 8) on card 30201005 in doubt"},
        {false, 2, 0, 1, "[M1CardByDeduction 7]m1 card write backup e-wallet faile,blance:1000"},
        {false, 3, 0, 1, "[M1CardByDeduction 8]m1 card write list faile,blance:1000"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.credit ? "credit" : "deduction") + ", pulled after write " +
                     std::to_string(row.write));
        card = std::make_shared<MifareClassic1K>(kUid);
        rig->Insert(contactless, card);
        ASSERT_EQ(Issue(layout), 0);
        ASSERT_EQ(Credit(layout, 1000).result, 0);
        boxes->Clear();
        const std::int32_t after = row.credit ? 1300 : 700;

        rig->Readers().SetKnobs(contactless, sim::ReaderKnobs{.pullCardAfterWrite = row.write});
        const Money m = row.credit ? Credit(layout, 300, 8) : Deduct(layout, 300, 8);
        rig->Readers().SetKnobs(contactless, {});
        EXPECT_EQ(m.result, row.result);
        EXPECT_EQ(m.incomplete, row.incomplete);
        EXPECT_EQ(boxes->Texts().size(), 2u);  // the failed write's message and what it means
        EXPECT_NE(DailyLog().find(row.logLine), std::string::npos) << DailyLog();
        // pcscd notices a card that left only at its next poll of the reader.
        if (kMode == ReaderRig::Mode::Pcscd) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (row.result != 0) {
            // A retry while the card is away stops before it can settle: after its own message it
            // says that the earlier one is still in doubt, which stays recorded.
            boxes->Clear();
            const Money away = row.credit ? Credit(layout, 300, 8) : Deduct(layout, 300, 8);
            EXPECT_EQ(away.result, -1);
            ASSERT_EQ(boxes->Texts().size(), 2u);
            EXPECT_NE(boxes->Texts()[1].find(row.credit ? "上次未确认结果的充值(应用序列号30201005,金额300分)仍未核对"
                                                        : "上次未确认结果的冲正(应用序列号30201005,金额300分)仍未核对"),
                      std::string::npos)
                << boxes->Texts()[1];
            purse::Register reg;
            ASSERT_TRUE(reg.Open());
            EXPECT_EQ(reg.Entries().size(), 1u);
        }
        rig->Insert(contactless, card);
        // The wallet block was written in every case: the card holds the new balance.
        EXPECT_EQ(Balance(layout), after);
        if (row.result == 0) {
            EXPECT_EQ(m.balance, 1000);  // the workflow reports 1000 +/- 300
        } else {
            // Reported failed, the outcome unknown: the retry finds it done and does not repeat it.
            boxes->Clear();
            const Money retry = row.credit ? Credit(layout, 300, 8) : Deduct(layout, 300, 8);
            EXPECT_EQ(retry.result, 0);
            EXPECT_EQ(retry.balance, 1000);
            EXPECT_EQ(retry.serial, 2);
            EXPECT_EQ(retry.incomplete, 0);
            EXPECT_TRUE(boxes->Texts().empty());
            EXPECT_EQ(Balance(layout), after);
            // ... and finished what the card was missing: the copy and the record.
            EXPECT_EQ(card->BlockAt(10), card->BlockAt(9));
            EXPECT_EQ(card->BlockAt(13)[6], row.credit ? 0x88 : 0x89);
        }
        purse::Register reg;
        ASSERT_TRUE(reg.Open());
        EXPECT_TRUE(reg.Entries().empty());
        // The next transaction goes on from the card's true balance.
        EXPECT_EQ(Credit(layout, 1, 9).balance, after);
        EXPECT_EQ(Balance(layout), after + 1);
    }
}

// The wallet write answered with anything but 90 00 while the card stays (its answer lost, or a
// status word such as 63 00 or 65 81): the operation reads the block back and compares. Found
// written, the credit is finished (a status word is shown with it); found as it was, the credit
// failed and its record is cleared.
TEST_P(M1CardTest, AWalletWriteWithoutItsGoodAnswerIsReadBack) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    ASSERT_EQ(Credit(layout, 1000).result, 0);
    // Where the wallet write comes among the commands of a credit.
    const sim::mifare::Memory before = card->Contents();
    const std::size_t index = rig->Readers().Find(contactless);
    rig->Readers().ClearLog(index);
    ASSERT_EQ(Credit(layout, 300).result, 0);
    int number = 0, wallet = 0;
    for (const sim::ReaderEvent& e : rig->Readers().Log(index)) {
        if (e.kind != sim::ReaderEvent::Command) continue;
        ++number;
        const Bytes& c = e.bytes;
        const bool write9 =
            (c.size() == 22 && c[2] == 0x04 && c[5] == 9) || (c.size() == 21 && c[1] == 0xD6 && c[3] == 9);
        if (write9 && wallet == 0) wallet = number;
    }
    ASSERT_GT(wallet, 0);

    struct Row {
        const char* name;
        sim::ReaderKnobs knobs;
        int result;
        std::int32_t balance;  // afterwards
    };
    // clang-format off
    const Row rows[] = {
        {"answer lost in transport, written", {.transmitFailsAfter = wallet}, 0, 1300},
        {"63 00, written", {.statusAfter = wallet, .status = 0x6300}, 0, 1300},
        {"65 81, written", {.statusAfter = wallet, .status = 0x6581}, 0, 1300},
        {"63 00, not written", {.statusInsteadAt = wallet, .status = 0x6300}, -11, 1000},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int b = 1; b < 64; ++b) card->Program(b, before[b]);
        boxes->Clear();
        rig->Readers().SetKnobs(contactless, row.knobs);
        const Money m = Credit(layout, 300);
        rig->Readers().SetKnobs(contactless, {});
        EXPECT_EQ(m.result, row.result);
        EXPECT_EQ(m.balance, 1000);
        EXPECT_EQ(m.incomplete, 0);
        EXPECT_EQ(Balance(layout), row.balance);
        EXPECT_EQ(card->BlockAt(10), card->BlockAt(9));
        purse::Register reg;
        ASSERT_TRUE(reg.Open());
        EXPECT_TRUE(reg.Entries().empty()) << "the outcome is known";
        if (row.result == 0) {
            // A status word is shown with what the read-back found; a lost answer shows nothing.
            if (row.knobs.status != 0) {
                char text[128];
                std::snprintf(text, sizeof text, "充值写卡应答%02x %02x，已读回核对：余额已写入，充值已完成。",
                              row.knobs.status >> 8, row.knobs.status & 0xFF);
                EXPECT_EQ(boxes->Texts(), std::vector<std::string>{text});
                std::snprintf(text, sizeof text,
                              "wallet block 9 of card 30201005 was written though the card answered %02x %02x",
                              row.knobs.status >> 8, row.knobs.status & 0xFF);
                EXPECT_NE(DailyLog().find(text), std::string::npos);
            } else {
                EXPECT_TRUE(boxes->Texts().empty());
                EXPECT_NE(DailyLog().find("wallet block 9 of card 30201005 was written though its answer was lost"),
                          std::string::npos);
            }
        } else {
            EXPECT_EQ(boxes->Texts(), std::vector<std::string>{"[]处理出错,错误码:63 00"});
        }
    }
}

TEST_P(M1CardTest, AnEarlierTransactionInDoubtThatWasNotDoneIsCarriedOut) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    ASSERT_EQ(Credit(layout, 1000).result, 0);
    // The card left while the wallet write was on its way, before the card carried it out.
    ASSERT_NO_FATAL_FAILURE(RecordWalletWriteInDoubt(300, 1000, 1));
    const Money m = Credit(layout, 300);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.balance, 1000);
    EXPECT_EQ(Balance(layout), 1300);
    EXPECT_NE(DailyLog().find("[M1 Wallet]earlier credit of 300 (operation 0) on card 30201005 settled: not done"),
              std::string::npos);
    // One that the card shows neither way (used elsewhere since) is refused and must be checked.
    ASSERT_NO_FATAL_FAILURE(RecordWalletWriteInDoubt(300, 1000, 5));
    EXPECT_EQ(Credit(layout, 300).result, -3);
    EXPECT_EQ(Balance(layout), 1300);
    purse::Register reg;
    ASSERT_TRUE(reg.Open());
    EXPECT_TRUE(reg.Entries().empty());
}

// A credit in doubt settled from the wallet (1000 at serial 1): done only when the serial moved
// by one step of its ring (FFFF is followed by 1) and the balance by the amount, not done only
// when neither moved. The same credit again is then its repetition; one of another amount is a
// new credit.
TEST_P(M1CardTest, TheWalletSettlesACreditInDoubt) {
    const M1SectorLayout layout = Layout("12345");
    const std::string unclear =
        "该卡上次未确认结果的交易无法从卡上判明是否已完成，本次交易未执行，请核对该卡余额与交易明细！";
    struct Row {
        const char* name;
        std::uint32_t amount;
        std::uint32_t balanceBefore;
        std::uint16_t serialBefore;
        int result;
        std::int32_t after;  // the wallet afterwards
        std::vector<std::string> boxes;
    };
    // clang-format off
    const Row rows[] = {
        {"serial FFFF -> 1, balance moved by the amount: done, repeated", 300, 700, 0xFFFF, 0, 1000, {}},
        {"serial 0 -> 1, balance moved by the amount: done, repeated", 300, 700, 0, 0, 1000, {}},
        {"done, of another amount: a new credit", 200, 800, 0, 0, 1300, {"该卡上次未确认结果的充值交易已在卡上完成。"}},
        {"serial moved by one, balance by another amount", 300, 800, 0, -3, 1000, {unclear}},
        {"serial as before, balance moved", 300, 700, 1, -3, 1000, {unclear}},
        {"unchanged: not done", 300, 1000, 1, 0, 1300, {}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        card = std::make_shared<MifareClassic1K>(kUid);
        rig->Insert(contactless, card);
        fs::remove(purse::RegisterPath());
        ASSERT_EQ(Issue(layout), 0);
        ASSERT_EQ(Credit(layout, 1000).result, 0);
        ASSERT_NO_FATAL_FAILURE(RecordWalletWriteInDoubt(row.amount, row.balanceBefore, row.serialBefore));
        boxes->Clear();
        const Money m = Credit(layout, 300);
        EXPECT_EQ(m.result, row.result);
        EXPECT_EQ(boxes->Texts(), row.boxes);
        EXPECT_EQ(Balance(layout), row.after);
        purse::Register reg;
        ASSERT_TRUE(reg.Open());
        EXPECT_TRUE(reg.Entries().empty());
    }
}

TEST_P(M1CardTest, ANextRecordPointerOutsideTheDetailSectorsRestartsTheRing) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    // The pointer names the wallet block itself: following it would overwrite the balance.
    M1WalletBlock w;
    w.balance = 800;
    w.serial = 4;
    w.nextRecord = 9;
    const M1Block bad = w.Build();
    Block b;
    std::copy(bad.begin(), bad.end(), b.begin());
    card->Program(9, b);
    card->Program(10, b);
    Written();
    const Money m = Credit(layout, 200, 5);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(Written(), (std::vector<int>{9, 10, 12}));
    EXPECT_EQ(Balance(layout), 1000);
    EXPECT_EQ(card->BlockAt(9)[12], 13);
    EXPECT_EQ(card->BlockAt(12)[1], 5);
    EXPECT_NE(
        DailyLog().find("next record block 9 of card 30201005 is not a detail block, the records start again at 12"),
        std::string::npos);
}

// A card that refuses to read block 9 (the wallet's block 1) and lets a test act just before a
// block is written.
class DamagedM1 : public MifareClassic1K {
public:
    using MifareClassic1K::MifareClassic1K;
    bool block9Unreadable = false;
    std::function<void()> beforeWalletWrite;
    Result Read(std::uint8_t block, Block* out) override {
        if (block == 9 && block9Unreadable) return Result::AccessDenied;
        return MifareClassic1K::Read(block, out);
    }
    int refuseWrite = -1;  // a block whose writes the card refuses
    Result Write(std::uint8_t block, const Block& data) override {
        if (block == 9 && beforeWalletWrite) std::exchange(beforeWalletWrite, nullptr)();
        if (block == refuseWrite) return Result::AccessDenied;
        return MifareClassic1K::Write(block, data);
    }
};

// Which copy of the wallet is the balance. The card holds 500 in both copies (serial 1); each
// row damages it, may leave a write in doubt in the register, then asks for the balance and
// credits 100. Only a write of this card that is still in doubt lets the copy stand in for
// block 1: not one of another card of the same wallet sector, nor one already known as a
// record that could not be cleared.
TEST_P(M1CardTest, TheWalletCopyRule) {
    const M1SectorLayout layout = Layout("12345");
    const std::string checkWallet =
        "M1卡钱包数据的校验字节与本系统写入的不符，且本系统没有未完成的写入，不能以备份数据代替，本次操作未执行，"
        "请检查该卡钱包！";
    const std::string bothBad = "M1卡钱包数据校验错误，且备份数据也无效，无法读取余额，请检查该卡！";
    const std::string stillInDoubt =
        "该卡上次未确认结果的充值(应用序列号30201005,金额300分)仍未核对：请将该卡放好后重新充值同一金额，"
        "系统会先核对该卡，已完成的充值不会重复。";
    // Block 9 as another writer leaves it: 700, serial 2, a check byte this engine does not write.
    auto foreign = [](Block b) {
        M1Block m;
        std::copy(b.begin(), b.end(), m.begin());
        M1WalletBlock w = M1WalletBlock::Parse(m);
        w.balance = 700;
        w.serial = 2;
        m = w.Build();
        m[15] ^= 0x5A;
        std::copy(m.begin(), m.end(), b.begin());
        return b;
    };
    // A credit of 300 from 500 at serial 1 recorded and never settled: of this card (UID
    // 11 22 33 44), of another card with the same wallet sector, or of this card but noted as a
    // record whose clear failed after its outcome was known.
    enum class Doubt { None, Ours, OtherCard, Uncleared };
    struct Row {
        const char* name;
        bool foreignBlock1;
        bool unreadableBlock1;
        bool badCopy;
        Doubt doubt;
        std::int32_t balance;            // what GetM1Balance reports
        int credit;                      // the credit's result
        std::int32_t after;              // the balance both copies hold afterwards (0: card unchanged)
        std::vector<std::string> boxes;  // the credit's messages
    };
    // clang-format off
    const Row rows[] = {
        {"block 1 with a wrong check byte, no write of ours behind it", true, false, false, Doubt::None, -3, -3, 0, {checkWallet}},
        {"block 1 unreadable", false, true, false, Doubt::None, 500, 0, 600, {}},
        {"block 1 torn by a write of ours left in doubt", true, false, false, Doubt::Ours, 500, 0, 600, {}},
        {"block 1 wrong, the write in doubt another card's", true, false, false, Doubt::OtherCard, -3, -3, 0, {checkWallet}},
        {"block 1 wrong, the write in doubt known as uncleared", true, false, false, Doubt::Uncleared, -3, -3, 0, {checkWallet}},
        {"both copies bad", true, false, true, Doubt::None, -3, -3, 0, {checkWallet}},
        {"both copies bad, a write of ours in doubt", true, false, true, Doubt::Ours, -3, -3, 0, {bothBad, stillInDoubt}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto damaged = std::make_shared<DamagedM1>(kUid);
        card = damaged;
        rig->Insert(contactless, card);
        fs::remove(purse::RegisterPath());
        ASSERT_EQ(Issue(layout), 0);
        ASSERT_EQ(Credit(layout, 500).result, 0);
        if (row.foreignBlock1) card->Program(9, foreign(card->BlockAt(9)));
        damaged->block9Unreadable = row.unreadableBlock1;
        if (row.badCopy) {
            Block b = card->BlockAt(10);
            b[1] ^= 0x01;
            card->Program(10, b);
        }
        switch (row.doubt) {
        case Doubt::None: break;
        case Doubt::Ours:
        case Doubt::Uncleared:
            ASSERT_NO_FATAL_FAILURE(RecordWalletWriteInDoubt(300, 500, 1, 0x44332211u));
            if (row.doubt == Doubt::Uncleared) purse::NoteUncleared(purse::RegisterPath(), WalletKey());
            break;
        case Doubt::OtherCard:
            ASSERT_NO_FATAL_FAILURE(RecordWalletWriteInDoubt(300, 500, 1, 0x55443322u, kSerial + 1));
            break;
        }
        const sim::mifare::Memory before = card->Contents();
        boxes->Clear();
        EXPECT_EQ(Balance(layout), row.balance);
        boxes->Clear();
        const Money m = Credit(layout, 100);
        EXPECT_EQ(m.result, row.credit);
        EXPECT_EQ(boxes->Texts(), row.boxes);
        if (row.after == 0) {
            EXPECT_EQ(card->Contents(), before) << "nothing written";
            EXPECT_EQ(Deduct(layout, 100).result, -3);
            EXPECT_EQ(card->Contents(), before);
        } else {
            EXPECT_EQ(m.balance, 500);
            damaged->block9Unreadable = false;
            EXPECT_EQ(Balance(layout), row.after);
            EXPECT_EQ(card->BlockAt(9), card->BlockAt(10)) << "both copies hold the new balance";
        }
        purse::ForgetUncleared(purse::RegisterPath(), WalletKey());
        if (row.doubt == Doubt::Ours && row.credit == 0) {
            EXPECT_NE(DailyLog().find("wallet block 9 fails its check byte, its copy in block 10 taken, balance:500"),
                      std::string::npos);
            EXPECT_NE(DailyLog().find("settled: not done"), std::string::npos);
        }
    }
}

// The register cannot be written once the wallet write is on its way: the credit is done and
// says so, its record stays, and the next credit of the same amount on that card is refused
// until the register can be written, then carried out as a new one (never taken for the
// repetition of the last).
TEST_P(M1CardTest, ARecordThatCannotBeClearedHoldsTheCardUntilTheRegisterIsWritable) {
    const M1SectorLayout layout = Layout("12345");
    auto hooked = std::make_shared<DamagedM1>(kUid);
    card = hooked;
    rig->Insert(contactless, card);
    ASSERT_EQ(Issue(layout), 0);
    ASSERT_EQ(Credit(layout, 1000).result, 0);
    const std::string file = purse::RegisterPath();
    hooked->beforeWalletWrite = [&file] { fs::permissions(file, fs::perms::owner_read); };
    boxes->Clear();
    const Money done = Credit(layout, 300, 8);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(Balance(layout), 1300);
    ASSERT_EQ(boxes->Texts().size(), 1u);
    EXPECT_NE(boxes->Texts()[0].find("请在此卡的下一笔交易之前更正该文件"), std::string::npos) << boxes->Texts()[0];

    boxes->Clear();
    EXPECT_EQ(Credit(layout, 300, 8).result, -11) << "refused while the register cannot be written";
    EXPECT_EQ(Balance(layout), 1300);
    EXPECT_EQ(boxes->Texts().size(), 1u);

    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    boxes->Clear();
    const Money next = Credit(layout, 300, 8);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.balance, 1300);
    EXPECT_EQ(Balance(layout), 1600) << "a new credit, carried out";
    EXPECT_TRUE(boxes->Texts().empty());
    purse::Register reg;
    ASSERT_TRUE(reg.Open());
    EXPECT_TRUE(reg.Entries().empty());
}

// Each way the wash fails, on a card issued with sector 6 protected: no card, the reset refused;
// an authentication that fails (-1) or a write that is refused (-2) in the identification
// sector; in the wallet and the protected sector the second attempt's failure with the transport
// key, the protected sector's quietly. The wash stops there.
TEST_P(M1CardTest, EveryFailureOfTheWash) {
    const M1SectorLayout layout = Layout("12345,6,789ABCDEF0");
    const Block foreignTrailer =
        sim::mifare::MakeTrailer({1, 2, 3, 4, 5, 6}, {0x7F, 0x07, 0x88, 0x00}, {1, 2, 3, 4, 5, 6});
    struct Row {
        const char* name;
        int refuseWrite;     // -1 none
        int foreignTrailer;  // a trailer that opens with neither key (-1 none)
        bool wrongIdKey;
        bool noCard;
        int code;
        std::size_t boxes;
        bool failReset = false;  // the reader refuses the Mifare reset (the last row: it stays so)
    };
    // clang-format off
    const Row rows[] = {
        {"no card", -1, -1, false, true, -1, 1},
        {"identification sector does not open with its key B", -1, -1, true, false, -1, 1},
        {"identification block 0 refused", 4, -1, false, false, -2, 1},
        {"identification block 2 refused, written quietly", 6, -1, false, false, -2, 0},
        {"wallet block refused with key B, the transport key does not open it", 8, -1, false, false, -1, 1},
        {"wallet sector opens with neither key", -1, 11, false, false, -1, 1},
        {"protected block refused with key B, the transport key does not open it", 24, -1, false, false, -1, 0},
        {"protected sector opens with neither key", -1, 27, false, false, -1, 0},
        {"the Mifare reset refused", -1, -1, false, false, -1, 1, true},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto damaged = std::make_shared<DamagedM1>(kUid);
        card = damaged;
        rig->Insert(contactless, card);
        ASSERT_EQ(Issue(layout), 0);
        if (row.foreignTrailer >= 0) card->Program(row.foreignTrailer, foreignTrailer);
        damaged->refuseWrite = row.refuseWrite;
        if (row.noCard) rig->Remove(contactless);
        if (row.failReset) {
            const Bytes reset = GetParam().family == ReaderFamily::D5 ? Bytes{0xFF, 0x71, 0x10, 0x00, 0x00}
                                                                      : Bytes{0x80, 0x11, 0x09, 0x00, 0x00};
            rig->Readers().SetReply(contactless, reset, {0x6A, 0x80});
        }
        const sim::mifare::Memory before = card->Contents();
        boxes->Clear();
        const int code = row.wrongIdKey ? FormatM1Card(Slot(4), Slot(35), ctx, layout, Slot(1), M1Key(kM1TransportKey),
                                                       M1Key(kM1TransportKey))
                                        : Wash(layout);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(boxes->Texts().size(), row.boxes) << ::testing::PrintToString(boxes->Texts());
        if (row.noCard) {
            EXPECT_EQ(boxes->Texts()[0], "无法检测到NORIX平台M1用户卡，请确定卡已放好！");
        }
        if (row.failReset) {
            EXPECT_EQ(boxes->Texts(), std::vector<std::string>{"Mifare卡复位失败！"});
            EXPECT_EQ(card->Contents(), before) << "nothing written";
        }
        if (row.refuseWrite == 24 || row.foreignTrailer == 27) {
            ExpectWashed(*card, {1, 2, 3, 4, 5});
        }
    }
}

TEST_P(M1CardTest, AForeignKeyOnADetailSectorEndsTheListWithStars) {
    const M1SectorLayout layout = Layout("12345");
    ASSERT_EQ(Issue(layout), 0);
    ASSERT_EQ(Credit(layout, 500, 7).result, 0);
    const std::array<std::uint8_t, 6> foreign = {1, 2, 3, 4, 5, 6};
    Block t = card->BlockAt(19);
    std::copy(foreign.begin(), foreign.end(), t.begin());
    card->Program(19, t);
    int result = -9;
    const std::string list = TradeList(layout, &result);
    EXPECT_EQ(result, 0);
    const Block r = card->BlockAt(12);
    char first[64];
    std::snprintf(first, sizeof first, "1,500,88,7,2026-12-12 09:30:00,%02X\r\n", r[15]);
    EXPECT_EQ(list, std::string(first) + kEmptyLine + kEmptyLine + "***\r\n");
    EXPECT_EQ(boxes->Texts(), std::vector<std::string>{"对第1扇区认证失败！"});
}

TEST_P(M1CardTest, ACardNotInTheTransportStateFailsAtItsFirstForeignTrailer) {
    const M1SectorLayout layout = Layout("12345");
    Block t = sim::mifare::TransportTrailer();
    for (int i = 0; i < 6; ++i) t[i] = 0xA0;
    card->Program(15, t);
    EXPECT_EQ(Issue(layout), -1);
    EXPECT_EQ(Written(), (std::vector<int>{7, 11}));
    EXPECT_EQ(card->BlockAt(7), Trailer(4, {0x78, 0x77, 0x88, 0x00}, 5));
    EXPECT_EQ(boxes->Texts(), std::vector<std::string>{"[]处理出错,错误码:63 00"});
}

TEST_P(M1CardTest, AnApplicationSerialOfNineDigitsIsRefusedAtIssue) {
    const M1SectorLayout layout = Layout("12345");
    EXPECT_EQ(Issue(layout, 0, 100000000), kM1IssueSerialTooLarge);
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(boxes->Texts(), std::vector<std::string>{"应用序列号超出范围(须小于100000000)，发卡失败！"});
    EXPECT_EQ(Issue(layout, 0, 99999999), 0);
    EXPECT_EQ(card->BlockAt(5)[3], 0x99);
}

// A work sector that the definition also names as reserved, in the other letter case, is washed.
TEST_P(M1CardTest, TheWashKnowsWorkSectorsBeforeTheReservedList) {
    const M1SectorLayout layout = Layout("1a345,,2A6789bcdef");
    ASSERT_EQ(Issue(layout), 0);
    EXPECT_EQ(card->BlockAt(43), Trailer(34, {0x7F, 0x07, 0x88, 0x00}, 35));
    ASSERT_EQ(Credit(layout, 500).result, 0);
    ASSERT_EQ(Wash(layout), 0);
    ExpectWashed(*card, {1, 10, 3, 4, 5});
}

INSTANTIATE_TEST_SUITE_P(Families, M1CardTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
