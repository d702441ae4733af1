// The registry: the HKEY_CLASSES_ROOT keys that in-process servers write when they register and
// that hosts read to find them. It is kept in one text file whose path is a setting
// (SetRegistryPath, else $NORIX_REGISTRY, else $XDG_DATA_HOME/norix/registry.reg, else
// ~/.local/share/norix/registry.reg).
//
// File format, one section per key, keys and value names compared without regard to ASCII case:
//
//     NORIX REGISTRY 1
//     [HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32]
//     @="/path/module.so"
//     "ThreadingModel"="Apartment"
//
// "@" is the key's default value; values are texts (UTF-8) in double quotes with \\, \", \n, \r
// and \t escaped. Lines starting with ';' are comments. Anything else makes the file corrupt.
//
// A change is made in a RegistryTransaction: it takes an exclusive lock (flock on "<file>.lock",
// waiting at most kRegistryLockLimitMs, then refused naming the lock file and its holder), reads
// the file, and Commit writes the whole new file beside it and renames it into place, so
// the file is always either the old or the new one. A corrupt, unreadable or read-only file gives
// a RegistryError that names the file and the reason, and the file stays as it was.
#pragma once

#include "platform/com/hresult.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace com {

class RegistryError : public std::runtime_error {
public:
    RegistryError(HRESULT code, const std::string& what) : std::runtime_error(what), code_(code) {}
    HRESULT code() const { return code_; }

private:
    HRESULT code_;
};

// The path of the registry file in force for this process.
std::string RegistryPath();
// $XDG_DATA_HOME/norix/registry.reg, else ~/.local/share/norix/registry.reg; its folder is created
// on the first change.
std::string DefaultRegistryPath();
// Overrides the path for this process (an empty text goes back to the environment and default).
void SetRegistryPath(std::string path);

// The keys in memory. Key paths are relative to HKEY_CLASSES_ROOT, components separated by '\'.
class RegistryData {
public:
    bool KeyExists(std::string_view key) const;
    // Creates the key and its missing parents.
    void CreateKey(std::string_view key);
    // Sets a value (name "" is the default value), creating the key and its parents.
    void SetValue(std::string_view key, std::string_view name, std::string_view value);
    std::optional<std::string> GetValue(std::string_view key, std::string_view name = {}) const;
    // Names of the direct sub-keys, sorted without regard to case.
    std::vector<std::string> SubKeys(std::string_view key) const;
    // Removes the key with all its sub-keys; false when it did not exist.
    bool DeleteTree(std::string_view key);
    // Removes the key when it has neither values nor sub-keys.
    void DeleteKeyIfEmpty(std::string_view key);
    // Every key path, sorted without regard to case.
    std::vector<std::string> Keys() const;

    std::string Serialize() const;
    // Throws RegistryError (REGDB_E_READREGDB) naming `origin` and the line for a corrupt text.
    static RegistryData Parse(std::string_view text, const std::string& origin);

private:
    struct Key {
        std::string path;  // as first written
        std::vector<std::pair<std::string, std::string>> values;
    };
    static std::string Fold(std::string_view path);
    static void CheckPath(std::string_view key);
    std::map<std::string, Key> keys_;  // by folded path
};

// How long a change waits for another process's change of the same registry file.
inline constexpr int kRegistryLockLimitMs = 5000;

// Reads the registry file; a missing file is an empty registry. Throws RegistryError for a file that
// cannot be read, is no regular file (a FIFO is never waited on), is reached through another
// user's link or is corrupt. With `forLoadingCode`, also refuses a file that another user could
// change (platform::OpenTrustedFile: owned by this user or root, neither it nor its folder
// writable by others; what is read is what was checked), since the registry names the modules a
// host loads and runs.
RegistryData LoadRegistry(const std::string& path, bool forLoadingCode = false);

// One change of the registry file, under its lock from construction to destruction.
class RegistryTransaction {
public:
    explicit RegistryTransaction(const std::string& path = RegistryPath());
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    RegistryData& data() { return data_; }
    // Writes the whole registry (temporary file, then rename). Throws RegistryError
    // (REGDB_E_WRITEREGDB) when the file is read-only or cannot be written; the old file stays.
    void Commit();

private:
    std::string path_;
    int lockFd_ = -1;
    RegistryData data_;
};

}  // namespace com
