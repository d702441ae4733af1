/*
 * Builds the tray settings by starting from the defaults and then applying a "key = value" file.
 * The whole file is read through platform::ReadTrustedFileWhole with a 1 MiB cap, and that call's
 * error code decides between defaults, refusal and parsing. Lines are trimmed, split at the first
 * '=' and sent first to the per-program keys, then to the database keys and access_stop. Any bad
 * line returns through Refuse, which throws away all that was parsed and puts the defaults back.
 * TraySettingsPath picks the file to read.
 */
#include "tray_manager/tray_settings.h"

#include "platform/file/file_checks.h"
#include "platform/file/whole_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace orv {
namespace {

// 1 << 20 is 1048576 bytes. The EFBIG message quotes this number.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Strips spaces, tabs and '\r', so files with CRLF line ends parse the same way. For example, "  x
// \r" gives "x", and an all-blank line gives "".
std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

struct ProgramKey {
    const char* prefix;
    ServiceKind kind;
};
// Each prefix plus '_' starts a different set of keys, and none of them starts another, so at most
// one entry matches a key.
constexpr ProgramKey kProgramKeys[] = {
    {"web", SERVICE_WEB}, {"database", SERVICE_DATABASE}, {"access", SERVICE_ACCESS}, {"fastcgi", SERVICE_FASTCGI}};

// Sets a program's setting for keys like "web_start"; false when the key is not one of them.
bool SetProgramValue(TraySettings& settings, const std::string& key, const std::string& value) {
    // Worked example: "database_stop" matches "database_", leaving the field "stop". Only the web
    // program takes "stop", so the function returns false and the caller reports an unknown
    // setting.
    for (const ProgramKey& p : kProgramKeys) {
        const std::string prefix = std::string(p.prefix) + "_";
        // rfind with start position 0 only tests whether key begins with prefix.
        if (key.rfind(prefix, 0) != 0) continue;
        const std::string field = key.substr(prefix.size());
        ProgramSettings& program = settings.programs[p.kind];
        if (field == "start") program.startCommand = value;
        else if (field == "process") program.processName = value;
        else if (field == "service") program.serviceName = value;
        else if (field == "stop" && p.kind == SERVICE_WEB) program.stopCommand = value;
        else if (field == "error_log") program.errorLog = value;
        else return false;
        return true;
    }
    return false;
}

// The file refused, with the defaults in place of anything it held.
SettingsResult Refuse(const std::string& path, int line, std::string reason) {
    SettingsResult result;
    // The defaults replace everything parsed so far, so a refused file leaves no partial settings.
    result.settings = DefaultTraySettings();
    result.line = line;
    result.reason = std::move(reason);
    result.error = path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + result.reason;
    return result;
}

}  // namespace

TraySettings DefaultTraySettings() {
    TraySettings s;
    // The values follow ProgramSettings' field order: service name, process name, start command,
    // stop command, error log.
    s.programs[SERVICE_WEB] = {"nginx", "nginx", "nginx -g \"daemon off;\"", "nginx -s stop", ""};
    s.programs[SERVICE_DATABASE] = {"mysql", "mysqld", "../mysql/bin/mysqld --defaults-file=../mysql/bin/my.ini", "",
                                    ""};
    s.programs[SERVICE_ACCESS] = {"pelum", "pelum", "pelum", "", ""};
    s.programs[SERVICE_FASTCGI] = {"php-cgi", "php-cgi", "../php/php-cgi -b 127.0.0.1:8082 -c ../php/php.ini", "", ""};
    return s;
}

SettingsResult LoadTraySettings(const std::string& path) {
    SettingsResult result;
    result.settings = DefaultTraySettings();
    // The file names programs that orv_scs starts, as root where it runs as root: a file another
    // user could change is not used at all. What is read is what was checked.
    std::string content, reason;
    const int error = platform::ReadTrustedFileWhole(path, kMaxSettingsBytes, content, reason);
    // A missing file counts as success with the defaults untouched.
    if (error == ENOENT) {
        result.ok = true;
        return result;
    }
    if (error == platform::kUntrusted)
        return Refuse(path, 0, "其他用户可以修改此文件，也就能改变它所启动的程序：" + reason);
    if (error != 0) {
        return Refuse(path, 0,
                      "无法读取：" + (error == EFBIG ? "大于 " + std::to_string(kMaxSettingsBytes) + " 字节"
                                                     : platform::FileErrorText(error)));
    }
    std::istringstream in(content);
    TraySettings& s = result.settings;
    bool stopListSet = false;
    std::string line;
    // Numbering starts at 1 and counts blank and comment lines too, so reported lines match the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        const auto fail = [&](const std::string& what) { return Refuse(path, number, what); };
        const std::string text = Trim(line);
        // '#' starts a comment only as the first character after trimming. A '#' later in a line
        // stays part of the value.
        if (text.empty() || text[0] == '#') continue;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) return fail("不是 \"key = value\" 的形式");
        const std::string key = Trim(text.substr(0, equals));
        const std::string value = Trim(text.substr(equals + 1));
        if (SetProgramValue(s, key, value)) continue;
        if (key == "db_host") s.database.host = value;
        else if (key == "db_user") s.database.user = value;
        else if (key == "db_password") s.database.password = value;
        else if (key == "db_name") s.database.database = value;
        else if (key == "db_port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first non-digit, so "33o6" leaves end at 'o' and is refused.
            // "70000" parses but is above 65535. An out-of-range value clamped by strtol is
            // refused by the same bounds.
            if (value.empty() || *end != '\0' || port < 1 || port > 65535)
                return fail("db_port 必须是 1 到 65535 之间的数字");
            s.database.port = static_cast<unsigned int>(port);
        } else if (key == "access_stop") {
            // The first access_stop line empties the default list. stopListSet makes later lines
            // add to it.
            if (!stopListSet) s.accessStop.clear();  // the file's list replaces the default one
            stopListSet = true;
            StopEndpoint endpoint;
            if (!ParseStopEndpoint(value, endpoint))
                return fail("access_stop 必须是 HOST:PORT（主机名最多 31 个字符，端口为 1 到 65535）");
            // The size is checked before the push, so a full list refuses the next line instead of
            // growing.
            if (s.accessStop.size() >= kMaxStopEndpoints) return fail("access_stop 最多 16 个");
            s.accessStop.push_back(endpoint);
        } else {
            return fail("未知的设置 \"" + key + "\"");
        }
    }
    result.ok = true;
    return result;
}

std::string TraySettingsPath() {
    // An empty ORV_SCS_CONF counts as unset.
    if (const char* path = std::getenv("ORV_SCS_CONF"); path != nullptr && *path != '\0') return path;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // If the program's own path cannot be read, the bare name is returned, which is resolved
    // against the working folder.
    if (n <= 0) return "orv_scs.conf";
    std::string folder(self, static_cast<std::size_t>(n));
    folder.erase(folder.rfind('/') + 1);
    return folder + "orv_scs.conf";
}

}  // namespace orv
