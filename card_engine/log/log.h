// The control's two plain-text logs.
//
// Daily log: lines "YYYYMMDD hh:mm:ss.mmm text" + CR LF in <root>/uvodc/uvodc_YYYYMMDD.log, the
// file chosen by the date of its first line (no roll-over at midnight) and kept open until the
// control closes (LogCloseDaily). Card-parse log: the callers' texts exactly, in
// <root>/card_parse.log, kept open for the life of the process. Both append.
//
// The root is the setting NORIX_LOG_ROOT, by default the per-user folder $XDG_STATE_HOME/norix
// (else ~/.local/state/norix), made 0700 with its parents when first needed; SetLogRoot overrides
// it. The daily log folder is made 0700 and both files 0600: they hold card data (one found with
// a wider mode is narrowed when opened, and not used when it cannot be). A line is at
// most 1023 bytes: a longer text is cut (never in the middle of a GBK character). Failures
// are never shown and never change anything but the result: a folder or file that cannot be
// opened loses the line (and, for the daily log, every line until the control closes).
// Times come from platform::Now(). The routines may be called from any thread.
#pragma once

#include <string>

// The longest line, terminator excluded, that either log writes.
inline constexpr int kMaxLogLine = 1023;

// Appends one time-stamped line; returns the bytes written or -1.
int LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens today's daily file (creating the folder when missing); returns its descriptor or -1.
// Used by LogWrite; a descriptor it returns belongs to the caller.
int LogOpenDaily();

// Closes the daily file (the control's close); the next line opens the file of its own date.
void LogCloseDaily();

// Appends the text as given; returns the bytes written or -1.
int CardParseLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log root setting (LogRoot makes the default root when missing). Setting it closes both logs,
// so later lines go under the new root; an empty root means the default.
std::string LogRoot();
void SetLogRoot(const std::string& root);
