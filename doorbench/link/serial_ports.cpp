/*
 * Maps the device list's COM names to serial device paths, with an environment override per port.
 */
#include "doorbench/link/serial_ports.h"

#include <QRegularExpression>

namespace doorbench {

QString SerialDevicePath(const QString& port_name) {
    // Only COM1 to COM10 match, in any letter case. COM0, COM11 and COM256 come back unchanged.
    static const QRegularExpression com(QStringLiteral("^COM([1-9]|10)$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(port_name);
    if (!m.hasMatch()) return port_name;
    const int n = m.captured(1).toInt();
    const QString setting = qEnvironmentVariable(("DOORBENCH_COM" + std::to_string(n)).c_str());
    // An empty variable counts as unset, so COM10 falls back to /dev/ttyS9.
    return setting.isEmpty() ? QStringLiteral("/dev/ttyS%1").arg(n - 1) : setting;
}

}  // namespace doorbench
