// The card-image tool behind norix_mifare_image: makes blank simulated Mifare Classic 1K cards as
// image files (for the reader server's "insert N m1 FILE" and for tests) and shows what an image
// holds.
//
//   new UID FILE    blank card in the transport state; UID 8 hexadecimal digits as read off the air
//   show FILE       the UID, then per sector its access bytes with the condition of each block,
//                   and the data blocks that are not all zero
//
// Keys are never printed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sim::mifare {

// Runs one command; 0 on success, else 2 with a message on `err`. Nothing is written on failure.
int RunMifareImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sim::mifare
