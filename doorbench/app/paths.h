// Where the tool keeps its files.
//
// - The settings file "Lanscout.ini" lies in the tool's "Windows directory": the folder named by
//   the environment variable DOORBENCH_WINDIR, else $XDG_CONFIG_HOME/doorbench, else
//   ~/.config/doorbench (created when the settings are first saved).
// - The six list files, the device list "sys.cfg" and "errLis.txt" lie in the working folder, the
//   current directory of the program.
// - Serial ports keep their Windows names in the window and the device list ("COM1" to "COM10");
//   COMn opens the device named by the environment variable DOORBENCH_COMn, else /dev/ttyS(n-1).
#pragma once

#include <string>

namespace doorbench {

struct DoorbenchPaths {
    std::string windows_dir;
    std::string work_dir = ".";

    static DoorbenchPaths FromEnvironment();
};

// The device path of a serial port name: "COM1" to "COM255" (either case) by the setting above; a
// name that is no COM name (a device path typed into the port box) is used as it stands.
std::string SerialDevicePath(const std::string& port_name);

}  // namespace doorbench
