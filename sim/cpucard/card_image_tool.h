// The card-image tool behind norix_cpucard_image: makes blank simulated CPU cards as image files
// (for the reader server's "insert N cpu FILE" and for tests) and shows what an image holds.
//
//   new keycard TRANSPORT FILE                     blank key card, MF key = TRANSPORT
//   new psam TRANSPORT FILE                        blank PSAM, MF key = TRANSPORT, empty DF03
//   new usercard AID TRANSPORT VERSION UID FILE    user card as its vendor delivers it
//   show FILE                                      profile, UID, directories, files, purse
//
// Keys and the AID are hexadecimal (32 digits), VERSION is 1 (newer card with files 0014 and
// 0019) or 0, UID 8 hexadecimal digits as read off the air. Keys are never printed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sim::cpucard {

// Runs one command; 0 on success, else 2 with a message on `err`. Nothing is written on failure.
int RunCardImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sim::cpucard
