#pragma once
// The settings of orv_scs: the server programs' command lines and process names, the database
// connection used to shut the database server down, and where the device-access server takes its
// stop message. Every setting has a default; a settings file overrides any of them.

#include "tray_manager/access_stop.h"
#include "tray_manager/db_shutdown.h"

#include <array>
#include <string>

namespace orv {

enum ServiceKind { SERVICE_WEB = 0, SERVICE_DATABASE = 1, SERVICE_ACCESS = 2, SERVICE_FASTCGI = 3 };
constexpr int kServiceCount = 4;

struct ProgramSettings {
    std::string serviceName;  // name of the system service that stands for the program, if any
    std::string processName;  // searched in the running processes' file and short names
    std::string startCommand;
    std::string stopCommand;  // only the web server is stopped by a command line
    std::string errorLog;     // the server's own error log, whose last lines tell why it ended ("": none)
};

struct TraySettings {
    std::array<ProgramSettings, kServiceCount> programs;
    DbSettings database;
    StopEndpointList accessStop;  // empty by default: nothing is sent
};

TraySettings DefaultTraySettings();

struct SettingsResult {
    bool ok = false;
    int line = 0;        // the line at fault; 0 when the file as a whole is refused
    std::string reason;  // what is wrong, in the program's language ("" when ok)
    std::string error;   // "FILE:LINE: reason", or "FILE: reason" for the whole file ("" when ok)
    TraySettings settings;
};

// Reads "key = value" lines over the defaults; blank lines and lines starting with '#' are skipped.
// A missing file gives the defaults. An unknown key, a bad number or more than 16 stop endpoints
// is an error of its line and nothing of the file is used. So is a file that another user could
// change (it must belong to this user or root, and neither it nor its folder be writable by
// others, nor may it be reached through another user's link: platform::OpenTrustedFile, and what
// is read is what was checked), one that is no regular file or larger than 1 MiB, or one that
// cannot be read, as a whole.
SettingsResult LoadTraySettings(const std::string& path);

// The settings file orv_scs reads: $ORV_SCS_CONF when set, otherwise orv_scs.conf in the folder of
// the running program.
std::string TraySettingsPath();

}  // namespace orv
