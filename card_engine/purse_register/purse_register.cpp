#include "card_engine/purse_register/purse_register.h"

#include "card_engine/log/log.h"
#include "platform/clock/clock.h"
#include "platform/file/whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace purse {
namespace {

const char* const kHeader = "NORIX PURSE REGISTER 1";
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxIdBytes = 32;

struct PathSetting {
    std::mutex mutex;
    std::string path;
};

PathSetting& ThePathSetting() {
    static PathSetting s;
    return s;
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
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
bool ParseNumber(const std::string& text, T& out) {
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

// One record line; false when it is not one.
bool ParseLine(const std::string& line, InDoubt& out) {
    std::istringstream in(line);
    std::string f[9];
    for (auto& field : f)
        if (!(in >> field)) return false;
    std::string more;
    if (in >> more) return false;
    if (f[2] != "credit" && f[2] != "debit") return false;
    out.direction = f[2] == "credit" ? Direction::Credit : Direction::Debit;
    out.recorded = f[8];
    return ParseHex(f[0], out.key.card) && ParseHex(f[1], out.key.application) && ParseNumber(f[3], out.amount) &&
           ParseNumber(f[4], out.balanceBefore) && ParseNumber(f[5], out.counterBefore) &&
           ParseNumber(f[6], out.reference) && ParseNumber(f[7], out.uid) && out.recorded.size() == 14 &&
           out.recorded.find_first_not_of("0123456789") == std::string::npos;
}

std::string Serialize(const std::vector<InDoubt>& entries) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& e : entries) {
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, " %s %u %u %u %u %u %s\n",
                      e.direction == Direction::Credit ? "credit" : "debit", e.amount, e.balanceBefore,
                      unsigned(e.counterBefore), e.reference, e.uid, e.recorded.c_str());
        text += HexOf(e.key.card) + " " + HexOf(e.key.application) + numbers;
    }
    return text;
}

std::string NowText() {
    const platform::LocalTime t = platform::Now();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year % 10000, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// An exclusive lock on "<path>.lock" for one change.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

std::string HexOf(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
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

bool Register::Load() {
    std::string text;
    const int error = platform::ReadFileWhole(path_, kMaxFileBytes, text);
    entries_.clear();
    if (error == ENOENT) return true;
    if (error == EFBIG) return Fail(RegisterError::Kind::Corrupt, "larger than any register");
    if (error != 0) return Fail(RegisterError::Kind::Unreadable, std::strerror(error));

    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            if (line != kHeader) return Fail(RegisterError::Kind::Corrupt, "line 1: not a register");
            continue;
        }
        InDoubt record;
        if (!ParseLine(line, record))
            return Fail(RegisterError::Kind::Corrupt, "line " + std::to_string(number) + ": not a record");
        if (Find(record.key) != nullptr)
            return Fail(RegisterError::Kind::Corrupt,
                        "line " + std::to_string(number) + ": a second record of its card");
        entries_.push_back(std::move(record));
    }
    if (number == 0) return Fail(RegisterError::Kind::Corrupt, "empty");
    if (!text.empty() && text.back() != '\n') return Fail(RegisterError::Kind::Corrupt, "cut short");
    if (entries_.size() > kRegisterCapacity) return Fail(RegisterError::Kind::Corrupt, "more records than it holds");
    return true;
}

bool Register::Open() {
    error_ = {};
    if (!Load()) return false;
    if (!platform::MayReplaceFile(path_)) return Fail(RegisterError::Kind::ReadOnly, "");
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

template <typename ChangeFn>
bool Register::Change(ChangeFn change) {
    error_ = {};
    FileLock lock(path_);
    if (lock.Error() != 0) return Fail(RegisterError::Kind::WriteFailed, std::strerror(lock.Error()));
    if (!Load()) return false;
    std::vector<InDoubt> before = entries_;
    if (!change()) {
        entries_ = std::move(before);
        return false;
    }
    if (!platform::MayReplaceFile(path_)) {
        entries_ = std::move(before);
        return Fail(RegisterError::Kind::ReadOnly, "");
    }
    if (const int error = platform::ReplaceFileWhole(path_, Serialize(entries_), 0600)) {
        entries_ = std::move(before);
        return Fail(RegisterError::Kind::WriteFailed, std::strerror(error));
    }
    return true;
}

bool Register::Record(const InDoubt& record) {
    if (!ValidKey(record.key)) return Fail(RegisterError::Kind::WriteFailed, "no card number or application");
    return Change([&] {
        InDoubt copy = record;
        if (copy.recorded.size() != 14) copy.recorded = NowText();
        std::erase_if(entries_, [&](const InDoubt& e) { return e.key == record.key; });
        if (entries_.size() >= kRegisterCapacity)
            return Fail(RegisterError::Kind::Full, std::to_string(entries_.size()));
        entries_.push_back(std::move(copy));
        return true;
    });
}

bool Register::Clear(const CardKey& key) {
    return Change([&] {
        std::erase_if(entries_, [&](const InDoubt& e) { return e.key == key; });
        return true;
    });
}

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
    }
    return text;
}

}  // namespace purse
