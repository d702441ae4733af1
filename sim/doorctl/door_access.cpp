/*
 * Keeps the controller's per-door access data and serves the platform protocol over it. Platform
 * handlers check fixed-size payloads and store parameters, cards, plans, groups and password users
 * in the four entries of ControllerState::doors, and the maintenance read handlers hand the same
 * records back. ServePlatform checks a frame's length, MAC and device number under the simulator's
 * mutex and logs it. It then takes the test knobs and dispatches to platform_handlers_. After
 * releasing the lock it builds the reply with BuildPlatformFrame and passes it to QueueAnswer.
 */
#include "sim/doorctl/door_access.h"

#include "sim/crypto/des.h"

#include <algorithm>

namespace sim {

namespace {

// First data byte of every maintenance read here; ReadDoor and ReadLastSwipe refuse any other
// value.
constexpr std::uint8_t kRead = 0x00;
// Exact sizes the writers demand. The card size is also the stride that splits a 4402 list, and
// the group and password-user sizes split their lists. A status record is the door number followed
// by six bytes.
constexpr std::size_t kDoorParaSize = 41;
constexpr std::size_t kCardSize = 32;
constexpr std::size_t kWeekPlanSize = 175;
constexpr std::size_t kHolidayPlanSize = 310;
constexpr std::size_t kGroupSize = 40;
constexpr std::size_t kPwdUserSize = 6;
constexpr std::size_t kStatusSize = 7;
// Command of every reply to a declined request, sent in place of command | 8000h.
constexpr std::uint16_t kRefusal = 0x8000;

// Status only, with no data; ServePlatform turns any non-OK status into the 8000h reply and drops
// data anyway.
Answer Refused() { return {kStatusRefused, {}}; }

// Reads size bytes from at, most significant first: {0x01, 0x02} at 0 with size 2 gives 0x0102 =
// 258. The caller must keep at + size within d.
std::uint32_t BigEndian(const Bytes& d, std::size_t at, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | d[at + i];
    return v;
}

// Pads the data (ISO method 2), takes the retail MAC and keeps its first four bytes, which is the
// MAC field of a platform frame.
std::array<std::uint8_t, 4> Mac(const std::array<std::uint8_t, 16>& key, const std::uint8_t* data, std::size_t size) {
    const crypto::Block mac = crypto::RetailMac(key, crypto::PadIso(std::span(data, size)));
    return {mac[0], mac[1], mac[2], mac[3]};
}

// The request "00, door" of a read, and the door it names; nothing for another request.
std::optional<std::uint8_t> ReadDoor(const Request& r, std::size_t size) {
    // The exact size check makes data[1] safe to read for every caller, which all pass 2 or more.
    // Door numbers 0 to 3 index the four-entry doors array, and extra bytes after a read are
    // refused.
    if (r.data.size() != size || r.data[0] != kRead || r.data[1] > 3) return std::nullopt;
    return r.data[1];
}

// The door's status record, made when first asked for: closed, not forced, both readers Wiegand 26.
Bytes& Status(DoorData& d) {
    // A status of any other length is rebuilt, including the empty one of a fresh DoorData.
    // RemoteControl and DoorStatus both come through here, so a door never controlled reports
    // these defaults.
    if (d.status.size() != kStatusSize) d.status = {d.door, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00};
    return d.status;
}

Bytes Join(const std::vector<Bytes>& records) {
    // One count byte, then the records back to back: two 6-byte password users give 1 + 12 = 13
    // bytes.
    Bytes out{static_cast<std::uint8_t>(records.size())};
    for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// ---- Maintenance reads ----

Answer ReadDoorPara(ControllerState& s, const Request& r) {
    const auto door = ReadDoor(r, 2);
    // Refused for a bad request or a door whose parameters were never written; otherwise the 41
    // bytes as written, door byte included.
    if (!door || s.doors[*door].para.empty()) return Refused();
    return {kStatusOk, s.doors[*door].para};
}

// 00, door, physical card (4): that card's record; refused when the door's list has none.
Answer ReadCard(ControllerState& s, const Request& r) {
    const auto door = ReadDoor(r, 6);
    if (!door) return Refused();
    // The card number in data bytes 2 to 5 is compared with bytes 11 to 14 of each stored 32-byte
    // record. WriteCardList uses the same key to replace a record.
    const std::uint32_t card = BigEndian(r.data, 2, 4);
    for (const Bytes& c : s.doors[*door].cards)
        if (BigEndian(c, 11, 4) == card) return {kStatusOk, c};
    return Refused();
}

// 00, door, plan number: the plan; refused for a plan never written.
Answer ReadPlan(std::map<int, Bytes> DoorData::*plans, ControllerState& s, const Request& r) {
    const auto door = ReadDoor(r, 3);
    if (!door) return Refused();
    // The member pointer picks the week or the holiday map, so one function serves both 0505 and
    // 0506.
    const auto& stored = s.doors[*door].*plans;
    // The plan number byte is the key as is. WritePlan stores only 1 to 15, so 0 or 16 and above
    // are always refused.
    const auto it = stored.find(r.data[2]);
    if (it == stored.end()) return Refused();
    return {kStatusOk, it->second};
}

// 00, door: the number of groups (or users) and the records.
Answer ReadGroups(ControllerState& s, const Request& r) {
    const auto door = ReadDoor(r, 2);
    if (!door) return Refused();
    return {kStatusOk, Join(s.doors[*door].multi_card_groups)};
}

Answer ReadPasswordUsers(ControllerState& s, const Request& r) {
    const auto door = ReadDoor(r, 2);
    if (!door) return Refused();
    return {kStatusOk, Join(s.doors[*door].password_users)};
}

// 00: the physical card of the last swipe and one byte; refused before any swipe.
Answer ReadLastSwipe(ControllerState& s, const Request& r) {
    // The data must be exactly the single byte 00.
    if (r.data != Bytes{kRead} || s.last_swipe.empty()) return Refused();
    return {kStatusOk, s.last_swipe};
}

// ---- Platform commands ----

Answer WriteDoorPara(ControllerState& s, const Request& r) {
    // 41 bytes with the door first. The whole request, door byte included, is stored, so
    // ReadDoorPara returns it unchanged.
    if (r.data.size() != kDoorParaSize || r.data[0] > 3) return Refused();
    s.doors[r.data[0]].para = r.data;
    return {};
}

// operation (00 erase first, 01 add), count (2), remaining (4), version (4), count card records.
Answer WriteCardList(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    // Eleven header bytes: operation, count (2), remaining (4), version (4). Remaining and version
    // are checked for presence only and not kept.
    if (d.size() < 11 || d[0] > 1) return Refused();
    const std::size_t count = BigEndian(d, 1, 2);
    // The size must match the count exactly: a count of 2 needs 11 + 2 × 32 = 75 bytes.
    if (d.size() != 11 + count * kCardSize) return Refused();
    // Every record's first byte is its door. All records are checked before anything changes, so
    // one bad record leaves every list untouched.
    for (std::size_t i = 0; i < count; ++i)
        if (d[11 + i * kCardSize] > 3) return Refused();
    // Erase clears the cards of all four doors, not only those named in this request.
    if (d[0] == 0x00)
        for (DoorData& door : s.doors) door.cards.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes card(d.begin() + static_cast<std::ptrdiff_t>(11 + i * kCardSize),
                         d.begin() + static_cast<std::ptrdiff_t>(11 + (i + 1) * kCardSize));
        // A record whose card number (bytes 11 to 14) is already on its door replaces that record
        // in place. Otherwise it is appended. Within one request the later of two duplicates wins.
        auto& cards = s.doors[card[0]].cards;
        const auto same = std::find_if(cards.begin(), cards.end(),
                                       [&](const Bytes& c) { return BigEndian(c, 11, 4) == BigEndian(card, 11, 4); });
        if (same != cards.end()) *same = card;
        else cards.push_back(card);
    }
    return {};
}

// door, plan number (1 to 15), the plan, version (4).
Answer WritePlan(std::map<int, Bytes> DoorData::*plans, std::size_t plan_size, ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    // A week plan request is 2 + 175 + 4 = 181 bytes. The trailing version is dropped, and writing
    // a plan number again overwrites it.
    if (d.size() != 2 + plan_size + 4 || d[0] > 3 || d[1] < 1 || d[1] > 15) return Refused();
    (s.doors[d[0]].*plans)[d[1]] = Bytes(d.begin() + 2, d.begin() + 2 + static_cast<std::ptrdiff_t>(plan_size));
    return {};
}

// door, then the groups: they replace the door's groups.
Answer WriteGroups(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    // After the door byte the length must be a multiple of 40. A lone door byte passes and leaves
    // the door with no groups.
    if (d.empty() || d[0] > 3 || (d.size() - 1) % kGroupSize != 0) return Refused();
    auto& groups = s.doors[d[0]].multi_card_groups;
    groups.clear();
    for (std::size_t at = 1; at < d.size(); at += kGroupSize)
        groups.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(at),
                            d.begin() + static_cast<std::ptrdiff_t>(at + kGroupSize));
    return {};
}

// The password users of the controller (every door shows them); no data clears them.
Answer WritePasswordUsers(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    // Empty data passes, since 0 % 6 is 0, and gives every door an empty list.
    if (d.size() % kPwdUserSize != 0) return Refused();
    std::vector<Bytes> users;
    for (std::size_t at = 0; at < d.size(); at += kPwdUserSize)
        users.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(at),
                           d.begin() + static_cast<std::ptrdiff_t>(at + kPwdUserSize));
    // Each door gets the same list, so 0509 reads the same users whichever door it names.
    for (DoorData& door : s.doors) door.password_users = users;
    return {};
}

