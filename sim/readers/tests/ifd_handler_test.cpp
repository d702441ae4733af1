// The pcscd reader driver on its own: loaded the way pcscd loads it and driven through its entry
// points against a reader server, without a daemon.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include "sim/readers/reader_server.h"
#include "sim/readers/test_cards.h"

#include <dlfcn.h>
#include <sys/un.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace sim {
namespace {

// Every test loads the driver afresh and drives it against an in-process ReaderServer; `readers`
// and `server` are members, so both are built before SetUp runs.
class IfdHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves all of the driver's symbols at load, so a missing dependency fails
        // here with dlerror's text; RTLD_LOCAL keeps them out of the global namespace.
        driver = dlopen(NORIX_IFD_DRIVER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(driver, nullptr) << dlerror();
        // Each entry point is cast to the type of its ifdhandler.h declaration, so the calls below
        // are checked against that header.
        create = Bind<decltype(&IFDHCreateChannelByName)>("IFDHCreateChannelByName");
        close = Bind<decltype(&IFDHCloseChannel)>("IFDHCloseChannel");
        presence = Bind<decltype(&IFDHICCPresence)>("IFDHICCPresence");
        power = Bind<decltype(&IFDHPowerICC)>("IFDHPowerICC");
        transmit = Bind<decltype(&IFDHTransmitToICC)>("IFDHTransmitToICC");
        capabilities = Bind<decltype(&IFDHGetCapabilities)>("IFDHGetCapabilities");
        control = Bind<decltype(&IFDHControl)>("IFDHControl");
        // The tests address this family's readers by index through Device().
        readers->AddFamily(ReaderFamily::W5181);
    }
    void TearDown() override {
        // A failed dlopen stopped SetUp at its ASSERT, so there is nothing to close or unload.
        if (!driver) return;
        // Closes every Lun the tests use, including ones a test never opened, before the driver is
        // unloaded.
        for (DWORD lun : {0x00000u, 0x10000u, 0x20000u}) close(lun);
        dlclose(driver);
    }
    template <typename F>
    F Bind(const char* name) {
        // EXPECT_NE names the missing symbol without stopping the remaining bindings.
        void* symbol = dlsym(driver, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F>(symbol);
    }
    std::string Device(int reader) { return server.DeviceName(static_cast<std::size_t>(reader)); }
    // The driver takes a non-const char*, so the name is taken by value to get writable data().
    RESPONSECODE Open(DWORD lun, std::string device) { return create(lun, device.data()); }
    // The command is copied because the driver takes a non-const buffer; the reply is cut to the
    // length the driver wrote back, which starts at 260.
    RESPONSECODE Send(DWORD lun, const Bytes& command, Bytes* reply) {
        SCARD_IO_HEADER header{};
        BYTE buffer[260];
        DWORD length = sizeof buffer;
        Bytes copy = command;
        RESPONSECODE rv = transmit(lun, header, copy.data(), static_cast<DWORD>(copy.size()), buffer, &length, nullptr);
        reply->assign(buffer, buffer + length);
        return rv;
    }

    // The same ReaderSet the server serves, so an Insert here is what the driver then sees.
    std::shared_ptr<ReaderSet> readers = std::make_shared<ReaderSet>();
    ReaderServer server{readers};
    void* driver = nullptr;
    decltype(&IFDHCreateChannelByName) create = nullptr;
    decltype(&IFDHCloseChannel) close = nullptr;
    decltype(&IFDHICCPresence) presence = nullptr;
    decltype(&IFDHPowerICC) power = nullptr;
    decltype(&IFDHTransmitToICC) transmit = nullptr;
    decltype(&IFDHGetCapabilities) capabilities = nullptr;
    decltype(&IFDHControl) control = nullptr;
};

TEST_F(IfdHandlerTest, DeviceNameMustBeASocketPathAndAReader) {
    const std::string socket = server.SocketPath();
    // A slash plus as many characters as sun_path holds: the path alone, without its terminating
    // null, cannot fit a Unix socket address.
    const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    struct Case {
        std::string device;
        RESPONSECODE result;
    };
    // clang-format off
    const Case cases[] = {
        {socket + ":0",                IFD_SUCCESS},
        {socket + ":255",              IFD_SUCCESS},
        {"/no/such/socket:2",          IFD_SUCCESS},  // a server that is not there is a missing card
        {socket + ":256",              IFD_COMMUNICATION_ERROR},
        {socket + ":",                 IFD_COMMUNICATION_ERROR},
        {socket + ":-1",               IFD_COMMUNICATION_ERROR},
        {socket + ":1x",               IFD_COMMUNICATION_ERROR},
        {socket,                       IFD_COMMUNICATION_ERROR},
        {"socket:0",                   IFD_COMMUNICATION_ERROR},  // a relative path
        {"127.0.0.1:40123/0",          IFD_COMMUNICATION_ERROR},  // no more TCP
        {tooLong + ":0",               IFD_COMMUNICATION_ERROR},
    };
    // clang-format on
    testing::internal::CaptureStderr();
    // Every case reopens Lun 0x30000; stderr is captured so that what is written there for the
    // refused names is dropped.
    for (const Case& c : cases) EXPECT_EQ(Open(0x30000, c.device), c.result) << c.device;
    // A null device name is refused too.
    EXPECT_EQ(create(0x30000, nullptr), IFD_COMMUNICATION_ERROR);
    testing::internal::GetCapturedStderr();
    close(0x30000);
}

TEST_F(IfdHandlerTest, EachLunIsItsOwnReader) {
    ASSERT_EQ(Open(0x00000, Device(0)), IFD_SUCCESS);
    ASSERT_EQ(Open(0x10000, Device(1)), IFD_SUCCESS);
    // The card goes into reader 1 only, so Lun 0x00000 stays empty.
    readers->Insert(1, std::make_shared<ChallengeCard>(Bytes{1, 2, 3, 4}));
    EXPECT_EQ(presence(0x00000), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(presence(0x10000), IFD_ICC_PRESENT);

    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    // atrLength is reset before each power call because the call writes back the length it used.
    EXPECT_EQ(power(0x00000, IFD_POWER_UP, atr, &atrLength), IFD_ERROR_POWER_ACTION);
    atrLength = sizeof atr;
    ASSERT_EQ(power(0x10000, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + atrLength), (Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}));
    UCHAR value[MAX_ATR_SIZE];
    DWORD valueLength = sizeof value;
    EXPECT_EQ(capabilities(0x10000, TAG_IFD_ATR, &valueLength, value), IFD_SUCCESS);
    EXPECT_EQ(valueLength, atrLength);

    Bytes reply;
    // 00 12 is a command ChallengeCard would answer 6D 00; here the reply is 04 00, the four UID
    // bytes and 90 00.
    EXPECT_EQ(Send(0x10000, {0x00, 0x12, 0x00, 0x00, 0x00}, &reply), IFD_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x04, 0x00, 1, 2, 3, 4, 0x90, 0x00}));
    // Lun 0x00000 holds no card and was never powered up.
    EXPECT_EQ(Send(0x00000, {0x00, 0x84, 0x00, 0x00, 0x04}, &reply), IFD_ICC_NOT_PRESENT);
}

