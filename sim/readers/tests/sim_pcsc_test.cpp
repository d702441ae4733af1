// The simulated reader set behind the in-process PC/SC service: names, sharing, cards coming and
// going, the reader firmware's own answers, and the failure knobs.
#include "sim/readers/sim_pcsc.h"
#include "sim/readers/test_cards.h"
#include "sim/mifare/mifare_card.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sim {
namespace {

// The bare reader names as the set knows them. The listed names add a " 00 00" or " 01 00" suffix,
// and connecting by a bare name fails with SCARD_E_UNKNOWN_READER, as the exclusive-sharing test
// shows.
const std::string kContact = "Watchdata W5181 Contact Reader";
const std::string kContactless = "Watchdata W5181 Contactless Reader";
// GET CHALLENGE asking for 4 bytes. A ChallengeCard answers it with A0 A1 A2 A3 90 00, six bytes
// in all.
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x04};

// Each test gets a fresh ReaderSet with the W5181 family, which gives three readers (contact,
// contactless, SAM), and a SimPcsc over it. The constructor establishes one context. The
// destructor releases that context, then expects no open contexts or connections, so a test must
// disconnect or release everything else it opens.
class SimPcscTest : public ::testing::Test {
protected:
    // `pcsc(set)` relies on `set` being declared before `pcsc` among the members, so that the set
    // already exists when it is handed over.
    SimPcscTest() : set(std::make_shared<ReaderSet>()), pcsc(set) {
        set->AddFamily(ReaderFamily::W5181);
        EXPECT_EQ(pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
    }
    ~SimPcscTest() override {
        // A context of 0 means establishing it never succeeded, so there is nothing to release.
        if (context) pcsc.ReleaseContext(context);
        EXPECT_EQ(pcsc.OpenContexts(), 0u);
        EXPECT_EQ(pcsc.OpenConnections(), 0u);
    }

    // `listedName` must be the full listed name with its suffix. Share defaults to exclusive, and
    // `in` of 0 picks the fixture's context. Both T0 and T1 are offered, and the negotiated
    // protocol is thrown away.
    LONG ConnectTo(const std::string& listedName, SCARDHANDLE* card, DWORD share = SCARD_SHARE_EXCLUSIVE,
                   SCARDCONTEXT in = 0) {
        DWORD protocol = 0;
        return pcsc.Connect(in ? in : context, listedName, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card,
                            &protocol);
    }

    // The reply buffer is `room` bytes. On success it is cut to the length Transmit reports; on
    // any failure it is emptied, so no earlier reply survives a failed call. For example, with
    // room 5 and a 6-byte answer the call returns SCARD_E_INSUFFICIENT_BUFFER and `reply` ends up
    // empty.
    LONG Send(SCARDHANDLE card, const Bytes& command, Bytes* reply, DWORD room = 260) {
        reply->assign(room, 0);
        DWORD length = room;
        LONG rv = pcsc.Transmit(card, SCARD_PROTOCOL_T1, command.data(), static_cast<DWORD>(command.size()),
                                reply->data(), &length);
        reply->resize(rv == SCARD_S_SUCCESS ? length : 0);
        return rv;
    }

    std::shared_ptr<ReaderSet> set;
    SimPcsc pcsc;
    SCARDCONTEXT context = 0;
};

// The suffix counts readers in the order they were added across the whole set. W5181 adds three
// readers (00, 01, 02), so the reader added here becomes "03 00".
TEST_F(SimPcscTest, ListsEachReaderWithThePcscdSuffix) {
    set->AddReader("Some Other Reader", ReaderFirmware::Plain);
    std::vector<std::string> names;
    ASSERT_EQ(pcsc.ListReaders(context, &names), SCARD_S_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{kContact + " 00 00", kContactless + " 01 00",
                                               "Watchdata W5181 SAM Reader 02 00", "Some Other Reader 03 00"}));
}

