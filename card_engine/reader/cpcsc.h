// CPCSC: one PC/SC reader connection, built on a card operation's stack for that one operation.
// It finds which supported reader family is attached, connects one of the family's three readers,
// reads the card's UID when it connects the contactless reader, exchanges APDUs and keeps the
// last status word for the failure message, and releases card and context on every way out.
//
// What differs between the reader families (their set-up command, UID read and Mifare frames) is
// one record per family (reader_family.h), chosen when the readers are detected.
//
// The card command methods build on Exchange() and record the status into Sw1/Sw2; they live in
// files of their own in card_engine/commands and card_engine/mifare.
#pragma once

#include "platform/pcsc/pcsc.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Index of a reader within the attached family.
enum ReaderSlot : std::int32_t {
    kSlotContact = 0,      // key cards
    kSlotContactless = 1,  // user cards (CPU and M1)
    kSlotSam = 2,          // PSAM
};

// The attached reader family (the value of CPCSC::ReaderModel).
enum ReaderModelCode : std::int32_t {
    kModelUnknown = -1,
    kModelW5181 = 0,
    kModelEastRiver = 1,
    kModelD5 = 2,
};

// Result of one APDU exchange.
struct ApduReply {
    static constexpr std::size_t kCapacity = 260;

    bool transmitted = false;  // false: no card connected, or the PC/SC transmit failed
    std::array<std::uint8_t, kCapacity> bytes{};
    std::size_t length = 0;  // reply length, status word included

    // A reply of fewer than 2 bytes has no status word and counts as a failed status.
    bool HasStatus() const { return transmitted && length >= 2; }
    std::uint8_t Sw1() const { return HasStatus() ? bytes[length - 2] : 0; }
    std::uint8_t Sw2() const { return HasStatus() ? bytes[length - 1] : 0; }
    bool StatusIs(std::uint8_t sw1, std::uint8_t sw2) const { return HasStatus() && Sw1() == sw1 && Sw2() == sw2; }
    // The data before the status word.
    const std::uint8_t* Data() const { return bytes.data(); }
    std::size_t DataLength() const { return HasStatus() ? length - 2 : 0; }
};

struct CardCommandRule;
struct FrameInputs;
class FrameTemplate;
struct ReaderFamilyRecord;

// A PC/SC context kept for one caller across its card operations. Each operation's CPCSC objects
// otherwise establish a context of their own and release it at the end, and a context costs the
// PC/SC service a client connection (pcscd: a socket and a thread) each time. While a keeper is
// in force on a thread (PcscContextKeeper::Scope), the CPCSC objects of that thread take its
// context, made at first use, and leave it open when they end; the keeper releases it when it
// is dropped or destroyed. A kept context that the service refuses (pcscd restarted meanwhile)
// is made anew once, at the next listing of the readers. Not for use by two threads at once.
//
// The keeper also keeps the reader list: each Scope (one workflow of the caller) lists the
// readers once, at its first connect, and its later connects take that list; a connect by name
// that finds no reader to take in it lists them again (a reader plugged in meanwhile is found),
// as does a kept context that the service refuses.
class PcscContextKeeper {
public:
    PcscContextKeeper() = default;
    ~PcscContextKeeper() { Drop(); }
    PcscContextKeeper(const PcscContextKeeper&) = delete;
    PcscContextKeeper& operator=(const PcscContextKeeper&) = delete;

    // Puts a keeper in force on this thread for a scope; the previous one comes back at its end.
    class Scope {
    public:
        explicit Scope(PcscContextKeeper& keeper);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PcscContextKeeper* previous_;
    };

    // The keeper in force on this thread, or null.
    static PcscContextKeeper* Current();

    // The kept context on `api`, established when there is none yet (a context of another
    // provider is released first); 0 when the service gives none.
    SCARDCONTEXT Get(const std::shared_ptr<platform::PcscApi>& api);
    // Releases the kept context, if there is one, and forgets the reader list.
    void Drop();

    // The reader list kept since the scope began, if there is one.
    bool KeptReaders(std::vector<std::string>& readers) const;
    void KeepReaders(const std::vector<std::string>& readers);
    void ForgetReaders();

private:
    std::shared_ptr<platform::PcscApi> api_;
    SCARDCONTEXT context_ = 0;
    std::vector<std::string> readers_;
    bool listed_ = false;
};

class CPCSC {
public:
    CPCSC();
    virtual ~CPCSC();
    CPCSC(const CPCSC&) = delete;
    CPCSC& operator=(const CPCSC&) = delete;

    // 0: a supported family was found (ReaderModel and the names set); -1: no PC/SC context could
    // be established; -2: no supported reader (a message is shown).
    int DetectReaders();

