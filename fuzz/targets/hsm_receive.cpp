// The HSM client's receive path: the bytes the server sends during one exchange, cut into
// pieces as TCP may deliver them, go through the client's receive buffer (cm_north_receive) and
// come out of cm_north_wait_frame as the exchange sees them. Compared with the rule the stream
// must follow whatever its cutting: a frame is taken when the stream starts with 02, a length
// of at most 252 and that many bytes more; bytes that cannot start a frame break the reply; too
// few bytes leave it waiting; the bytes behind a frame wait for the exchange to take it, unless
// there are more than the client keeps. Frames taken one after the other, whether the exchange
// looks after every piece or only at the end, are consecutive pieces of the stream.
#include "card_engine/hsm/north_client.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    NorthWait wait = NorthWait::TimedOut;
    Bytes frame;
    bool operator==(const Outcome&) const = default;
};

// A client as the worker leaves it while an exchange waits on an established connection; no
// thread and no socket are needed to feed it.
std::unique_ptr<cm_north_client> WaitingClient() {
    auto client = std::make_unique<cm_north_client>();
    client->connected = 1;
    client->connectCount = 1;
    cm_north_begin_reply(client.get());
    return client;
}

// What the exchange sees now, without waiting.
Outcome Look(cm_north_client* client) {
    Outcome outcome;
    std::uint8_t frame[kNorthBufferSize];
    int length = 0;
    outcome.wait = cm_north_wait_frame(client, std::chrono::steady_clock::time_point{}, frame, length);
    if (outcome.wait == NorthWait::Frame) {
        FUZZ_CHECK(length >= 2 && length <= kNorthMaxFrame);
        outcome.frame.assign(frame, frame + length);
    }
    return outcome;
}

// The rule for the whole stream received before the exchange looks.
Outcome Expected(const Bytes& stream) {
    const std::size_t n = stream.size();
    if (n == 0) return {};
    if (stream[0] != 0x02) return {NorthWait::Broken, {}};
    if (n == 1) return {};
    if (stream[1] > kNorthMaxFrame - 2) return {NorthWait::Broken, {}};
    const std::size_t length = stream[1] + 2u;
    if (n < length) return {};
    if (n > kNorthBufferSize + kNorthPendingLimit) return {NorthWait::Broken, {}};
    return {NorthWait::Frame, Bytes(stream.begin(), stream.begin() + length)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte: how many pieces; then one length byte per piece but the last; the rest
    // is the stream.
    if (size == 0) return 0;
    const std::size_t pieceCount = data[0] % 16 + 1;
    if (size < pieceCount) return 0;
    std::vector<std::size_t> cuts(data + 1, data + pieceCount);
    const Bytes stream(data + pieceCount, data + size);
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        const std::size_t length = std::min(cut, stream.size() - at);
        pieces.emplace_back(stream.begin() + at, stream.begin() + at + length);
        at += length;
    }
    pieces.emplace_back(stream.begin() + at, stream.end());

    // Whole, and in pieces, with the exchange looking only at the end: the same outcome.
    const Outcome expected = Expected(stream);
    auto whole = WaitingClient();
    cm_north_receive(whole.get(), stream.data(), stream.size());
    FUZZ_CHECK(Look(whole.get()) == expected);

    auto cut = WaitingClient();
    for (const Bytes& piece : pieces) cm_north_receive(cut.get(), piece.data(), piece.size());
    Outcome now = Look(cut.get());
    FUZZ_CHECK(now == expected);
    Bytes queued;
    while (now.wait == NorthWait::Frame) {
        queued.insert(queued.end(), now.frame.begin(), now.frame.end());
        now = Look(cut.get());
    }
    FUZZ_CHECK(queued.size() <= stream.size());
    FUZZ_CHECK(queued.empty() || std::memcmp(queued.data(), stream.data(), queued.size()) == 0);

    // In pieces, the exchange taking each frame as soon as it is whole: consecutive frames from
    // the start of the stream; the first is the expected one whenever that is a frame.
    auto eager = WaitingClient();
    Bytes taken;
    bool first = true;
    for (const Bytes& piece : pieces) {
        cm_north_receive(eager.get(), piece.data(), piece.size());
        for (;;) {
            const Outcome now = Look(eager.get());
            if (now.wait != NorthWait::Frame) break;
            FUZZ_CHECK(now.frame[0] == 0x02 && now.frame.size() == now.frame[1] + 2u);
            if (first && expected.wait == NorthWait::Frame) FUZZ_CHECK(now.frame == expected.frame);
            first = false;
            taken.insert(taken.end(), now.frame.begin(), now.frame.end());
        }
    }
    FUZZ_CHECK(taken.size() <= stream.size());
    FUZZ_CHECK(taken.empty() || std::memcmp(taken.data(), stream.data(), taken.size()) == 0);

    // Once the exchange ends, nothing more is kept.
    cm_north_end_reply(eager.get(), false);
    cm_north_receive(eager.get(), stream.data(), stream.size());
    FUZZ_CHECK(eager->received == 0 && !eager->replyComplete && !eager->replyBroken);
    return 0;
}
