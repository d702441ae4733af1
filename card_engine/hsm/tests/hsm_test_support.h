// What the HSM client tests share: a message driver that records the boxes, and a fixture with a
// simulated HSM interface server on a free loopback port and a client connected to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card_engine/hsm/north_client.h"
#include "card_engine/hsm/north_settings.h"
#include "platform/msgbox/msgbox.h"
#include "sim/hsm/hsm_sim_server.h"

namespace hsmtest {

using Bytes = std::vector<std::uint8_t>;

class RecordingDriver : public platform::MessageDriver {
public:
    int Show(const platform::MessageRequest& request) override;
    std::vector<std::string> Texts() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
};

inline std::chrono::steady_clock::time_point In(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

// A limit for waits that only a broken client reaches.
constexpr std::chrono::seconds kPatience{20};

class HsmClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the process-wide client towards the given port (default: the simulator's).
    void CreateClient(int port = -1, const char* host = "127.0.0.1");
    void WaitConnected(int count = 1);
    void SetReplyWait(int milliseconds);

    sim::hsm::HsmSimServer server_;
    std::shared_ptr<RecordingDriver> messages_ = std::make_shared<RecordingDriver>();
};

}  // namespace hsmtest
