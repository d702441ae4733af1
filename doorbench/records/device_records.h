// Records of the main window: the target device and a found Ethernet module.
#pragma once

#include <QString>

namespace doorbench {

// The target device of every maintenance command, as its device-list row holds it.
struct DeviceAttribute {
    QString Dev_machineno;  // machine number, decimal text
    QString Dev_mode;       // "Tcp", "Udp" or "Usart"
    QString Dev_ipbps;      // IPv4 address, or baud rate for "Usart"
    QString Dev_port;       // port number, or serial port name for "Usart"
    QString Dev_snr;        // device number text (nothing fills it)
};

// One Ethernet serial-server module as the module search reports it.
struct TIPAttribute {
    QString ver, SerialNo, IPPort, IPAddr, IPMac, SubMask, GateWay, HostPort, HostIP, c_udpflag, c_timeout, c_combps,
        c_comcrc, c_rfu;
};

}  // namespace doorbench
