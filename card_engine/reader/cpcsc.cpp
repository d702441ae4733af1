#include "card_engine/reader/cpcsc.h"

#include "card_engine/message/show_message.h"
#include "card_engine/reader/reader_family.h"
#include "platform/text/text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// PC/SC gives reader names as UTF-8; the engine compares them as text of the ANSI code page.
std::string ToAnsi(const std::string& readerName) { return platform::Utf8ToAnsi(readerName); }

thread_local PcscContextKeeper* t_keeper = nullptr;

// The readers' service cannot be reached: the operation's own message says that its card is
// missing, so this reason ends it too.
void NoteNoService() {
    NoteFailureReason("读卡器服务不可用，卡片本身未必有问题。NORIX_PCSC_PROVIDER=" + platform::PcscProviderSetting() +
                          "所指的PC/SC服务无法连接，请启动pcscd，或设置NORIX_PCSC_PROVIDER=sim使用卡台",
                      /*alsoInNextBox=*/true);
}

// Why no reader family was found, with the readers the service gave.
void NoteNoSupportedReader(const std::vector<std::string>& readers) {
    if (readers.empty()) {
        NoteFailureReason("PC/SC服务中没有读卡器");
        return;
    }
    std::string names;
    for (const std::string& reader : readers) names += (names.empty() ? "" : "、") + ToAnsi(reader);
    NoteFailureReason("PC/SC服务中的读卡器(" + names + ")都不属于所支持的读卡器系列");
}

// Why a reader of the wanted name could not be connected: the PC/SC service's answer to the last
// reader tried, or none of that name.
void NoteConnectRefused(std::string_view name, LONG refused) {
    const std::string reader = "读卡器" + std::string(name);
    std::string why;
    switch (refused) {
    case SCARD_E_UNKNOWN_READER: why = "PC/SC服务中没有" + reader; break;
    case SCARD_E_NO_SMARTCARD:
    case SCARD_W_REMOVED_CARD: why = reader + "中没有卡"; break;
    case SCARD_E_SHARING_VIOLATION: why = reader + "中的卡正被其他程序使用"; break;
    default: why = reader + "无法连接卡"; break;
    }
    NoteFailureReason(why + "(" + platform::PcscResultName(refused) + ")");
}

}  // namespace

PcscContextKeeper::Scope::Scope(PcscContextKeeper& keeper) : previous_(t_keeper) {
    // A workflow begins: the readers are listed afresh at its first connect.
    keeper.ForgetReaders();
    t_keeper = &keeper;
}

PcscContextKeeper::Scope::~Scope() { t_keeper = previous_; }

PcscContextKeeper* PcscContextKeeper::Current() { return t_keeper; }

SCARDCONTEXT PcscContextKeeper::Get(const std::shared_ptr<platform::PcscApi>& api) {
    if (context_ != 0 && api_ == api) return context_;
    Drop();
    SCARDCONTEXT context = 0;
    if (!api || api->EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS) return 0;
    api_ = api;
    context_ = context;
    return context_;
}

void PcscContextKeeper::Drop() {
    if (context_ != 0) api_->ReleaseContext(context_);
    context_ = 0;
    api_.reset();
    ForgetReaders();
}

bool PcscContextKeeper::KeptReaders(std::vector<std::string>& readers) const {
    if (!listed_) return false;
    readers = readers_;
    return true;
}

void PcscContextKeeper::KeepReaders(const std::vector<std::string>& readers) {
    readers_ = readers;
    listed_ = !readers.empty();
}

void PcscContextKeeper::ForgetReaders() {
    readers_.clear();
    listed_ = false;
}

CPCSC::CPCSC() : api_(platform::CurrentPcscApi()) {}

CPCSC::~CPCSC() { Release(); }

void CPCSC::Release() {
    if (Card != 0) {
        // Unpowered, so that the next connection starts a new card session (current directory,
        // security state, purse state). pcscd takes an eject as leaving the card as it is,
        // powered and in the directory the last command left it in.
        api_->Disconnect(Card, SCARD_UNPOWER_CARD);
        Card = 0;
    }
    CloseContext();
}

bool CPCSC::OpenContext() {
    bool opened;
    if (PcscContextKeeper* keeper = PcscContextKeeper::Current()) {
        Context = keeper->Get(api_);
        keptContext_ = Context != 0;
        opened = keptContext_;
    } else {
        opened = api_->EstablishContext(SCARD_SCOPE_SYSTEM, &Context) == SCARD_S_SUCCESS;
        if (!opened) Context = 0;
    }
    // Without a context no reader can be found, and the operation says that its card is missing:
    // its message then says that the readers' service is, and which one was asked.
    if (opened) {
        SetReasonForNextMessage({});
    } else {
        NoteNoService();
    }
    return opened;
}