    // Connects the reader of `slot`. 0 on failure; for slot 1 the card's UID (also kept in Uid);
    // for slots 0 and 2 the value 0xFFFFFFFF.
    std::uint32_t Connect(std::int32_t slot);

    // Connects the first listed reader whose name begins with `name` and holds a card that can be
    // connected exclusively. 1 connected, 0 not.
    int ConnectReader(const char* name);

    // The D5 set-up command: 1 when it was answered 90 00, else 0.
    int SetupD5();

    // UID reads: reply bytes 2 to 5 (ReadUid) or 0 to 3 (ReadUidPcsc), lowest-order byte first,
    // status 90 00. 0 on failure.
    std::uint32_t ReadUid(const std::uint8_t command[5]);
    std::uint32_t ReadUidPcsc(const std::uint8_t command[5]);

    // Sends a command as it is; true when the PC/SC transmit succeeded. The status word is
    // neither checked nor recorded. On entry *replyLength is the room in `reply`.
    bool Transmit(const std::uint8_t* command, std::size_t commandLength, std::uint8_t* reply,
                  std::size_t* replyLength);

    // One APDU exchange as every card command makes it: fails at once without a connected card,
    // otherwise sends with the active protocol and receives up to 260 bytes.
    ApduReply Exchange(const std::uint8_t* command, std::size_t commandLength);

    // Releases card and context; the object may connect again.
    void Disconnect();

    // Formats "[step]处理出错,错误码:sw1 sw2" into `out` (cut to outSize bytes) and returns `out`.
    char* FormatApduError(char* out, std::size_t outSize, const char* step) const;
    template <std::size_t N>
    char* FormatApduError(char (&out)[N], const char* step) const {
        return FormatApduError(out, N, step);
    }

    // Shows that text in a message box.
    void ShowApduError(const char* step) const;

    // --- Mifare Classic commands (card_engine/mifare) ----------------------------------------
    // The frames of the attached family's record. 0 accepted (90 00); -3 no card connected, the
    // transmit failed, or the family is not known (nothing is sent then); -4 another status.
    // Each command's status goes to Sw1/Sw2. Key-type code 0 is key A, any other key B. The
    // methods never authenticate by themselves: the caller authenticates the sector first.

    // The family's activation of the card in the field.
    int MifareReset();
    int SendMifareReset(std::span<const std::uint8_t, 5> command);
    // Authentication of `block`'s sector with the attached family's frames: the one entry for
    // callers. Where the family loads the key first (EastRiver, D5: into the reader's key 00), a
    // refused load ends it before the authentication is sent.
    int MifareAuth(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key);
    // The same with one family's frames, whichever family is attached (it must be known).
    int MifareAuthW5181(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key);
    int MifareAuthEastRiver(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key);
    int MifareAuthD5(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key);
    // A reply of exactly 16 data bytes is copied into `out`; any other length is -4, `out` unchanged.
    int MifareRead(std::uint8_t block, std::span<std::uint8_t, 16> out);
    int MifareWrite(std::uint8_t block, std::span<const std::uint8_t, 16> data);

    // Serial number of the contactless card read by the last successful Connect of slot 1.
    std::uint32_t Uid = 0;
    // The PSAM's answer to the encryption command, for its caller to read.
    std::uint8_t SamResult[32] = {};
    // ReaderModelCode of the attached family.
    std::int32_t ReaderModel = kModelUnknown;
    SCARDCONTEXT Context = 0;
    SCARDHANDLE Card = 0;
    // Names of the family's readers, indexed by ReaderSlot; empty until detected.
    char ReaderName[3][128] = {};
    // Protocol that the connect negotiated (SCARD_PROTOCOL_T0 = 1, otherwise T=1).
    DWORD ActiveProtocol = 0;
    // Status of the last command that records it.
    std::uint8_t Sw1 = 0;
    std::uint8_t Sw2 = 0;

    // --- Card commands (card_engine/commands) ------------------------------------------------
    // One method per command. Integer results: 0 accepted; -2 the GET CHALLENGE before a secured
    // command failed (nothing else sent); -3 no card connected or the transmit failed; -4 the
    // card answered a status the command does not accept (or a reply too short for its fields).
    // The select, read and challenge methods return true or false. Outputs are cut to their
    // size. Where a command is answered 61xx, its data are fetched with GET RESPONSE, which must
    // itself succeed. Keys and key records never stay in the working buffers.

