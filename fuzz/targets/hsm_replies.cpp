// The judgement of the HSM's replies: each input is the reply payload that an HSM interface
// server on a loopback connection seals and sends (in pieces, an empty reply first or not) to one
// request of the engine's real client: a plain exchange with a chosen buffer size, the key
// derivation, or one of the commands that end at a card (EXTERNAL AUTHENTICATE, the secured key
// load, the secured UPDATE BINARY), whose card answers every command with 90 00. The result
// and what reaches the card are compared with the rules: a frame longer than the buffer, a
// refusal too short for its error code, or a success shorter than the bytes the command reads is
// unusable (-5); another refusal is -2; a key record must fill exactly what its command
// announces; the card gets the bytes of the reply the command takes, and nothing on a failure.
#include "card_engine/hsm/hsm_card_commands.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/hsm/north_client.h"
#include "card_engine/reader/cpcsc.h"
#include "fuzz/fuzz_hsm.h"
#include "fuzz/fuzz_readers.h"
#include "fuzz/fuzz_support.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A server on 127.0.0.1 that answers each whole request frame with the bytes set for it.
class ReplyServer {
public:
    ReplyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        if (::pipe(stop_) != 0) std::abort();
        thread_ = std::thread([this] { Run(); });
    }
    ~ReplyServer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(listener_);
    }

    std::uint16_t Port() const { return port_; }

    // The reply to the next request, written in the given pieces.
    void SetReply(std::vector<Bytes> pieces) {
        std::lock_guard<std::mutex> guard(lock_);
        pieces_ = std::move(pieces);
        requests_ = 0;
    }
    int Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    void Run() {
        int client = -1;
        Bytes input;
        for (;;) {
            pollfd fds[3] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}, {client, POLLIN, 0}};
            if (::poll(fds, client >= 0 ? 3 : 2, -1) <= 0) continue;
            if (fds[1].revents != 0) break;
            if (fds[0].revents & POLLIN) {
                if (client >= 0) ::close(client);
                client = ::accept(listener_, nullptr, nullptr);
                const int on = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                input.clear();
                continue;
            }
            if (client < 0 || !(fds[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t chunk[512];
            const ssize_t n = ::read(client, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            input.insert(input.end(), chunk, chunk + n);
            while (input.size() >= 2 && input.size() >= input[1] + 2u) {
                input.erase(input.begin(), input.begin() + input[1] + 2);
                std::lock_guard<std::mutex> guard(lock_);
                ++requests_;
                for (const Bytes& piece : pieces_)
                    if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
                        break;
            }
        }
        if (client >= 0) ::close(client);
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};  // closed to end the server's thread
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<Bytes> pieces_;
    int requests_ = 0;
};

// A card in the contactless reader that answers GET CHALLENGE with four fixed bytes, the UID read
// with its UID, and every other command with 90 00, keeping the last of those.
class AgreeableCard : public fuzz::FuzzReaders {
public:
    LONG Transmit(SCARDHANDLE, DWORD, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        Bytes reply{0x90, 0x00};
        if (sendLength >= 2 && send[0] == 0x00 && send[1] == 0x84) {
            reply = {0x11, 0x22, 0x33, 0x44, 0x90, 0x00};
        } else if (sendLength >= 2 && send[0] == 0x00 && send[1] == 0x12) {
            reply = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x90, 0x00};
        } else {
            last.assign(send, send + sendLength);
        }
        if (*receiveLength < reply.size()) return SCARD_E_INSUFFICIENT_BUFFER;
        std::memcpy(receive, reply.data(), reply.size());
        *receiveLength = static_cast<DWORD>(reply.size());
        return SCARD_S_SUCCESS;
    }
    Bytes last;
};

struct Rig {
    ReplyServer server;
    std::shared_ptr<AgreeableCard> card = std::make_shared<AgreeableCard>();
    std::unique_ptr<CPCSC> connection;  // made once the card is the provider: it keeps the one in force

