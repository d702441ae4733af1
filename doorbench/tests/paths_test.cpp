// Where the tool's files and serial ports are, from the environment.
#include "doorbench/app/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace doorbench {
namespace {

TEST(Paths, WindowsDirectoryFromTheEnvironment) {
    setenv("DOORBENCH_WINDIR", "/srv/doorbench", 1);
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().windows_dir, "/srv/doorbench");
    unsetenv("DOORBENCH_WINDIR");
    setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().windows_dir, "/home/u/.cfg/doorbench");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().windows_dir, "/home/u/.config/doorbench");
    EXPECT_EQ(DoorbenchPaths::FromEnvironment().work_dir, ".");
}

TEST(Paths, SerialPortNames) {
    for (const char* unset : {"DOORBENCH_COM1", "DOORBENCH_COM2", "DOORBENCH_COM10"}) unsetenv(unset);
    setenv("DOORBENCH_COM3", "/dev/ttyUSB0", 1);
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},      {"com2", "/dev/ttyS1"},      {"COM3", "/dev/ttyUSB0"},
        {"COM10", "/dev/ttyS9"},     {"/dev/ttyACM0", "/dev/ttyACM0"}, {"COM", "COM"},
        {"COM0", "COM0"},            {"COMX", "COMX"},            {"COM256", "COM256"},
    };
    for (const auto& c : cases) EXPECT_EQ(SerialDevicePath(c.name), c.path) << c.name;
}

}  // namespace
}  // namespace doorbench
