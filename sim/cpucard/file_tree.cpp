/*
 * Lookups and key storage for the directory tree: each search is a linear scan that returns a
 * pointer into the owning vector or nullptr, so a returned pointer stays valid only until that
 * vector changes size.
 */
#include "sim/cpucard/file_tree.h"

namespace sim::cpucard {

ElementaryFile* Directory::FindFile(std::uint16_t id) {
    for (auto& f : files)
        if (f.fid == id) return &f;
    return nullptr;
}

ElementaryFile* Directory::FindFileBySfi(std::uint8_t s) {
    // An sfi of 0 means the file has none, so a search for short identifier 0 never matches.
    for (auto& f : files)
        if (f.sfi != 0 && f.sfi == s) return &f;
    return nullptr;
}

Directory* Directory::FindChild(std::uint16_t id) {
    for (auto& d : children)
        if (d->fid == id) return d.get();
    return nullptr;
}

Key* Directory::FindKey(std::uint8_t type, std::uint8_t index) {
    for (auto& k : keys)
        if (k.type == type && k.index == index) return &k;
    return nullptr;
}

void Directory::PutKey(Key key) {
    // At most one key per type and index is kept: a repeated write overwrites the value and
    // attributes in place.
    if (Key* existing = FindKey(key.type, key.index)) {
        *existing = std::move(key);
        return;
    }
    keys.push_back(std::move(key));
}

ElementaryFile MacProtectedFile(std::uint16_t fid, std::size_t size, std::uint8_t macKeyNumber) {
    ElementaryFile f;
    f.fid = fid;
    // The low fid byte becomes the sfi, e.g. fid 0x0016 gives sfi 0x16.
    f.sfi = static_cast<std::uint8_t>(fid);
    f.access = WriteAccess::Mac;
    f.macKeyNumber = macKeyNumber;
    f.data.assign(size, 0x00);
    return f;
}

Directory* FindByName(Directory& root, const Bytes& name) {
    // Unnamed directories are skipped, so an empty name never matches.
    if (!root.name.empty() && root.name == name) return &root;
    for (auto& child : root.children)
        if (Directory* found = FindByName(*child, name)) return found;
    return nullptr;
}

}  // namespace sim::cpucard
