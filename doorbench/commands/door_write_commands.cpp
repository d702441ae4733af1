#include "doorbench/commands/door_write_commands.h"

#include "doorbench/base/date_time.h"
#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/records/door_records.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace doorbench {

namespace {

std::string Text(const QWidget* control) { return ToSystemText(ControlText(control)); }

[[noreturn]] void ThrowOutOfRange(const std::string& text, std::int64_t low, std::int64_t high) {
    throw ConvertError("'" + text + "' 不在" + std::to_string(low) + "到" + std::to_string(high) + "之间");
}

// A decimal text that must lie in [low, high].
std::int64_t Number(const std::string& text, std::int64_t low, std::int64_t high) {
    const std::int64_t v = StrToInt64(text);
    if (v < low || v > high) ThrowOutOfRange(text, low, high);
    return v;
}

std::string Hex(std::uint64_t value, int digits) {
    char out[24];
    std::snprintf(out, sizeof out, "%.*llX", digits, static_cast<unsigned long long>(value));
    return out;
}

// The edit's decimal number as `bytes` bytes; it must fit them.
std::string Field(const std::string& text, int bytes) {
    const std::int64_t max = (std::int64_t{1} << (8 * bytes)) - 1;
    return Hex(static_cast<std::uint64_t>(Number(text, 0, max)), 2 * bytes);
}
std::string Field(const QWidget* edit, int bytes) { return Field(Text(edit), bytes); }

std::string PlanNumber(const QWidget* edit) { return Hex(static_cast<std::uint64_t>(Number(Text(edit), 1, 15)), 2); }

// The door of a row of four radio buttons: the one checked, 0 when none is.
std::string Door(const std::array<QAbstractButton*, 4>& buttons) {
    int door = 0;
    for (int i = 0; i < 4; ++i)
        if (buttons[static_cast<std::size_t>(i)]->isChecked()) door = i;
    return Hex(static_cast<std::uint64_t>(door), 2);
}

// A text with every ":", "-" and blank removed, which must then be `digits` decimal digits.
std::string Digits(const QWidget* edit, std::size_t digits, const char* removed = ":- ") {
    std::string text = Text(edit);
    std::erase_if(text, [removed](char c) { return std::strchr(removed, c) != nullptr; });
    if (text.size() != digits ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw ConvertError("'" + Text(edit) + "' 不是" + std::to_string(digits) + "位数字");
    return text;
}

// A PIN: its digits followed by "ffffffff", cut to 8 characters.
std::string Pin(const QWidget* edit) {
    const std::string text = Text(edit);
    if (text.size() > 8 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw ConvertError("'" + text + "' 不是最多8位的密码数字");
    return (text + "ffffffff").substr(0, 8);
}

// Five time segments: the time texts of the first edits and the open modes of the second ones.
std::string Segments(const std::array<QLineEdit*, 5>& times, const std::array<QLineEdit*, 5>& modes) {
    std::string out;
    for (std::size_t i = 0; i < 5; ++i) out += Digits(times[i], 8) + Field(modes[i], 1);
    return out;
}

// A list line that must be `digits` hexadecimal digits.
std::string RecordLine(const QString& line, std::size_t digits) {
    const std::string text = ToSystemText(line);
    if (text.size() != digits ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        throw ConvertError("'" + text + "' 不是" + std::to_string(digits) + "位十六进制数");
    return text;
}

std::optional<Bytes> Data(const std::string& hex) { return HexToBytes(hex); }

// ---- Door commands ----

// 4401: door, option word, version (4), lock time (1), anti-passback days (4), multi-card time-out
// (4), reader format (1), six management cards (empty places FFFFFFFF, lines after the sixth ignored).
std::optional<Bytes> DoorParaRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    unsigned options = 0;
    for (std::size_t bit = 0; bit < d.options.size(); ++bit)
        if (d.options[bit]->isChecked()) options |= 1U << bit;
    std::string cards;
    const QStringList lines = ControlLines(d.Memo13);
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), 6); ++i) cards += Field(ToSystemText(lines[i]), 4);
    cards = (cards + std::string(48, 'F')).substr(0, 48);
    return Data(Door(d.para_doors) + Hex(options, 4) + Field(d.Edit74, 4) + Field(d.Edit75, 1) + Field(d.Edit76, 4) +
                Field(d.Edit77, 4) + Field(d.Edit78, 1) + cards);
}

// 4402: operation (00 erase first, 01 add), count, remaining, version, the lines of Memo16.
std::optional<Bytes> CardListRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    const QStringList lines = ControlLines(d.Memo16);
    if (lines.isEmpty()) {
        ShowMessage(QStringLiteral("没有添加名单"));
        return std::nullopt;
    }
    if (lines.size() > kMaxCardLines) {
        ShowMessage(QStringLiteral("名单有%1条,一次最多下载%2条").arg(lines.size()).arg(kMaxCardLines));
        return std::nullopt;
    }
    std::string hex =
        (d.RadioButton22->isChecked() ? "00" : "01") + Field(d.Edit79, 2) + Field(d.Edit80, 4) + Field(d.Edit81, 4);
    for (const QString& line : lines) hex += RecordLine(line, 64);
    return Data(hex);
}

