// Small state files that must never be seen half written: each change replaces the whole file
// (a new file beside it, synced, then renamed into place, and the folder synced), so that after a
// crash or power loss the file is the old one or the new one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Replaces the file at `path` with `text`, with permissions `mode`. 0 when done; otherwise the
// errno of the step that failed, and the file at `path` is as it was. First removes what a
// writer killed part-way left (RemoveStaleTemporaries).
int ReplaceFileWhole(const std::string& path, std::string_view text, mode_t mode);

// Reads the whole file into `out`, opened as OpenRegularFile (file_checks.h) opens it. 0 when
// read; ENOENT when there is no such file; EFBIG when it holds more than `maxBytes`;
// kNotRegularFile for a FIFO, a device or a socket, which is never opened in a way that blocks;
// kForeignLink for a symbolic link that is not followed; otherwise the errno of the read (EISDIR
// for a folder, ...).
int ReadFileWhole(const std::string& path, std::size_t maxBytes, std::string& out);
// The same for a file that must be trusted, opened as OpenTrustedFile opens it: what is read is
// what was checked. kUntrusted, with `reason`, for a file that is not trusted.
int ReadTrustedFileWhole(const std::string& path, std::size_t maxBytes, std::string& out, std::string& reason);

// True when the file may be replaced: it is missing or writable by its owner and by this process,
// and its folder allows new files. Renaming over a file ignores the file's own mode, so callers
// that keep a read-only file read-only check it here (root included, whom access() lets through).
bool MayReplaceFile(const std::string& path);

// The temporary files "<path>.tmp-XXXXXX" of ReplaceFileWhole that a killed writer left: those of
// this process's user older than kStaleTemporarySeconds are removed (a younger one may be another
// writer's at work). Returns how many were removed.
inline constexpr long kStaleTemporarySeconds = 60;
int RemoveStaleTemporaries(const std::string& path);

// The folder of `path` ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace platform
