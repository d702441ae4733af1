/*
 * Reads and raises this process's soft limit on open descriptors through getrlimit and setrlimit.
 */
#include "platform/thread/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

std::size_t OpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t RaiseOpenFilesLimit(std::size_t wanted) {
    rlimit limit{};
    // Nothing is changed when the limit is unlimited, already at least wanted, or at the hard cap.
    // A failed setrlimit shows in the value re-read below.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(wanted) && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return OpenFilesLimit();
}

}  // namespace platform