// door, action (1 to 7), delay (2): the door's state and whether the PC forces it.
Answer RemoteControl(ControllerState& s, const Request& r) {
    const Bytes& d = r.data;
    // The two delay bytes must be present but are not used. Actions 6 and 7 change nothing and
    // still succeed.
    if (d.size() != 4 || d[0] > 3 || d[1] < 1 || d[1] > 7) return Refused();
    // Byte 1 of the status is whether the door is open and byte 2 whether the PC forces it. Case 4
    // releases the force but leaves the door's open state as it was.
    Bytes& status = Status(s.doors[d[0]]);
    switch (d[1]) {
    case 1: status[1] = 1, status[2] = 1; break;  // forced open
    case 2: status[1] = 0, status[2] = 0; break;  // forced open released
    case 3: status[1] = 0, status[2] = 1; break;  // forced closed
    case 4: status[2] = 0; break;                 // forced closed released
    case 5: status[1] = 1; break;                 // opened as by the button
    default: break;                               // alarms released
    }
    return {};
}

// No data: the number of doors and each door's status.
Answer DoorStatus(ControllerState& s, const Request& r) {
    if (!r.data.empty()) return Refused();
    // A count byte followed by each door's 7-byte status: four doors give 1 + 28 = 29 bytes. Doors
    // never controlled get their defaults from Status.
    Bytes out{static_cast<std::uint8_t>(s.doors.size())};
    for (DoorData& d : s.doors) {
        const Bytes& status = Status(d);
        out.insert(out.end(), status.begin(), status.end());
    }
    return {kStatusOk, out};
}

