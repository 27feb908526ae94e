// Arbitrary bytes from a client after the WebSocket upgrade, fed to the
// session in pieces as they arrive. The session answers text messages as the
// service does; every write must be one whole unmasked frame, the closing
// frame comes last and the close once, and no message is longer than the
// bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"
#include "toolkit/websocket.h"

namespace {

// Checks that `bytes` is exactly one frame as a server sends it.
void expect_one_server_frame(const std::uint8_t* bytes, std::size_t size) {
    fuzz::expect(size >= 2, "a frame has its two head bytes");
    fuzz::expect((bytes[0] & 0x80) != 0, "the server sends final frames");
    fuzz::expect((bytes[0] & 0x70) == 0, "the server sets no extension bits");
    fuzz::expect((bytes[1] & 0x80) == 0, "server frames are not masked");
    const int opcode = bytes[0] & 0x0F;
    fuzz::expect(opcode == 0x1 || opcode == 0x8 || opcode == 0xA, "the server sends text, close and pong only");
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t head = 2;
    if (length == 126) {
        fuzz::expect(size >= 4, "the 16-bit length is there");
        length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        fuzz::expect(length >= 126, "the shortest length form is used");
        head = 4;
    } else if (length == 127) {
        fuzz::expect(size >= 10, "the 64-bit length is there");
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
        fuzz::expect(length > 0xFFFF, "the shortest length form is used");
        head = 10;
    }
    fuzz::expect(head + length == size, "one write is one whole frame");
    if (opcode != 0x1) fuzz::expect(length <= 125, "control frames are short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Pieces input(data, size);
    bool closed = false;
    bool close_frame_sent = false;
    SignCore::TElWebSocketServer session(
        [&](const void* bytes, std::size_t length) {
            const auto* frame = static_cast<const std::uint8_t*>(bytes);
            fuzz::expect(!closed && !close_frame_sent, "nothing is sent after the closing frame");
            expect_one_server_frame(frame, length);
            close_frame_sent = (frame[0] & 0x0F) == 0x8;
        },
        [&] {
            fuzz::expect(close_frame_sent, "the closing frame goes out before the close");
            fuzz::expect(!closed, "the session closes once");
            closed = true;
        });
    session.OnTextMessage = [&session](const std::string& text) {
        fuzz::expect(text.size() <= SignCore::TElWebSocketServer::kMaxMessageBytes, "messages keep the bound");
        session.SendText("Response: " + text);
    };
    std::uint8_t buffer[16384];
    while (!input.empty() && !session.Closed()) {
        const std::size_t n = input.next(buffer, sizeof buffer);
        session.Feed(buffer, n);
    }
    fuzz::expect(session.Closed() == closed, "the session knows it closed");
    return 0;
}
