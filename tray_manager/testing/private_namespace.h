#pragma once
// Runs a test program inside PID, mount and network namespaces of its own, with loopback up: the
// process search then sees only the test's processes, fixed ports cannot collide with anything else
// on the machine, and no traffic leaves the namespace. Needs root (CI runs as root).

namespace orv::testing {

// Call first thing in main(). Outside the namespaces it runs the program again inside them through
// unshare(1) and never returns; inside it brings loopback up, leaves process 1 to collect orphaned
// processes, and returns in a child. Listing the tests (--gtest_list_tests) stays outside.
void EnterPrivateNamespaces(int argc, char** argv);

}  // namespace orv::testing