// Time (7), then the new key enciphered with 3DES under the current one: taken after the reply,
// which goes under the key the request came with.
Answer CommKey(ControllerState& s, const Request& r) {
    if (r.data.size() != 7 + 16) return Refused();
    s.platform_time.assign(r.data.begin(), r.data.begin() + 7);
    // Deciphered under the key still in force. ServePlatform copied that key before dispatch, so
    // the new key applies from the next request on.
    const Bytes key = crypto::TripleDesDecrypt(s.comm_key, std::span(r.data).subspan(7));
    std::copy(key.begin(), key.end(), s.comm_key.begin());
    return {};
}

// Time (7), address (4), port (2).
Answer ServerAddress(ControllerState& s, const Request& r) {
    if (r.data.size() != 13) return Refused();
    s.platform_time.assign(r.data.begin(), r.data.begin() + 7);
    // Address bytes 7 to 10 are kept in frame order; the port is read big-endian from bytes 11 and
    // 12.
    std::copy(r.data.begin() + 7, r.data.begin() + 11, s.server_ip.begin());
    s.server_port = static_cast<std::uint16_t>(BigEndian(r.data, 11, 2));
    return {};
}

// Upload mode (00 or 01) and the parameters: 17 bytes in all.
Answer CommParams(ControllerState& s, const Request& r) {
    if (r.data.size() != 17 || r.data[0] > 1) return Refused();
    // All 17 bytes are kept, the mode byte included.
    s.comm_params = r.data;
    return {};
}

}  // namespace

// The same fixed 16 bytes on every call.
std::array<std::uint8_t, 16> DefaultCommKey() {
    return {0x9C, 0x4E, 0x7A, 0x15, 0xD2, 0xB8, 0x6F, 0x03, 0xE1, 0xA9, 0x57, 0x4C, 0x2D, 0x8B, 0x6E, 0x19};
}

// Bytes 1 to 3 big-endian: 00 00 2A gives 42. The caller must have at least four bytes.
std::size_t PlatformFrameLength(const Bytes& frame) {
    return static_cast<std::size_t>(frame[1]) << 16 | static_cast<std::size_t>(frame[2]) << 8 | frame[3];
}

Bytes BuildPlatformFrame(std::uint16_t command, std::uint16_t sequence, const std::array<std::uint8_t, 11>& device,
                         const Bytes& data, const std::array<std::uint8_t, 16>& key) {
    // The length counts the whole frame: 8 header bytes, 11 device bytes and 4 MAC bytes make 23.
    // Five data bytes give 28.
    const std::size_t length = data.size() + kPlatformOverhead;
    Bytes f{kPlatformStart,
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence),
            static_cast<std::uint8_t>(command >> 8),
            static_cast<std::uint8_t>(command)};
    f.insert(f.end(), device.begin(), device.end());
    f.insert(f.end(), data.begin(), data.end());
    // The MAC covers everything built so far, from the start byte through the data.
    const auto mac = Mac(key, f.data(), f.size());
    f.insert(f.end(), mac.begin(), mac.end());
    return f;
}

