// The device link as the main window's routines: the window's shared fields and its communication
// components (TcpClient1, IdUDPServer1, Comm1, Timer3) handed to one DeviceLink.
#include "doorbench/link/device_link.h"
#include "doorbench/window/main_window.h"

#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace doorbench {

void TfrmMain::WireDeviceLink() {
    link_ = new DeviceLink(
        LinkFields{DeviceSelect, g_commPwd, g_CommSndBuffer, g_CommSndLen, g_CommSndStr, g_CommRecvbuf, g_CommRecvLen,
                   g_CommRecvStr},
        LinkComponents{Control<QTcpSocket>("TcpClient1"), Control<QUdpSocket>("IdUDPServer1"),
                       Control<QSerialPort>("Comm1"), Timer("Timer3")},
        this);
}

int TfrmMain::Device_Open() { return link_->Device_Open(); }
int TfrmMain::Device_Send(std::int32_t machine, std::int32_t command) { return link_->Device_Send(machine, command); }
int TfrmMain::Device_Recv() { return link_->Device_Recv(); }
int TfrmMain::Device_Close() { return link_->Device_Close(); }
int TfrmMain::Device_Command(std::int32_t machine, std::int32_t command) { return link_->Device_Command(machine, command); }
void TfrmMain::Timer3Timer() { link_->Timer3Timer(); }

}  // namespace doorbench
