/*
 * Command dispatcher and shared file and key handling of the simulated CPU card. Transmit parses
 * each APDU, takes the one-shot challenge, drops pending response data unless the command is GET
 * RESPONSE, calls the profile's BeforeCommand hook, then routes by CLA and INS to selection,
 * binary and record I/O, challenge and authentication, key writing, and vendor create, delete and
 * erase commands, falling back to ProfileCommand. Between calls it keeps the selected DF and EF,
 * the set of directories authenticated by EXTERNAL AUTHENTICATE, the last challenge and the
 * pending response. Reset clears all of these, and ForgetDeleted drops authentications of
 * directories removed from the tree.
 */
#include "sim/cpucard/cpu_card.h"

#include "sim/crypto/des.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

namespace sim::cpucard {
namespace {

constexpr std::uint16_t kMfId = 0x3F00;

// One random_device per thread; only the low byte of each draw is kept.
Bytes SystemRandom(std::size_t n) {
    static thread_local std::random_device device;
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(device());
    return out;
}

// Copies 16 bytes starting at offset; the caller must make sure b holds offset + 16 bytes.
Key16 ToKey(const Bytes& b, std::size_t offset) {
    Key16 k{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), 16, k.begin());
    return k;
}

// Type and index of a key from its write command. For P1 P2 = 00 00 the record's attribute bytes
// name them (type, index; a long 8-attribute record has its type in the fourth byte and its
// index in the first); for P1 = 01 the first attribute byte is the type and P2 the index;
// otherwise P1 is the type and P2 the index.
void TypeAndIndex(const Apdu& a, const Bytes& attributes, Key& key) {
    // The record form needs at least two attribute bytes; with fewer it falls through to the P1/P2
    // rules.
    if (a.p1 == 0x00 && a.p2 == 0x00 && attributes.size() >= 2) {
        if (attributes.size() == 8) {
            key.type = attributes[3];
            key.index = attributes[0];
        } else {
            key.type = attributes[0];
            key.index = attributes[1];
        }
    } else if (a.p1 == 0x01 && !attributes.empty()) {
        key.type = attributes[0];
        key.index = a.p2;
    } else {
        key.type = a.p1;
        key.index = a.p2;
    }
}

// Key record: length byte L, L - 16 attribute bytes, the key, then 80 00 .. up to the record's
// end (no fill when the key ends the record).
std::optional<Key> ParseKeyRecord(const Bytes& record) {
    // Example: record 12 a b k0..k15 80 00. len = 18 gives two attribute bytes, record[1..3), and
    // the key at offset len - 15 = 3. The record must hold at least 19 bytes.
    if (record.empty()) return std::nullopt;
    const std::size_t len = record[0];
    // len counts attribute and key bytes, so it is at least 16, and the record must hold 1 + len
    // bytes.
    if (len < 16 || 1 + len > record.size()) return std::nullopt;
    const std::size_t fill = 1 + len;
    if (fill < record.size()) {
        if (record[fill] != 0x80) return std::nullopt;
        for (std::size_t i = fill + 1; i < record.size(); ++i)
            if (record[i] != 0x00) return std::nullopt;
    }
    Key key;
    key.attributes.assign(record.begin() + 1, record.begin() + static_cast<std::ptrdiff_t>(len - 15));
    key.value = ToKey(record, len - 15);
    return key;
}

}  // namespace

// A new card has an empty MF with fid 3F00 selected and draws randomness from the system. Restore
// replaces the tree.
CpuCard::CpuCard(Bytes atr, Bytes uid)
    : atr_(std::move(atr)), uid_(std::move(uid)), mf_(std::make_unique<Directory>()), random_(SystemRandom) {
    mf_->fid = kMfId;
    currentDf_ = mf_.get();
}

CpuCard::~CpuCard() = default;

// Deterministic randomness for repeatable runs. The engine sits in a shared_ptr, so copies of the
// returned function share and advance one sequence.
std::function<Bytes(std::size_t)> CpuCard::SeededRandom(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>((*engine)());
        return out;
    };
}

// Reset must follow, because the current DF and the authenticated set point into the tree that was
// just destroyed.
void CpuCard::Restore(Bytes atr, Bytes uid, std::unique_ptr<Directory> mf) {
    atr_ = std::move(atr);
    uid_ = std::move(uid);
    mf_ = std::move(mf);
    Reset();
}