// The constructor merges these into the maintenance handlers. The lambdas bind the member pointer
// so one reader serves both plan kinds.
std::map<std::uint16_t, Handler> DoorReadHandlers() {
    // clang-format off
    return {
        {0x0502, ReadDoorPara},
        {0x0504, ReadCard},
        {0x0505, [](ControllerState& s, const Request& r) { return ReadPlan(&DoorData::week_plans, s, r); }},
        {0x0506, [](ControllerState& s, const Request& r) { return ReadPlan(&DoorData::holiday_plans, s, r); }},
        {0x0508, ReadGroups},
        {0x0509, ReadPasswordUsers},
        {0x0208, ReadLastSwipe},
    };
    // clang-format on
}

std::map<std::uint16_t, Handler> PlatformHandlers() {
    // clang-format off
    return {
        {0x4401, WriteDoorPara},
        {0x4402, WriteCardList},
        {0x0403, [](ControllerState& s, const Request& r) { return WritePlan(&DoorData::week_plans, kWeekPlanSize, s, r); }},
        {0x0404,
         [](ControllerState& s, const Request& r) { return WritePlan(&DoorData::holiday_plans, kHolidayPlanSize, s, r); }},
        {0x0406, WriteGroups},
        {0x4407, RemoteControl},
        {0x4408, DoorStatus},
        {0x4410, WritePasswordUsers},
        {0x0003, CommKey},
        {0x0004, ServerAddress},
        {0x0005, CommParams},
    };
    // clang-format on
}

bool DoorControllerSim::ServePlatform(Transport transport, const Bytes& frame, int fd,
                                      const std::array<std::uint8_t, 16>& udp_peer) {
    // Held through validation, logging, knobs and the handler; released before the reply is built
    // and queued.
    std::unique_lock lock(mutex_);
    const auto key = state_.comm_key;  // the reply goes under the key the request came with
    // The size bounds come first so the length field and the device bytes 8 to 18 can be read. The
    // length must equal the received size, so a short or padded datagram fails.
    bool ok = frame.size() >= kPlatformOverhead && frame.size() <= kMaxPlatformFrame &&
              PlatformFrameLength(frame) == frame.size();
    if (ok) {
        // The MAC covers all but the last four bytes.
        const auto mac = Mac(key, frame.data(), frame.size() - 4);
        // An all-zero device number is accepted only when answers_device_zero is set.
        const bool zero = std::all_of(frame.begin() + 8, frame.begin() + 19, [](std::uint8_t b) { return b == 0; });
        ok = crypto::EqualConstantTime(mac, std::span(frame).last(4)) &&
             (std::equal(state_.serial.begin(), state_.serial.end(), frame.begin() + 8) ||
              (zero && state_.answers_device_zero));
    }
    // Every frame that reaches here is logged with its verdict, and WaitForLog is woken.
    log_.push_back({transport, frame, ok});
    logged_.notify_all();
    // An invalid frame gets no answer, but true keeps the stream open.
    if (!ok) return true;

    Request request;
    request.transport = transport;
    const auto sequence = static_cast<std::uint16_t>(frame[4] << 8 | frame[5]);
    request.command = static_cast<std::uint16_t>(frame[6] << 8 | frame[7]);
    request.data.assign(frame.begin() + 19, frame.end() - 4);

    // Knobs are taken only for frames that pass, so skip and count count served requests.
    const Knobs knobs = TakeKnobs();
    if (knobs.fault == Fault::NoReply) return true;
    // False makes OnStreamBytes close a TCP connection; UDP and serial carry on without a reply.
    if (knobs.fault == Fault::CloseWithoutReply) return transport != Transport::Tcp;

    const auto handler = platform_handlers_.find(request.command);
    Answer answer =
        handler != platform_handlers_.end() ? handler->second(state_, request) : Answer{kStatusUnknownCommand, {}};
    const auto device = state_.serial;
    lock.unlock();

    if (knobs.fault == Fault::WrongStatus) answer.status = knobs.status;
    // A status of OK gives command | 8000h, so 4401 becomes C401; any other status gives 8000h
    // with no data. The WrongStatus knob is applied first, so a forced non-OK status becomes a
    // refusal.
    const std::uint16_t command =
        answer.status == kStatusOk ? static_cast<std::uint16_t>(request.command | 0x8000) : kRefusal;
    if (answer.status != kStatusOk) answer.data.clear();
    // The sequence wraps at 16 bits: FFFF is answered with 0000.
    Bytes reply = BuildPlatformFrame(command, static_cast<std::uint16_t>(sequence + 1), device, answer.data, key);
    // Flips bits of the last MAC byte so the reply fails its check.
    if (knobs.fault == Fault::WrongCheck) reply.back() ^= 0x5A;
    QueueAnswer(transport, fd, udp_peer, std::move(reply), knobs);
    return true;
}

}  // namespace sim
