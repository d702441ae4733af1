#include "sim/doorctl/maintenance.h"

#include "sim/crypto/des.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kRead = 0x00;
constexpr std::uint8_t kWrite = 0x01;
constexpr std::size_t kMaxMemoryRead = 1000;  // what one reply carries on every transport

Answer Refused() { return {kStatusRefused, {}}; }

std::uint32_t BigEndian(const Bytes& d, std::size_t at, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | d[at + i];
    return v;
}

// 00: the 4-byte customer code; 01 and 4 bytes: sets it.
Answer CustomerCode(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() == 1 && d[0] == kRead)
        return {kStatusOk,
                {static_cast<std::uint8_t>(s.customer_code >> 24), static_cast<std::uint8_t>(s.customer_code >> 16),
                 static_cast<std::uint8_t>(s.customer_code >> 8), static_cast<std::uint8_t>(s.customer_code)}};
    if (d.size() == 5 && d[0] == kWrite) {
        s.customer_code = BigEndian(d, 1, 4);
        return {};
    }
    return Refused();
}

// 00: the 11-byte serial number; 01 and 11 bytes: sets it.
Answer SerialNumber(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() == 1 && d[0] == kRead) return {kStatusOk, Bytes(s.serial.begin(), s.serial.end())};
    if (d.size() == 12 && d[0] == kWrite) {
        std::copy(d.begin() + 1, d.end(), s.serial.begin());
        return {};
    }
    return Refused();
}

// 00: the description and a zero byte after it.
Answer Description(ControllerState& s, const Request& r) {
    if (r.data != Bytes{kRead}) return Refused();
    Bytes text = s.description;
    text.push_back(0);
    return {kStatusOk, text};
}

// 01, model (2), lock flag: sets the model; once locked, no change is taken any more.
Answer ModelLock(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() != 4 || d[0] != kWrite || s.model_locked) return Refused();
    s.model = static_cast<std::uint16_t>(d[1] << 8 | d[2]);
    s.model_locked = d[3] != 0;
    return {};
}

// 00 and the selection: 80h the card lists, 40h the door parameters, 20h the communication
// parameters, 10h the server address, 08h back to unregistered with the default communication key;
// the other bits change nothing kept here.
Answer Initialise(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() != 2 || d[0] != kRead) return Refused();
    const std::uint8_t flags = d[1];
    for (std::uint8_t door = 0; door < s.doors.size(); ++door) {
        DoorData& data = s.doors[door];
        if (flags & 0x80) {
            data.cards.clear();
            data.multi_card_groups.clear();
            data.password_users.clear();
        }
        if (flags & 0x40) data.para.clear();
    }
    if (flags & 0x20) s.comm_params.clear();
    if (flags & 0x10) s.server_ip = {}, s.server_port = 0;
    if (flags & 0x08) {
        s.registered = false;
        s.comm_key = DefaultCommKey();
    }
    s.last_initialisation = flags;
    return {};
}

// The new maintenance key, enciphered under the current one: taken after the answer, which still
// goes under the key the request came with.
Answer ChangePassword(ControllerState& s, const Request& r) {
    if (r.data.size() != 16) return Refused();
    const Bytes key = crypto::TripleDesDecrypt(s.maintenance_key, r.data);
    std::copy(key.begin(), key.end(), s.maintenance_key.begin());
    return {};
}

// 00: clears the stored swipe records.
Answer ClearRecords(ControllerState& s, const Request& r) {
    if (r.data != Bytes{kRead}) return Refused();
    s.records.clear();
    return {};
}

// space (1), address (4), length (2): the bytes (0 where nothing was written).
Answer ReadMemory(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() != 7 || d[0] > 2) return Refused();
    const std::uint32_t address = BigEndian(d, 1, 4);
    const std::uint32_t length = BigEndian(d, 5, 2);
    if (length > kMaxMemoryRead) return Refused();
    const auto& space = s.memory[d[0]];
    Bytes out(length, 0);
    for (std::uint32_t i = 0; i < length; ++i)
        if (const auto it = space.find(address + i); it != space.end()) out[i] = it->second;
    return {kStatusOk, out};
}

// space (1), address (4), length (2), the bytes: a length that differs from the bytes carried is
// recorded and refused, and nothing is written.
Answer WriteMemory(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() < 7 || d[0] > 2) return Refused();
    const std::uint32_t address = BigEndian(d, 1, 4);
    const std::size_t length = BigEndian(d, 5, 2);
    if (length != d.size() - 7) {
        ++s.write_length_mismatches;
        return Refused();
    }
    auto& space = s.memory[d[0]];
    for (std::size_t i = 0; i < length; ++i) space[address + static_cast<std::uint32_t>(i)] = d[7 + i];
    return {};
}

// End of upgrade: the image in space 1 is installed when the marker and the length are there.
Answer EndUpgrade(ControllerState& s, const Request&) {
    ++s.upgrades_ended;
    const auto& space = s.memory[kImageSpace];
    auto byte = [&space](std::uint32_t a) -> std::optional<std::uint8_t> {
        const auto it = space.find(a);
        if (it == space.end()) return std::nullopt;
        return it->second;
    };
    s.installed_image.reset();
    if (byte(0) != 0xA5 || byte(1) != 0xA5) return Refused();
    std::uint32_t length = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto b = byte(2 + i);
        if (!b) return Refused();
        length = length << 8 | *b;
    }
    Bytes image;
    image.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        const auto b = byte(kImageStart + i);
        if (!b) return Refused();
        image.push_back(*b);
    }
    s.installed_image = std::move(image);
    return {};
}

}  // namespace

std::map<std::uint16_t, Handler> MaintenanceHandlers() {
    // clang-format off
    return {
        {0x010A, CustomerCode}, {0x010B, SerialNumber}, {0x010C, Description}, {0x01F1, ModelLock},
        {0x0201, Initialise},   {0x0207, ChangePassword}, {0x0402, ClearRecords}, {0x0301, ReadMemory},
        {0x0302, WriteMemory},  {0x0202, EndUpgrade},
    };
    // clang-format on
}

}  // namespace sim
