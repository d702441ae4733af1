/*
 * Carries out one command row in one of two ways. Platform-frame rows are built, then queued or
 * sent through the link's platform exchange. Every other row goes through the maintenance exchange
 * with the current machine number and key. Both paths build the request before opening the link,
 * so a builder that throws or returns nothing never opens the device. Both also open the link for
 * a single exchange and close it before anything is reported. The link's key, send buffer and
 * problem text, and the shared machine number, are what each run leaves for the next.
 */
#include "doorbench/commands/device_command.h"

#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace doorbench {

QString RefusalText(const DeviceReply& reply) {
    // The status is the last byte of the frame head. A frame shorter than the head gives 0, so a
    // status of 0x1A prints as "1A" and a short frame as "00".
    const std::uint8_t status = reply.frame.size() > kDevFrameHead - 1 ? reply.frame[kDevFrameHead - 1] : 0;
    return QStringLiteral("(设备拒绝,状态%1)").arg(status, 2, 16, QLatin1Char('0')).toUpper();
}

void AddMemoText(QPlainTextEdit* memo, QString text) {
    // Each CR LF becomes one newline, so each decoded line is one memo line with no stray CR.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    memo->appendPlainText(text);
}

namespace {

// The link's reason for a failure, in parentheses after the failure's own text ("" when it has none).
QString WhyText(const DeviceLink& link) {
    return link.Problem().empty() ? QString() : QStringLiteral("(%1)").arg(QString::fromStdString(link.Problem()));
}

void RunPlatformCommand(const DeviceCommand& row, CommandContext& context) {
    PlatformSide& platform = *context.platform;
    DeviceLink& link = context.link;
    const QString caption = QString::fromUtf16(row.caption);
    platform.set_caption(caption);
    const std::optional<Bytes> data = row.request(context);
    if (!data) return;
    const std::string hex = BytesToHex(*data);
    // In queue mode the command ends here, before any open, and nothing is logged.
    if (platform.queue(row.code, hex)) return;
    const auto [frame, key] = platform.build(row.code, hex);
    if (link.Device_Open() != 0) {
        context.log(QStringLiteral("打开失败") + WhyText(link));
        return;
    }
    context.ui.Memo5->appendPlainText(QStringLiteral("--------------------"));
    context.ui.Memo5->appendPlainText(QString::fromLatin1(frame.text));
    PlatformReply reply;
    try {
        // The link is closed even when the exchange throws, and the exception then goes on to the
        // caller.
        reply = link.PlatformExchange(frame.bytes, key);
    } catch (...) {
        link.Device_Close();
        throw;
    }
    link.Device_Close();
    if (!reply.frame.empty()) context.ui.Memo5->appendPlainText(QString::fromStdString(BytesToHex(reply.frame)));
    // A request without a device number learns it from the device's answer, as a serial number read
    // fills Edit12.
    if (reply.status != PlatformReply::None && ReadTelFrame(frame.bytes).device == DeviceNumber{}) {
        const DeviceNumber device = ReadTelFrame(reply.frame).device;
        if (device != DeviceNumber{})
            SetControlText(context.ui.Edit12, QString::fromStdString(BytesToHex(device.data(), device.size())));
    }
    // A failure logs the reply's own problem text, not the link's, and then the row's note when it
    // has one.
    if (!reply.ok()) {
        context.log(QString::fromUtf16(row.failure) +
                    QStringLiteral("(%1)").arg(QString::fromStdString(reply.problem)));
        if (row.failure_note != nullptr) context.log(QString::fromUtf16(row.failure_note));
        return;
    }
    QString text = QString::fromUtf16(row.success);
    if (row.on_platform_reply != nullptr) text += row.on_platform_reply(reply, context);
    context.log(text);
}

}  // namespace

void RunDeviceCommand(const DeviceCommand& row, CommandContext& context) {
    const auto has = [&row](CommandDifference d) { return (row.differences & d) != 0; };
    if (has(kPlatformFrame)) {
        RunPlatformCommand(row, context);
        return;
    }
    // The label is worked out before the exchange, from the controls as they stand then.
    const QString label = row.label != nullptr ? row.label(context) : QString();
    const auto report = [&](const QString& text, bool success) {
        // With kReadPage and kSuccessInLog, a success skips Memo4 and falls to the next choice:
        // Memo5 when kPlainLog is set, the main log otherwise. A failure still goes to Memo4.
        if (has(kReadPage) && !(success && has(kSuccessInLog))) AddMemoText(context.door->Memo4, text);
        else if (has(kPlainLog)) context.ui.Memo5->appendPlainText(text);
        else context.log(text);
    };
    DeviceLink& link = context.link;
    if (has(kReadPage)) AddControlLine(context.door->Memo4, QStringLiteral("------------------------------"));

    // The machine number is a reference to the window's value, so the 1 stays for every later row.
    if (has(kMachineOne)) context.machine = 1;
    // A row that keeps the key still needs one: before any command or target selection has set it,
    // the key comes from Edit16 as for every other row.
    if (!has(kKeepKey) || link.Fields().mac_key.empty())
        link.Fields().mac_key = formatpwd(ToSystemText(ControlText(context.ui.Edit16).trimmed()));
    const std::optional<Bytes> data = row.request(context);
    if (!data) return;
    link.SetRequest(*data);

    // No close on this path, because the link never opened.
    if (link.Device_Open() != 0) {
        const QString text = QStringLiteral("打开失败") + WhyText(link);
        if (has(kOpenFailureBox)) ShowMessage(text);
        else context.log(text);
        return;
    }
    const DeviceReply reply = link.Exchange(context.machine, row.code);
    // The link is closed before any report, so it is already closed while a message box waits.
    link.Device_Close();
    if (!reply.ok()) {
        QString text = QString::fromUtf16(row.failure);
        // The device answered but refused: its status byte says why, so the log shows it.
        if (reply.status == DeviceReply::Refused) text += RefusalText(reply);
        else text += WhyText(link);
        // With a label, the failure line reads: success text, then label, then failure text with
        // its reason.
        if (row.label != nullptr) text = QString::fromUtf16(row.success) + label + text;
        report(text, false);
        return;
    }
    QString text = QString::fromUtf16(row.success) + label;
    // The reply reader runs only for an accepted reply, and it may fill controls as well as adding
    // text.
    if (row.on_reply != nullptr) text += row.on_reply(reply, context);
    report(text, true);
}

}  // namespace doorbench