// 0403: door, plan number, the lines of Memo17 (at most seven), version (its low byte as 4 bytes).
std::optional<Bytes> WeekPlanRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    std::string hex = Door(d.week_doors) + PlanNumber(d.Edit87);
    const QStringList lines = ControlLines(d.Memo17);
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), 7); ++i) hex += RecordLine(lines[i], 50);
    return Data(hex + "000000" + Field(d.Edit101, 1));
}

// 0404: ten lines of Memo1 or nothing at all.
std::optional<Bytes> HolidayPlanRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    const QStringList lines = ControlLines(d.Memo1);
    if (lines.size() < 10) {
        ShowMessage(QStringLiteral("列表没有10个"));
        return std::nullopt;
    }
    std::string hex = Door(d.holiday_doors) + PlanNumber(d.Edit71);
    for (qsizetype i = 0; i < 10; ++i) hex += RecordLine(lines[i], 62);
    return Data(hex + "000000" + Field(d.Edit88, 1));
}

// One group line: its cards split at ",", an empty piece 0, ten places, pieces after the tenth ignored.
std::string GroupRecord(const QString& line) {
    std::string hex;
    for (const QString& piece : line.split(u','))
        hex += piece.isEmpty() ? std::string("00000000") : Field(ToSystemText(piece), 4);
    return (hex + std::string(88, '0')).substr(0, 80);
}

// 0406: door, one group per line of ListBox3.
std::optional<Bytes> GroupsRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    const QStringList lines = ControlLines(d.ListBox3);
    if (lines.isEmpty()) {
        ShowMessage(QStringLiteral("没有数据"));
        return std::nullopt;
    }
    std::string hex = Door(d.group_doors);
    for (const QString& line : lines) hex += GroupRecord(line);
    return Data(hex);
}

// 4407: door, action 1 to 7, delay in seconds (2 bytes).
std::optional<Bytes> RemoteRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    int action = 1;
    for (std::size_t i = 0; i < d.actions.size(); ++i)
        if (d.actions[i]->isChecked()) action = static_cast<int>(i) + 1;
    return Data(Door(d.remote_doors) + Hex(static_cast<std::uint64_t>(action), 2) + Field(d.Edit73, 2));
}

std::optional<Bytes> NoData(const CommandContext&) { return Bytes{}; }

// 4410: for each line "sequence:flag-card", the three as 1, 1 and 4 bytes; none for an empty memo.
std::optional<Bytes> PasswordUsersRequest(const CommandContext& c) {
    std::string hex;
    for (const QString& line : ControlLines(c.door->Memo14)) {
        const std::string text = ToSystemText(line);
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos) ThrowNotInteger(text);
        hex += Field(text.substr(0, colon), 1) + Field(text.substr(colon + 1, 1), 1) +
               Field(colon + 3 <= text.size() ? text.substr(colon + 3) : std::string(), 4);
    }
    return Data(hex);
}

QString OnStatus(const PlatformReply& reply, const CommandContext& c) {
    ShowDoorStatus(reply, c);
    return {};
}

// ---- Platform client commands ----

std::string DateTimeNow() { return ToSystemText(FormatDateTime(QStringLiteral("yyyymmddhhnnss"), Now())); }

// The new key from Edit50 (32 hexadecimal digits, blanks removed).
std::string NewKey(const DoorControls& d) {
    const std::string key = RemoveBlanks(Text(d.Edit50));
    if (key.size() != 32 || !std::all_of(key.begin(), key.end(), [](unsigned char ch) { return std::isxdigit(ch); }))
        throw ConvertError("'" + key + "' 不是32位十六进制数");
    return key;
}

// 0003: date and time, the new key enciphered with 3DES under the key of the frames to the device.
std::optional<Bytes> CommKeyRequest(const CommandContext& c) {
    const std::string key = NewKey(*c.door);
    const std::string time = DateTimeNow();
    return Data(time + RemoveBlanks(Ecb_3Des_Asc(key, c.platform->current_key())));
}

// The device takes the new key after its reply: so do the tool's frames to it from now on.
QString OnCommKey(const PlatformReply& reply, const CommandContext& c) {
    const TelFrameView v = ReadTelFrame(reply.frame);
    c.platform->adopt_key(v.device, NewKey(*c.door));
    return QStringLiteral("(已采用新通讯密钥)");
}

// 0004: date and time, the address (each part 0 to 255), the port (0 to 65535).
std::optional<Bytes> ServerAddressRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    const std::string address = Text(d.Edit51);
    const std::string hex = IP2HexStr(address);
    if (hex.size() != 8) throw ConvertError("'" + address + "' 不是IP地址");
    return Data(DateTimeNow() + hex + Field(d.Edit52, 2));
}

