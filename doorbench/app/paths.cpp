/*
 * Works out the settings folder from the environment, and turns a serial port name into the device
 * path it opens. Both read the environment on every call, so a changed variable counts from the
 * next call on.
 */
#include "doorbench/app/paths.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace doorbench {

DoorbenchPaths DoorbenchPaths::FromEnvironment() {
    DoorbenchPaths paths;
    // A variable that is set but empty counts as unset, and the next choice is tried.
    if (const char* dir = std::getenv("DOORBENCH_WINDIR"); dir != nullptr && *dir != '\0') {
        paths.windows_dir = dir;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        paths.windows_dir = std::string(xdg) + "/doorbench";
    } else {
        const char* home = std::getenv("HOME");
        // Without HOME the path is relative to the current directory: "./.config/doorbench".
        paths.windows_dir = std::string(home != nullptr ? home : ".") + "/.config/doorbench";
    }
    return paths;
}

std::string SerialDevicePath(const std::string& port_name) {
    // Six characters at most leaves room for three digits at most, so the conversion below cannot
    // overflow. "COM", "COM1234" and "COMX" are returned unchanged.
    const bool com = port_name.size() > 3 && port_name.size() <= 6 &&
                     std::toupper(static_cast<unsigned char>(port_name[0])) == 'C' &&
                     std::toupper(static_cast<unsigned char>(port_name[1])) == 'O' &&
                     std::toupper(static_cast<unsigned char>(port_name[2])) == 'M' &&
                     std::all_of(port_name.begin() + 3, port_name.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!com) return port_name;
    const int number = std::stoi(port_name.substr(3));
    // "COM0" and "COM300" pass the name test but fall outside the range, so they stay as typed.
    if (number < 1 || number > 255) return port_name;
    const std::string variable = "DOORBENCH_COM" + std::to_string(number);
    if (const char* path = std::getenv(variable.c_str()); path != nullptr && *path != '\0') return path;
    // "COM3" opens the device in DOORBENCH_COM3, or /dev/ttyS2 when that variable is unset or
    // empty. Leading zeros are allowed, so "COM03" does the same.
    return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace doorbench
