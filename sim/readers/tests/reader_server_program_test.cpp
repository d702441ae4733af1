// The reader server program, scripted on its standard input, with a real pcscd.
#include "sim/readers/reader_rig.h"
#include "sim/readers/tests/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::test_support::Child;

// Starts UNAWARE so the first call reports at once; later calls wait up to 100 ms each, about 10 s
// in all.
bool WaitForState(SCARDCONTEXT context, const std::string& reader, bool present) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (int i = 0; i < 100; ++i) {
        if (SCardGetStatusChange(context, 100, &state, 1) == SCARD_S_SUCCESS &&
            ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present)
            return true;
        // Takes the reported state without its CHANGED bit as the known one, so the next call
        // waits for a real change.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    return false;
}

TEST(ReaderServerProgram, ScriptedCardsAppearInPcscd) {
    if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/norix-server-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string conf = std::string(folder) + "/conf";
    // The conf folder is made beforehand, so the server leaves it in place when it ends.
    std::filesystem::create_directory(conf);

    Child server = Child::Start({NORIX_READER_SERVER, "--conf", conf, "--family", "eastriver"});
    // The server's first line, "ready /…", tells that its socket and reader list are in place.
    ASSERT_EQ(server.ReadLine().rfind("ready /", 0), 0u);
    // pcscd runs in the foreground with the server's folder as its reader-list folder, its output
    // going to a log file beside it.
    Child pcscd = Child::Start({"/usr/sbin/pcscd", "--foreground", "-c", conf}, std::string(folder) + "/pcscd.log");

    SCARDCONTEXT context = 0;
    std::vector<std::string> names;
    auto api = platform::MakePcscLiteApi();
    // pcscd needs time to start and list the readers: retries every 10 ms, up to 1000 times, and a
    // failed context stays 0 to be tried again.
    for (int i = 0; i < 1000 && names.size() != 3; ++i) {
        if (!context && api->EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS) context = 0;
        if (context) api->ListReaders(context, &names);
        if (names.size() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(names.size(), 3u);
    const std::string contactless = "EastRiver Contactless SmartCard Reader 01 00";
    // The eastriver family's contactless reader is index 1.
    EXPECT_EQ(names[1], contactless);

    // Puts a ChallengeCard with UID 0A 0B 0C 0D into reader 1.
    EXPECT_EQ(server.Ask("insert 1 challenge 0A0B0C0D"), "ok");
    ASSERT_TRUE(WaitForState(context, contactless, true));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(api->Connect(context, contactless, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol),
              SCARD_S_SUCCESS);
    const BYTE readUid[] = {0x00, 0x12, 0x00, 0x00, 0x00};
    BYTE reply[260];
    DWORD length = sizeof reply;
    ASSERT_EQ(api->Transmit(card, protocol, readUid, sizeof readUid, reply, &length), SCARD_S_SUCCESS);
    // The reader answers 00 12 with 04 00, the UID and 90 00.
    EXPECT_EQ(std::vector<BYTE>(reply, reply + length),
              (std::vector<BYTE>{0x04, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x90, 0x00}));
    api->Disconnect(card, SCARD_LEAVE_CARD);

    // "ok 3" is followed by one line per reader: its index, card or empty, and its name.
    EXPECT_EQ(server.Ask("list"), "ok 3");
    EXPECT_EQ(server.ReadLine(), "0 empty EastRiver Contact SmartCard Reader");
    EXPECT_EQ(server.ReadLine(), "1 card EastRiver Contactless SmartCard Reader");
    EXPECT_EQ(server.ReadLine(), "2 empty EastRiver SAM SmartCard Reader");
    EXPECT_EQ(server.Ask("remove 1"), "ok");
    EXPECT_TRUE(WaitForState(context, contactless, false));

    // Bad commands are refused and change nothing.
    EXPECT_EQ(server.Ask("insert 7 challenge"), "error: give the index of a reader (see list)");
    EXPECT_EQ(server.Ask("insert 0 challenge 0A0"), "error: the UID must be hexadecimal digits, two a byte");
    EXPECT_EQ(server.Ask("insert 0 cpu /nonexistent/card").rfind("error: ", 0), 0u);
    EXPECT_EQ(server.Ask("eject 0"), "error: unknown command eject (list, insert, remove, quit)");

    api->ReleaseContext(context);
    EXPECT_EQ(server.Ask("quit"), "ok");
    EXPECT_EQ(server.Wait(), 0);
    // pcscd gets SIGTERM, then Wait reaps it before the folder is removed.
    kill(pcscd.pid, SIGTERM);
    pcscd.Wait();
    std::filesystem::remove_all(folder);
}

}  // namespace
