// A device command as one row of a table, and the one runner that carries every row out.
//
// A row says what differs between commands: the code, the handler's name and the control that runs
// it, how the request data are built from the window's controls, what a reply adds to the log and
// fills in, the success and failure texts, and the row's differences from the common exchange. The
// runner does the rest, the same way for every row:
//
//   1. the machine number: g_ReaderNo (kMachineOne: set to 1 first, for all later commands too);
//   2. the maintenance key: refreshed from the password Edit16 (kKeepKey: the key that the last
//      command or target selection left, or Edit16's when none has been set yet);
//   3. the request data from the row's builder, into the session's send buffer; a builder that
//      throws (a conversion error) ends the command before anything is opened, and one that returns
//      nothing ends it without a word;
//   4. open the link; when it cannot be opened: "打开失败" in the main log (kOpenFailureBox: in a
//      message box) and the end, without a close;
//   5. one exchange with the session, then close;
//   6. no reply, or one the device refused: the failure text; an accepted reply: the success text
//      followed by what the row's reply reader makes of it.
// Texts go to the main log through Tishi (kPlainLog: straight into Memo5, without the counter and
// the time).
//
// Command families each keep their table in a file of their own (maintenance_commands.cpp, ...);
// the window wires every row of a table to its control once (one WireCommands line per table in
// main_window.cpp). A command that is not one exchange
// (the firmware upgrade, the plan reads, which hold the link open for many) is a handler of its own
// over the same session; a family whose texts go to another memo, or whose frames are not the
// maintenance frame, adds its difference to this row and to the runner, not a copy of the runner.
#pragma once

#include "doorbench/crypto/hex_text.h"
#include "doorbench/form/door_controls.h"
#include "doorbench/form/main_controls.h"
#include "doorbench/link/device_link.h"

#include <QString>

class QPlainTextEdit;

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace doorbench {

// Where a row differs from the common exchange.
enum CommandDifference : unsigned {
    kCommonExchange = 0,
    kKeepKey = 1U << 0,         // the maintenance key is not refreshed from Edit16
    kMachineOne = 1U << 1,      // g_ReaderNo := 1 first; it stays 1 for later commands
    kOpenFailureBox = 1U << 2,  // an open failure is shown in a message box, not logged
    kPlainLog = 1U << 3,        // success and failure texts go into Memo5 without counter and time
    kReadPage = 1U << 4,        // the reads' page: a separator line in Memo4 first, the texts into Memo4
    kSuccessInLog = 1U << 5,    // with kReadPage: the success text goes to the main log all the same
    kPlatformFrame = 1U << 6,   // the request is a platform frame (see PlatformSide), not a maintenance frame
};

struct CommandContext;

struct DeviceCommand {
    std::uint16_t code;   // the command code of the maintenance frame
    const char* handler;  // the handler's name, as the tool has always called it ("Button9Click")
    const char* control;  // the button or popup-menu item that runs it ("Button9", "N5")
    // The request data, built from the controls (and, where a row needs it, from what the session
    // holds: a byte the last request left in the send buffer). Nothing: the command does nothing.
    std::optional<Bytes> (*request)(const CommandContext& context);
    // What an accepted reply adds: the text that follows the success text; it may fill controls.
    // nullptr: nothing follows the success text.
    QString (*on_reply)(const DeviceReply& reply, const CommandContext& context);
    const char16_t* success;
    const char16_t* failure;
    unsigned differences = kCommonExchange;
    // The door a read was for ("2:"), after the success text; with it a failure reads: success
    // text, label, failure text ("!读门控参数2:失败"). nullptr: no label.
    QString (*label)(const CommandContext& context) = nullptr;
    // kPlatformFrame rows: the caption of the command (g_CommSndTishi), and what an accepted reply
    // adds after the success text (nullptr: nothing).
    const char16_t* caption = nullptr;
    QString (*on_platform_reply)(const PlatformReply& reply, const CommandContext& context) = nullptr;
    // kPlatformFrame rows: a line logged after the failure text (what the failure leaves as it was).
    const char16_t* failure_note = nullptr;
};

// What platform-frame rows need of the window: the platform fields the frame is built from, the
// queue mode and the keys of the controllers.
struct PlatformSide {
    // The caption of the command being sent (g_CommSndTishi).
    std::function<void(const QString& caption)> set_caption;
    // The request frame with the window's sequence and device number under the key the tool uses
    // for that device; the key comes back with it. ConvertError or std::invalid_argument: nothing built.
    std::function<std::pair<BuiltTelFrame, std::string>(std::uint16_t command, const std::string& data_hex)> build;
    // The key of the frames to the current device.
    std::function<std::string()> current_key;
    // In queue mode the request is queued for the platform server's connection instead of sent
    // (a TCP target only; nothing at all for another) and true comes back; false otherwise.
    std::function<bool(std::uint16_t command, const std::string& data_hex)> queue;
    // The device's new communication key: later frames to that device (its device number) use it.
    std::function<void(const DeviceNumber& device, const std::string& key)> adopt_key;
};

// What a command reads and changes outside its row; the window makes one and hands it to the runner.
struct CommandContext {
    DeviceLink& link;                         // the device session
    const MainControls& ui;                   // the controls requests are built from and replies fill
    std::int32_t& machine;                    // g_ReaderNo: the machine number of the frames
    std::function<void(const QString&)> log;  // one line of the main log (Tishi)
    const DoorControls* door = nullptr;       // the door-access pages (kReadPage, kPlatformFrame rows)
    PlatformSide* platform = nullptr;         // kPlatformFrame rows
};

// What follows a row's failure text in the log when the device answered but refused (a status other
// than 00), so that a refusal is never mistaken for silence: "(设备拒绝,状态01)" with its status byte.
QString RefusalText(const DeviceReply& reply);

// A text of lines (CR LF between them, as the record decoders make them) added to a memo, one
// memo line each.
void AddMemoText(QPlainTextEdit* memo, QString text);

// Carries out one row as described above. A kPlatformFrame row differs in steps 1, 2 and 5: no
// machine number and no maintenance key; the data become a platform frame (PlatformSide::build),
// which in queue mode is queued and nothing more happens; otherwise, on the open link, the frame and
// then the reply go into Memo5 as hexadecimal text, and a reply that is not a good one (no reply, a
// check that fails, the device declining) is logged as the failure with its reason.
void RunDeviceCommand(const DeviceCommand& row, CommandContext& context);

}  // namespace doorbench
