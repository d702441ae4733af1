// The system's per-user folders, after the XDG base directories: the folder "norix" under the
// base that a variable names ($XDG_STATE_HOME, $XDG_DATA_HOME), else under the home folder's
// usual place for it (~/.local/state, ~/.local/share). Nothing goes into / by default, root included.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// $<xdgVariable>/norix when the variable holds an absolute path, else <home>/<homeFallback>/norix,
// the home being $HOME when absolute, else the password database's entry of the user.
std::string UserFolder(const char* xdgVariable, const char* homeFallback);

// Makes `folder` and every missing folder above it with `mode` (folders already there are left as
// they are). 0 when the folder exists afterwards; otherwise the errno of the step that failed.
int MakeFolders(const std::string& folder, mode_t mode);

}  // namespace platform