void CPCSC::CloseContext() {
    if (Context != 0 && !keptContext_) api_->ReleaseContext(Context);
    Context = 0;
    keptContext_ = false;
}

void CPCSC::ListReaders(std::vector<std::string>& readers, bool fresh) {
    PcscContextKeeper* keeper = keptContext_ ? PcscContextKeeper::Current() : nullptr;
    readersKept_ = keeper != nullptr && !fresh && keeper->KeptReaders(readers);
    if (readersKept_) return;
    const LONG rc = api_->ListReaders(Context, &readers);
    if (rc == SCARD_S_SUCCESS) {
        if (keeper != nullptr) keeper->KeepReaders(readers);
        return;
    }
    readers.clear();
    if (keeper != nullptr) keeper->ForgetReaders();
    // Only a context the service no longer knows is made anew: cards connected on it by other
    // objects of this caller are gone with it anyway.
    const bool stale = rc == SCARD_E_INVALID_HANDLE || rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED;
    if (!stale || keeper == nullptr) return;
    keeper->Drop();
    Context = keeper->Get(api_);
    keptContext_ = Context != 0;
    if (Context != 0 && api_->ListReaders(Context, &readers) == SCARD_S_SUCCESS) {
        keeper->KeepReaders(readers);
    } else {
        readers.clear();
    }
}

void CPCSC::Disconnect() { Release(); }

int CPCSC::DetectReaders() {
    std::vector<std::string> readers;
    return Detect(readers);
}

int CPCSC::Detect(std::vector<std::string>& readers) {
    // A context (and card) still held from an earlier attempt is released, not lost.
    Release();
    if (!OpenContext()) return -1;
    ListReaders(readers);
    bool found = false;
    for (const std::string& reader : readers) {
        const std::string name = ToAnsi(reader);
        for (const ReaderFamilyRecord& family : ReaderFamilies()) {
            if (!std::string_view(name).starts_with(family.detectionName)) continue;
            for (int slot = 0; slot < 3; ++slot) {
                std::snprintf(ReaderName[slot], sizeof ReaderName[slot], "%s", family.slotNames[slot]);
            }
            ReaderModel = family.model;
            family_ = &family;
            found = true;
            break;
        }
        if (found) break;
    }

    // The context stays held either way; the next connect or the destructor releases it.
    if (ReaderName[kSlotContact][0] == '\0') {
        NoteNoSupportedReader(readers);
        ShowMessage("系统无法检测到卡读写器，或不支持该卡读写器!");
        return -2;
    }
    return 0;
}

int CPCSC::ConnectReader(const char* name) {
    Release();
    if (!OpenContext()) return 0;
    std::vector<std::string> readers;
    ListReaders(readers);
    return ConnectListed(name, readers);
}

LONG CPCSC::TryConnect(std::string_view name, const std::vector<std::string>& readers) {
    LONG refused = SCARD_E_UNKNOWN_READER;
    for (const std::string& reader : readers) {
        if (!std::string_view(ToAnsi(reader)).starts_with(name)) continue;
        // An empty reader, or one that another connection holds, is passed over.
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        refused = api_->Connect(Context, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                                &protocol);
        if (refused == SCARD_S_SUCCESS) {
            Card = card;
            ActiveProtocol = protocol;
            return SCARD_S_SUCCESS;
        }
    }
    return refused;
}

int CPCSC::ConnectListed(const char* name, std::vector<std::string>& readers) {
    const std::string_view wanted = name ? name : "";
    LONG refused = TryConnect(wanted, readers);
    if (refused == SCARD_S_SUCCESS) return 1;
    // The workflow's list may be out of date (a reader plugged in, or the service restarted).
    if (readersKept_) {
        ListReaders(readers, true);
        if (Context != 0 && (refused = TryConnect(wanted, readers)) == SCARD_S_SUCCESS) return 1;
    }
    if (Context != 0) {
        NoteConnectRefused(wanted, refused);
    } else {
        NoteNoService();  // gone while this workflow ran
    }

    CloseContext();
    Card = 0;
    Uid = 0;
    return 0;
}

