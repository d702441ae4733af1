/*
 * Works out the per-user norix folder from an XDG variable or the home folder, and creates a
 * folder path one component at a time.
 */
#include "platform/file/user_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

std::string HomeFolder() {
    // Only an absolute $HOME is taken; otherwise the password entry of the real user id is asked,
    // and an empty string comes back when neither gives an absolute path.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                      entry->pw_dir[0] == '/')
        return entry->pw_dir;
    return {};
}

}  // namespace

std::string UserFolder(const char* xdgVariable, const char* homeFallback) {
    if (const char* base = std::getenv(xdgVariable); base != nullptr && *base == '/') return std::string(base) + "/norix";
    return HomeFolder() + "/" + homeFallback + "/norix";
}

int MakeFolders(const std::string& folder, mode_t mode) {
    if (folder.empty()) return ENOENT;
    // The search starts at index 1, so a leading slash yields no empty part; for "/a/b" the parts
    // tried are "/a", then "/a/b".
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        // EEXIST is let through so that folders already there pass, but an existing non-folder
        // also gives EEXIST.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    // This final stat is what tells a real folder apart from a file of the same name.
    if (::stat(folder.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace platform
