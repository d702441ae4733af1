#include "card_engine/purse_register/purse_register.h"

#include "card_engine/log/log.h"
#include "platform/clock/clock.h"
#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace purse {
namespace {

const char* const kHeader = "NORIX PURSE REGISTER 1";
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxIdBytes = 32;
// The size a journal is made with: room for well over a hundred records written ahead and
// cleared before it is compacted.
constexpr std::size_t kJournalBytes = 32 * 1024;
// A record line never crosses a boundary of this many bytes, so that it is written in one piece.
constexpr std::size_t kSectorBytes = 512;
// Journals of this many register paths are kept open at most; the others are closed.
constexpr std::size_t kOpenJournals = 4;

std::atomic<void (*)(const char*)> g_stepHook{nullptr};
std::atomic<int> g_lockLimitMs{kDefaultLockLimitMs};

// A test's hook at the steps of a change ("record written", "clear synced", ...).
void Step(const char* what, const char* stage) {
    if (auto hook = g_stepHook.load()) hook((std::string(what) + " " + stage).c_str());
}

struct PathSetting {
    std::mutex mutex;
    std::string path;
};

PathSetting& ThePathSetting() {
    static PathSetting s;
    return s;
}

bool ParseHex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kMaxIdBytes) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > static_cast<unsigned long long>(static_cast<T>(-1))) return false;
    out = static_cast<T>(value);
    return true;
}

bool ValidKey(const CardKey& key) {
    return !key.card.empty() && key.card.size() <= kMaxIdBytes && !key.application.empty() &&
           key.application.size() <= kMaxIdBytes;
}

// One record line (without its end of line); false when it is not one.
bool ParseLine(std::string_view line, InDoubt& out) {
    std::string_view f[9];
    std::size_t at = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    for (auto& field : f) {
        while (at < line.size() && isSpace(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !isSpace(line[at])) ++at;
        if (at == start) return false;
        field = line.substr(start, at - start);
    }
    while (at < line.size() && isSpace(line[at])) ++at;
    if (at != line.size()) return false;
    if (f[2] != "credit" && f[2] != "debit") return false;
    out.direction = f[2] == "credit" ? Direction::Credit : Direction::Debit;
    out.recorded = std::string(f[8]);
    return ParseHex(f[0], out.key.card) && ParseHex(f[1], out.key.application) && ParseNumber(f[3], out.amount) &&
           ParseNumber(f[4], out.balanceBefore) && ParseNumber(f[5], out.counterBefore) &&
           ParseNumber(f[6], out.reference) && ParseNumber(f[7], out.uid) && out.recorded.size() == 14 &&
           out.recorded.find_first_not_of("0123456789") == std::string::npos;
}

std::string LineOf(const InDoubt& e) {
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, " %s %u %u %u %u %u %s\n",
                  e.direction == Direction::Credit ? "credit" : "debit", e.amount, e.balanceBefore,
                  unsigned(e.counterBefore), e.reference, e.uid, e.recorded.c_str());
    return HexOf(e.key.card) + " " + HexOf(e.key.application) + numbers;
}