    // ISO/IEC 7816-4 file and security commands.
    bool SelectFile(std::uint16_t fid, std::uint8_t* sw2 = nullptr);
    bool SelectDfName(std::span<const std::uint8_t, 16> name, std::uint8_t* sw2 = nullptr);
    // READ BINARY of `le` bytes: without `length`, true only when all `le` bytes came (a file of
    // fixed layout: a shorter reply is a failed read); with it, whatever length came is accepted
    // and reported (a probe).
    bool ReadBinarySfi(std::uint8_t sfi, std::uint8_t le, std::span<std::uint8_t> out, std::size_t* length = nullptr);
    bool ReadInfoFile(std::span<std::uint8_t, 156> out);
    int WriteInfoFile(std::span<const std::uint8_t, 156> record);
    // Record index counted from 0; *length gets the number of bytes placed in `out`.
    bool ReadRecord(std::uint8_t index, std::uint8_t le, std::span<std::uint8_t> out, std::size_t* length);
    bool GetResponse(std::uint8_t le, std::span<std::uint8_t> out);
    // le at most 8 and at most the size of `out`.
    bool GetChallenge(std::uint8_t le, std::span<std::uint8_t> out);
    int ExternalAuthenticate(std::uint8_t kid, std::uint8_t challengeLength, std::span<const std::uint8_t, 16> key);
    // At most 251 data bytes; -4 without sending anything for more.
    int UpdateBinaryMac(std::span<const std::uint8_t> data, std::uint8_t sfi, std::uint8_t offset,
                        std::span<const std::uint8_t, 16> key);
    int UpdateBinaryMacLong(std::span<const std::uint8_t> data, std::span<const std::uint8_t, 16> key);
    int DeleteFile(std::uint16_t fid);

    // Vendor file creation and erase.
    int CreateDF(std::uint16_t fid, std::uint16_t size, std::span<const std::uint8_t, 16> name);
    int CreateKeyFile(std::uint16_t size);
    int CreateInfoFile(std::uint16_t fid);
    int CreateFileA8(std::uint16_t fid, std::uint8_t a, std::uint8_t b);
    int CreateFile02(std::uint16_t fid, std::span<const std::uint8_t, 8> bytes);
    int CreateFile82(std::uint16_t fid, std::span<const std::uint8_t, 4> bytes);
    int EraseDF();

    // Key writing. The secured forms encipher the key record under `protect` and send it with a
    // secure-messaging MAC under the same key.
    int WriteKey(std::uint8_t type, std::uint8_t index, std::uint8_t usage, std::span<const std::uint8_t, 16> key,
                 std::span<const std::uint8_t, 16> protect);
    int WriteKeyF0F0(std::uint8_t p2, std::uint8_t t, std::uint8_t a, std::uint8_t b,
                     std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect);
    int WriteKeyF0F0Ext(std::uint8_t p2, std::uint8_t t, std::uint8_t a, std::uint8_t b,
                        std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect);
    int WriteKeyP1P2(std::span<const std::uint8_t, 5> attributes, std::span<const std::uint8_t, 16> key,
                     std::span<const std::uint8_t, 16> protect);
    int WriteKeyP1P2Ext(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t, 5> head,
                        std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect);
    int WriteKeyP1P2Alt(std::span<const std::uint8_t, 4> header, std::span<const std::uint8_t, 6> head,
                        std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect);
    int WriteKeyAtIndex(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t, 16> key,
                        std::span<const std::uint8_t, 16> protect);
    int WriteKeyOfType(std::uint8_t p1, std::span<const std::uint8_t, 16> key,
                       std::span<const std::uint8_t, 16> protect);
    int WriteKeyLong(std::uint8_t p1, std::span<const std::uint8_t, 8> attributes,
                     std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> protect);
    int WriteKeyPlain(std::span<const std::uint8_t, 16> key);
    int WriteKeyPlain21(std::span<const std::uint8_t, 5> header, std::span<const std::uint8_t, 16> key);
    int CloseKeyWrite();