void CpuCard::Reset() {
    currentDf_ = mf_.get();
    currentEf_.reset();
    authenticated_.clear();
    challenge_.clear();
    pending_.clear();
    ResetSession();
}

Bytes CpuCard::Transmit(const Bytes& command) {
    const auto parsed = Apdu::Parse(command);
    // The challenge is taken and cleared on every command, so it is valid only for the command
    // right after GET CHALLENGE.
    const Bytes challenge = std::exchange(challenge_, {});
    if (!parsed) {
        pending_.clear();
        // The profile hook still runs with an empty Apdu.
        BeforeCommand(Apdu{});  // a malformed command ends a transaction like any other
        return Status(sw::kWrongLength);
    }
    const Apdu& a = *parsed;
    // Pending response data lasts only until the next command other than GET RESPONSE.
    if (a.ins != 0xC0) pending_.clear();
    BeforeCommand(a);

    // CLA 00 carries the plain commands, 04 a MAC-secured UPDATE BINARY, 84 a secured key write
    // and 80 the vendor commands.
    if (a.cla == 0x00) {
        switch (a.ins) {
        case 0xA4: return Select(a);
        case 0xB0: return ReadBinary(a);
        case 0xD6: return UpdateBinary(a, {});
        case 0xB2: return ReadRecord(a);
        case 0xC0: return GetResponse(a);
        case 0x84: return GetChallenge(a);
        case 0x82: return ExternalAuthenticate(a, challenge);
        case 0xE4: return DeleteFile(a);
        case 0xAB: return Status(sw::kOk);  // end of key writing: nothing to close here
        default: break;
        }
    } else if (a.cla == 0x04 && a.ins == 0xD6) {
        return UpdateBinary(a, challenge);
    } else if (a.cla == 0x84 && a.ins == 0xD4) {
        return WriteKeySecured(a, challenge);
    } else if (a.cla == 0x80) {
        switch (a.ins) {
        case 0xD4: return WriteKeyPlain(a);
        case 0xE0: return Create(a);
        case 0x0E: return EraseDf(a);
        default: break;
        }
    }
    // If the profile declines too, a known CLA gets 6D00 and any other CLA gets 6E00.
    if (auto reply = ProfileCommand(a)) return *reply;
    return Status(a.cla == 0x00 || a.cla == 0x80 || a.cla == 0x84 || a.cla == 0x04 ? sw::kInsNotSupported
                                                                                   : sw::kClaNotSupported);
}

// In GET RESPONSE style, or when forced, the data goes to pending_ and only 61 nn is returned. nn
// is the size mod 256, so 256 bytes give 61 00. Empty data or more than 256 bytes is sent
// directly.
Bytes CpuCard::ReplyWithData(Bytes data, bool forceGetResponse) {
    if ((style_ == ResponseStyle::GetResponse || forceGetResponse) && !data.empty() && data.size() <= 256) {
        const auto n = static_cast<std::uint8_t>(data.size() & 0xFF);
        pending_ = std::move(data);
        return {0x61, n};
    }
    return WithStatus(std::move(data));
}

// A main-role key matches whatever its number; other roles need the number to match. The first
// match in storage order wins.
const Key* CpuCard::FindKey(const Directory& dir, KeyRole role, std::uint8_t number) const {
    for (const auto& k : dir.keys) {
        const KeyUse use = UseOf(k);
        if (use.role == role && (role == KeyRole::Main || use.number == number)) return &k;
    }
    return nullptr;
}

void CpuCard::SaveProfileState(std::map<std::string, std::string>&) const {}
void CpuCard::LoadProfileState(const std::map<std::string, std::string>&) {}

// Authenticating a directory or any of its ancestors authorises it; after authenticating the MF,
// every DF is authorised.
bool CpuCard::IsAuthorised(const Directory& dir) const {
    for (const Directory* d = &dir; d != nullptr; d = d->parent)
        if (authenticated_.count(d) != 0) return true;
    return false;
}

// Nearest main key, walking from dir up to the MF.
const Key* CpuCard::ProtectingKey(const Directory& dir) const {
    for (const Directory* d = &dir; d != nullptr; d = d->parent)
        if (const Key* k = FindKey(*d, KeyRole::Main)) return k;
    return nullptr;
}

void CpuCard::StoreKey(Directory& dir, Key key) {
    if (UseOf(key).role == KeyRole::Main) {
        // A directory has one main key: a new one replaces it whatever its index.
        std::erase_if(dir.keys, [&](const Key& k) { return UseOf(k).role == KeyRole::Main; });
    }
    dir.PutKey(std::move(key));
}