std::string NowText() {
    const platform::LocalTime t = platform::Now();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year % 10000, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// Where a line of `length` bytes goes when the journal's used part ends at `tail`: there, or at
// the next sector boundary when it would cross one.
std::size_t PlaceFor(std::size_t tail, std::size_t length) {
    if (tail / kSectorBytes == (tail + length - 1) / kSectorBytes) return tail;
    return (tail + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
}

// Fills `text` up to `size` bytes with free room: spaces, each sector ending with a newline.
void FillFree(std::string& text, std::size_t size) {
    for (std::size_t at = text.size(); at < size; ++at) text += at % kSectorBytes == kSectorBytes - 1 ? '\n' : ' ';
}

// --- the journal ----------------------------------------------------------------------------------

// The register file of one path as this process keeps it open: its descriptor and the one of
// its lock, and what the file held when last read under the lock.
struct Journal {
    std::mutex mutex;  // one thread of this process at a time; the lock keeps other processes out
    std::string path;
    pid_t owner = 0;  // descriptors inherited by a forked child are not its own: it opens its own

    int lockFd = -1;
    dev_t lockDev = 0;
    ino_t lockIno = 0;

    int fd = -1;
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;

    // As last read: the records with where their lines begin, the end of the used part and the
    // file's size.
    struct Live {
        InDoubt record;
        std::size_t offset;
    };
    std::vector<Live> live;
    std::size_t tail = 0;
    std::size_t size = 0;

    ~Journal() { CloseAll(); }
    void CloseFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        writable = false;
    }
    void CloseAll() {
        CloseFile();
        if (lockFd >= 0) ::close(lockFd);
        lockFd = -1;
    }
};

std::mutex g_journalsMutex;
std::map<std::string, std::shared_ptr<Journal>>& Journals() {
    static std::map<std::string, std::shared_ptr<Journal>> journals;
    return journals;
}

std::shared_ptr<Journal> JournalOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_journalsMutex);
    auto& journals = Journals();
    auto& slot = journals[path];
    if (!slot) {
        slot = std::make_shared<Journal>();
        slot->path = path;
    }
    std::shared_ptr<Journal> journal = slot;
    if (journals.size() > kOpenJournals) {
        for (auto it = journals.begin(); it != journals.end();) {
            it = it->second.use_count() == 1 ? journals.erase(it) : std::next(it);
        }
    }
    return journal;
}

// A failure of one step: which kind and what to say.
struct Failure {
    RegisterError::Kind kind = RegisterError::Kind::None;
    std::string detail;
    explicit operator bool() const { return kind != RegisterError::Kind::None; }
};

Failure Fails(RegisterError::Kind kind, std::string detail) { return Failure{kind, std::move(detail)}; }

// Holds the journal's lock file locked (shared or exclusive) for one step; waits at most the
// lock limit for another process that holds it.
class JournalLock {
public:
    JournalLock(Journal& j, bool exclusive, RegisterError::Kind failKind) : j_(j) {
        failure_ = Take(exclusive, failKind);
    }
    ~JournalLock() {
        if (locked_) ::flock(j_.lockFd, LOCK_UN);
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;
    const Failure& Result() const { return failure_; }
    // The lock file could not be made (a folder that takes no new files): nothing to lock.
    bool Absent() const { return absent_; }

private:
    Failure Take(bool exclusive, RegisterError::Kind failKind) {
        const std::string lockPath = j_.path + ".lock";
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (j_.lockFd < 0) {
                // The lock file is trusted as the register is (this covers the folder also before
                // the register itself exists), and made new without following a link.
                int fd = -1;
                std::string reason;
                int error = platform::OpenTrustedFile(lockPath, O_RDWR | O_CREAT, fd, reason, 0600);
                if (error == EACCES || error == EROFS)
                    error = platform::OpenTrustedFile(lockPath, O_RDONLY, fd, reason);
                if (error == ENOENT) {
                    absent_ = true;
                    return {};
                }
                if (error == platform::kUntrusted) return Fails(RegisterError::Kind::Untrusted, reason);
                if (error != 0) return Fails(failKind, "its lock " + lockPath + ": " + platform::FileErrorText(error));
                struct stat st {};
                platform::FstatWithoutTimes(fd, st);
                j_.lockFd = fd;
                j_.lockDev = st.st_dev;
                j_.lockIno = st.st_ino;
            }
            const int limitMs = g_lockLimitMs.load();
            if (const int error = platform::LockWithin(j_.lockFd, exclusive, limitMs)) {
                if (error != ETIMEDOUT) return Fails(failKind, "its lock " + lockPath + ": " + std::strerror(error));
                Step("lock", "given up");
                return Fails(failKind, "its lock " + lockPath + " was not free within " +
                                           std::to_string(limitMs / 1000) + " s" + platform::LockHolderText(j_.lockFd));
            }
            locked_ = true;
            // The lock file that was locked must still be the one at its path.
            struct stat now {};
            if (platform::StatWithoutTimes(lockPath, now) == 0 && now.st_dev == j_.lockDev && now.st_ino == j_.lockIno)
                return {};
            ::flock(j_.lockFd, LOCK_UN);
            locked_ = false;
            ::close(j_.lockFd);
            j_.lockFd = -1;
        }
        return Fails(failKind, "its lock " + lockPath + " keeps being replaced");
    }

