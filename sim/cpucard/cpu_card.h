// A simulated CPU card operating system: the file tree, the key files, GET CHALLENGE, EXTERNAL
// AUTHENTICATE, secured and plain key writes, plain and secured UPDATE BINARY, READ BINARY and
// READ RECORD, the vendor CREATE FILE / ERASE DF commands, DELETE FILE and GET RESPONSE.
// The key card, the PSAM and the user card are profiles on top of it (key_card.h, psam.h,
// user_card.h) that add their own commands and say what role each stored key plays.
//
// The card checks what a real card checks, with the key that really protects each operation:
//  - EXTERNAL AUTHENTICATE with key id 0 uses the directory's main key, other ids the
//    directory's external-authentication key of that number; the cryptogram is the two-key
//    3DES of the last challenge followed by zeros up to 8 bytes. A wrong one answers 63 00.
//  - A secured key write (84 D4) is deciphered and its MAC checked under the protecting key:
//    the current directory's main key, or, while the directory has none, the main key of the
//    nearest directory above that has one. Replacing a main key therefore needs the key being
//    replaced (the transport key of a blank card). Wrong MAC: 69 88, nothing stored.
//  - A secured UPDATE BINARY (04 D6) is checked under the maintenance key that protects the
//    file. Wrong MAC: 69 88, nothing written.
//  - Creating, deleting and erasing need the current directory (or one above it) to have been
//    authenticated since the card was powered; a plain key write (80 D4) needs an empty key file
//    or an authenticated directory.
// Each secured command uses the challenge of the GET CHALLENGE just before it; any other command
// to the card ends that challenge.
#pragma once

#include "sim/card/card.h"
#include "sim/cpucard/apdu.h"
#include "sim/cpucard/file_tree.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>

namespace sim::cpucard {

enum class KeyRole { Main, Maintenance, ExternalAuth, Tac, Credit, Purchase, Diversify, Protect, Other };

struct KeyUse {
    KeyRole role = KeyRole::Other;
    std::uint8_t number = 0;  // the pair member Q, the key index, the external-authentication id
};

// How a card hands out the data of a command that sends and receives data.
enum class ResponseStyle {
    Direct,       // data and 90 00 in the reply
    GetResponse,  // 61 xx, then the data by GET RESPONSE (the T=0 way)
};

class CpuCard : public Card {
public:
    CpuCard(Bytes atr, Bytes uid);
    ~CpuCard() override;

    Bytes Atr() const override { return atr_; }
    Bytes Uid() const override { return uid_; }
    void Reset() override;
    Bytes Transmit(const Bytes& command) override;

    // Name of the profile, as the card image file records it.
    virtual std::string Profile() const = 0;

    Directory& Mf() { return *mf_; }
    const Directory& Mf() const { return *mf_; }
    void SetResponseStyle(ResponseStyle style) { style_ = style; }
    ResponseStyle GetResponseStyle() const { return style_; }

    // What a stored key is used for, by this card's vendor conventions.
    virtual KeyUse UseOf(const Key& key) const = 0;
    // The key of this role and number in a directory, or nullptr.
    const Key* FindKey(const Directory& dir, KeyRole role, std::uint8_t number = 0) const;

    // Profile values that the card image keeps besides the file tree.
    virtual void SaveProfileState(std::map<std::string, std::string>& out) const;
    virtual void LoadProfileState(const std::map<std::string, std::string>& in);

    // Random bytes of challenges and purse transactions; tests may make them predictable.
    void SetRandomSource(std::function<Bytes(std::size_t)> source) { random_ = std::move(source); }
    // A repeatable source: two sources of the same seed give the same bytes in the same order.
    static std::function<Bytes(std::size_t)> SeededRandom(std::uint32_t seed);

    // Replaces everything the card stores (used when a card image is loaded); the session starts
    // afresh.
    void Restore(Bytes atr, Bytes uid, std::unique_ptr<Directory> mf);

protected:
    // A profile's own commands: the reply, or nullopt when the command is not one of them.
    virtual std::optional<Bytes> ProfileCommand(const Apdu&) { return std::nullopt; }
    // Called before every command, so that a profile can end a transaction that the command
    // does not continue; and at reset, so that it can drop its session state.
    virtual void BeforeCommand(const Apdu&) {}
    virtual void ResetSession() {}

    // Replies with data for a command that sends and receives data, in the card's style.
    Bytes ReplyWithData(Bytes data, bool forceGetResponse = false);
    Directory& CurrentDf() { return *currentDf_; }
    // Authenticated since power-on: the directory itself, or it or one above it.
    bool IsAuthenticated(const Directory& dir) const { return authenticated_.count(&dir) != 0; }
    bool IsAuthorised(const Directory& dir) const;
    Bytes Random(std::size_t n) const { return random_(n); }

private:
    Bytes Select(const Apdu&);
    Bytes ReadBinary(const Apdu&);
    Bytes UpdateBinary(const Apdu&, const Bytes& challenge);
    Bytes ReadRecord(const Apdu&);
    Bytes GetResponse(const Apdu&);
    Bytes GetChallenge(const Apdu&);
    Bytes ExternalAuthenticate(const Apdu&, const Bytes& challenge);
    Bytes WriteKeySecured(const Apdu&, const Bytes& challenge);
    Bytes WriteKeyPlain(const Apdu&);
    Bytes Create(const Apdu&);
    Bytes DeleteFile(const Apdu&);
    Bytes EraseDf(const Apdu&);

    ElementaryFile* FileForBinary(const Apdu&, std::size_t& offset, std::uint16_t& error);
    const Key* ProtectingKey(const Directory& dir) const;
    void StoreKey(Directory& dir, Key key);
    void ForgetDeleted();

    Bytes atr_;
    Bytes uid_;
    std::unique_ptr<Directory> mf_;
    ResponseStyle style_ = ResponseStyle::Direct;
    std::function<Bytes(std::size_t)> random_;

    // Session state, lost at reset.
    Directory* currentDf_ = nullptr;
    std::optional<std::uint16_t> currentEf_;
    std::set<const Directory*> authenticated_;
    Bytes challenge_;
    Bytes pending_;
};

}  // namespace sim::cpucard
