#pragma once
// Starting a server program hidden and detached from a command line, and waiting for it.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orv {

// Splits a command line into its words: blanks separate words, double quotes group blanks into a
// word ("daemon off;") and are removed; "" gives an empty word.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The file that a command's first word names. A word with a '/' is used as it is (relative to the
// current directory); a bare name is looked up in the folder of the running program, then in the
// folders of PATH. The current directory is not searched for bare names. Empty when not found.
// `searched`, when given, receives the folders looked in, in order (none for a word with a '/').
std::string ResolveProgram(const std::string& word, std::vector<std::string>* searched = nullptr);

// Starts the command line as a detached process: a session of its own, standard input and output on
// /dev/null, no descriptor of ours beyond those, an empty signal mask and default signal handling,
// our environment and current directory. Returns 0 and the process id, or the error number; then
// `why` (when given) names the program and where it was looked for: "nginx: not found in /opt/bin,
// /usr/bin, /bin", "../php/php-cgi in /srv/tray: No such file or directory", "/usr/sbin/nginx:
// Permission denied".
int SpawnHidden(const std::string& commandLine, pid_t& pid, std::string* why = nullptr);

// Starts the command line as SpawnHidden does, calls `created` (when given) with the result of the
// start as soon as it is known, and, when the start worked, waits without limit for the process to
// end and collects it. Returns 0 after the process has ended (its wait status in *waitStatus when
// given), or the error number of the start (and SpawnHidden's text of it in *why when given).
// The process must not ignore SIGCHLD: the system would then collect its children itself, and the
// wait would return at once.
int RunHiddenAndWait(const std::string& commandLine, const std::function<void(int error, pid_t pid)>& created = {},
                     int* waitStatus = nullptr, std::string* why = nullptr);

// As RunHiddenAndWait, but waits at most `limit`: a process still running then is killed with all
// it started in its session (SIGKILL) and collected. Returns 0 when it ended by itself, ETIMEDOUT
// when it had to be killed, or the error number of the start.
int RunHiddenAndWaitAtMost(const std::string& commandLine, std::chrono::milliseconds limit,
                           const std::function<void(int error, pid_t pid)>& created = {});

}  // namespace orv
