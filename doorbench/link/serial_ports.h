// Serial port names of the device list ("COM1" to "COM10") and the devices they stand for.
//
// COMn is the device named by the environment variable DOORBENCH_COMn, else /dev/ttyS(n-1) (COM1 is
// /dev/ttyS0). Any other name is used as it is: a path such as /dev/ttyUSB0, or a device name
// (ttyUSB0) that is looked up in /dev.
#pragma once

#include <QString>

namespace doorbench {

QString SerialDevicePath(const QString& port_name);

}  // namespace doorbench