    Journal& j_;
    Failure failure_;
    bool locked_ = false;
    bool absent_ = false;
};

// Parses the register's text: the records and where each begins, and the end of the used part.
// A line that is empty or begins with a space is free room of the journal; a line that begins
// with '-' is a record that was cleared.
Failure Parse(std::string_view text, std::vector<Journal::Live>& live, std::size_t& tail) {
    live.clear();
    tail = 0;
    const auto corrupt = [&](std::string detail) {
        live.clear();
        return Fails(RegisterError::Kind::Corrupt, std::move(detail));
    };
    if (text.empty()) return corrupt("empty");
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        ++number;
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
        const std::size_t begin = at;
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (number == 1) {
            if (line != kHeader) return corrupt("line 1: not a register");
        } else if (line.empty() || line[0] == ' ') {
            continue;
        } else if (line[0] != '-') {
            InDoubt record;
            if (!ParseLine(line, record)) return corrupt("line " + std::to_string(number) + ": not a record");
            for (const auto& l : live)
                if (l.record.key == record.key)
                    return corrupt("line " + std::to_string(number) + ": a second record of its card");
            live.push_back({std::move(record), begin});
        }
        tail = at;
    }
    if (text.back() != '\n') return corrupt("cut short");
    if (live.size() > kRegisterCapacity) return corrupt("more records than it holds");
    return {};
}

// Opens the register at its path afresh, for writing where it may be written, and trusts what
// was opened or nothing; `st` receives what it is.
Failure Reopen(Journal& j, struct stat& st) {
    j.CloseFile();
    int fd = -1;
    std::string reason;
    int error = platform::OpenTrustedFile(j.path, O_RDWR, fd, reason);
    const bool writable = error == 0;
    if (error == EACCES || error == EROFS) error = platform::OpenTrustedFile(j.path, O_RDONLY, fd, reason);
    if (error == platform::kUntrusted) return Fails(RegisterError::Kind::Untrusted, reason);
    if (error != 0) return Fails(RegisterError::Kind::Unreadable, platform::FileErrorText(error));
    if (const int failed = platform::FstatWithoutTimes(fd, st)) {
        ::close(fd);
        return Fails(RegisterError::Kind::Unreadable, std::strerror(failed));
    }
    j.fd = fd;
    j.writable = writable;
    j.dev = st.st_dev;
    j.ino = st.st_ino;
    return {};
}

