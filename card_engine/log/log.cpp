#include "card_engine/log/log.h"

#include "platform/clock/clock.h"
#include "platform/file/user_folder.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One log file of the process: not opened yet, open, or failed (lines lost until reset).
struct LogFile {
    enum class State { kClosed, kOpen, kFailed } state = State::kClosed;
    int fd = -1;

    void Reset() {
        if (state == State::kOpen) close(fd);
        state = State::kClosed;
        fd = -1;
    }
};

// The per-user root used when NORIX_LOG_ROOT is unset: $XDG_STATE_HOME/norix, else
// ~/.local/state/norix. It holds card numbers and balances, so it is made for its owner only.
std::string DefaultRoot() { return platform::UserFolder("XDG_STATE_HOME", ".local/state"); }

struct Logs {
    std::mutex mutex;
    std::string root;
    bool rootIsDefault = false;
    LogFile daily;
    LogFile cardParse;

    Logs() {
        const char* env = std::getenv("NORIX_LOG_ROOT");
        rootIsDefault = env == nullptr || *env == '\0';
        root = rootIsDefault ? DefaultRoot() : env;
    }

    // The root, the default one made (with its parents) when missing; a root the user named is
    // taken as it stands. Called with the mutex held.
    const std::string& MadeRoot() {
        if (rootIsDefault) platform::MakeFolders(root, 0700);
        return root;
    }
};

Logs& TheLogs() {
    static Logs logs;
    return logs;
}

std::string Folder(const std::string& root) { return root.back() == '/' ? root : root + "/"; }

// The logs hold card numbers, balances and terminal numbers: the daily folder and both files are
// for their owner only. One that is there already with a wider mode (made by an older build, or
// under another umask) is narrowed to its owner's bits as it is opened; one that this process
// may not narrow (another user's) is not used. Takes the descriptor, which it closes when it
// gives -1.
int OwnerOnly(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 07700) == 0)) return fd;
    close(fd);
    return -1;
}

int OpenForAppend(const std::string& path, int folder = AT_FDCWD) {
    return OwnerOnly(openat(folder, path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

// Opens the daily file of the date of t, in the folder that was checked.
int OpenDaily(const std::string& root, const platform::LocalTime& t) {
    const std::string folder = Folder(root) + "uvodc/";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int dir = OwnerOnly(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return -1;
    char name[32];
    std::snprintf(name, sizeof name, "uvodc_%04d%02d%02d.log", t.year, t.month, t.day);
    const int fd = OpenForAppend(name, dir);
    close(dir);
    return fd;
}

// Formats into buffer[0, size), cut so that no GBK character is split; returns the length.
size_t FormatCut(char* buffer, size_t size, const char* format, va_list args) {
    const int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    const size_t written = std::min(size_t(n), size - 1);
    return platform::FitToBuffer(std::string_view(buffer, written), written + 1).size();
}

int WriteLine(int fd, const char* data, size_t size) {
    ssize_t n;
    do n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int(n);
}

// Writes to the file, opening it first when it is not open yet (and has not failed).
template <typename Open>
int WriteTo(LogFile& file, Open open, const char* line, size_t size) {
    if (file.state == LogFile::State::kClosed) {
        file.fd = open();
        file.state = file.fd < 0 ? LogFile::State::kFailed : LogFile::State::kOpen;
    }
    return file.state == LogFile::State::kOpen ? WriteLine(file.fd, line, size) : -1;
}

}  // namespace

int LogWrite(const char* format, ...) {
    char line[kMaxLogLine + 1];
    const platform::LocalTime t = platform::Now();
    const int prefix = std::snprintf(line, sizeof line, "%04d%02d%02d %02d:%02d:%02d.%03d ", t.year, t.month, t.day,
                                     t.hour, t.minute, t.second, t.millisecond);
    va_list args;
    va_start(args, format);
    // Room for the text: the buffer less the prefix, the CR LF and the terminator.
    size_t length = prefix + FormatCut(line + prefix, sizeof line - prefix - 2, format, args);
    va_end(args);
    line[length++] = '\r';
    line[length++] = '\n';

    Logs& logs = TheLogs();
    std::lock_guard<std::mutex> lock(logs.mutex);
    // The file is named by the date of the line that opens it.
    return WriteTo(
        logs.daily, [&] { return OpenDaily(logs.MadeRoot(), t); }, line, length);
}

int LogOpenDaily() {
    Logs& logs = TheLogs();
    std::string root;
    {
        std::lock_guard<std::mutex> lock(logs.mutex);
        root = logs.MadeRoot();
    }
    return OpenDaily(root, platform::Now());
}

void LogCloseDaily() {
    Logs& logs = TheLogs();
    std::lock_guard<std::mutex> lock(logs.mutex);
    logs.daily.Reset();
}

int CardParseLog(const char* format, ...) {
    char text[kMaxLogLine + 1];
    va_list args;
    va_start(args, format);
    const size_t length = FormatCut(text, sizeof text, format, args);
    va_end(args);

    Logs& logs = TheLogs();
    std::lock_guard<std::mutex> lock(logs.mutex);
    return WriteTo(
        logs.cardParse, [&] { return OpenForAppend(Folder(logs.MadeRoot()) + "card_parse.log"); }, text, length);
}

std::string LogRoot() {
    Logs& logs = TheLogs();
    std::lock_guard<std::mutex> lock(logs.mutex);
    return logs.MadeRoot();
}

void SetLogRoot(const std::string& root) {
    Logs& logs = TheLogs();
    std::lock_guard<std::mutex> lock(logs.mutex);
    logs.rootIsDefault = root.empty();
    logs.root = logs.rootIsDefault ? DefaultRoot() : root;
    logs.daily.Reset();
    logs.cardParse.Reset();
}