// --- files ---------------------------------------------------------------------------------

Bytes CpuCard::Select(const Apdu& a) {
    // Selecting by DF name takes 1 to 16 bytes and searches the whole tree from the MF.
    if (a.p1 == 0x04) {
        if (a.data.empty() || a.data.size() > 16) return Status(sw::kWrongLength);
        Directory* dir = FindByName(*mf_, a.data);
        if (dir == nullptr) return Status(sw::kFileNotFound);
        currentDf_ = dir;
        currentEf_.reset();
        return Status(sw::kOk);
    }
    // By fid, the lookup order is: the MF id, an EF in the current DF, a child DF, the current DF
    // itself, a sibling through the parent, then a child of the MF. Selecting a DF clears the
    // current EF.
    if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
    if (a.data.size() != 2) return Status(sw::kWrongLength);
    const std::uint16_t fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
    if (fid == kMfId) {
        currentDf_ = mf_.get();
        currentEf_.reset();
        return Status(sw::kOk);
    }
    if (currentDf_->FindFile(fid) != nullptr) {
        currentEf_ = fid;
        return Status(sw::kOk);
    }
    Directory* dir = currentDf_->FindChild(fid);
    if (dir == nullptr && currentDf_->fid == fid) dir = currentDf_;
    if (dir == nullptr && currentDf_->parent != nullptr) dir = currentDf_->parent->FindChild(fid);
    if (dir == nullptr) dir = mf_->FindChild(fid);
    if (dir == nullptr) return Status(sw::kFileNotFound);
    currentDf_ = dir;
    currentEf_.reset();
    return Status(sw::kOk);
}

ElementaryFile* CpuCard::FileForBinary(const Apdu& a, std::size_t& offset, std::uint16_t& error) {
    ElementaryFile* file = nullptr;
    // When P1 bit 8 is set, its low five bits are an SFI, P2 is an offset of at most 255, and the
    // file becomes the current EF. Otherwise P1 and P2 form a 15-bit offset into the current EF,
    // so P1 01 P2 10 gives 272.
    if (a.p1 & 0x80) {
        file = currentDf_->FindFileBySfi(a.p1 & 0x1F);
        if (file == nullptr) {
            error = sw::kFileNotFound;
            return nullptr;
        }
        currentEf_ = file->fid;
        offset = a.p2;
    } else {
        if (currentEf_) file = currentDf_->FindFile(*currentEf_);
        if (file == nullptr) {
            error = sw::kNoCurrentEf;
            return nullptr;
        }
        offset = static_cast<std::size_t>((a.p1 & 0x7F) << 8 | a.p2);
    }
    if (file->isRecordFile) {
        error = sw::kRecordFileExpected;
        return nullptr;
    }
    return file;
}

Bytes CpuCard::ReadBinary(const Apdu& a) {
    if (!a.data.empty() || !a.le) return Status(sw::kWrongLength);
    std::size_t offset = 0;
    std::uint16_t error = 0;
    ElementaryFile* file = FileForBinary(a, offset, error);
    if (file == nullptr) return Status(error);
    if (offset >= file->data.size()) return Status(sw::kOffsetOutside);
    const std::size_t available = file->data.size() - offset;
    std::size_t n = *a.le;
    // Le 00 reads whatever remains, up to 256 bytes; with 10 bytes left it returns 10.
    if (n == 256 && a.raw.back() == 0x00) n = std::min<std::size_t>(available, 256);
    // 6C xx tells the reader to retry with Le equal to the bytes left; only the low byte is
    // carried.
    if (n > available) return Status(static_cast<std::uint16_t>(0x6C00 | (available & 0xFF)));
    return WithStatus(Bytes(file->data.begin() + static_cast<std::ptrdiff_t>(offset),
                            file->data.begin() + static_cast<std::ptrdiff_t>(offset + n)));
}

