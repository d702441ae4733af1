// The two simulated modules that the Lanscout tests search for and change.
#pragma once

#include "lanscout/tests/test_support.h"
#include "sim/ethmodule/ethmodule_sim.h"

namespace lanscout_test {

inline sim::ModuleConfig ModuleA() {
    sim::ModuleConfig a;  // default parameters: see kTextA
    a.net.id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    a.password = kPasswordA;
    return a;
}

inline sim::ModuleConfig ModuleB() {
    sim::ModuleConfig b;
    b.net.id = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};
    b.net.ip_port = 5000;
    b.net.ip = {10, 0, 0, 7};
    b.net.mac = {0x02, 0, 0, 0, 0, 0x07};
    b.net.mask = {255, 0, 0, 0};
    b.net.gateway = {10, 0, 0, 1};
    b.net.host_port = 6001;
    b.net.host_ip = {10, 0, 0, 2};
    b.net.udp_flag = 0;
    b.net.timeout = 250;
    b.net.baud = 0;
    b.net.parity = 2;
    b.net.rfu = 0x0201;
    b.password = kPasswordB;
    return b;
}

}  // namespace lanscout_test