std::string Masked(const QWidget* edit, std::uint64_t mask, int digits) {
    return Hex(static_cast<std::uint64_t>(StrToInt64(Text(edit))) & mask, digits);
}

// 0005: upload mode, upload times (16 digits), the masked numbers of the page.
std::optional<Bytes> CommParamsRequest(const CommandContext& c) {
    const DoorControls& d = *c.door;
    return Data(std::string(d.RadioButton17->isChecked() ? "01" : "00") + Digits(d.Edit54, 16, "") +
                Masked(d.Edit49, 0xFFFF, 4) + Masked(d.Edit11, 0xFF, 2) + Masked(d.Edit53, 0xFFFF, 4) +
                Masked(d.Edit56, 0xFFFF, 4) + Masked(d.Edit55, 0xFF, 2));
}

constexpr unsigned kP = kPlatformFrame;

// clang-format off
const DeviceCommand kDoorWrites[] = {
    {0x4401, "BitBtn9Click", "BitBtn9", DoorParaRequest, nullptr, u"设置门参数成功!", u"设置参数失败!", kP, nullptr,
     u"设置门控参数"},
    {0x4402, "Button59Click", "Button59", CardListRequest, nullptr, u"设置名单成功!", u"设置名单失败!", kP, nullptr,
     u"下载名单"},
    {0x0403, "BitBtn14Click", "BitBtn14", WeekPlanRequest, nullptr, u"设置周计划成功!", u"设置周计划失败!", kP, nullptr,
     u"设置周计划"},
    {0x0404, "Button60Click", "Button60", HolidayPlanRequest, nullptr, u"设置假日计划成功!", u"设置假日计划失败!", kP,
     nullptr, u"设置假日计划"},
    {0x0406, "Button67Click", "Button67", GroupsRequest, nullptr, u"设置多卡开门成功!", u"设置多卡开门失败!", kP,
     nullptr, u"设置多卡开门"},
    {0x4407, "Button68Click", "Button68", RemoteRequest, nullptr, u"远程控门成功!", u"远程控门失败!", kP, nullptr,
     u"远程控制"},
    {0x4408, "Button76Click", "Button76", NoData, nullptr, u"获取机器状态成功!", u"获取机器状态fail!", kP, nullptr,
     u"读状态", OnStatus},
    {0x4410, "Button78Click", "Button78", PasswordUsersRequest, nullptr, u"mima成功!", u"mima败!", kP, nullptr,
     u"设置密码开门用户"},
    {0x0003, "Button19Click", "Button19", CommKeyRequest, nullptr, u"更新通讯密码成功!", u"更新通讯密码失败!", kP,
     nullptr, u"更新密码", OnCommKey, u"通讯密钥未更新,仍用原通讯密钥"},
    {0x0004, "Button79Click", "Button79", ServerAddressRequest, nullptr, u"更新服务器ip参数成功!",
     u"更新服务器ip参数失败!", kP, nullptr, u"设置服务器ip参数"},
    {0x0005, "Button58Click", "Button58", CommParamsRequest, nullptr, u"设置通讯参数成功!", u"设置通讯参数失败!", kP,
     nullptr, u"修改通讯参数"},
};
// clang-format on

}  // namespace

std::span<const DeviceCommand> DoorWriteCommands() { return kDoorWrites; }

QString CardLine(const DoorControls& d) {
    const std::uint8_t plan =
        PlanByte(static_cast<int>(Number(Text(d.Edit82), 1, 15)), static_cast<int>(Number(Text(d.Edit59), 1, 15)));
    return QString::fromStdString(Door(d.card_doors) + std::string(20, '0') + Field(d.Edit58, 4) + Hex(plan, 2) +
                                  Pin(d.Edit60) + Pin(d.Edit61) + Digits(d.Edit62, 8) + Digits(d.Edit63, 8));
}

QString DayLine(const DoorControls& d) { return QString::fromStdString(Segments(d.day_times, d.day_modes)); }

QString HolidayLine(const DoorControls& d) {
    return QString::fromStdString(Digits(d.Edit89, 6, "-") + Digits(d.Edit90, 6, "-") +
                                  Segments(d.holiday_times, d.holiday_modes));
}

void ShowDoorStatus(const PlatformReply& reply, const CommandContext& c) {
    const auto data = reply.Data();
    if (data.empty()) return;
    SetControlText(c.door->Edit109, QString::number(data[0]));
    const std::size_t records = std::min<std::size_t>({data[0], 4, (data.size() - 1) / TDoorStatus::kSize});
    for (std::size_t k = 0; k < records; ++k) {
        const std::string hex = BytesToHex(data.data() + 1 + k * TDoorStatus::kSize, TDoorStatus::kSize);
        const QString text = QString::fromStdString(GetAttribDoorStatus(hex));
        SetControlText(c.door->status_labels[k], text + QString::fromLatin1(hex));
        c.ui.door_images[k]->setPixmap(DoorPicture(!text.contains(QStringLiteral("close"))));
    }
}

}  // namespace doorbench