    Rig() {
        fuzz::InstallQuietMessages();
        fuzz::StartHsmClient(server.Port(), 5000);  // every reply comes whole: the limit only for a fault
        platform::SetPcscApi(card);
        connection = std::make_unique<CPCSC>();
        if (connection->DetectReaders() != 0 || connection->Connect(kSlotContactless) == 0) std::abort();
    }
    // Everything stopped and joined at exit, so that the leak check sees no thread still running.
    ~Rig() {
        connection.reset();
        platform::SetPcscApi(nullptr);
        cm_north_destroy();
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

Bytes Sealed(const Bytes& payload) {
    std::uint8_t frame[kNorthBufferSize];
    const int n = cm_north_seal(static_cast<int>(payload.size()), payload.data(), frame);
    FUZZ_CHECK(n > 0);
    return Bytes(frame, frame + n);
}

// The result the rules give for a reply of this payload and frame length, before the command's
// own checks.
int Judged(const Bytes& reply, int frameLength, int capacity, int minLength) {
    const int length = static_cast<int>(reply.size());
    if (frameLength > capacity) return -5;
    if (reply[0] != 'A') return length <= 9 ? -5 : -2;
    return length < minLength ? -5 : 0;
}

Bytes Part(const Bytes& reply, std::size_t from, std::size_t count) {
    return Bytes(reply.begin() + from, reply.begin() + from + count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Four bytes choose the command, the delivery and two of the command's numbers; the rest is
    // the reply payload.
    if (size < 5) return 0;
    Rig& rig = TheRig();
    const int command = data[0] % 5;
    const bool emptyFirst = data[1] & 1;
    const std::size_t pieceCount = (data[1] >> 1) % 8 + 1;
    const std::uint8_t a = data[2];
    const std::uint8_t b = data[3];
    const Bytes reply(data + 4, data + std::min<std::size_t>(size, 4 + kNorthMaxPayload));

    const Bytes frame = Sealed(reply);
    Bytes stream = emptyFirst ? Sealed({}) : Bytes{};
    stream.insert(stream.end(), frame.begin(), frame.end());
    std::vector<Bytes> pieces;
    for (std::size_t i = 0, at = 0; i < pieceCount; ++i) {
        const std::size_t length = (stream.size() - at) / (pieceCount - i);
        pieces.push_back(Part(stream, at, length));
        at += length;
    }
    rig.server.SetReply(pieces);
    rig.card->last.clear();
    const int frameLength = static_cast<int>(frame.size());

    const std::uint8_t diversifier[24] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,
                                          0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    int result = 0;
    int expected = 0;
    Bytes toCard;  // what the card must have got on success
    switch (command) {
    case 0: {  // a plain exchange into a buffer of 16 to 271 bytes
        // The buffer holds the 37-byte request; the exchange is told it holds capacity bytes.
        const int capacity = 16 + a;
        const int end = std::max(capacity, 37);
        std::vector<std::uint8_t> buffer(end + 1, 0xA5);
        const int length = HsmBuildDeriveKeyRequest(buffer.data(), b, diversifier);
        int replyLength = -1;
        result = HsmExchangeReply(length, buffer.data(), capacity, "fuzz", 1, &replyLength);
        expected = Judged(reply, frameLength, capacity, 1);
        FUZZ_CHECK(buffer[end] == 0xA5);
        if (result == 0) {
            FUZZ_CHECK(replyLength == static_cast<int>(reply.size()));
            FUZZ_CHECK(std::equal(reply.begin(), reply.end(), buffer.begin()));
        }
        break;
    }
    case 1: {  // the key derivation
        std::uint8_t key[17];
        std::memset(key, 0xEE, sizeof key);
        result = HsmGenerateM1Key(diversifier, b, key);
        expected = Judged(reply, frameLength, 128, 25);
        FUZZ_CHECK(key[16] == 0xEE);
        if (result == 0) FUZZ_CHECK(Bytes(key, key + 16) == Part(reply, 9, 16));
        break;
    }
    case 2: {  // EXTERNAL AUTHENTICATE with the HSM's cryptogram
        const int n = a % 4;
        result = HsmExternalAuthenticate(b, *rig.connection, "fuzz", diversifier, n, 0x22);
        expected = Judged(reply, frameLength, 256, 19);
        toCard = {0x00, 0x82, 0x00, b, 0x08};
        if (expected == 0) {
            const Bytes cryptogram = Part(reply, 11, 8);
            toCard.insert(toCard.end(), cryptogram.begin(), cryptogram.end());
        }
        break;
    }
    case 3: {  // the secured key load: Lc from the input, a record head of 0 to 7 bytes
        const int c = a % 8;
        const std::uint8_t head[5] = {0x84, 0xD4, 0x00, 0x00, b};
        const std::uint8_t recordHead[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
        result = HsmLoadKey("fuzz", *rig.connection, head, recordHead, c, diversifier, 0x08, 1, 0x04, 2);
        expected = Judged(reply, frameLength, 128, 15);
        if (expected == 0) {
            const int m = reply[10];
            if (m + 4 != b || 15 + m > static_cast<int>(reply.size())) {
                expected = -5;
            } else {
                toCard.assign(head, head + 5);
                const Bytes record = Part(reply, 11, m + 4);
                toCard.insert(toCard.end(), record.begin(), record.end());
            }
        }
        break;
    }
    default: {  // the secured UPDATE BINARY of d data bytes
        const int d = a % 64;
        Bytes fileData(d);
        for (int i = 0; i < d; ++i) fileData[i] = static_cast<std::uint8_t>(i * 7);
        result =
            HsmUpdateBinaryMac(diversifier, "fuzz", *rig.connection, b & 0x1F, b >> 6, 0x21, fileData.data(), d, 0x10);
        expected = Judged(reply, frameLength, 512, 13);
        toCard = {0x04, 0xD6, static_cast<std::uint8_t>(0x80 + (b & 0x1F)), 0x10, static_cast<std::uint8_t>(d + 4)};
        toCard.insert(toCard.end(), fileData.begin(), fileData.end());
        if (expected == 0) {
            const Bytes mac = Part(reply, 9, 4);
            toCard.insert(toCard.end(), mac.begin(), mac.end());
        }
        break;
    }
    }
    FUZZ_CHECK(rig.server.Requests() == 1);
    FUZZ_CHECK(result == expected);
    if (command >= 2) FUZZ_CHECK(result == 0 ? rig.card->last == toCard : rig.card->last.empty());
    return 0;
}
