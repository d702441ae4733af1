// Where the tool keeps its files.
//
// - The settings file "Lanscout.ini" lies in the tool's "Windows directory": the folder named by
//   the environment variable DOORBENCH_WINDIR, else $XDG_CONFIG_HOME/doorbench, else
//   ~/.config/doorbench (created when the settings are first saved).
// - The six list files, the device list "sys.cfg" and "errLis.txt" lie in the working folder, the
//   current directory of the program.
// - Serial ports keep their Windows names in the window and the device list ("COM1" to "COM10");
//   which device each stands for is the link's business (link/serial_ports.h).
#pragma once

#include <string>

namespace doorbench {

struct DoorbenchPaths {
    std::string windows_dir;
    std::string work_dir = ".";

    static DoorbenchPaths FromEnvironment();
};

}  // namespace doorbench
