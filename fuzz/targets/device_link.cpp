// Doorbench's device link, receive side: the bytes a door controller sends back, in the pieces each
// transport delivers (TCP reads of at most 1500 bytes and no more than 3000 in all, UDP datagrams cut
// at 1024 bytes, serial pieces of any size), gathered by the session's reply wait for a maintenance
// or a platform request. A reply taken is a whole frame that answers the request and passes its
// check, alone in the receive buffer; a good reply sent after any bytes is always taken. An
// accepted reply then goes through every command row's reply reader for its command, on the main
// form's real controls (offscreen).
#include "doorbench/commands/device_command.h"
#include "doorbench/commands/door_read_commands.h"
#include "doorbench/commands/door_write_commands.h"
#include "doorbench/commands/maintenance_commands.h"
#include "doorbench/commands/memory_commands.h"
#include "doorbench/form/door_controls.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/form/main_controls.h"
#include "doorbench/link/device_link.h"
#include "doorbench/link/reply_wait.h"
#include "fuzz/fuzz_support.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace doorbench;

constexpr char kKey[] = "0123456789ABCDEFFEDCBA9876543210";

enum Transport { Tcp, Udp, Serial, Platform };

// The main form and what the command rows need of it, made once.
struct Form {
    int argc = 1;
    char name[16] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QWidget> form;
    std::unique_ptr<MainControls> ui;
    std::unique_ptr<DoorControls> door;
    std::unique_ptr<DeviceLink> link;
    std::int32_t machine = 1;
    PlatformSide platform;
    QList<QPlainTextEdit*> memos;
    std::vector<const DeviceCommand*> rows;  // every row with a reply reader
    std::unique_ptr<CommandContext> context;

    Form() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
        form = std::make_unique<QWidget>();
        BuildForm(form.get(), MainFormDescription());
        ui = std::make_unique<MainControls>(form.get());
        door = std::make_unique<DoorControls>(form.get());
        link = std::make_unique<DeviceLink>();
        platform.adopt_key = [](const DeviceNumber&, const std::string&) {};
        platform.current_key = [] { return std::string(kDefaultPlatformKey); };
        memos = form->findChildren<QPlainTextEdit*>();
        for (auto table : {MaintenanceCommands(), DoorReadCommands(), DoorWriteCommands(), MemoryCommands()})
            for (const DeviceCommand& row : table)
                if (row.on_reply != nullptr || row.on_platform_reply != nullptr) rows.push_back(&row);
        context = std::make_unique<CommandContext>(
            CommandContext{*link, *ui, machine, [](const QString&) {}, door.get(), &platform});
    }
    // What the readers added to the memos goes, so that a long run does not gather it.
    void Clear() {
        for (QPlainTextEdit* memo : memos)
            if (!memo->document()->isEmpty()) memo->clear();
    }
};

Form& TheForm() {
    static Form form;
    return form;
}

// The bytes in the pieces of the transport, the wait asked after each; nothing when the transport
// ends the wait (TCP after 3000 bytes) or the bytes run out first.
std::optional<DeviceReply::Status> Feed(ReplyWait& wait, std::span<const std::uint8_t> stream, Transport transport,
                                        std::size_t piece) {
    std::size_t read = 0;
    while (!stream.empty()) {
        std::size_t n = std::min(piece, stream.size());
        if (transport == Tcp || transport == Platform) n = std::min({n, kMaxTcpRead, 2 * kMaxTcpRead - read});
        read += n;
        wait.Add(stream.first(transport == Udp ? std::min(n, kMaxDatagram) : n));
        stream = stream.subspan(n);
        if (const auto status = wait.Take()) return status;
        if ((transport == Tcp || transport == Platform) && read >= 2 * kMaxTcpRead) break;
    }
    return std::nullopt;
}

// A maintenance reply taken: alone in the buffer, found there whole, and read as the exchange reads it.
void CheckDeviceReply(const SessionFields& f, ReplyWait& wait, DeviceReply::Status status, std::uint16_t command,
                      FrameCheck check) {
    if (status == DeviceReply::None) {
        FUZZ_CHECK(f.receive_length == 0 && wait.Reply(status).frame.empty() && wait.ReplyDataHex().empty());
        return;
    }
    const auto length = static_cast<std::size_t>(f.receive_length);
    FUZZ_CHECK(length >= kDevFrameHead + CheckSize(check) && length <= kLinkBufferSize);
    const std::span<const std::uint8_t> frame(f.receive_buffer.data(), length);
    const FoundReply found = FindReply(frame, command, check, kKey);
    FUZZ_CHECK(found.offset == 0 && found.size == length);
    FUZZ_CHECK((found.kind == FoundReply::Accepted) == (status == DeviceReply::Accepted));
    FUZZ_CHECK(f.receive_text == BytesToHex(frame.data(), frame.size()));
    const DeviceReply reply = wait.Reply(status);
    FUZZ_CHECK(std::equal(reply.frame.begin(), reply.frame.end(), frame.begin(), frame.end()));
    FUZZ_CHECK(reply.Data().size() == length - kDevFrameHead - CheckSize(check));
    FUZZ_CHECK(wait.ReplyDataHex() == BytesToHex(reply.Data().data(), reply.Data().size()));
    FUZZ_CHECK(wait.Take() == DeviceReply::None);  // taken once

    Form& form = TheForm();
    if (status == DeviceReply::Refused) {
        FUZZ_CHECK(!RefusalText(reply).isEmpty());
        return;
    }
    for (const DeviceCommand* row : form.rows)
        if (row->on_reply != nullptr && row->code == command) row->on_reply(reply, *form.context);
    form.Clear();
}