// What the register holds now, read under the lock: opens the file afresh when the one at the
// path is another (replaced by another process, removed, made again), or with `recheck`, so that
// an owner, mode or folder changed while the process runs is seen. A missing file is empty.
Failure Refresh(Journal& j, bool recheck) {
    struct stat st {};
    if (const int error = platform::StatWithoutTimes(j.path, st)) {
        j.CloseFile();
        j.live.clear();
        j.tail = j.size = 0;
        if (error != ENOENT) return Fails(RegisterError::Kind::Unreadable, std::strerror(error));
        // Missing, or a link that leads nowhere, which counts as missing only where it may be
        // followed.
        int fd = -1;
        std::string reason;
        if (platform::OpenTrustedFile(j.path, O_RDONLY, fd, reason) == platform::kUntrusted)
            return Fails(RegisterError::Kind::Untrusted, reason);
        if (fd >= 0) ::close(fd);  // made meanwhile: the next step reads it
        return {};
    }
    if (recheck || j.fd < 0 || st.st_dev != j.dev || st.st_ino != j.ino ||
        (!j.writable && (st.st_mode & S_IWUSR) != 0 && ::access(j.path.c_str(), W_OK) == 0)) {
        if (Failure f = Reopen(j, st)) return f;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes)
        return Fails(RegisterError::Kind::Corrupt, "larger than any register");

    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(j.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fails(RegisterError::Kind::Unreadable, std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    j.size = done;
    return Parse(text, j.live, j.tail);
}

// The register is writable: the file (when there is one) by its owner and this process, its
// folder for the whole-file replace.
bool Writable(const Journal& j) {
    if (j.fd >= 0) {
        struct stat st {};
        if (!j.writable || platform::FstatWithoutTimes(j.fd, st) != 0 || (st.st_mode & S_IWUSR) == 0) return false;
    }
    return ::access(platform::FolderOf(j.path).c_str(), W_OK | X_OK) == 0;
}

// Writes `bytes` at `offset` of the journal in place and makes them durable.
Failure WriteInPlace(Journal& j, std::string_view bytes, std::size_t offset, const char* what) {
    Step(what, "writing");
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(j.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fails(RegisterError::Kind::WriteFailed, std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    Step(what, "written");
    if (::fdatasync(j.fd) != 0) return Fails(RegisterError::Kind::WriteFailed, std::strerror(errno));
    Step(what, "synced");
    return {};
}

// Writes the journal anew with `records` and free room after them, replacing the file whole.
Failure Compact(Journal& j, const std::vector<InDoubt>& records) {
    std::string text = std::string(kHeader) + "\n";
    std::vector<Journal::Live> live;
    for (const InDoubt& r : records) {
        const std::string line = LineOf(r);
        const std::size_t at = PlaceFor(text.size(), line.size());
        FillFree(text, at);
        live.push_back({r, at});
        text += line;
    }
    const std::size_t used = text.size();
    std::size_t size = std::max(kJournalBytes, (2 * used + kSectorBytes - 1) / kSectorBytes * kSectorBytes);
    size = std::min(size, kMaxFileBytes);
    FillFree(text, std::max(size, (used + kSectorBytes - 1) / kSectorBytes * kSectorBytes));
    Step("replace", "writing");
    if (const int error = platform::ReplaceFileWhole(j.path, text, 0600))
        return Fails(RegisterError::Kind::WriteFailed, std::strerror(error));
    Step("replace", "synced");
    // From now on the file at the path is the new one; should it not open, the next step opens
    // it afresh.
    struct stat st {};
    Reopen(j, st);
    j.live = std::move(live);
    j.tail = used;
    j.size = text.size();
    return {};
}

std::vector<InDoubt> RecordsOf(const Journal& j) {
    std::vector<InDoubt> records;
    records.reserve(j.live.size());
    for (const auto& l : j.live) records.push_back(l.record);
    return records;
}

// Runs `fn(journal, lockAbsent)` on the journal of `path`, read afresh under its lock (shared or
// exclusive), one thread of this process at a time; with `recheck` the file is opened and
// checked anew.
template <typename Fn>
Failure UnderLock(const std::string& path, bool exclusive, bool recheck, Fn&& fn) {
    const std::shared_ptr<Journal> journal = JournalOf(path);
    Journal& j = *journal;
    std::lock_guard<std::mutex> guard(j.mutex);
    if (j.owner != ::getpid()) {
        j.CloseAll();
        j.owner = ::getpid();
    }
    JournalLock lock(j, exclusive, exclusive ? RegisterError::Kind::WriteFailed : RegisterError::Kind::Unreadable);
    if (const Failure& f = lock.Result()) return f;
    if (Failure f = Refresh(j, recheck)) return f;
    return fn(j, lock.Absent());
}

}  // namespace

void SetStepHookForTest(void (*hook)(const char* step)) { g_stepHook.store(hook); }

void SetLockLimitForTest(int milliseconds) { g_lockLimitMs.store(milliseconds); }

std::string HexOf(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string RegisterPath() {
    {
        PathSetting& s = ThePathSetting();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.path.empty()) return s.path;
    }
    if (const char* env = std::getenv("NORIX_PURSE_REGISTER"); env != nullptr && *env != '\0') return env;
    std::string root = LogRoot();
    if (root.empty() || root.back() != '/') root += '/';
    return root + "purse_in_doubt.txt";
}

void SetRegisterPath(std::string path) {
    PathSetting& s = ThePathSetting();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = std::move(path);
}

Register::Register(std::string path) : path_(std::move(path)) {}

bool Register::Fail(RegisterError::Kind kind, std::string detail) {
    error_ = RegisterError{kind, std::move(detail)};
    return false;
}

bool Register::Open() {
    error_ = {};
    entries_.clear();
    bool writable = false;
    // Checked again at each opening, not only when the file was first opened: an owner or folder
    // changed while the process runs is seen at the next transaction.
    const Failure failure = UnderLock(path_, false, true, [&](Journal& j, bool) {
        entries_ = RecordsOf(j);
        writable = Writable(j);
        return Failure{};
    });
    if (failure) return Fail(failure.kind, failure.detail);
    if (!writable) return Fail(RegisterError::Kind::ReadOnly, "");
    return true;
}

const InDoubt* Register::Find(const CardKey& key) const {
    for (const auto& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

bool Register::HasRoomFor(const CardKey& key) {
    if (Find(key) != nullptr || entries_.size() < kRegisterCapacity) return true;
    return Fail(RegisterError::Kind::Full, std::to_string(entries_.size()));
}

bool Register::Apply(const InDoubt* record, const CardKey& key) {
    error_ = {};
    entries_.clear();
    const Failure failure = UnderLock(path_, true, false, [&](Journal& j, bool lockAbsent) {
        entries_ = RecordsOf(j);
        if (lockAbsent || !Writable(j)) return Fails(RegisterError::Kind::ReadOnly, "");
        const auto existing =
            std::find_if(j.live.begin(), j.live.end(), [&](const Journal::Live& l) { return l.record.key == key; });
        Failure written;
        if (record == nullptr) {
            if (existing == j.live.end()) return Failure{};  // nothing to clear
            written = WriteInPlace(j, "-", existing->offset, "clear");
            if (!written) j.live.erase(existing);
        } else {
            InDoubt copy = *record;
            if (copy.recorded.size() != 14) copy.recorded = NowText();
            if (existing == j.live.end() && j.live.size() >= kRegisterCapacity)
                return Fails(RegisterError::Kind::Full, std::to_string(j.live.size()));
            const std::string line = LineOf(copy);
            const std::size_t at = PlaceFor(j.tail, line.size());
            if (existing == j.live.end() && j.fd >= 0 && at + line.size() <= j.size) {
                written = WriteInPlace(j, line, at, "record");
                if (!written) {
                    j.live.push_back({std::move(copy), at});
                    j.tail = at + line.size();
                }
            } else {
                // No room left, no journal yet, or the card's record replaced: the file is
                // written anew, so that it is never seen with two records of one card.
                std::vector<InDoubt> records = RecordsOf(j);
                std::erase_if(records, [&](const InDoubt& e) { return e.key == key; });
                records.push_back(std::move(copy));
                written = Compact(j, records);
            }
        }
        if (!written) entries_ = RecordsOf(j);
        return written;
    });
    if (failure) return Fail(failure.kind, failure.detail);
    return true;
}

bool Register::Record(const InDoubt& record) {
    if (!ValidKey(record.key)) return Fail(RegisterError::Kind::WriteFailed, "no card number or application");
    return Apply(&record, record.key);
}

bool Register::Clear(const CardKey& key) { return Apply(nullptr, key); }

std::string Register::Describe() const {
    const std::string text = "未确认交易登记文件" + path_;
    // Where the file comes from, so that the reader knows which setting moves it.
    const std::string setting = "(设置NORIX_PURSE_REGISTER，默认在NORIX_LOG_ROOT之下)";
    switch (error_.kind) {
    case RegisterError::Kind::None: return text;
    case RegisterError::Kind::Unreadable: return text + "无法读取(" + error_.detail + ")" + setting;
    case RegisterError::Kind::Corrupt: return text + "已损坏(" + error_.detail + ")" + setting;
    case RegisterError::Kind::ReadOnly: return text + "不可写" + setting;
    case RegisterError::Kind::Full: return text + "已满(" + error_.detail + "笔未核对的交易)" + setting;
    case RegisterError::Kind::WriteFailed: return text + "无法写入(" + error_.detail + ")" + setting;
    case RegisterError::Kind::Untrusted: return text + "不可信任(" + error_.detail + ")" + setting;
    }
    return text;
}

}  // namespace purse
