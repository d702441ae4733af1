// Where the tool's files are, from the environment.
#include "doorbench/base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace doorbench {
namespace {

// Checks the order in which FromEnvironment picks windows_dir: DOORBENCH_WINDIR as given, else
// XDG_CONFIG_HOME plus "/doorbench", else HOME plus "/.config/doorbench".
TEST(Paths, WindowsDirectoryFromTheEnvironment) {
    setenv("DOORBENCH_WINDIR", "/srv/doorbench", 1);
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().windows_dir, "/srv/doorbench");
    // Each variable is unset before the next case, because one left set would win over those below
    // it.
    unsetenv("DOORBENCH_WINDIR");
    setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().windows_dir, "/home/u/.cfg/doorbench");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().windows_dir, "/home/u/.config/doorbench");
    // With only HOME set, work_dir is ".".
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().work_dir, ".");
}

}  // namespace
}  // namespace doorbench