// Once one context holds the contact reader exclusively, a second context is refused whichever
// share mode it asks for. An empty reader gives no-smartcard, and a bare name gives
// unknown-reader. The `second` handle opened at the end is never disconnected directly; releasing
// `other` closes it, which is why the count reaches 0.
TEST_F(SimPcscTest, ExclusiveConnectionsShareNothing) {
    set->Insert(kContact, std::make_shared<ChallengeCard>());
    SCARDHANDLE first = 0, second = 0;
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &first), SCARD_S_SUCCESS);

    SCARDCONTEXT other = 0;
    ASSERT_EQ(pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &other), SCARD_S_SUCCESS);
    EXPECT_EQ(ConnectTo(kContact + " 00 00", &second, SCARD_SHARE_EXCLUSIVE, other), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(ConnectTo(kContact + " 00 00", &second, SCARD_SHARE_SHARED, other), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(ConnectTo(kContactless + " 01 00", &second, SCARD_SHARE_EXCLUSIVE, other), SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(ConnectTo("Watchdata W5181 Contact Reader", &second, SCARD_SHARE_EXCLUSIVE, other),
              SCARD_E_UNKNOWN_READER);

    EXPECT_EQ(pcsc.OpenConnections(), 1u);
    EXPECT_EQ(pcsc.Disconnect(first, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
    // The handle was freed by the first Disconnect, so a second Disconnect on it is an invalid
    // handle.
    EXPECT_EQ(pcsc.Disconnect(first, SCARD_EJECT_CARD), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(ConnectTo(kContact + " 00 00", &second, SCARD_SHARE_EXCLUSIVE, other), SCARD_S_SUCCESS);
    // Releasing the context closes what was connected in it.
    EXPECT_EQ(pcsc.ReleaseContext(other), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.ReleaseContext(other), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(pcsc.OpenConnections(), 0u);
}

TEST_F(SimPcscTest, PullingOrSwappingTheCardEndsTheConnection) {
    auto first = std::make_shared<ChallengeCard>();
    set->Insert(kContact, first);
    SCARDHANDLE card = 0;
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &card), SCARD_S_SUCCESS);
    // Connecting resets the card exactly once.
    EXPECT_EQ(first->Resets(), 1);
    Bytes reply;
    ASSERT_EQ(Send(card, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0x90, 0x00}));

    // Inserting over a present card counts as a swap. The old handle reports a removed card even
    // though a card sits in the reader.
    set->Insert(kContact, std::make_shared<ChallengeCard>());  // a swap
    EXPECT_EQ(Send(card, kChallenge, &reply), SCARD_W_REMOVED_CARD);
    // Remove returns the card it took out, and nullptr when the reader is already empty. In both
    // cases the handle keeps reporting a removed card, yet Disconnect still succeeds.
    EXPECT_EQ(set->Remove(kContact) != nullptr, true);
    EXPECT_EQ(Send(card, kChallenge, &reply), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(set->Remove(kContact), nullptr);
    EXPECT_EQ(pcsc.Disconnect(card, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
}

TEST_F(SimPcscTest, ReadersUnpluggedWhileConnected) {
    set->Insert(kContact, std::make_shared<ChallengeCard>());
    SCARDHANDLE card = 0;
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &card), SCARD_S_SUCCESS);
    // Clear takes every reader away, not just the card. A live handle then gets
    // reader-unavailable, Disconnect still frees it, listing finds nothing and Find throws.
    set->Clear();
    Bytes reply;
    EXPECT_EQ(Send(card, kChallenge, &reply), SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(pcsc.Disconnect(card, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(ConnectTo(kContact + " 00 00", &card), SCARD_E_UNKNOWN_READER);
    std::vector<std::string> names;
    EXPECT_EQ(pcsc.ListReaders(context, &names), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_THROW(set->Find(kContact), std::out_of_range);
}

TEST_F(SimPcscTest, ConnectPowersUpAndEjectPowersDown) {
    set->Insert(kContact, std::make_shared<ChallengeCard>());
    SCARDHANDLE card = 0;
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &card), SCARD_S_SUCCESS);
    Bytes reply;
    Send(card, kChallenge, &reply);
    pcsc.Disconnect(card, SCARD_EJECT_CARD);
    auto log = set->Log(kContact);
    // Exactly three events are logged: Connect powers up, the command is logged with its bytes,
    // and an eject powers down.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, ReaderEvent::PowerUp);
    EXPECT_EQ(log[1].kind, ReaderEvent::Command);
    EXPECT_EQ(log[1].bytes, kChallenge);
    EXPECT_EQ(log[2].kind, ReaderEvent::PowerDown);
}

// A long-running set cannot grow without bound: the log keeps the latest events, or none.
TEST_F(SimPcscTest, TheLogKeepsTheLatestEventsOrNone) {
    set->Insert(kContact, std::make_shared<ChallengeCard>());
    SCARDHANDLE card = 0;
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &card), SCARD_S_SUCCESS);
    Bytes reply;
    // Commands vary their Le through 1 to 8, so the last log entry can be told apart. With i =
    // sent − 1 its Le is 1 + (sent − 1) % 8. The power-up plus `sent` commands come to kLogLimit +
    // 101 events, so the oldest 101 go, the power-up among them.
    const std::size_t sent = ReaderSet::kLogLimit + 100;
    for (std::size_t i = 0; i < sent; ++i) {
        const Bytes command = {0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(1 + i % 8)};
        ASSERT_EQ(Send(card, command, &reply), SCARD_S_SUCCESS);
    }
    auto log = set->Log(kContact);
    ASSERT_EQ(log.size(), ReaderSet::kLogLimit);
    EXPECT_EQ(log.front().kind, ReaderEvent::Command) << "the power-up and the oldest commands went";
    EXPECT_EQ(log.back().bytes, (Bytes{0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(1 + (sent - 1) % 8)}));

    // Turning the log off drops what it already holds and records nothing more, as the send and
    // eject that follow show.
    set->SetLogKept(false);
    EXPECT_TRUE(set->Log(kContact).empty());
    ASSERT_EQ(Send(card, kChallenge, &reply), SCARD_S_SUCCESS);
    pcsc.Disconnect(card, SCARD_EJECT_CARD);
    EXPECT_TRUE(set->Log(kContact).empty());
}

// An empty `uid` stands for a card without one, the contact-only case. `refuseSetup` becomes the
// refuseD5Setup knob, and `reply` is the exact bytes expected back.
struct FirmwareCase {
    const char* what;
    ReaderFamily family;
    int slot;  // 0 contact, 1 contactless, 2 SAM
    Bytes uid;
    bool refuseSetup;
    Bytes command;
    Bytes reply;
};

// Each case builds its own set of one family and drives the ReaderSet directly, without SimPcsc.
// The outcome is Ok even for refusals, because the firmware and the card refuse through status
// words (6A 81, 6D 00, 6A 80), not through a transport failure. A reader-level command the family
// does not know reaches the card, which answers 6D 00.
TEST(ReaderFirmware, AnswersReaderLevelCommandsAndPassesTheRest) {
    const Bytes uid = {0xA1, 0xB2, 0xC3, 0xD4};
    const Bytes setupD5 = {0xFF, 0x70, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0x01};
    const Bytes uidW5181 = {0x00, 0x12, 0x00, 0x00, 0x00};
    const Bytes uidD5 = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    // clang-format off
    const FirmwareCase cases[] = {
        {"W5181 UID read", ReaderFamily::W5181, 1, uid, false, uidW5181,
         {0x04, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00}},
        {"EastRiver UID read", ReaderFamily::EastRiver, 1, uid, false, uidW5181,
         {0x04, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00}},
        {"W5181 UID read of a contact-only card", ReaderFamily::W5181, 1, {}, false, uidW5181,
         {0x6A, 0x81}},
        {"W5181 does not know the D5 UID read", ReaderFamily::W5181, 1, uid, false, uidD5,
         {0x6D, 0x00}},
        {"D5 UID read", ReaderFamily::D5, 1, uid, false, uidD5, {0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00}},
        {"D5 does not know the W5181 UID read", ReaderFamily::D5, 1, uid, false, uidW5181,
         {0x6D, 0x00}},
        {"D5 set-up on the contact reader", ReaderFamily::D5, 0, {}, false, setupD5, {0x90, 0x00}},
        {"D5 set-up on the SAM reader, refused", ReaderFamily::D5, 2, {}, true, setupD5,
         {0x6A, 0x80}},
        {"W5181 hands the D5 set-up to the card", ReaderFamily::W5181, 0, {}, false, setupD5,
         {0x6D, 0x00}},
        {"card command", ReaderFamily::D5, 1, uid, false, {0x00, 0x84, 0x00, 0x00, 0x02},
         {0xA0, 0xA1, 0x90, 0x00}},
    };
    // clang-format on
    for (const FirmwareCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = std::make_shared<ReaderSet>();
        set->AddFamily(c.family);
        set->Insert(c.slot, std::make_shared<ChallengeCard>(c.uid));
        set->SetKnobs(c.slot, ReaderKnobs{.refuseD5Setup = c.refuseSetup});
        std::uint32_t serial = 0;
        Bytes atr;
        // Transmit needs the serial that this power-up hands out, with room for 260 reply bytes.
        ASSERT_TRUE(set->PowerUp(c.slot, &serial, &atr));
        ReaderSet::Reply reply = set->Transmit(c.slot, serial, c.command, 260);
        EXPECT_EQ(reply.outcome, ReaderSet::Outcome::Ok);
        EXPECT_EQ(reply.bytes, c.reply);
    }
}

TEST_F(SimPcscTest, FailureKnobs) {
    auto card = std::make_shared<ChallengeCard>();
    set->Insert(kContact, card);
    SCARDHANDLE handle = 0;
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &handle), SCARD_S_SUCCESS);
    Bytes reply;

    // Each SetKnobs call installs a whole new ReaderKnobs. The send right after `shortReplyAt` is
    // set succeeds, so `transmitFails` no longer applies. The card staying in the reader shows
    // that a failed transport does not pull it.
    set->SetKnobs(kContact, ReaderKnobs{.transmitFails = true});
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(set->CardSerial(0) != 0, true) << "the card stays in the reader";

    // With the cut at the second reply, the first send returns all 6 bytes and the second is cut
    // to its first byte, A0.
    set->SetKnobs(kContact, ReaderKnobs{.shortReplyAt = 2});
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply.size(), 6u);
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, Bytes{0xA0});

    // Room for 5 bytes is one short of the 6-byte answer.
    EXPECT_EQ(Send(handle, kChallenge, &reply, 5), SCARD_E_INSUFFICIENT_BUFFER);

    // The knob is counted from when it was set. The first send still works, and the second finds
    // the card pulled, so the slot serial drops to 0.
    set->SetKnobs(kContact, ReaderKnobs{.pullCardAt = 2});
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(set->CardSerial(0), 0u) << "the card was pulled";
    EXPECT_EQ(pcsc.Disconnect(handle, SCARD_EJECT_CARD), SCARD_S_SUCCESS);

    // Pulled after the card carried the command out: the card saw it, the terminal gets no reply.
    struct CountingCard : ChallengeCard {
        Bytes Transmit(const Bytes& command) override {
            ++commands;
            return ChallengeCard::Transmit(command);
        }
        int commands = 0;
    };
    auto kept = std::make_shared<CountingCard>();
    set->Insert(kContact, kept);
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &handle), SCARD_S_SUCCESS);
    // Here the card runs the first command and is pulled after it. The terminal still sees a
    // removed card, while `commands` shows 1.
    set->SetKnobs(kContact, ReaderKnobs{.pullCardAfter = 1});
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(kept->commands, 1) << "the card carried the command out";
    EXPECT_EQ(set->CardSerial(0), 0u) << "the card was pulled";
    EXPECT_EQ(pcsc.Disconnect(handle, SCARD_EJECT_CARD), SCARD_S_SUCCESS);

    // Carried out, the reply lost in transport: the card stays.
    set->Insert(kContact, kept);
    ASSERT_EQ(ConnectTo(kContact + " 00 00", &handle), SCARD_S_SUCCESS);
    set->SetKnobs(kContact, ReaderKnobs{.transmitFailsAfter = 2});
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle, kChallenge, &reply), SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(kept->commands, 3) << "the card carried both out";
    EXPECT_NE(set->CardSerial(0), 0u) << "the card is still there";
    EXPECT_EQ(pcsc.Disconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    std::vector<std::string> names;
    // The listing failure is switched off again straight after, so the knob does not leak into the
    // checks that follow.
    set->SetListingFails(true);
    EXPECT_EQ(pcsc.ListReaders(context, &names), SCARD_E_NO_READERS_AVAILABLE);
    set->SetListingFails(false);

    set->SetServiceAvailable(false);
    // `refused` starts non-zero to show that a refused EstablishContext writes 0 into the context
    // it was given.
    SCARDCONTEXT refused = 1;
    EXPECT_EQ(pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, &refused), SCARD_E_NO_SERVICE);
    EXPECT_EQ(refused, 0);
}

