#include "toolkit/websocket.h"

#include <openssl/sha.h>

#include "text/text.h"

namespace SignCore {

namespace {

constexpr int kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

constexpr std::uint16_t kProtocolError = 1002, kNotUtf8 = 1007, kTooBig = 1009;

bool known_opcode(int opcode) {
    switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong: return true;
    default: return false;
    }
}

// The codes a peer may put in its close: the defined ones other than those
// reserved for reporting (1005, 1006, 1015) and 1004, registered ones up to
// 1014, and those left to libraries and applications (3000 to 4999).
bool valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool valid_utf8(std::string_view text) {
    sealdesk::Utf8Checker checker;
    checker.feed(text);
    return checker.complete();
}

}  // namespace

TElWebSocketServer::TElWebSocketServer(std::function<void(const void*, std::size_t)> write, std::function<void()> close)
    : write_(std::move(write)), close_(std::move(close)) {}

std::string TElWebSocketServer::AcceptKey(const std::string& client_key) {
    const std::string text = client_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return sealdesk::base64_encode(digest, sizeof digest);
}

void TElWebSocketServer::SendFrame(int opcode, const std::string& payload) {
    if (closed_) return;
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
    }
    frame += payload;
    write_(frame.data(), frame.size());
}

void TElWebSocketServer::SendText(const std::string& text) { SendFrame(kText, text); }

bool TElWebSocketServer::SendPing(const std::string& payload) {
    if (closed_ || payload.size() > kMaxControlBytes) return false;
    SendFrame(kPing, payload);
    return true;
}

void TElWebSocketServer::CloseWith(std::uint16_t code) {
    if (closed_) return;
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    SendFrame(kClose, payload);
    closed_ = true;
    input_.clear();
    message_.clear();
    close_();
}

void TElWebSocketServer::Feed(const std::uint8_t* data, std::size_t size) {
    if (closed_) return;
    input_.append(reinterpret_cast<const char*>(data), size);
    for (;;) {
        if (closed_ || input_.size() < 2) return;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input_[i]); };
        const bool fin = byte(0) & 0x80;
        const int opcode = byte(0) & 0x0F;
        const bool masked = byte(1) & 0x80;
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        // Everything the first two bytes can tell is judged before waiting
        // for the rest, so a bad frame is refused however long it claims to be.
        if (byte(0) & 0x70) return CloseWith(kProtocolError);  // no extension was agreed
        if (!known_opcode(opcode)) return CloseWith(kProtocolError);
        if (opcode & 0x8) {
            // Control frames come whole and short, also inside a message.
            if (!fin || length > kMaxControlBytes) return CloseWith(kProtocolError);
        } else if ((opcode == kContinuation) != in_message_) {
            // A continuation needs a message to go on; a new message needs
            // the last one finished.
            return CloseWith(kProtocolError);
        }
        // Clients must mask every frame.
        if (!masked) return CloseWith(kProtocolError);
        if (length == 126) {
            if (input_.size() < 4) return;
            length = (std::uint64_t{byte(2)} << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (input_.size() < 10) return;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
            header = 10;
            if (length >> 63) return CloseWith(kProtocolError);  // the top bit must be clear
        }
        if (length > kMaxMessageBytes || message_.size() + length > kMaxMessageBytes) return CloseWith(kTooBig);
        if (input_.size() < header + 4 + length) return;
        const std::uint8_t* mask = reinterpret_cast<const std::uint8_t*>(input_.data()) + header;
        std::string payload = input_.substr(header + 4, static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        input_.erase(0, header + 4 + static_cast<std::size_t>(length));
        last_activity_ = std::chrono::steady_clock::now();
        if (!HandleFrame(fin, opcode, payload)) return;
    }
}

bool TElWebSocketServer::HandleClose(const std::string& payload) {
    // Empty, or a two-byte code the client may send and a UTF-8 reason.
    if (payload.size() == 1) {
        CloseWith(kProtocolError);
        return false;
    }
    if (!payload.empty()) {
        const std::uint16_t code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                              static_cast<std::uint8_t>(payload[1]));
        if (!valid_close_code(code)) {
            CloseWith(kProtocolError);
            return false;
        }
        if (!valid_utf8(std::string_view(payload).substr(2))) {
            CloseWith(kNotUtf8);
            return false;
        }
    }
    CloseWith(1000);
    return false;
}

// Feed has already checked the frame against the message in progress.
bool TElWebSocketServer::HandleFrame(bool fin, int opcode, std::string& payload) {
    switch (opcode) {
    case kContinuation: message_ += payload; break;
    case kText:
    case kBinary:  // accepted, but only text messages are answered
        in_message_ = true;
        message_ = payload;
        message_kind_text_ = opcode == kText;
        message_text_ = {};
        break;
    case kClose: return HandleClose(payload);
    case kPing: SendFrame(kPong, payload); return true;
    default: return true;  // a pong
    }
    // Text is checked as it comes, so a character split between two
    // fragments passes and a bad byte ends the session at once.
    if (message_kind_text_ && (!message_text_.feed(payload) || (fin && !message_text_.complete()))) {
        CloseWith(kNotUtf8);
        return false;
    }
    if (fin) {
        in_message_ = false;
        std::string text;
        text.swap(message_);
        if (message_kind_text_ && OnTextMessage) OnTextMessage(text);
    }
    return !closed_;
}

}  // namespace SignCore
