// The platform frames of Doorbench's server and client: any bytes gathered into frames by the
// frame reader (in pieces cut where the input says), each frame checked and, when good, read and
// taken by the server's state; and a frame built from the input's data opens to that data.
#include "doorbench/crypto/convert_error.h"
#include "doorbench/link/platform_protocol.h"
#include "doorbench/link/tel_frame.h"
#include "fuzz/fuzz_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace doorbench;
    if (size == 0) return 0;
    // The first byte is the size of the pieces the bytes arrive in.
    const std::size_t piece = data[0] % 64 + 1;
    TelFrameReader reader;
    PlatformFields fields;
    std::size_t fed = 0;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        reader.Add({data + at, n});
        fed += n;
        for (TelFrameReader::Piece p = reader.Take(); p.kind != TelFrameReader::Piece::None; p = reader.Take()) {
            FUZZ_CHECK(!p.bytes.empty() && p.bytes.size() <= fed);
            if (p.kind != TelFrameReader::Piece::Frame) continue;
            const TelCheck check = CheckTelFrame(p.bytes, fields.g_GdCommPwd);
            FUZZ_CHECK(TelCheckText(check) != nullptr);
            if (check != TelCheck::Ok) continue;
            const TelFrameView view = ReadTelFrame(p.bytes);
            FUZZ_CHECK(view.data.size() < p.bytes.size());
            const ReceivedRequest request = TakeReceivedFrame(fields, p.bytes);
            FUZZ_CHECK(request.command == (request.command_word & 0x7FFF));
        }
    }
    if (reader.HasPartial()) reader.DropPartial();

    // The input's bytes as a request's data: the frame built from them checks and reads back.
    const std::string_view hex = fuzz::Text(data + 1, size - 1);
    try {
        const BuiltTelFrame built = BuildTelFrame(0x0405, hex, 7, DeviceNumber{}, kDefaultPlatformKey);
        FUZZ_CHECK(CheckTelFrame(built.bytes, kDefaultPlatformKey) == TelCheck::Ok);
        const TelFrameView view = ReadTelFrame(built.bytes);
        FUZZ_CHECK(view.command == 0x0405 && view.sequence == 7);
        FUZZ_CHECK(view.data.size() == hex.size() / 2);
        // The built frame, behind whatever bytes came before, is gathered, checked and taken.
        TelFrameReader again;
        again.Add(built.bytes);
        const TelFrameReader::Piece p = again.Take();
        FUZZ_CHECK(p.kind == TelFrameReader::Piece::Frame && p.bytes == built.bytes);
        const ReceivedRequest request = TakeReceivedFrame(fields, p.bytes);
        FUZZ_CHECK(request.command_word == 0x0405);
        const std::string ack = CreateAckStr(fields, "0405", hex);
        FUZZ_CHECK(!ack.empty());
    } catch (const ConvertError&) {
    } catch (const std::invalid_argument&) {
    }
    try {
        TelCommandCode(hex);
    } catch (const ConvertError&) {
    }
    try {
        IP2HexStr(hex);
    } catch (const ConvertError&) {
    }
    return 0;
}
