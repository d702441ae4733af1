/*
 * Splits a short command APDU into its header, data and expected reply length (Le), and builds
 * replies that end in the two status bytes, high byte first.
 */
#include "sim/cpucard/apdu.h"

namespace sim::cpucard {

std::optional<Apdu> Apdu::Parse(const Bytes& command) {
    if (command.size() < 4) return std::nullopt;
    Apdu a;
    a.raw = command;
    a.cla = command[0];
    a.ins = command[1];
    a.p1 = command[2];
    a.p2 = command[3];
    if (command.size() == 4) return a;
    const std::size_t b5 = command[4];
    if (command.size() == 5) {
        a.le = b5 == 0 ? 256 : b5;
        return a;
    }
    // A zero length byte followed by more bytes is refused. Otherwise byte 4 is Lc: for example 00
    // A4 04 00 02 3F 00 (7 bytes, 5 + 2) carries data only, and one byte more after it is Le,
    // where 0 means 256.
    if (b5 == 0) return std::nullopt;
    if (command.size() == 5 + b5) {
        a.data.assign(command.begin() + 5, command.end());
        return a;
    }
    if (command.size() == 6 + b5) {
        a.data.assign(command.begin() + 5, command.end() - 1);
        a.le = command.back() == 0 ? 256 : command.back();
        return a;
    }
    return std::nullopt;
}

Bytes Status(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }

Bytes WithStatus(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

}  // namespace sim::cpucard