// Pulled once the card has written its k-th Mifare block since the knob was set: reads and
// refused writes do not count, the block is written, the terminal gets no reply.
TEST_F(SimPcscTest, PullCardAfterTheKthBlockWrite) {
    auto card = std::make_shared<mifare::MifareClassic1K>(std::array<std::uint8_t, 4>{1, 2, 3, 4});
    set->Insert(kContactless, card);
    SCARDHANDLE handle = 0;
    ASSERT_EQ(ConnectTo(kContactless + " 01 00", &handle), SCARD_S_SUCCESS);
    // A knob value of 2 means the card is pulled after its second accepted block write.
    set->SetKnobs(kContactless, ReaderKnobs{.pullCardAfterWrite = 2});
    // Lc 0x11 is 17: the block number plus 16 fill bytes.
    auto write = [](std::uint8_t block, std::uint8_t fill) {
        Bytes c = {0x80, 0x11, 0x04, 0x00, 0x11, block};
        c.insert(c.end(), 16, fill);
        return c;
    };
    Bytes reply;
    const Bytes auth = {0x80, 0x11, 0x02, 0x00, 0x08, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Send(handle, auth, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle, write(4, 0x11), &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    // The write of block 9 is refused, so it does not count. That leaves the write of block 5 as
    // the second accepted write, which pulls the card after the block is stored.
    EXPECT_EQ(Send(handle, write(9, 0x22), &reply), SCARD_S_SUCCESS);  // another sector: refused
    EXPECT_NE(reply, (Bytes{0x90, 0x00}));
    EXPECT_EQ(Send(handle, {0x80, 0x11, 0x09, 0x00, 0x00}, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle, auth, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle, {0x80, 0x11, 0x03, 0x00, 0x01, 0x04}, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle, write(5, 0x33), &reply), SCARD_W_REMOVED_CARD);
    mifare::Block written;
    written.fill(0x33);
    EXPECT_EQ(card->BlockAt(5), written) << "the card wrote the block";
    EXPECT_EQ(set->CardSerial(1), 0u) << "the card was pulled";
    EXPECT_EQ(pcsc.Disconnect(handle, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
}

TEST_F(SimPcscTest, ScriptedReplyComesBeforeTheFirmware) {
    set->Insert(kContactless, std::make_shared<ChallengeCard>(Bytes{1, 2, 3, 4}));
    const Bytes readUid = {0x00, 0x12, 0x00, 0x00, 0x00};
    // The scripted reply starts 01 02, where the W5181 firmware would answer 04 00. Getting it
    // back proves the script answered before the firmware.
    set->SetReply(kContactless, readUid, {0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00});
    SCARDHANDLE handle = 0;
    ASSERT_EQ(ConnectTo(kContactless + " 01 00", &handle), SCARD_S_SUCCESS);
    Bytes reply;
    ASSERT_EQ(Send(handle, readUid, &reply), SCARD_S_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x90, 0x00}));
    pcsc.Disconnect(handle, SCARD_LEAVE_CARD);
}

// NORIX_PCSC_PROVIDER picks the PC/SC provider, and NORIX_SIM_BENCH points the simulator at a
// bench file inside a fresh temporary folder. Both are set with overwrite on, then unset, and the
// folder is removed at the end so later tests start clean.
TEST(PcscSetting, NamesTheProvider) {
    // "sim": the simulator library is loaded and serves a card bench (a fresh one in a new folder:
    // W5181 first).
    char folder[] = "/tmp/norix-bench-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("NORIX_SIM_BENCH", (std::string(folder) + "/bench").c_str(), 1);
    setenv("NORIX_PCSC_PROVIDER", "sim", 1);
    std::shared_ptr<platform::PcscApi> api = platform::PcscApiFromSetting();
    SCARDCONTEXT context = 0;
    ASSERT_EQ(api->EstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
    std::vector<std::string> names;
    EXPECT_EQ(api->ListReaders(context, &names), SCARD_S_SUCCESS);
    EXPECT_EQ(names.at(0), kContact + " 00 00");
    api->ReleaseContext(context);

    // An unknown value: a clear note on standard error and no PC/SC service.
    setenv("NORIX_PCSC_PROVIDER", "winscard", 1);
    testing::internal::CaptureStderr();
    // With an unknown provider a PcscApi is still returned. It writes a note on standard error,
    // and its EstablishContext answers SCARD_E_NO_SERVICE.
    api = platform::PcscApiFromSetting();
    std::string note = testing::internal::GetCapturedStderr();
    EXPECT_NE(note.find("NORIX_PCSC_PROVIDER=winscard is not known"), std::string::npos) << note;
    EXPECT_EQ(api->EstablishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_E_NO_SERVICE);
    unsetenv("NORIX_PCSC_PROVIDER");
    unsetenv("NORIX_SIM_BENCH");
    std::system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
}  // namespace sim