Bytes CpuCard::UpdateBinary(const Apdu& a, const Bytes& challenge) {
    const bool secured = a.cla == 0x04;
    // The secured form ends with a 4-byte MAC, so its data needs more than 4 bytes.
    if (a.data.empty() || a.le || (secured && a.data.size() <= 4)) return Status(sw::kWrongLength);
    std::size_t offset = 0;
    std::uint16_t error = 0;
    ElementaryFile* file = FileForBinary(a, offset, error);
    if (file == nullptr) return Status(error);
    const std::size_t n = secured ? a.data.size() - 4 : a.data.size();
    if (secured) {
        if (challenge.empty()) return Status(sw::kConditionsNotSatisfied);
        const Key* key = FindKey(*currentDf_, KeyRole::Maintenance, file->macKeyNumber);
        if (key == nullptr) return Status(sw::kKeyNotFound);
        // The MAC covers the header, the Lc byte and the n data bytes (5 + n bytes of the raw
        // command). It is keyed by the current DF's maintenance key that the file's macKeyNumber
        // names, and uses the challenge.
        const Bytes macInput(a.raw.begin(), a.raw.begin() + static_cast<std::ptrdiff_t>(5 + n));
        const auto mac = crypto::SecureMessagingMac(key->value, challenge, macInput);
        if (!crypto::EqualConstantTime(mac, std::span(a.data).subspan(n, 4))) return Status(sw::kBadSecureMessaging);
    } else if (file->access != WriteAccess::Free) {
        return Status(sw::kSecurityNotSatisfied);
    }
    // The write must fit inside the file, which never grows. The check subtracts rather than adds,
    // so it cannot overflow.
    if (offset > file->data.size() || n > file->data.size() - offset) return Status(sw::kNotEnoughSpace);
    std::copy_n(a.data.begin(), n, file->data.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status(sw::kOk);
}

Bytes CpuCard::ReadRecord(const Apdu& a) {
    if (!a.data.empty() || !a.le) return Status(sw::kWrongLength);
    // The low three bits of P2 must be 100 and its upper five bits give the SFI. Records are
    // numbered from 1, so P1 0 is refused.
    if ((a.p2 & 0x07) != 0x04 || a.p1 == 0) return Status(sw::kWrongP1P2);
    ElementaryFile* file = nullptr;
    const std::uint8_t sfi = a.p2 >> 3;
    if (sfi != 0) {
        file = currentDf_->FindFileBySfi(sfi);
    } else if (currentEf_) {
        file = currentDf_->FindFile(*currentEf_);
    }
    if (file == nullptr) return Status(sw::kFileNotFound);
    if (!file->isRecordFile) return Status(sw::kRecordFileExpected);
    if (a.p1 > file->records.size()) return Status(sw::kRecordNotFound);
    const Bytes& record = file->records[a.p1 - 1u];
    // Le 00 returns the record whatever its size; any other Le must equal the record's length, or
    // 6C xx reports that length.
    const bool all = a.raw.back() == 0x00;
    if (!all && *a.le != record.size()) return Status(static_cast<std::uint16_t>(0x6C00 | (record.size() & 0xFF)));
    return WithStatus(record);
}

Bytes CpuCard::GetResponse(const Apdu& a) {
    if (!a.data.empty() || !a.le || a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongLength);
    if (pending_.empty()) return Status(sw::kConditionsNotSatisfied);
    const bool all = a.raw.back() == 0x00;
    // Example: with 20 bytes pending, Le 8 returns 8 bytes with 61 0C, and 12 bytes stay pending.
    const std::size_t n = all ? pending_.size() : *a.le;
    if (n > pending_.size()) return Status(static_cast<std::uint16_t>(0x6C00 | (pending_.size() & 0xFF)));
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!pending_.empty())
        return WithStatus(std::move(out), static_cast<std::uint16_t>(0x6100 | (pending_.size() & 0xFF)));
    return WithStatus(std::move(out));
}

// --- security ------------------------------------------------------------------------------

Bytes CpuCard::GetChallenge(const Apdu& a) {
    // The challenge has 4 or 8 bytes and is kept until the next command, which Transmit hands it
    // to.
    if (!a.data.empty() || !a.le || (*a.le != 4 && *a.le != 8)) return Status(sw::kWrongLength);
    challenge_ = Random(*a.le);
    return WithStatus(challenge_);
}

