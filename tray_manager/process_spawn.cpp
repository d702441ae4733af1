/*
 * Turns a command line into words, finds the program file for the first word, and starts it with
 * posix_spawn using one shared set of spawn attributes and file actions that is built on first
 * use. SpawnHidden is the single start path that both waiting functions go through. It returns the
 * error number and, on failure, a text naming where the program was looked for. RunHiddenAndWait
 * blocks in waitpid, while RunHiddenAndWaitAtMost polls until a deadline and then kills the new
 * session's process group.
 */
#include "tray_manager/process_spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orv {
namespace {

// A path counts only when stat succeeds on it (following links), it names a regular file rather
// than a folder, and access grants execute permission.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// readlink writes no terminator, so the length n builds the string; for /opt/tray/orv_scs the
// result is /opt/tray. The result is empty when the link cannot be read or holds no slash.
std::string ProgramFolder() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Every start gets its own session, an empty signal mask and default handling for all signals. Its
// input and output come from /dev/null, and every descriptor from 3 up is closed. File actions run
// in the child in the order added, so descriptor 1 is opened before it is copied onto 2.
class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        // The signal sets given above take effect only because these flags are set.
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

// Tracing nginx -g "daemon off;" gives nginx, -g and daemon off;. A lone "" sets inWord with
// nothing added, so an empty word is kept. Quotes inside a word only switch grouping, so a"b c"d
// gives ab cd. An unclosed quote keeps the rest of the line in one word. Backslashes have no
// special meaning.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// A word with a slash comes back unchecked, even if no such file exists. For a bare name, the
// program's own folder is tried before PATH, and a folder listed in both places is tried twice. An
// unset PATH falls back to the fixed list, while a set but empty PATH adds no folder.
std::string ResolveProgram(const std::string& word, std::vector<std::string>* searched) {
    if (searched != nullptr) searched->clear();
    if (word.empty()) return {};
    if (word.find('/') != std::string::npos) return word;
    std::vector<std::string> folders;
    if (std::string own = ProgramFolder(); !own.empty()) folders.push_back(own);
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // The loop runs while start <= size so that the element after the last colon is read. For
    // "/opt/bin::/bin" the elements are /opt/bin, the empty one (skipped) and /bin. At start ==
    // size, colon is size, and start then passes the end.
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t colon = std::min(rest.find(':', start), rest.size());
        const std::string folder = rest.substr(start, colon - start);
        // An empty or relative PATH element would be the current directory's business, which is
        // not searched.
        if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
        start = colon + 1;
    }
    for (const std::string& folder : folders) {
        if (searched != nullptr) searched->push_back(folder);
        const std::string candidate = folder + "/" + word;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

int SpawnHidden(const std::string& commandLine, pid_t& pid, std::string* why) {
    // The id is cleared first, so every failure leaves 0 in pid.
    pid = 0;
    // The text is stored only when the caller asked for it, and the error number passes through
    // unchanged.
    const auto fail = [why](int error, std::string text) {
        if (why != nullptr) *why = std::move(text);
        return error;
    };
    const std::vector<std::string> words = SplitCommandLine(commandLine);
    if (words.empty()) return fail(EINVAL, "empty command line");
    const std::string& word = words.front();
    std::vector<std::string> searched;
    const std::string program = ResolveProgram(word, &searched);
    if (program.empty()) {
        std::string places;
        for (const std::string& folder : searched) places += (places.empty() ? "" : ", ") + folder;
        // The no-folder text appears when neither the program's own folder nor any absolute PATH
        // element was available to search.
        return fail(ENOENT, word + ": not found in " + (places.empty() ? "no folder (PATH is empty)" : places));
    }
    std::vector<char*> argv;
    // The pointers point into words, which outlives the spawn call. argv[0] is the word as
    // written, not the resolved path.
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // Function-local static: it is built once on the first call, with thread-safe initialisation,
    // and only read afterwards.
    static const SpawnSettings settings;
    // posix_spawn, not posix_spawnp, because the path is already resolved. It returns its error
    // directly rather than through errno.
    const int error = posix_spawn(&pid, program.c_str(), settings.actions(), settings.attr(), argv.data(), environ);
    if (error == 0) return 0;
    // Where the file was looked for: the folder that a relative path starts from, or the file that
    // a bare name was found as.
    std::string where = word;
    // The two differ only for a bare name that was found. A relative path gets the current folder
    // added, and an absolute path is shown alone.
    if (program != word) {
        where += " (" + program + ")";
    } else if (word.front() != '/') {
        char folder[PATH_MAX];
        where += std::string(" in ") + (getcwd(folder, sizeof folder) != nullptr ? folder : "the current folder");
    }
    return fail(error, where + ": " + std::strerror(error));
}

// created is called on success and on failure alike, with pid 0 on failure, and before any
// waiting, so the caller learns the id while the process still runs. A waitpid failure other than
// EINTR still returns 0, with status left at 0.
int RunHiddenAndWait(const std::string& commandLine, const std::function<void(int, pid_t)>& created, int* waitStatus,
                     std::string* why) {
    pid_t pid = 0;
    const int error = SpawnHidden(commandLine, pid, why);
    if (created) created(error, pid);
    if (error != 0) return error;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (waitStatus != nullptr) *waitStatus = status;
    return 0;
}

// Polls every 10 ms with WNOHANG, where a result of 0 means the process still runs. A waitpid
// error other than EINTR counts as ended and gives 0. The deadline is checked after each poll, so
// a zero limit still polls once.
int RunHiddenAndWaitAtMost(const std::string& commandLine, std::chrono::milliseconds limit,
                           const std::function<void(int, pid_t)>& created) {
    pid_t pid = 0;
    const int error = SpawnHidden(commandLine, pid);
    if (created) created(error, pid);
    if (error != 0) return error;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) return 0;
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process leads a session of its own, so its process group holds it and what it started.
    kill(-pid, SIGKILL);
    // The blocking wait collects the killed child, so no zombie is left behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ETIMEDOUT;
}

}  // namespace orv
