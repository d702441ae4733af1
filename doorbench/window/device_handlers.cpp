// The device session's routines as the main window's: the platform commands open and close the
// target with them, as the maintenance commands' runner does.
#include "doorbench/window/main_window.h"

namespace doorbench {

int TfrmMain::Device_Open() { return link_->Device_Open(); }
int TfrmMain::Device_Send(std::int32_t machine, std::int32_t command) { return link_->Device_Send(machine, command); }
int TfrmMain::Device_Recv() { return link_->Device_Recv(); }
int TfrmMain::Device_Close() { return link_->Device_Close(); }
int TfrmMain::Device_Command(std::int32_t machine, std::int32_t command) {
    return link_->Device_Command(machine, command);
}

}  // namespace doorbench