Bytes CpuCard::ExternalAuthenticate(const Apdu& a, const Bytes& challenge) {
    if (a.data.size() != 8 || a.le) return Status(sw::kWrongLength);
    if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
    if (challenge.empty()) return Status(sw::kConditionsNotSatisfied);
    // P2 0 uses the current DF's main key; any other P2 uses the external-authentication key with
    // that number.
    const Key* key =
        a.p2 == 0 ? FindKey(*currentDf_, KeyRole::Main) : FindKey(*currentDf_, KeyRole::ExternalAuth, a.p2);
    if (key == nullptr) return Status(sw::kKeyNotFound);
    crypto::Block block{};
    // The challenge is zero-padded to an 8-byte block, so a 4-byte challenge gets four zero bytes
    // before triple-DES encryption.
    std::copy(challenge.begin(), challenge.end(), block.begin());
    const crypto::Block expected = crypto::TripleDesEncryptBlock(key->value, block);
    if (!crypto::EqualConstantTime(expected, a.data)) return Status(sw::kAuthenticationFailed);
    // Only the current DF is recorded. It stays authorised until Reset or until it is deleted.
    authenticated_.insert(currentDf_);
    return Status(sw::kOk);
}

Bytes CpuCard::WriteKeySecured(const Apdu& a, const Bytes& challenge) {
    // The data is a 24- or 32-byte encrypted key record followed by a 4-byte MAC.
    if (a.le || (a.data.size() != 28 && a.data.size() != 36)) return Status(sw::kWrongLength);
    if (challenge.empty()) return Status(sw::kConditionsNotSatisfied);
    if (!currentDf_->hasKeyFile) return Status(sw::kFileNotFound);
    // The MAC check and decryption both use the nearest main key from the current DF upward.
    const Key* protect = ProtectingKey(*currentDf_);
    if (protect == nullptr) return Status(sw::kSecurityNotSatisfied);
    const std::size_t recordSize = a.data.size() - 4;
    const Bytes macInput(a.raw.begin(), a.raw.begin() + static_cast<std::ptrdiff_t>(5 + recordSize));
    const auto mac = crypto::SecureMessagingMac(protect->value, challenge, macInput);
    if (!crypto::EqualConstantTime(mac, std::span(a.data).subspan(recordSize, 4)))
        return Status(sw::kBadSecureMessaging);
    const Bytes record = crypto::TripleDesDecrypt(protect->value, std::span(a.data).first(recordSize));
    auto key = ParseKeyRecord(record);
    if (!key) return Status(sw::kWrongData);
    TypeAndIndex(a, key->attributes, *key);
    StoreKey(*currentDf_, std::move(*key));
    return Status(sw::kOk);
}

Bytes CpuCard::WriteKeyPlain(const Apdu& a) {
    if (a.le || a.data.size() < 16) return Status(sw::kWrongLength);
    if (!currentDf_->hasKeyFile) return Status(sw::kFileNotFound);
    // A DF with no keys takes its first key in the clear. Once it has keys, the DF itself must be
    // authenticated; an authenticated ancestor does not count here.
    if (!currentDf_->keys.empty() && authenticated_.count(currentDf_) == 0) return Status(sw::kSecurityNotSatisfied);
    Key key;
    // The last 16 bytes are the key value and the rest are attributes.
    key.attributes.assign(a.data.begin(), a.data.end() - 16);
    key.value = ToKey(a.data, a.data.size() - 16);
    TypeAndIndex(a, key.attributes, key);
    StoreKey(*currentDf_, std::move(key));
    return Status(sw::kOk);
}

// --- vendor file commands --------------------------------------------------------------------

