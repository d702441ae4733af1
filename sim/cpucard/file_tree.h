// What a simulated CPU card stores: a tree of directories (the MF and its DFs), each with its
// elementary files and its key file, plus the e-purse of the directory that holds one.
#pragma once

#include "sim/card/card.h"
#include "sim/crypto/des.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::cpucard {

using crypto::Key16;

// A key as the card stores it: the type and index (or version) that its write command gave, the
// vendor attribute bytes of its record, and the value.
struct Key {
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    Bytes attributes;
    Key16 value{};
};

// Who may write a transparent file.
enum class WriteAccess : std::uint8_t {
    Free,  // plain UPDATE BINARY
    Mac,   // only the secured UPDATE BINARY, MAC under a maintenance key of the directory
};

struct ElementaryFile {
    std::uint16_t fid = 0;
    std::uint8_t sfi = 0;  // 0 when the file has none
    bool isRecordFile = false;
    WriteAccess access = WriteAccess::Free;
    std::uint8_t macKeyNumber = 1;  // which maintenance key protects a Mac file
    Bytes data;                     // transparent file: its fixed-size contents
    std::size_t recordLength = 0;   // cyclic record file: record size and number of records
    std::size_t recordCapacity = 0;
    std::vector<Bytes> records;  // newest first (record number 1)
    Bytes attributes;            // vendor bytes of the creating command, kept as given
};

// A transparent file of `size` zero bytes, with the short identifier of its low fid byte, written
// only by the secured UPDATE BINARY under maintenance key `macKeyNumber` of its directory.
ElementaryFile MacProtectedFile(std::uint16_t fid, std::size_t size, std::uint8_t macKeyNumber);

// The e-purse of an application directory. Amounts are fen.
struct Purse {
    std::uint32_t balance = 0;
    std::uint16_t onlineCounter = 0;
    std::uint16_t offlineCounter = 0;
    std::uint32_t overdraftLimit = 0;  // 3 bytes on the card
};

struct Directory {
    std::uint16_t fid = 0;
    Bytes name;  // DF name (up to 16 bytes), empty for none
    Directory* parent = nullptr;
    bool hasKeyFile = false;
    std::vector<Key> keys;
    std::vector<ElementaryFile> files;
    std::vector<std::unique_ptr<Directory>> children;
    std::optional<Purse> purse;
    Bytes attributes;

    ElementaryFile* FindFile(std::uint16_t fid);
    ElementaryFile* FindFileBySfi(std::uint8_t sfi);
    Directory* FindChild(std::uint16_t fid);
    Key* FindKey(std::uint8_t type, std::uint8_t index);
    // Stores the key, replacing one of the same type and index.
    void PutKey(Key key);
};

// Depth-first search of the tree for a directory with this DF name.
Directory* FindByName(Directory& root, const Bytes& name);

}  // namespace sim::cpucard
