// File access for the tool's settings, list and device files.
//
// The tool names its files the way Windows let it: "sys.cfg" is read and "SYS.cfg" written, which
// were one file there. Names are therefore resolved without regard to ASCII case: an existing file
// is used whatever the case of its name; a new file gets the spelling asked for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace doorbench {

// dir + "/" + the name of an existing entry of dir that equals `name` without regard to ASCII case,
// or dir + "/" + name when there is none.
std::string ResolveFileName(const std::string& dir, const std::string& name);

// What dir holds under `name`, found as ResolveFileName finds it: nothing, a regular file (or a
// symbolic link to one), or something else (a folder, a FIFO, a device, a dangling link).
enum class EntryKind { kMissing, kRegularFile, kOther };
EntryKind EntryKindAnyCase(const std::string& dir, const std::string& name);

// The file's bytes, or nothing when it cannot be read (errno tells why; EINVAL for a FIFO, a
// device or a socket, which is never waited on).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces the file whole through a temporary file and a rename, so that a failure leaves the old
// file untouched. Temporary files of this file that a killed writer left, older than a minute,
// are removed first. A new file gets `new_file_mode`; an existing one keeps its mode. False on failure.
bool ReplaceWholeFile(const std::string& path, const std::string& content, unsigned new_file_mode);

// The largest line file the tool loads. A list holds a few dozen bytes a line, so this is some
// 30,000 lines, more than its window can show; a larger file would take hundreds of megabytes as
// lines and hold the window for seconds.
inline constexpr std::size_t kMaxLineFileBytes = 1 << 20;

// Lines of a text file as a line list reads them: CR LF, LF or CR end a line, and a last line break
// adds no empty line. Throws std::runtime_error with the file name when the file cannot be read,
// is no regular file, or holds more than kMaxLineFileBytes (then it is not read any further).
std::vector<std::string> LoadLines(const std::string& path);

// Writes the lines, each ended by CR LF (no lines: an empty file). Throws std::runtime_error with
// the file name when it cannot write.
void SaveLines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace doorbench
