// The search and the parameter change exactly as Doorbench makes them, with the real broadcast to
// 255.255.255.255 on the fixed ports 3000 and 3001. Runs only inside a network namespace of its own
// (netns_run.sh) that holds nothing but loopback, so the broadcast cannot leave the machine.
#include "lanscout/lanscout.h"
#include "lanscout/tests/sim_modules.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <set>

namespace {

using namespace lanscout_test;

// The twelve-byte ID given to every search; with it both simulated modules answer in the test
// below.
const unsigned char kEveryModule[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Refuses to run anywhere a broadcast could reach a real network.
void RequirePrivateNamespace() {
    // netns_run.sh sets this variable; without it the test stops before sending anything.
    ASSERT_STREQ(std::getenv("LANSCOUT_IN_PRIVATE_NETNS"), "1") << "run through netns_run.sh";
    struct if_nameindex* names = if_nameindex();
    ASSERT_NE(names, nullptr);
    std::set<std::string> interfaces;
    // if_nameindex ends its array with an entry whose index is 0.
    for (auto* n = names; n->if_index != 0; ++n) interfaces.insert(n->if_name);
    if_freenameindex(names);
    ASSERT_EQ(interfaces, std::set<std::string>{"lo"}) << "not a private namespace with loopback only";
    // An override of the broadcast address would make the test check some other destination.
    ASSERT_EQ(std::getenv("LANSCOUT_BROADCAST_ADDR"), nullptr) << "this test checks the real broadcast address";
}

std::vector<std::string> Search(uint16_t module_port) {
    const std::string spec =
        "UDP255.255.255.255," + std::to_string(module_port) + "," + std::to_string(module_port + 1);
    int32_t slot = -1;
    EXPECT_EQ(Ether_ConnectPort(spec.c_str(), &slot), 0);
    EXPECT_EQ(Ether_NetFind_Start(slot, kEveryModule), 0);
    std::vector<std::string> found;
    char buffer[200];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        if (Ether_NetFind_Read(slot, buffer) == 0 && buffer[0] != '\0') found.emplace_back(buffer);
    }
    EXPECT_EQ(Ether_DisConnectPort(slot), 0);
    return found;
}

TEST(Broadcast, SearchAndChangeAsDoorbenchDoes) {
    RequirePrivateNamespace();
    sim::EthModuleSim modules(3000);
    const size_t a = modules.AddModule(ModuleA());
    modules.AddModule(ModuleB());

    const auto found = Search(3000);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{kTextA, kTextB}));
    // The first logged packet must be the search itself, broadcast from host port 3001.
    ASSERT_GE(modules.Log().size(), 1u);
    EXPECT_EQ(modules.Log()[0].to, "255.255.255.255");
    EXPECT_EQ(modules.Log()[0].from_port, 3001);

    // The module dialog's change: its own slot on 3000/3001, one command, closed again.
    std::string changed(kTextA);
    changed.replace(changed.find("192.168.1.20"), 12, "192.168.1.21");
    int32_t slot = -1;
    ASSERT_EQ(Ether_ConnectPort("UDP255.255.255.255,3000,3001", &slot), 0);
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, "%s", changed.c_str());
    EXPECT_EQ(Ether_Modify_NetPara(slot, kIdA, buffer, kPasswordA), 0);
    EXPECT_EQ(Ether_DisConnectPort(slot), 0);
    // The simulated module now holds the new last octet, and the second search must report the
    // changed text.
    EXPECT_EQ(modules.Params(a).ip[3], 21);

    const auto again = Search(3000);
    EXPECT_EQ(std::set<std::string>(again.begin(), again.end()), (std::set<std::string>{changed, kTextB}));
}

TEST(Broadcast, ASecondSlotOnTheSearchHostPortFails) {
    RequirePrivateNamespace();
    int32_t search = -1;
    ASSERT_EQ(Ether_ConnectPort("UDP255.255.255.255,3000,3001", &search), 0);
    int32_t dialog = 5;
    // Another slot on host port 3001 is refused with 1, and the slot is set to -1 rather than left
    // at 5.
    EXPECT_EQ(Ether_ConnectPort("UDP255.255.255.255,3000,3001", &dialog), 1);
    EXPECT_EQ(dialog, -1);
    EXPECT_EQ(Ether_DisConnectPort(search), 0);
}

TEST(NoRoute, BroadcastWithoutARouteReportsNetworkUnreachable) {
    RequirePrivateNamespace();
    int32_t slot = -1;
    ASSERT_EQ(Ether_ConnectPort("UDP255.255.255.255,3000,3001", &slot), 0);
    // Both sends return 10051, which the test name ties to the network being unreachable: the
    // loopback-only namespace has no route for the broadcast.
    EXPECT_EQ(Ether_NetFind_Start(slot, kEveryModule), 10051);
    EXPECT_EQ(Ether_SimpleSendData(slot, "00"), 10051);
    EXPECT_EQ(Ether_DisConnectPort(slot), 0);
}

}  // namespace
