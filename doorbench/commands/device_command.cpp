#include "doorbench/commands/device_command.h"

#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace doorbench {

void RunDeviceCommand(const DeviceCommand& row, CommandContext& context) {
    const auto has = [&row](CommandDifference d) { return (row.differences & d) != 0; };
    const auto report = [&](const QString& text) {
        if (has(kPlainLog))
            context.ui.Memo5->appendPlainText(text);
        else
            context.log(text);
    };
    DeviceLink& link = context.link;

    if (has(kMachineOne)) context.machine = 1;
    if (!has(kKeepKey)) link.Fields().mac_key = formatpwd(ToSystemText(ControlText(context.ui.Edit16).trimmed()));
    const std::optional<Bytes> data = row.request(context);
    if (!data) return;
    link.SetRequest(*data);

    if (link.Device_Open() != 0) {
        const QString text = QStringLiteral("打开失败");
        if (has(kOpenFailureBox))
            ShowMessage(text);
        else
            context.log(text);
        return;
    }
    const DeviceReply reply = link.Exchange(context.machine, row.code);
    link.Device_Close();
    if (!reply.ok()) {
        report(QString::fromUtf16(row.failure));
        return;
    }
    QString text = QString::fromUtf16(row.success);
    if (row.on_reply != nullptr) text += row.on_reply(reply, context);
    report(text);
}

}  // namespace doorbench
