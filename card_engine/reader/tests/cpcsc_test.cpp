// The reader connection on the simulated readers: in-process, and (built with
// NORIX_THROUGH_PCSCD) the same cases through a real pcscd with the project's reader driver.
#include "card_engine/message/show_message.h"
#include "card_engine/reader/card_op_context.h"
#include "card_engine/reader/cpcsc.h"
#include "card_engine/reader/pcsc_m1.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/readers/reader_rig.h"
#include "sim/readers/test_cards.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::Bytes;
using sim::ChallengeCard;
using sim::ReaderFamily;
using sim::ReaderRig;

#if NORIX_THROUGH_PCSCD
// Built through pcscd, the rig runs a real daemon with the reader driver, and the checks that need
// the in-process service are skipped.
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::Pcscd;
#else
constexpr ReaderRig::Mode kMode = ReaderRig::Mode::InProcess;
#endif

// The names must match the family table's names character for character, since detection and the
// connect walk compare names by prefix.
const std::string kW5181Contact = "Watchdata W5181 Contact Reader";
const std::string kW5181Contactless = "Watchdata W5181 Contactless Reader";
const std::string kW5181Sam = "Watchdata W5181 SAM Reader";
const std::string kD5Contact = "DC.Ltd D5 Smart_Card_Reader";
const std::string kD5Contactless = "DC.Ltd D5 Contactless_Reader";
const std::string kD5Sam = "DC.Ltd D5 SAM1_Reader";
// A GET CHALLENGE of 4 bytes. The ChallengeCard answers it with kChallengeReply, so an exchange
// that returns that reply proves the command reached a connected card.
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x04};
const Bytes kChallengeReply = {0xA0, 0xA1, 0xA2, 0xA3, 0x90, 0x00};
// These are the same bytes as the D5 set-up frame and the two UID-read frames in the family table.
const Bytes kSetupD5 = {0xFF, 0x70, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0x01};
const Bytes kReadUid = {0x00, 0x12, 0x00, 0x00, 0x00};
const Bytes kReadUidPcsc = {0xFF, 0xCA, 0x00, 0x00, 0x00};

// Turns a u8 literal into std::string with its UTF-8 bytes unchanged.
std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }
// The text that detection shows when it finds no supported family. The tests count how many times
// it appears in boxes.
const std::string kNoReaderMessage = Utf8(u8"系统无法检测到卡读写器，或不支持该卡读写器!");

std::shared_ptr<ChallengeCard> ContactCard() { return std::make_shared<ChallengeCard>(); }
// The default UID 11 22 33 44 is read lowest-order byte first, which is why the tests expect
// 0x44332211.
std::shared_ptr<ChallengeCard> ContactlessCard(Bytes uid = {0x11, 0x22, 0x33, 0x44}) {
    return std::make_shared<ChallengeCard>(std::move(uid));
}

// Copies the `length` bytes of the reply, status word included.
Bytes Reply(const ApduReply& reply) {
    return Bytes(reply.bytes.begin(), reply.bytes.begin() + static_cast<long>(reply.length));
}

class CpcscTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Through pcscd the test is skipped, with the reason, when no daemon can be run here.
        if (kMode == ReaderRig::Mode::Pcscd) {
            if (const std::string why = ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
        }
        NewRig();
    }

    void TearDown() override {
        // Only a rig that was started can hold connections or contexts worth checking.
        if (rig && started) {
            EXPECT_EQ(rig->WhatIsLeftOpen(), "") << "after the objects are gone";
        }
    }

    // A fresh reader set (and, through pcscd, a fresh daemon once started).
    void NewRig() {
        // The old rig is destroyed before the new one is made, so its reader set (and daemon) is
        // gone first.
        rig.reset();
        rig = std::make_unique<ReaderRig>(kMode);
        started = false;
    }
    void Start() {
        rig->Start();
        started = true;
    }
    // All three readers of the family get a card, and the contactless one gets the default UID.
    void StartWithFamily(ReaderFamily family) {
        rig->Readers().AddFamily(family);
        const sim::FamilyNames names = sim::NamesOf(family);
        rig->Readers().Insert(names.contact, ContactCard());
        rig->Readers().Insert(names.contactless, ContactlessCard());
        rig->Readers().Insert(names.sam, ContactCard());
        Start();
    }

    // The commands a reader was sent, in order.
    std::vector<Bytes> Commands(const std::string& reader) {
        std::vector<Bytes> commands;
        for (const sim::ReaderEvent& event : rig->Readers().Log(reader))
            if (event.kind == sim::ReaderEvent::Command) commands.push_back(event.bytes);
        return commands;
    }

    // Messages shown during a test land in `boxes` through scopedBoxes, and the tests check them
    // with Texts().
    std::shared_ptr<platform::ScriptedMessageDriver> boxes = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scopedBoxes{boxes};
    std::unique_ptr<ReaderRig> rig;
    bool started = false;
};

