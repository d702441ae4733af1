#include "doorbench/commands/door_read_commands.h"

#include "doorbench/base/system_text.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/records/door_records.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <algorithm>

namespace doorbench {

namespace {

constexpr std::uint8_t kRead = 0x00;

// The door of the reads: 0, or 1, 2 or 3 when that button is checked (the later button wins).
std::uint8_t ReadDoor(const CommandContext& c) {
    std::uint8_t door = 0;
    for (std::uint8_t i = 1; i < c.door->read_doors.size(); ++i)
        if (IsChecked(c.door->read_doors[i])) door = i;
    return door;
}

QString DoorLabel(const CommandContext& c) { return QString::number(ReadDoor(c)) + u':'; }

std::optional<Bytes> DoorRequest(const CommandContext& c) { return Bytes{kRead, ReadDoor(c)}; }

// The whole reply frame as hexadecimal text, as the decoders take it.
std::string ReplyText(const DeviceReply& reply) { return BytesToHex(reply.frame); }

// The raw line, then the decoded text on the lines after it (an empty line when the decoder
// rejects the reply).
QString RawAndDecoded(const DeviceReply& reply, std::string (*decode)(std::string_view)) {
    const std::string raw = ReplyText(reply);
    QString decoded = QString::fromStdString(decode(raw));
    if (decoded.endsWith(QStringLiteral("\r\n"))) decoded.chop(2);
    return QString::fromLatin1(raw) + QStringLiteral("\r\n") + decoded;
}

QString Raw(const DeviceReply& reply, const CommandContext&) { return QString::fromLatin1(ReplyText(reply)); }

// The card check: the low 32 bits of Edit22's decimal number, big-endian.
std::optional<Bytes> CardRequest(const CommandContext& c) {
    const auto card = static_cast<std::uint32_t>(StrToInt64(ToSystemText(ControlText(c.ui.Edit22))));
    return Bytes{kRead,
                 ReadDoor(c),
                 static_cast<std::uint8_t>(card >> 24),
                 static_cast<std::uint8_t>(card >> 16),
                 static_cast<std::uint8_t>(card >> 8),
                 static_cast<std::uint8_t>(card)};
}

// The last swipe: Edit13 is converted first (its value is not used), as it always has been.
std::optional<Bytes> LastSwipeRequest(const CommandContext& c) {
    StrToInt64(ToSystemText(ControlText(c.ui.Edit13)));
    return Bytes{kRead};
}

// Data bytes 0 to 3 as 8 hex digits after the success text; Memo4 gets the card in decimal and
// byte 4 ("120000,05"). Only the bytes received are read.
QString OnLastSwipe(const DeviceReply& reply, const CommandContext& c) {
    const auto data = reply.Data();
    const std::string card = BytesToHex(data.data(), std::min<std::size_t>(4, data.size()));
    if (data.size() >= 4) {
        QString line = QString::fromStdString(Hexstr4toInstr(card)) + u',';
        if (data.size() >= 5) line += QString::fromStdString(BytesToHex(data.data() + 4, 1));
        AddControlLine(c.door->Memo4, line);
    }
    return QString::fromLatin1(card);
}

// clang-format off
const DeviceCommand kDoorReads[] = {
    {0x0502, "Button17Click", "Button17", DoorRequest,
     [](const DeviceReply& r, const CommandContext&) { return RawAndDecoded(r, MyDoorParaToStrind); },
     u"!读门控参数", u"失败", kReadPage, DoorLabel},
    {0x0504, "Button18Click", "Button18", CardRequest,
     [](const DeviceReply& r, const CommandContext&) { return RawAndDecoded(r, MyListToStrind); },
     u"!读名单:", u"!读名单:失败", kReadPage | kMachineOne | kKeepKey | kOpenFailureBox},
    {0x0508, "Button23Click", "Button23", DoorRequest, Raw, u"!读多卡参数", u"失败", kReadPage, DoorLabel},
    {0x0509, "Button24Click", "Button24", DoorRequest, Raw, u"!读密码参数", u"失败", kReadPage, DoorLabel},
    {0x0208, "Button16Click", "Button16", LastSwipeRequest, OnLastSwipe, u"读最后一次刷卡成功!",
     u"读最后一次刷卡失败!", kReadPage | kSuccessInLog},
};
// clang-format on

}  // namespace

std::span<const DeviceCommand> DoorReadCommands() { return kDoorReads; }

void RunPlanReads(CommandContext& context, bool holiday) {
    DeviceLink& link = context.link;
    QPlainTextEdit* memo = context.door->Memo4;
    memo->appendPlainText(QStringLiteral("------------------------------"));
    link.Fields().mac_key = formatpwd(ToSystemText(ControlText(context.ui.Edit16).trimmed()));
    const std::uint8_t door = ReadDoor(context);
    if (link.Device_Open() != 0) {
        context.log(QStringLiteral("打开失败"));
        return;
    }
    memo->appendPlainText((holiday ? QStringLiteral("!读假日计划") : QStringLiteral("!读周计划")) +
                          QString::number(door));
    const std::uint16_t command = holiday ? 0x0506 : 0x0505;
    try {
        for (std::uint8_t plan = 1; plan <= 15; ++plan) {
            const DeviceReply reply = link.Exchange(context.machine, command, Bytes{kRead, door, plan});
            const QString number = QStringLiteral("编号") + QString::number(plan) + u':';
            if (!reply.ok()) {
                QString text = number + QStringLiteral("失败");
                if (reply.status == DeviceReply::Refused) text += RefusalText(reply);
                memo->appendPlainText(text);
                break;
            }
            AddMemoText(memo, number + RawAndDecoded(reply, holiday ? MyJiaToStrind : MyZhouToStrind));
        }
    } catch (...) {
        link.Device_Close();
        throw;
    }
    link.Device_Close();
}

}  // namespace doorbench