// PC/SC clients send the feature request to every reader: it is answered with no features.
TEST_F(IfdHandlerTest, FeatureRequestGivesAnEmptyListOtherControlCodesAreRefused) {
    ASSERT_EQ(Open(0x10000, Device(1)), IFD_SUCCESS);
    UCHAR out[256];
    // Preset to 99 so the check shows the driver wrote 0 rather than leaving it alone.
    DWORD returned = 99;
    EXPECT_EQ(control(0x10000, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &returned), IFD_SUCCESS);
    EXPECT_EQ(returned, 0u);
    returned = 99;
    EXPECT_EQ(control(0x10000, SCARD_CTL_CODE(1), nullptr, 0, out, sizeof out, &returned), IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    // No test step opened Lun 0x20000.
    EXPECT_EQ(control(0x20000, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &returned),
              IFD_COMMUNICATION_ERROR)
        << "a Lun that was never opened";
}

// pcscd opens one connection per reader each time it starts: the server's thread for a
// connection ends with it, rather than when the server stops.
TEST_F(IfdHandlerTest, ConnectionsThatEndLeaveNoThreadBehind) {
    const auto threads = [&] { return server.ConnectionThreads(); };
    const std::size_t before = threads();
    EXPECT_EQ(before, 0u);
    for (int round = 0; round < 3; ++round) {
        for (DWORD lun : {0x00000u, 0x10000u, 0x20000u}) {
            // Lun 0x10000 shifted right by 16 gives reader 1, and likewise for 0 and 2.
            ASSERT_EQ(Open(lun, Device(static_cast<int>(lun >> 16))), IFD_SUCCESS);
            EXPECT_EQ(presence(lun), IFD_ICC_NOT_PRESENT);  // served: its thread is running
        }
        // Three rounds of opening and closing, so threads that outlive their connections would add
        // up.
        for (DWORD lun : {0x00000u, 0x10000u, 0x20000u}) close(lun);
    }
    // Polls every 10 ms for up to 20 s, because a connection's thread ends some time after the
    // close.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threads() > before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads(), before);
}

TEST_F(IfdHandlerTest, SwapIsSeenAsRemovalThenInsertion) {
    ASSERT_EQ(Open(0x10000, Device(1)), IFD_SUCCESS);
    readers->Insert(1, std::make_shared<ChallengeCard>(Bytes{1, 1, 1, 1}));
    EXPECT_EQ(presence(0x10000), IFD_ICC_PRESENT);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(power(0x10000, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);

    readers->Insert(1, std::make_shared<ChallengeCard>(Bytes{2, 2, 2, 2}));  // between two polls
    Bytes reply;
    EXPECT_EQ(Send(0x10000, {0x00, 0x12, 0x00, 0x00, 0x00}, &reply), IFD_ICC_NOT_PRESENT)
        << "commands never reach a card that was not powered up";
    // The first poll after the swap reports the card missing and the next reports it present, even
    // though the reader was never empty.
    EXPECT_EQ(presence(0x10000), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(presence(0x10000), IFD_ICC_PRESENT);
    atrLength = sizeof atr;
    // The new card needs its own power-up before it answers, and the reply carries its UID 2 2 2
    // 2.
    ASSERT_EQ(power(0x10000, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
    EXPECT_EQ(Send(0x10000, {0x00, 0x12, 0x00, 0x00, 0x00}, &reply), IFD_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x04, 0x00, 2, 2, 2, 2, 0x90, 0x00}));

    // The server going away is a missing card, not a hang or a crash.
    server.Stop();
    // After Stop, presence reports no card, while a transmit gives a communication error.
    EXPECT_EQ(presence(0x10000), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(Send(0x10000, {0x00, 0x84, 0x00, 0x00, 0x04}, &reply), IFD_COMMUNICATION_ERROR);
}

}  // namespace
}  // namespace sim