std::uint32_t CPCSC::Connect(std::int32_t slot) {
    if (slot < kSlotContact || slot > kSlotSam) return 0;
    // Detection happens once per object; later connects reuse the family and its reader names.
    // A detection made now leaves its context and reader list to the connect: the readers were
    // listed a moment ago, and a second context would cost the service another client.
    if (family_ == nullptr) {
        std::vector<std::string> readers;
        if (Detect(readers) != 0 || family_ == nullptr) return 0;
        if (!ConnectListed(ReaderName[slot], readers)) return 0;
    } else if (!ConnectReader(ReaderName[slot])) {
        return 0;
    }
    // A family with a set-up command (D5) wants it after every connect, whatever the slot.
    if (!family_->setup.empty() && !RunSetup(family_->setup)) {
        NoteFailureReason(std::string("读卡器") + ReaderName[slot] + "未接受设置命令");
        return 0;
    }
    if (slot != kSlotContactless) return 0xFFFFFFFF;
    std::uint8_t readUid[FrameTemplate::kMaxBytes];
    if (family_->readUid.Build({}, readUid) != 5) return 0;
    const std::uint32_t uid = ReadUidAt(readUid, family_->uidOffset);
    if (uid == 0) NoteFailureReason(std::string("读卡器") + ReaderName[slot] + "中的卡未能读出序列号");
    return uid;
}

int CPCSC::SetupD5() { return RunSetup(FindReaderFamily(kModelD5)->setup); }

int CPCSC::RunSetup(const FrameTemplate& setup) {
    Uid = 0;
    std::uint8_t command[FrameTemplate::kMaxBytes];
    const std::size_t length = setup.Build({}, command);
    return length != 0 && Exchange(command, length).StatusIs(0x90, 0x00) ? 1 : 0;
}

std::uint32_t CPCSC::ReadUid(const std::uint8_t command[5]) { return ReadUidAt(command, 2); }

std::uint32_t CPCSC::ReadUidPcsc(const std::uint8_t command[5]) { return ReadUidAt(command, 0); }

std::uint32_t CPCSC::ReadUidAt(const std::uint8_t command[5], std::size_t uidOffset) {
    Uid = 0;
    const ApduReply reply = Exchange(command, 5);
    if (!reply.StatusIs(0x90, 0x00) || reply.DataLength() < uidOffset + 4) return 0;
    const std::uint8_t* uid = reply.Data() + uidOffset;
    Uid =
        std::uint32_t{uid[0]} | std::uint32_t{uid[1]} << 8 | std::uint32_t{uid[2]} << 16 | std::uint32_t{uid[3]} << 24;
    return Uid;
}

ApduReply CPCSC::Exchange(const std::uint8_t* command, std::size_t commandLength) {
    ApduReply reply;
    std::size_t length = reply.bytes.size();
    reply.transmitted = Transmit(command, commandLength, reply.bytes.data(), &length);
    reply.length = reply.transmitted ? length : 0;
    return reply;
}

bool CPCSC::Transmit(const std::uint8_t* command, std::size_t commandLength, std::uint8_t* reply,
                     std::size_t* replyLength) {
    if (Card == 0 || !command || commandLength == 0 || !reply || !replyLength) return false;
    const DWORD protocol = ActiveProtocol == SCARD_PROTOCOL_T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    DWORD length = static_cast<DWORD>(*replyLength);
    if (api_->Transmit(Card, protocol, command, static_cast<DWORD>(commandLength), reply, &length) != SCARD_S_SUCCESS) {
        return false;
    }
    *replyLength = length;
    return true;
}

void CPCSC::RecordStatus(const ApduReply& reply) {
    if (!reply.HasStatus()) return;
    Sw1 = reply.Sw1();
    Sw2 = reply.Sw2();
}

char* CPCSC::FormatApduError(char* out, std::size_t outSize, const char* step) const {
    if (!out || outSize == 0) return out;
    static const char kFormat[] = "[%s]处理出错,错误码:%02x %02x";
    if (!step) step = "";
    const int length = std::snprintf(nullptr, 0, kFormat, step, Sw1, Sw2);
    if (length < 0) {
        out[0] = '\0';
        return out;
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, kFormat, step, Sw1, Sw2);
    // Cut to the caller's buffer without splitting a double-byte character.
    platform::CopyToBuffer(out, outSize, text, platform::kCodePageGbk);
    return out;
}

void CPCSC::ShowApduError(const char* step) const {
    char text[256];
    ShowMessage(FormatApduError(text, step));
}