// The default file ids and slot roles of a card operation, checked value by value.
TEST(CardOpContextTest, HoldsTheValuesOfEveryCardRole) {
    const CardOpContext context;
    EXPECT_EQ(context.OnProgress, nullptr);
    EXPECT_EQ(context.ProgressArg, 0);
    EXPECT_EQ(context.InfoFileId, 0x0015);
    EXPECT_EQ(context.PersonalFileId, 0x0016);
    EXPECT_EQ(context.RecordFileId, 0x0018);
    EXPECT_EQ(context.ExtraFileId, 0x0019);
    EXPECT_EQ(context.DfId1, 0xDF01);
    EXPECT_EQ(context.DfId2, 0xDF02);
    EXPECT_EQ(context.DfId3, 0xDF03);
    EXPECT_EQ(context.DfId4, 0xDF04);
    EXPECT_EQ(context.MfId, 0x3F00);
    EXPECT_EQ(context.UserCardSlot, kSlotContactless);
    EXPECT_EQ(context.KeyCardSlot, kSlotContact);
    EXPECT_EQ(context.SamSlot, kSlotSam);
}

TEST_F(CpcscTest, EachFamilyIsDetectedAndItsThreeSlotsConnect) {
    struct Case {
        ReaderFamily family;
        std::int32_t model;
    };
    // Each family gets a fresh rig, so the readers of one case never show up in the listing of
    // another.
    for (const Case& c : {Case{ReaderFamily::W5181, kModelW5181}, Case{ReaderFamily::EastRiver, kModelEastRiver},
                          Case{ReaderFamily::D5, kModelD5}}) {
        const sim::FamilyNames names = sim::NamesOf(c.family);
        SCOPED_TRACE(names.contact);
        NewRig();
        StartWithFamily(c.family);
        {
            // A Connect with no DetectReaders before it detects by itself, which is why
            // ReaderModel and all three names are set afterwards.
            PCSC_M1 reader;  // the Mifare form connects just the same
            EXPECT_EQ(reader.Connect(kSlotContact), 0xFFFFFFFFu);
            EXPECT_EQ(reader.ReaderModel, c.model);
            EXPECT_STREQ(reader.ReaderName[kSlotContact], names.contact);
            EXPECT_STREQ(reader.ReaderName[kSlotContactless], names.contactless);
            EXPECT_STREQ(reader.ReaderName[kSlotSam], names.sam);
            EXPECT_EQ(Reply(reader.Exchange(kChallenge.data(), kChallenge.size())), kChallengeReply);

            // Connecting the contactless slot reads the UID and also keeps it in Uid.
            EXPECT_EQ(reader.Connect(kSlotContactless), 0x44332211u);
            EXPECT_EQ(reader.Uid, 0x44332211u);
            EXPECT_EQ(Reply(reader.Exchange(kChallenge.data(), kChallenge.size())), kChallengeReply);

            EXPECT_EQ(reader.Connect(kSlotSam), 0xFFFFFFFFu);
            EXPECT_EQ(Reply(reader.Exchange(kChallenge.data(), kChallenge.size())), kChallengeReply);
        }
        EXPECT_TRUE(boxes->Texts().empty());
        // After the reader object is destroyed, neither card nor context may be left open.
        EXPECT_EQ(rig->WhatIsLeftOpen(), "");
    }
}

