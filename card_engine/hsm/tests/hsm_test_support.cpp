/*
 * Provides the shared fixture for the HSM client tests. RecordingDriver keeps each message text
 * under a lock and answers IDOK, so no box waits for a user. HsmClientTest installs the driver,
 * starts the simulated server and shortens the reply wait. TearDown destroys the client before
 * stopping the server, then removes the driver.
 */
#include "card_engine/hsm/tests/hsm_test_support.h"

#include <cstdio>

namespace hsmtest {

int RecordingDriver::Show(const platform::MessageRequest& request) {
    std::lock_guard<std::mutex> guard(lock_);
    texts_.push_back(request.text);
    return platform::IDOK;
}

std::vector<std::string> RecordingDriver::Texts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_;
}

void HsmClientTest::SetUp() {
    platform::SetMessageDriver(messages_);
    server_.Start();
    // The wait goes through SetHsmSettings, so a rejected value fails the test at once.
    SetReplyWait(2000);
}

void HsmClientTest::TearDown() {
    cm_north_destroy();
    server_.Stop();
    platform::SetMessageDriver(nullptr);
}

void HsmClientTest::CreateClient(int port, const char* host) {
    cm_north_config config = cm_north_default_config();
    std::snprintf(config.primaryHost, sizeof config.primaryHost, "%s", host);
    // A negative port means the simulator's port, which is known only after SetUp has started the
    // server.
    config.primaryPort = static_cast<std::uint16_t>(port < 0 ? server_.Port() : port);
    g_northClient = cm_north_create(&config);
    ASSERT_NE(g_northClient, nullptr);
}

void HsmClientTest::WaitConnected(int count) {
    ASSERT_TRUE(cm_north_wait_connected(g_northClient, count, In(kPatience)));
}

void HsmClientTest::SetReplyWait(int milliseconds) {
    HsmSettings settings = CurrentHsmSettings();
    settings.replyWaitMs = milliseconds;
    ASSERT_TRUE(SetHsmSettings(settings));
}

}  // namespace hsmtest
