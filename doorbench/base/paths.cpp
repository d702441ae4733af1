/*
 * Picks the settings folder from DOORBENCH_WINDIR, then $XDG_CONFIG_HOME/doorbench, then
 * $HOME/.config/doorbench. Empty variables count as unset, and without HOME the path starts at the
 * current directory.
 */
#include "doorbench/base/paths.h"

#include <cstdlib>

namespace doorbench {

DoorbenchPaths DoorbenchPaths::FromEnvironment() {
    DoorbenchPaths paths;
    if (const char* dir = std::getenv("DOORBENCH_WINDIR"); dir != nullptr && *dir != '\0') {
        paths.windows_dir = dir;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        paths.windows_dir = std::string(xdg) + "/doorbench";
    } else {
        const char* home = std::getenv("HOME");
        paths.windows_dir = std::string(home != nullptr ? home : ".") + "/.config/doorbench";
    }
    return paths;
}

}  // namespace doorbench
