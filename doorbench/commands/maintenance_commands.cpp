#include "doorbench/commands/maintenance_commands.h"

#include "doorbench/base/date_time.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/records/door_records.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>
#include <chrono>

namespace doorbench {

namespace {

// The operation byte that starts the request of a query or setting command.
constexpr std::uint8_t kRead = 0x00;
constexpr std::uint8_t kWrite = 0x01;

std::optional<Bytes> ReadRequest(const CommandContext&) { return Bytes{kRead}; }

std::string Text(const QWidget* control) { return ToSystemText(ControlText(control)); }

// The first `count` data bytes of the reply (fewer when the reply is shorter) as hexadecimal text.
QString FirstDataBytes(const DeviceReply& reply, std::size_t count) {
    const auto data = reply.Data();
    return QString::fromStdString(BytesToHex(data.data(), std::min(count, data.size())));
}

void AppendBigEndian(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Clock setting: the date and time "yyyymmddhhnnss" and the day of the week (0 Sunday) as two hex
// digits, read two digits a byte, so the decimal digits become BCD. Both come from one reading of
// the clock, so that a setting made at midnight cannot pair one day's date with the next day's
// weekday.
std::optional<Bytes> SetClockRequest(const CommandContext&) {
    const platform::LocalTime now = Now();
    using namespace std::chrono;
    const year_month_day date{year{now.year}, month{static_cast<unsigned>(now.month)},
                              day{static_cast<unsigned>(now.day)}};
    const unsigned weekday = std::chrono::weekday{sys_days{date}}.c_encoding();
    const QString text = FormatDateTime(QStringLiteral("yyyymmddhhnnss"), now) +
                         QStringLiteral("%1").arg(weekday, 2, 16, QLatin1Char('0')).toUpper();
    Bytes data{kWrite};
    const Bytes bcd = HexToBytes(text.toStdString());
    data.insert(data.end(), bcd.begin(), bcd.end());
    return data;
}

// The customer code read: the conversion of Edit13 comes first, as it always has, though its value
// is not used; a text that is not a number ends the command there.
std::optional<Bytes> ReadCustomerCodeRequest(const CommandContext& c) {
    StrToInt64(Text(c.ui.Edit13));
    return Bytes{kRead};
}

QString OnCustomerCode(const DeviceReply& reply, const CommandContext& c) {
    const QString digits = FirstDataBytes(reply, 4);
    if (digits.size() == 8) SetControlText(c.ui.Edit13, QString::fromStdString(Hexstr4toInstr(digits.toStdString())));
    return digits;
}

// The customer code set: the low 32 bits of Edit13's decimal number, big-endian.
std::optional<Bytes> SetCustomerCodeRequest(const CommandContext& c) {
    Bytes data{kWrite};
    AppendBigEndian(data, static_cast<std::uint64_t>(StrToInt64(Text(c.ui.Edit13))), 4);
    return data;
}

// The serial number read: its 22 digits go to Edit17 and to the platform device number Edit12.
QString OnSerialNumber(const DeviceReply& reply, const CommandContext& c) {
    const QString digits = FirstDataBytes(reply, 11);
    SetControlText(c.ui.Edit17, digits);
    SetControlText(c.ui.Edit12, digits);
    return digits;
}

// The serial number set: only a text of exactly 22 characters is sent; any other sends nothing.
std::optional<Bytes> SetSerialNumberRequest(const CommandContext& c) {
    const std::string text = Text(c.ui.Edit17);
    if (text.size() != 22) return std::nullopt;
    Bytes data{kWrite};
    const Bytes serial = HexToBytes(text);
    data.insert(data.end(), serial.begin(), serial.end());
    return data;
}

// The description: every byte from the first data byte to the end of the frame (check included)
// as 8-bit text into Edit18, which shows it up to its first zero byte; the log gets them as hex.
QString OnDescription(const DeviceReply& reply, const CommandContext& c) {
    const auto bytes = reply.DataAndCheck();
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    SetControlText(c.ui.Edit18, FromSystemText(std::string(bytes.begin(), end)));
    return QString::fromStdString(BytesToHex(bytes.data(), bytes.size()));
}

// The model lock: Edit13 converted first (unused), then the model's first four characters as two
// hexadecimal bytes and the lock flag of CheckBox42.
std::optional<Bytes> ModelLockRequest(const CommandContext& c) {
    StrToInt64(Text(c.ui.Edit13));
    const std::string model = Text(c.ui.ComboBox1);
    if (model.size() < 4) ThrowNotInteger("$" + model);
    return Bytes{kWrite, HexPairToByte(model[0], model[1]), HexPairToByte(model[2], model[3]),
                 static_cast<std::uint8_t>(IsChecked(c.ui.CheckBox42) ? 1 : 0)};
}

// The initialisation: 00 and the selection, bit 80h for the first box down to 01h for the last.
std::optional<Bytes> InitialiseRequest(const CommandContext& c) {
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < c.ui.init_flags.size(); ++i)
        if (IsChecked(c.ui.init_flags[i])) flags |= static_cast<std::uint8_t>(0x80U >> i);
    return Bytes{kRead, flags};
}

// Back to the state before registration.
std::optional<Bytes> UnregisterRequest(const CommandContext&) { return Bytes{kRead, 0x08}; }

// The password change: the new key (from Edit21) enciphered with two-key 3DES in ECB mode under the
// current key, which the runner has just taken from Edit16. The tool keeps no new password: the
// user types it into Edit16 for the commands that follow.
std::optional<Bytes> ChangePasswordRequest(const CommandContext& c) {
    const std::string new_key = formatpwd(ToSystemText(ControlText(c.ui.Edit21).trimmed()));
    return HexToBytes(Ecb_3Des_Asc(new_key, c.link.Fields().mac_key));
}

// clang-format off
const DeviceCommand kMaintenance[] = {
    // Reads the device's clock: the first 8 data bytes of the reply as 16 hexadecimal digits.
    {0x0101, "Button9Click", "Button9", ReadRequest,
     [](const DeviceReply& reply, const CommandContext&) { return FirstDataBytes(reply, 8); },
     u"读时间成功!", u"读时间失败!"},
    {0x0101, "Button10Click", "Button10", SetClockRequest, nullptr, u"校准时间成功!", u"校准时间失败!"},
    {0x010A, "Button6Click", "Button6", ReadCustomerCodeRequest, OnCustomerCode, u"读客户代码成功!", u"读客户代码失败!"},
    {0x010A, "Button1Click", "Button1", SetCustomerCodeRequest, nullptr, u"设置客户代码成功!", u"设置客户代码失败!"},
    {0x010B, "Button4Click", "Button4", ReadRequest, OnSerialNumber, u"读序列号成功!", u"读序列号失败!"},
    {0x010B, "Button5Click", "Button5", SetSerialNumberRequest, nullptr, u"设置序列号成功!", u"设置序列号失败!"},
    {0x010C, "Button7Click", "Button7", ReadRequest, OnDescription, u"机器描述信息!:", u"机器描述信息!"},
    {0x01F1, "Button15Click", "Button15", ModelLockRequest, nullptr, u"设置机型成功!", u"设置机型失败!"},
    {0x0201, "Button69Click", "Button69", InitialiseRequest, nullptr, u"初始化成功!", u"初始化失败!"},
    {0x0201, "N5Click", "N5", UnregisterRequest, nullptr, u"初始化成功!", u"初始化失败!",
     kMachineOne | kKeepKey | kOpenFailureBox | kPlainLog},
    {0x0207, "Button8Click", "Button8", ChangePasswordRequest, nullptr, u"修改密码成功!", u"修改密码失败!"},
    {0x0402, "Button74Click", "Button74", ReadRequest, nullptr, u"请空记录成功!", u"请空记录失败!", kKeepKey},
};
// clang-format on

}  // namespace

std::span<const DeviceCommand> MaintenanceCommands() { return kMaintenance; }

}  // namespace doorbench
