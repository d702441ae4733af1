// The limit of descriptors this process may open (the soft RLIMIT_NOFILE). A server that keeps a
// descriptor per connection raises it toward what its connections need, within the hard limit
// that the system or its administrator set (1024 is a usual soft limit, far below a server's cap).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The limit in force; SIZE_MAX when there is none.
std::size_t OpenFilesLimit();

// Raises the limit toward `wanted` (SIZE_MAX: as far as the hard limit allows), never lowering it;
// returns the limit in force afterwards.
std::size_t RaiseOpenFilesLimit(std::size_t wanted = SIZE_MAX);

}  // namespace platform