TEST_F(CpcscTest, ContactlessReaderListedBeforeItsContactReader) {
    // The contactless reader is added first, so it comes first in the listing.
    rig->Readers().AddReader(kW5181Contactless, sim::ReaderFirmware::W5181);
    rig->Readers().AddReader(kW5181Contact, sim::ReaderFirmware::W5181);
    rig->Readers().AddReader(kW5181Sam, sim::ReaderFirmware::W5181);
    rig->Readers().Insert(kW5181Contact, ContactCard());
    rig->Readers().Insert(kW5181Contactless, ContactlessCard({0xA1, 0xB2, 0xC3, 0xD4}));
    Start();
    EXPECT_EQ(rig->ListedNames().at(0), kW5181Contactless + " 00 00");
    EXPECT_EQ(rig->ListedNames().at(1), kW5181Contact + " 01 00");

    CPCSC reader;
    // Detection goes by the contact reader's name, not by the reader's place in the list.
    EXPECT_EQ(reader.DetectReaders(), 0);
    EXPECT_EQ(reader.ReaderModel, kModelW5181);
    EXPECT_EQ(reader.Connect(kSlotContact), 0xFFFFFFFFu);
    // Connecting the contact slot sends nothing to the contactless reader listed before it.
    EXPECT_EQ(Commands(kW5181Contactless), std::vector<Bytes>{}) << "the contact slot is its own";
    // A UID of A1 B2 C3 D4 is read lowest-order byte first and gives 0xD4C3B2A1.
    EXPECT_EQ(reader.Connect(kSlotContactless), 0xD4C3B2A1u);
}

TEST_F(CpcscTest, UnsupportedReadersGiveOneMessage) {
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {"Generic USB Smart Card Reader"},
        {kW5181Contactless, kW5181Sam},           // not a contact reader's name
        {"Watchdata W5181 Contact Reade"},        // shorter than the family's name
        {"EastRiver Contactless SmartCard Reader"},
        {kD5Contact, kD5Sam},                     // D5 is known by its contactless reader
    };
    // clang-format on
    for (const std::vector<std::string>& readers : cases) {
        SCOPED_TRACE(readers.front());
        NewRig();
        // Plain firmware is used so that nothing else about these readers could make them pass as
        // a family.
        for (const std::string& name : readers) rig->Readers().AddReader(name, sim::ReaderFirmware::Plain);
        rig->Readers().Insert(readers.front(), ContactlessCard());
        Start();
        // Messages from starting the rig are cleared, so the count below covers only this object's
        // detection.
        boxes->Clear();
        {
            CPCSC reader;
            // Connect detects first and fails with exactly one message. ReaderModel stays unknown
            // and no card is held.
            EXPECT_EQ(reader.Connect(kSlotContactless), 0u);
            EXPECT_EQ(boxes->Texts(), std::vector<std::string>{kNoReaderMessage});
            EXPECT_EQ(reader.ReaderModel, kModelUnknown);
            EXPECT_EQ(reader.Card, 0);
            // Detecting again does not lose the context it held.
            EXPECT_EQ(reader.DetectReaders(), -2);
            // A second detection adds a second message, and in-process the service still has
            // exactly one context open for the object.
            EXPECT_EQ(boxes->Texts().size(), 2u);
            if (sim::SimPcsc* service = rig->InProcessService()) {
                EXPECT_EQ(service->OpenContexts(), 1u);
            }
        }
        EXPECT_EQ(rig->WhatIsLeftOpen(), "");
    }
}

