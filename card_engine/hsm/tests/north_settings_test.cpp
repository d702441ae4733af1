// Settings of the HSM client: defaults, the environment, and values that are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "card_engine/hsm/north_client.h"
#include "card_engine/hsm/north_settings.h"

namespace {

// Sets environment variables for one test and takes them away again.
class Environment {
public:
    // Only the pointer is kept for the destructor, so `name` must outlive the Environment; the
    // tests pass string literals.
    void Set(const char* name, const char* value) {
        setenv(name, value, 1);
        names_.push_back(name);
    }
    // Each name set is unset when the test ends; an earlier value is not put back.
    ~Environment() {
        for (const char* name : names_) unsetenv(name);
    }

private:
    std::vector<const char*> names_;
};

TEST(HsmSettings, DefaultsAreTheServersValues) {
    const HsmSettings defaults;
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 20001);
    EXPECT_EQ(defaults.dataKeyHex, "3E8B50A7D21C6F94B8E305D71A2C4F96");
    EXPECT_EQ(defaults.macKeyHex, "91D4C7E2058BA36FC5E08B21D49F637A");
    EXPECT_EQ(defaults.replyWaitMs, 5000);
}

TEST(HsmSettings, EnvironmentChangesWhatParsesAndKeepsTheDefaultOtherwise) {
    Environment environment;
    environment.Set("NORIX_HSM_HOST", "10.1.2.3");
    // 70000 is beyond the port range, so the default 20001 stays.
    environment.Set("NORIX_HSM_PORT", "70000");
    environment.Set("NORIX_HSM_DATA_KEY", "00112233445566778899aabbccddeeff");
    // Sixteen hexadecimal digits, half the 32 of the default keys, so the MAC key keeps its
    // default.
    environment.Set("NORIX_HSM_MAC_KEY", "0011223344556677");
    environment.Set("NORIX_HSM_REPLY_WAIT_MS", "250");
    const HsmSettings settings = HsmSettingsFromEnvironment();
    EXPECT_EQ(settings.host, "10.1.2.3");
    EXPECT_EQ(settings.port, 20001);
    EXPECT_EQ(settings.dataKeyHex, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(settings.macKeyHex, HsmSettings().macKeyHex);
    EXPECT_EQ(settings.replyWaitMs, 250);
}

TEST(HsmSettings, OutOfRangeValuesAreRefusedAndChangeNothing) {
    // Refusals are checked against the settings current at this point, which earlier tests may
    // have changed, not against the defaults.
    const HsmSettings before = CurrentHsmSettings();
    struct Case {
        const char* what;
        HsmSettings settings;
    };
    auto with = [](auto change) {
        HsmSettings s;
        change(s);
        return s;
    };
    // clang-format off
    const Case cases[] = {
        {"host name", with([](HsmSettings& s) { s.host = "hsm.example"; })},
        {"port 0", with([](HsmSettings& s) { s.port = 0; })},
        {"short key", with([](HsmSettings& s) { s.dataKeyHex = "3E8B50A7D21C6F94B8E305D71A2C4F9"; })},
        {"not hexadecimal", with([](HsmSettings& s) { s.macKeyHex = "91D4C7E2058BA36FC5E08B21D49F637G"; })},
        {"no wait", with([](HsmSettings& s) { s.replyWaitMs = 0; })},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case changes one default field to a bad value: a name for the host, port 0, 31 key
        // digits, a non-hexadecimal digit or a zero wait. Each call must return false and keep
        // host and port.
        EXPECT_FALSE(SetHsmSettings(c.settings)) << c.what;
        EXPECT_EQ(CurrentHsmSettings().port, before.port) << c.what;
        EXPECT_EQ(CurrentHsmSettings().host, before.host) << c.what;
    }
    // A valid change is then accepted, so the refusals above come from the values.
    HsmSettings changed;
    changed.port = 20002;
    EXPECT_TRUE(SetHsmSettings(changed));
    EXPECT_EQ(CurrentHsmSettings().port, 20002);
}

TEST(HsmSettings, ClientConfigurationComesFromTheSettings) {
    HsmSettings settings;
    settings.host = "192.168.10.20";
    settings.port = 21000;
    ASSERT_TRUE(SetHsmSettings(settings));
    // The default client configuration is built from the current settings, so the host and port
    // set just above appear in it.
    const cm_north_config config = cm_north_default_config();
    EXPECT_STREQ(config.primaryHost, "192.168.10.20");
    EXPECT_EQ(config.primaryPort, 21000);
    EXPECT_EQ(config.furtherValue, 2000);
}

}  // namespace
