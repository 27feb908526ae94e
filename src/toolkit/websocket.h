// The server side of a WebSocket session (RFC 6455) on an upgraded
// connection: unmasks client frames, joins fragmented messages, answers pings
// and the closing handshake, and sends unmasked text frames. A client that
// breaks the framing rules gets a close with 1002, text that is not UTF-8 a
// close with 1007, and the session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "text/text.h"

namespace SignCore {

class TElWebSocketServer {
public:
    // Longest message the session takes; a longer one closes it (1009).
    static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
    // Longest payload of a ping, pong or close.
    static constexpr std::size_t kMaxControlBytes = 125;

    // `write` sends bytes on the connection; `close` ends the connection once
    // the closing handshake has been sent.
    TElWebSocketServer(std::function<void(const void*, std::size_t)> write, std::function<void()> close);

    std::function<void(const std::string& text)> OnTextMessage;

    void SendText(const std::string& text);
    // Asks the client for a pong: whether it is still there shows in
    // LastActivity(). False, and nothing sent, when the session is closed or
    // the payload is longer than kMaxControlBytes.
    bool SendPing(const std::string& payload = {});
    void Feed(const std::uint8_t* data, std::size_t size);
    bool Closed() const { return closed_; }
    // When the last whole frame (of any kind, a pong too) came from the
    // client; the session's start until then. Read on the thread that feeds.
    std::chrono::steady_clock::time_point LastActivity() const { return last_activity_; }

    // The Sec-WebSocket-Accept value for a client's key.
    static std::string AcceptKey(const std::string& client_key);

private:
    void SendFrame(int opcode, const std::string& payload);
    void CloseWith(std::uint16_t code);
    bool HandleFrame(bool fin, int opcode, std::string& payload);
    bool HandleClose(const std::string& payload);

    std::function<void(const void*, std::size_t)> write_;
    std::function<void()> close_;
    std::string input_;
    std::string message_;
    sealdesk::Utf8Checker message_text_;  // of the text message being joined
    bool in_message_ = false;
    bool message_kind_text_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

}  // namespace SignCore