TEST_F(CpcscTest, NoReadersOrAFailedListingGiveTheMessage) {
    // A service with no readers at all: detection reports -2 and shows the same message as for
    // unsupported readers.
    Start();  // a service without readers: the listing fails
    {
        CPCSC reader;
        EXPECT_EQ(reader.DetectReaders(), -2);
        EXPECT_EQ(boxes->Texts(), std::vector<std::string>{kNoReaderMessage});
    }
    // The listing-failure knob exists only in the in-process service.
    if (kMode == ReaderRig::Mode::InProcess) {
        NewRig();
        rig->Readers().AddFamily(ReaderFamily::W5181);
        rig->Readers().SetListingFails(true);
        Start();
        CPCSC reader;
        // With the family's readers present but the listing failing, Connect returns 0 and the
        // message is shown a second time.
        EXPECT_EQ(reader.Connect(kSlotContact), 0u);
        EXPECT_EQ(boxes->Texts().size(), 2u);
    }
}

// Under a keeper the objects share one context, leave it open when they end, and a context
// that a restarted pcscd no longer knows is made anew at the next connect.
TEST_F(CpcscTest, KeptContextIsSharedAndOutlivesTheObjects) {
    rig->Readers().AddFamily(ReaderFamily::W5181);
    rig->Readers().Insert(kW5181Contact, ContactCard());
    rig->Readers().Insert(kW5181Contactless, ContactlessCard());
    Start();
    // Through pcscd the count cannot be read, so the lambda returns 1 and the checks that use it
    // pass there without proof.
    const auto openContexts = [this]() -> std::size_t {
        return rig->InProcessService() ? rig->InProcessService()->OpenContexts() : 1;
    };
    PcscContextKeeper keeper;
    {
        const PcscContextKeeper::Scope kept(keeper);
        CPCSC contact, contactless;
        ASSERT_EQ(contact.Connect(kSlotContact), 0xFFFFFFFFu);
        ASSERT_EQ(contactless.Connect(kSlotContactless), 0x44332211u);
        // Both objects in the scope use the keeper's one context.
        EXPECT_EQ(contact.Context, contactless.Context);
        EXPECT_EQ(openContexts(), 1u);
    }
    // Leaving the scope destroys both objects, but the context belongs to the keeper and stays
    // open.
    EXPECT_EQ(openContexts(), 1u) << "the keeper's context stays open";
    EXPECT_EQ(PcscContextKeeper::Current(), nullptr);

    // After the restart, the kept context is one that pcscd no longer knows. In-process nothing
    // changes.
    if (kMode == ReaderRig::Mode::Pcscd) rig->RestartPcscd();
    {
        const PcscContextKeeper::Scope kept(keeper);
        CPCSC contact;
        ASSERT_EQ(contact.Connect(kSlotContact), 0xFFFFFFFFu);
        // The exchange proves that the context made anew in the second scope works end to end.
        EXPECT_EQ(Reply(contact.Exchange(kChallenge.data(), kChallenge.size())), kChallengeReply);
    }
    // Only Drop (or the keeper's destructor) releases the kept context.
    keeper.Drop();
    EXPECT_EQ(rig->InProcessService() ? rig->InProcessService()->OpenContexts() : 0u, 0u);
    EXPECT_TRUE(boxes->Texts().empty());
}

// Passes every call on and counts the reader listings.
class CountingPcsc : public platform::PcscApi {
public:
    explicit CountingPcsc(std::shared_ptr<platform::PcscApi> inner) : inner_(std::move(inner)) {}
    // Counts every ListReaders call made through this provider.
    int listings = 0;
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        return inner_->EstablishContext(scope, context);
    }
    LONG ReleaseContext(SCARDCONTEXT context) override { return inner_->ReleaseContext(context); }
    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override {
        ++listings;
        return inner_->ListReaders(context, readers);
    }
    LONG Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD protocols, SCARDHANDLE* card,
                 DWORD* active) override {
        return inner_->Connect(context, reader, shareMode, protocols, card, active);
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override { return inner_->Disconnect(card, disposition); }
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        return inner_->Transmit(card, protocol, send, sendLength, receive, receiveLength);
    }

private:
    std::shared_ptr<platform::PcscApi> inner_;
};

