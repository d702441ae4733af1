// Maintenance commands: each builds the data of one request, runs one exchange with the target
// device over the device link and reports the outcome in the main log.
#include "doorbench/app/system_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/link/device_link.h"
#include "doorbench/window/main_window.h"

namespace doorbench {

namespace {

constexpr std::int32_t kReadWriteClock = 0x0101;
constexpr std::uint8_t kRead = 0x00;

}  // namespace

void TfrmMain::WireMaintenanceCommands() { WireClick("Button9", &TfrmMain::Button9Click); }

// Reads the device's clock: the first 8 data bytes of the reply as 16 hexadecimal digits.
void TfrmMain::Button9Click() {
    g_commPwd = formatpwd(ToSystemText(ControlText(Control("Edit16")).trimmed()));
    g_CommSndBuffer[0] = kRead;
    g_CommSndLen = 1;
    if (Device_Open() != 0) {
        Tishi(QStringLiteral("打开失败"));
        return;
    }
    Device_Send(g_ReaderNo, kReadWriteClock);
    const int result = Device_Recv();
    Device_Close();
    if (result != 0) {
        Tishi(QStringLiteral("读时间失败!"));
        return;
    }
    Tishi(QStringLiteral("读时间成功!") + QString::fromStdString(Link().ReplyDataHex().substr(0, 16)));
}

}  // namespace doorbench