Bytes CpuCard::Create(const Apdu& a) {
    if (a.data.empty() || a.le) return Status(sw::kWrongLength);
    if (!IsAuthorised(*currentDf_)) return Status(sw::kSecurityNotSatisfied);
    Directory& dir = *currentDf_;
    const Bytes& d = a.data;

    // A key file is created by P1 P2 00 00 with a first data byte of 3F and exactly 7 bytes; only
    // the flag is set.
    if (a.p1 == 0x00 && a.p2 == 0x00 && d[0] == 0x3F) {  // key file
        if (d.size() != 7) return Status(sw::kWrongLength);
        if (dir.hasKeyFile) return Status(sw::kFileExists);
        dir.hasKeyFile = true;
        return Status(sw::kOk);
    }

    ElementaryFile ef;
    // The raw creation data is kept as the file's attributes.
    ef.attributes = d;
    std::size_t size = 0;
    if (a.p1 == 0x02 && a.p2 == 0x00) {  // fid in the data, then type, access, size
        if (d.size() != 10) return Status(sw::kWrongLength);
        ef.fid = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
        size = static_cast<std::size_t>(d[5] << 8 | d[6]);
        ef.access = WriteAccess::Mac;
    } else if (a.p1 == 0x82 && a.p2 == 0x00) {  // 01, size, SFI, fid, access bytes
        if (d.size() != 10) return Status(sw::kWrongLength);
        size = static_cast<std::size_t>(d[1] << 8 | d[2]);
        ef.fid = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
        ef.access = WriteAccess::Mac;
    } else {
        const std::uint16_t fid = static_cast<std::uint16_t>(a.p1 << 8 | a.p2);
        // A DF is created with its fid taken from P1 P2 and its name from data byte 8 on, which is
        // 1 to 16 bytes. The fid must be unique in the current DF and the name in the whole tree.
        if (d[0] == 0x38) {  // directory: 38, size, 5 access bytes, DF name
            if (d.size() < 9 || d.size() > 24) return Status(sw::kWrongLength);
            if (dir.FindChild(fid) != nullptr || dir.FindFile(fid) != nullptr) return Status(sw::kFileExists);
            const Bytes name(d.begin() + 8, d.end());
            if (FindByName(*mf_, name) != nullptr) return Status(sw::kFileExists);
            auto child = std::make_unique<Directory>();
            child->fid = fid;
            child->name = name;
            child->parent = &dir;
            child->attributes = d;
            dir.children.push_back(std::move(child));
            return Status(sw::kOk);
        }
        // A first byte of 28 makes a file anyone may write, and A8 one that needs a MAC. Bytes 1
        // and 2 give the size, big-endian.
        if (d[0] != 0x28 && d[0] != 0xA8) return Status(sw::kWrongData);
        if (d.size() != 7) return Status(sw::kWrongLength);
        ef.fid = fid;
        size = static_cast<std::size_t>(d[1] << 8 | d[2]);
        ef.access = d[0] == 0xA8 ? WriteAccess::Mac : WriteAccess::Free;
    }
    // Duplicates are checked against both EFs and child DFs of the current DF.
    if (dir.FindFile(ef.fid) != nullptr || dir.FindChild(ef.fid) != nullptr) return Status(sw::kFileExists);
    if (size == 0) return Status(sw::kWrongData);
    // A fid below 0x20 also serves as the SFI, so fid 0015 gets SFI 0x15. The new file is
    // zero-filled to its size.
    ef.sfi = ef.fid < 0x20 ? static_cast<std::uint8_t>(ef.fid) : 0;
    ef.data.assign(size, 0x00);
    dir.files.push_back(std::move(ef));
    return Status(sw::kOk);
}

Bytes CpuCard::DeleteFile(const Apdu& a) {
    if (a.data.size() != 2 || a.le) return Status(sw::kWrongLength);
    if (!IsAuthorised(*currentDf_)) return Status(sw::kSecurityNotSatisfied);
    const std::uint16_t fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
    Directory& dir = *currentDf_;
    // Child DFs are tried first, and EFs only if no child matched. A deleted DF takes its whole
    // subtree with it.
    if (std::erase_if(dir.children, [&](const auto& c) { return c->fid == fid; }) == 0 &&
        std::erase_if(dir.files, [&](const auto& f) { return f.fid == fid; }) == 0)
        return Status(sw::kFileNotFound);
    currentEf_.reset();
    ForgetDeleted();
    return Status(sw::kOk);
}

Bytes CpuCard::EraseDf(const Apdu& a) {
    // The contents of the current DF are cleared, but the DF itself remains and stays selected.
    if (!a.data.empty()) return Status(sw::kWrongLength);
    if (!IsAuthorised(*currentDf_)) return Status(sw::kSecurityNotSatisfied);
    Directory& dir = *currentDf_;
    dir.children.clear();
    dir.files.clear();
    dir.keys.clear();
    dir.hasKeyFile = false;
    dir.purse.reset();
    currentEf_.reset();
    ForgetDeleted();
    return Status(sw::kOk);
}

// Gathers every directory reachable from the MF and drops each authenticated pointer that is not
// among them. A later directory allocated at a freed address therefore does not inherit an old
// authentication.
void CpuCard::ForgetDeleted() {
    std::set<const Directory*> alive;
    std::function<void(const Directory&)> walk = [&](const Directory& d) {
        alive.insert(&d);
        for (const auto& c : d.children) walk(*c);
    };
    walk(*mf_);
    std::erase_if(authenticated_, [&](const Directory* d) { return alive.count(d) == 0; });
}

}  // namespace sim::cpucard