    // Key-card, PSAM and e-purse commands.
    int DiversifyKey(std::uint8_t index, std::span<const std::uint8_t, 8> data, std::span<std::uint8_t, 16> out);
    int SamDesInit(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t, 8> data);
    // Fewer than 128 data bytes; -4 without sending anything for more.
    // `length` receives how many result bytes came.
    int SamDesCrypt(std::uint8_t p1, std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                    std::size_t* length = nullptr);
    // DES INIT 80 1A 27 v with bytes 8-15, DES CRYPT of bytes 0-7; the result goes to SamResult.
    // -1 after a message when either fails.
    int EncryptWithSamKey(std::uint8_t v, std::span<const std::uint8_t, 16> input);
    int SamInitForPurchase(std::span<const std::uint8_t, 28> data, std::span<std::uint8_t, 8> out);
    int SamCreditForPurchase(std::span<const std::uint8_t, 4> mac2);
    int InitForLoad(std::span<const std::uint8_t, 4> amount, std::span<const std::uint8_t, 6> terminal,
                    std::span<std::uint8_t, 16> out);
    int CreditForLoad(std::span<const std::uint8_t, 7> dateTime, std::span<const std::uint8_t, 4> mac2);
    int InitForPurchase(std::span<const std::uint8_t, 4> amount, std::span<const std::uint8_t, 6> terminal,
                        std::span<std::uint8_t, 15> out);
    int DebitForPurchase(std::span<const std::uint8_t, 4> serial, std::span<const std::uint8_t, 7> dateTime,
                         std::span<const std::uint8_t, 4> mac1, std::span<std::uint8_t, 8> out);
    // 0 with the balance (most significant byte first) in `out`; -1 for every failure.
    int GetBalance(std::span<std::uint8_t, 4> out);

protected:
    // Records a reply's status word into Sw1/Sw2 (nothing for a reply without one).
    void RecordStatus(const ApduReply& reply);

private:
    void Release();
    // A context for this object: the kept one when a keeper is in force, else a new one. False
    // when the service gives none (Context stays 0).
    bool OpenContext();
    // Releases the context unless it is kept; Context is 0 afterwards.
    void CloseContext();
    // The readers listed on the context just opened (empty when the listing fails). A kept
    // context that the service refuses is made anew and asked once more. Under a keeper, its
    // list of this workflow is taken unless `fresh`; readersKept_ tells which it was.
    void ListReaders(std::vector<std::string>& readers, bool fresh = false);
    // DetectReaders, keeping the readers it listed on the context it holds.
    int Detect(std::vector<std::string>& readers);
    // The walk of ConnectReader over `readers` on the context held: 1 connected, 0 not (the
    // context released). A list that was the keeper's is fetched anew once when none connects.
    int ConnectListed(const char* name, std::vector<std::string>& readers);
    // One walk over `readers`: SCARD_S_SUCCESS when a reader whose name begins with `name` was
    // connected, else the service's answer to the last one tried (SCARD_E_UNKNOWN_READER: none).
    LONG TryConnect(std::string_view name, const std::vector<std::string>& readers);
    // A family's set-up command: 1 when it was answered 90 00, else 0.
    int RunSetup(const FrameTemplate& setup);
    std::uint32_t ReadUidAt(const std::uint8_t command[5], std::size_t uidOffset);
    // Mifare commands: one exchange, status recorded; with `block`, exactly 16 data bytes copied.
    int RunMifareCommand(std::span<const std::uint8_t> command, std::span<std::uint8_t, 16>* block = nullptr);
    // Builds one of the family's Mifare frames and runs it; the frame is wiped afterwards.
    int RunMifareFrame(const FrameTemplate& frame, const FrameInputs& inputs,
                       std::span<std::uint8_t, 16>* block = nullptr);
    int MifareAuthWith(const ReaderFamilyRecord& family, std::uint8_t keyType, std::uint8_t block,
                       std::span<const std::uint8_t, 6> key);

    // Card commands: runs one built command by its rule (exchange, status, record, GET RESPONSE,
    // copy into `out`). 0, -3 or -4. *length gets the bytes placed in `out`; *sw2 the status SW2.
    int RunCommand(const CardCommandRule& rule, std::span<const std::uint8_t> command, std::span<std::uint8_t> out = {},
                   std::size_t* length = nullptr, std::uint8_t* sw2 = nullptr);
    // GET CHALLENGE of `length` bytes (1 to 8) into an 8-byte block that starts zeroed.
    bool ChallengeBlock(std::uint8_t length, std::uint8_t block[8]);
    // The secured WRITE KEY: record enciphered under `protect`, GET CHALLENGE, MAC, send.
    int SecuredKeyWrite(std::span<const std::uint8_t, 4> header, std::span<const std::uint8_t> record,
                        std::span<const std::uint8_t, 16> protect);
    // The secured UPDATE BINARY 04 D6 p1 p2 with its MAC under `key`.
    int SecuredUpdate(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t, 16> key);

    // The provider this object's context and card belong to.
    std::shared_ptr<platform::PcscApi> api_;
    // The last ListReaders took the keeper's list rather than asking the service.
    bool readersKept_ = false;
    // The attached family's record (ReaderModel), chosen by DetectReaders; null until then.
    const ReaderFamilyRecord* family_ = nullptr;
    // Context is the keeper's, not this object's to release.
    bool keptContext_ = false;
};