void Maintenance(Transport transport, std::uint16_t command, std::size_t piece, std::uint8_t size,
                 std::span<const std::uint8_t> received) {
    const FrameCheck check = transport == Tcp ? FrameCheck::Mac : FrameCheck::Xor;
    SessionFields f;
    ReplyWait wait(f);
    wait.ExpectDevice(command, check, kKey);
    const auto first = Feed(wait, received, transport, piece);
    CheckDeviceReply(f, wait, first ? *first : wait.GiveUp(), command, check);

    // The same bytes, then a good reply (in a datagram of its own over UDP): a reply is taken,
    // this one or one before it.
    const std::size_t dataSize = std::min<std::size_t>(size, std::min(received.size(), kMaxMacFrameData));
    const BuiltFrame built = BuildDevFrame(1, command, received.first(dataSize), check, kKey);
    wait.ExpectDevice(command, check, kKey);
    std::optional<DeviceReply::Status> status;
    bool fits = true;
    if (transport == Udp) {
        status = Feed(wait, received, transport, piece);
        if (!status) status = Feed(wait, built.bytes, transport, built.bytes.size());
    } else {
        std::vector<std::uint8_t> stream(received.begin(), received.end());
        stream.insert(stream.end(), built.bytes.begin(), built.bytes.end());
        status = Feed(wait, stream, transport, piece);
        fits = transport != Tcp || stream.size() <= 2 * kMaxTcpRead;
    }
    if (fits) FUZZ_CHECK(status.has_value() && *status != DeviceReply::None);
    CheckDeviceReply(f, wait, status ? *status : wait.GiveUp(), command, check);
}

void CheckPlatformReply(const PlatformReply& reply, std::uint16_t command, std::uint16_t sequence,
                        const DeviceNumber& device) {
    switch (reply.status) {
    case PlatformReply::Accepted:
    case PlatformReply::Refused: {
        FUZZ_CHECK(CheckTelFrame(reply.frame, kDefaultPlatformKey) == TelCheck::Ok);
        const TelFrameView view = ReadTelFrame(reply.frame);
        FUZZ_CHECK(view.sequence == sequence && view.device == device);
        if (reply.status == PlatformReply::Refused) {
            FUZZ_CHECK(view.command == 0x8000 && !reply.problem.empty() && reply.Data().empty());
            break;
        }
        FUZZ_CHECK(view.command == command && reply.problem.empty());
        FUZZ_CHECK(std::ranges::equal(reply.Data(), view.data));
        Form& form = TheForm();
        for (const DeviceCommand* row : form.rows)
            if (row->on_platform_reply != nullptr && (row->code | 0x8000) == command)
                row->on_platform_reply(reply, *form.context);
        form.Clear();
        break;
    }
    case PlatformReply::None: FUZZ_CHECK(!reply.problem.empty() && reply.Data().empty()); break;
    }
}

void PlatformExchange(std::uint16_t request, std::size_t piece, std::uint8_t size,
                      std::span<const std::uint8_t> received) {
    const auto command = static_cast<std::uint16_t>(request | 0x8000);
    DeviceNumber device{};
    const std::size_t take = std::min(device.size(), received.size());
    std::copy_n(received.begin(), take, device.begin());
    const auto sequence = static_cast<std::uint16_t>(size * 257 + 1);
    SessionFields f;
    ReplyWait wait(f);
    wait.ExpectPlatform(command, sequence, device, kDefaultPlatformKey);
    if (!Feed(wait, received, Platform, piece)) wait.GiveUp();
    CheckPlatformReply(wait.TakePlatformReply(), command, sequence, device);

    // A good reply alone, in pieces: accepted, with its data (for the request 0 its reply is the
    // device declining).
    const std::string data = BytesToHex(received.data(), std::min<std::size_t>(size, received.size()));
    const BuiltTelFrame built = BuildTelFrame(command, data, sequence, device, kDefaultPlatformKey);
    wait.ExpectPlatform(command, sequence, device, kDefaultPlatformKey);
    const bool declined = command == 0x8000;
    FUZZ_CHECK(Feed(wait, built.bytes, Platform, piece) == (declined ? DeviceReply::Refused : DeviceReply::Accepted));
    const PlatformReply reply = wait.TakePlatformReply();
    FUZZ_CHECK(reply.status == (declined ? PlatformReply::Refused : PlatformReply::Accepted));
    if (!declined) FUZZ_CHECK(BytesToHex(reply.Data().data(), reply.Data().size()) == data);
    CheckPlatformReply(reply, command, sequence, device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const auto transport = static_cast<Transport>(data[0] & 3);
    // The command: a row's (high bit of the first byte set), else any.
    auto command = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    if (data[0] & 0x80) {
        const auto& rows = TheForm().rows;
        command = rows[data[2] % rows.size()]->code;
    }
    // Pieces of 1 to 1536 bytes.
    const std::size_t piece = (data[3] + 1) * (data[0] & 0x40 ? 6 : 1);
    const std::span<const std::uint8_t> received(data + 5, size - 5);
    if (transport == Platform) {
        PlatformExchange(static_cast<std::uint16_t>(command & 0x7FFF), piece, data[4], received);
    } else {
        Maintenance(transport, command, piece, data[4], received);
    }
    return 0;
}