// Under a keeper the readers are listed once per scope (a workflow), and again only when a
// connect by name finds no reader to take in that list: a reader plugged in later is found.
TEST_F(CpcscTest, ReadersAreListedOncePerScopeAndAgainWhenAConnectFindsNone) {
    rig->Readers().AddFamily(ReaderFamily::W5181);
    rig->Readers().Insert(kW5181Contact, ContactCard());
    rig->Readers().Insert(kW5181Contactless, ContactlessCard());
    Start();
    // Wraps the provider in use, and SetPcscApi makes the CPCSC objects created afterwards go
    // through the wrapper.
    auto counting = std::make_shared<CountingPcsc>(platform::CurrentPcscApi());
    platform::SetPcscApi(counting);
    PcscContextKeeper keeper;
    {
        const PcscContextKeeper::Scope kept(keeper);
        // Three rounds of two objects make six connects in one scope.
        for (int round = 0; round < 3; ++round) {
            CPCSC contact, contactless;
            ASSERT_EQ(contact.Connect(kSlotContact), 0xFFFFFFFFu);
            ASSERT_EQ(contactless.Connect(kSlotContactless), 0x44332211u);
        }
        // Only the first connect of the scope lists the readers, and the other five use the kept
        // list.
        EXPECT_EQ(counting->listings, 1) << "six connects, one listing";

        // The contact reader is held: the kept list has nothing else, so it is asked again.
        CPCSC holder, other;
        // `holder` takes the only contact reader, so `other` finds nothing to take in the kept
        // list and lists again, which gives the second listing. It still fails, because the fresh
        // list has no free contact reader either.
        ASSERT_EQ(holder.Connect(kSlotContact), 0xFFFFFFFFu);
        EXPECT_EQ(other.Connect(kSlotContact), 0u);
        EXPECT_EQ(counting->listings, 2);
        EXPECT_EQ(other.Context, 0) << "a failed walk releases its context";
        if (kMode == ReaderRig::Mode::InProcess) {
            // A second contact reader plugged in: the connect that finds none in the list finds it.
            const std::size_t plugged = rig->Readers().AddReader(kW5181Contact + " B", sim::ReaderFirmware::W5181);
            rig->Readers().Insert(plugged, ContactCard());
            // The kept list from the previous listing lacks the plugged reader, so the failed walk
            // lists afresh and finds it, which gives the third listing.
            ASSERT_EQ(other.Connect(kSlotContact), 0xFFFFFFFFu);
            EXPECT_EQ(counting->listings, 3) << "the kept list had it not: a fresh one has";
            other.Exchange(kChallenge.data(), kChallenge.size());
            // The challenge reached the plugged reader, not the contact reader that `holder`
            // keeps.
            EXPECT_EQ(rig->Readers().Log(plugged).back().bytes, kChallenge);
        }
    }
    const int before = counting->listings;
    {
        const PcscContextKeeper::Scope kept(keeper);
        CPCSC contact;
        ASSERT_EQ(contact.Connect(kSlotContact), 0xFFFFFFFFu);
    }
    // A new scope does not reuse the previous scope's list, even on the same keeper.
    EXPECT_EQ(counting->listings, before + 1) << "a new scope lists afresh";
    {
        // Without a keeper every connect lists, as before.
        CPCSC a, b;
        // Without a keeper, each of the two connects lists once, so with the new scope's one
        // listing the total is before + 3.
        ASSERT_EQ(a.Connect(kSlotContact), 0xFFFFFFFFu);
        ASSERT_EQ(b.Connect(kSlotContactless), 0x44332211u);
    }
    EXPECT_EQ(counting->listings, before + 3);
    keeper.Drop();
    platform::SetPcscApi(nullptr);
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST_F(CpcscTest, NoServiceGivesMinusOneWithoutAMessage) {
    rig->Readers().AddFamily(ReaderFamily::W5181);
    Start();
    // Stopping the service after the rig started leaves no service to establish a context with.
    rig->StopService();
    CPCSC reader;
    // With no context the result is -1, and unlike -2 no message is shown.
    EXPECT_EQ(reader.DetectReaders(), -1);
    EXPECT_EQ(reader.Context, 0);
    EXPECT_EQ(reader.Connect(kSlotContact), 0u);
    // ConnectReader by name also fails quietly when there is no service.
    EXPECT_EQ(reader.ConnectReader(kW5181Contact.c_str()), 0);
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST_F(CpcscTest, WalkPassesOverEmptyAndHeldReaders) {
    // Two contact readers of the family: "... Reader 00 00" and "... Reader B 03 00". (pcscd
    // does not start two reader.conf entries of one name, so the second has a name of its own.)
    rig->Readers().AddFamily(ReaderFamily::W5181);
    // AddFamily gives the readers 0 to 2, so this extra contact reader is index 3, and the card
    // goes into it by that index.
    rig->Readers().AddReader(kW5181Contact + " B", sim::ReaderFirmware::W5181);
    rig->Readers().Insert(3, ContactCard());
    rig->Readers().Insert(kW5181Contactless, ContactlessCard());
    Start();

    CPCSC first, second, third;
    // The first contact reader is empty (and the contactless reader is no candidate).
    ASSERT_EQ(first.Connect(kSlotContact), 0xFFFFFFFFu);
    first.Exchange(kChallenge.data(), kChallenge.size());
    EXPECT_EQ(rig->Readers().Log(3).back().bytes, kChallenge);
    EXPECT_TRUE(Commands(kW5181Contactless).empty());

    // The second one is held by `first`: `second` takes the other once it has a card.
    EXPECT_EQ(second.Connect(kSlotContact), 0u);
    EXPECT_EQ(second.Context, 0) << "a failed walk releases its context";
    rig->Insert(kW5181Contact, ContactCard());
    // Once a card is in the first contact reader, `second` takes it.
    ASSERT_EQ(second.Connect(kSlotContact), 0xFFFFFFFFu);
    second.Exchange(kChallenge.data(), kChallenge.size());
    EXPECT_EQ(Commands(kW5181Contact).back(), kChallenge);

    // Both held: nothing for `third` until `first` lets go.
    EXPECT_EQ(third.Connect(kSlotContact), 0u);
    // Disconnect releases both the card and the context, which frees reader 3 for `third`.
    first.Disconnect();
    EXPECT_EQ(first.Card, 0);
    EXPECT_EQ(first.Context, 0);
    EXPECT_EQ(third.Connect(kSlotContact), 0xFFFFFFFFu);
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST_F(CpcscTest, D5SetUpBeforeEveryConnectAndItsRefusal) {
    StartWithFamily(ReaderFamily::D5);
    {
        CPCSC reader;
        // The D5 set-up is sent after every connect. The contact and SAM readers see it once each,
        // and the contactless reader sees it before each of its two UID reads.
        EXPECT_EQ(reader.Connect(kSlotContact), 0xFFFFFFFFu);
        EXPECT_EQ(reader.Connect(kSlotContactless), 0x44332211u);
        EXPECT_EQ(reader.Connect(kSlotSam), 0xFFFFFFFFu);
        EXPECT_EQ(reader.Connect(kSlotContactless), 0x44332211u);
    }
    EXPECT_EQ(Commands(kD5Contact), std::vector<Bytes>{kSetupD5});
    EXPECT_EQ(Commands(kD5Contactless), (std::vector<Bytes>{kSetupD5, kReadUidPcsc, kSetupD5, kReadUidPcsc}));
    EXPECT_EQ(Commands(kD5Sam), std::vector<Bytes>{kSetupD5});

    for (const std::string& name : {kD5Contact, kD5Contactless, kD5Sam})
        rig->Readers().SetKnobs(name, sim::ReaderKnobs{.refuseD5Setup = true});
    for (std::int32_t slot : {kSlotContact, kSlotContactless, kSlotSam}) {
        SCOPED_TRACE(slot);
        CPCSC reader;
        EXPECT_EQ(reader.Connect(slot), 0u);
        // The refused set-up leaves the card connected. The object's destructor releases it when
        // the loop body ends.
        EXPECT_NE(reader.Card, 0) << "the card stays connected until the object goes";
        // Uid stays 0, since Uid starts at 0 and no UID is read after the refused set-up.
        EXPECT_EQ(reader.Uid, 0u);
    }
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST_F(CpcscTest, UidFromTheReadersReply) {
    struct Case {
        const char* what;
        Bytes reply;
        std::uint32_t uid;
    };
    // clang-format off
    const std::vector<Case> w5181 = {
        {"lowest-order byte first", {0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00}, 0xD4C3B2A1},
        {"a UID of 0 is no card", {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}, 0},
        {"three UID bytes", {0x01, 0x02, 0xA1, 0xB2, 0xC3, 0x90, 0x00}, 0},
        {"refused", {0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x6A, 0x82}, 0},
        {"status alone", {0x90, 0x00}, 0},
        {"one byte", {0x90}, 0},
    };
    // clang-format on
    // clang-format off
    const std::vector<Case> d5 = {
        {"lowest-order byte first", {0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00}, 0xD4C3B2A1},
        {"more bytes than four", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x90, 0x00}, 0xD4C3B2A1},
        {"three UID bytes", {0xA1, 0xB2, 0xC3, 0x90, 0x00}, 0},
        {"refused", {0xA1, 0xB2, 0xC3, 0xD4, 0x62, 0x83}, 0},
    };
    // clang-format on
    struct Family {
        ReaderFamily family;
        const std::vector<Case>& cases;
        const Bytes& command;
    };
    for (const Family& f : {Family{ReaderFamily::W5181, w5181, kReadUid}, Family{ReaderFamily::D5, d5, kReadUidPcsc}}) {
        NewRig();
        StartWithFamily(f.family);
        const std::string contactless = sim::NamesOf(f.family).contactless;
        for (const Case& c : f.cases) {
            SCOPED_TRACE(contactless + ": " + c.what);
            // SetReply makes the contactless reader answer this family's UID read with the case's
            // reply.
            rig->Readers().SetReply(contactless, f.command, c.reply);
            CPCSC reader;
            // A value other than 0 shows that a failed read stores 0 in Uid rather than leaving
            // the old value.
            reader.Uid = 0x5A5A5A5A;
            EXPECT_EQ(reader.Connect(kSlotContactless), c.uid);
            EXPECT_EQ(reader.Uid, c.uid);
        }
    }
}

TEST_F(CpcscTest, OneObjectHoldsOneCardAtATime) {
    StartWithFamily(ReaderFamily::EastRiver);
    CPCSC reader;
    // Connecting another slot on the same object first releases the card of the previous slot,
    // which leaves one connection and one context.
    ASSERT_EQ(reader.Connect(kSlotContact), 0xFFFFFFFFu);
    ASSERT_EQ(reader.Connect(kSlotContactless), 0x44332211u);
    if (sim::SimPcsc* service = rig->InProcessService()) {
        EXPECT_EQ(service->OpenConnections(), 1u);
        EXPECT_EQ(service->OpenContexts(), 1u);
    }
    CPCSC other;
    EXPECT_EQ(other.Connect(kSlotContact), 0xFFFFFFFFu) << "the contact reader is free again";
    CPCSC third;
    // The contactless reader is still held by `reader`, so `third` cannot take it.
    EXPECT_EQ(third.Connect(kSlotContactless), 0u) << "the contactless reader is still held";
}

TEST_F(CpcscTest, TransportFailuresAreTransmitFailures) {
    StartWithFamily(ReaderFamily::W5181);
    CPCSC reader;
    ASSERT_EQ(reader.Connect(kSlotContact), 0xFFFFFFFFu);

    // A one-byte reply counts as transmitted, but it has no status word.
    rig->Readers().SetKnobs(kW5181Contact, sim::ReaderKnobs{.shortReplyAt = 1});
    ApduReply reply = reader.Exchange(kChallenge.data(), kChallenge.size());
    EXPECT_TRUE(reply.transmitted);
    EXPECT_FALSE(reply.HasStatus()) << "a one-byte reply has no status word";

    rig->Readers().SetKnobs(kW5181Contact, sim::ReaderKnobs{.transmitFails = true});
    EXPECT_FALSE(reader.Exchange(kChallenge.data(), kChallenge.size()).transmitted);

    // With pullCardAt 2, one more command goes through, the card is pulled during the next one
    // (the Transmit), and the exchange after that also fails.
    rig->Readers().SetKnobs(kW5181Contact, sim::ReaderKnobs{.pullCardAt = 2});
    EXPECT_TRUE(reader.Exchange(kChallenge.data(), kChallenge.size()).HasStatus());
    // 260 bytes matches the room Exchange gives a reply.
    std::uint8_t bytes[260];
    std::size_t length = sizeof bytes;
    EXPECT_FALSE(reader.Transmit(kChallenge.data(), kChallenge.size(), bytes, &length))
        << "the card was pulled during the command";
    EXPECT_FALSE(reader.Exchange(kChallenge.data(), kChallenge.size()).transmitted);

    reader.Disconnect();
    // After Disconnect there is no card, so Exchange fails without sending anything.
    EXPECT_FALSE(reader.Exchange(kChallenge.data(), kChallenge.size()).transmitted) << "no card connected";
}

TEST_F(CpcscTest, CardsChangeFromInsideAMessageBox) {
    rig->Readers().AddFamily(ReaderFamily::W5181);
    Start();
    auto first = ContactlessCard({0x01, 0x00, 0x00, 0x00});
    auto second = ContactlessCard({0x02, 0x00, 0x00, 0x00});

    // An operation finds no card, asks for one, and tries again.
    boxes->Then([&](const platform::MessageRequest&) {
        rig->Insert(kW5181Contactless, first);
        return platform::IDOK;
    });
    CPCSC reader;
    // No card is in the field at first, so the connect fails, the box is shown, and the retry
    // finds the card.
    if (reader.Connect(kSlotContactless) == 0) {
        ShowMessage("请放卡");
        // The UID 01 00 00 00 is read lowest-order byte first and gives 1.
        EXPECT_EQ(reader.Connect(kSlotContactless), 1u);
    }

    // The card is swapped while a box is up: the old connection is gone, a new one finds the
    // new card.
    boxes->Then([&](const platform::MessageRequest&) {
        rig->Insert(kW5181Contactless, second);
        return platform::IDOK;
    });
    ShowMessage("请换卡");
    // The swap ended the old card's connection, so the handle no longer transmits until Connect is
    // called again.
    EXPECT_FALSE(reader.Exchange(kChallenge.data(), kChallenge.size()).transmitted);
    // The reconnect reads the new card's UID, 02 00 00 00, which gives 2.
    EXPECT_EQ(reader.Connect(kSlotContactless), 2u);
    EXPECT_EQ(boxes->Texts(), (std::vector<std::string>{Utf8(u8"请放卡"), Utf8(u8"请换卡")}));
}

TEST_F(CpcscTest, SlotOutsideTheFamilyConnectsNothing) {
    StartWithFamily(ReaderFamily::W5181);
    CPCSC reader;
    // Slots outside 0 to 2 connect nothing, leave no context, and show no message.
    EXPECT_EQ(reader.Connect(3), 0u);
    EXPECT_EQ(reader.Connect(-1), 0u);
    EXPECT_EQ(reader.Context, 0);
    EXPECT_TRUE(boxes->Texts().empty());
}

TEST(FormatApduErrorTest, StepAndStatusCutToTheBuffer) {
    CPCSC reader;
    reader.Sw1 = 0x6A;
    reader.Sw2 = 0x82;
    char text[64];
    // The step appears in brackets, followed by Sw1 and Sw2 as two-digit lower-case hex.
    EXPECT_STREQ(reader.FormatApduError(text, "选择文件"), "[选择文件]处理出错,错误码:6a 82");
    // "[选" is 3 bytes: a 4-byte buffer holds it, a 3-byte one does not split the character.
    char four[4], three[3];
    EXPECT_STREQ(reader.FormatApduError(four, "选择文件"), "[选");
    EXPECT_STREQ(reader.FormatApduError(three, "选择文件"), "[");
    // A null buffer of size 0 gets null back.
    EXPECT_EQ(reader.FormatApduError(nullptr, 0, "x"), nullptr);
}

}  // namespace
