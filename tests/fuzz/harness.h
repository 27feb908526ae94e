// What the fuzz targets of the toolkit server share: the cutting of an input
// into the pieces one receive call hands over, and a connection that drives a
// TElHTTPSServer the way the service's connection thread does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "expect.h"
#include "toolkit/http_server.h"
#include "toolkit/sb_exception.h"
#include "toolkit/streams.h"
#include "toolkit/websocket.h"

namespace fuzz {

// The bytes a client sends, handed out in pieces as the socket would. The
// first input byte sets the pieces' largest size (0: as much as is asked for),
// so that the fuzzer tries every way a request, a frame or a record can be
// split across reads; the rest is the stream. A target that reads other bits
// of the first byte leaves them out with `size_bits`.
class Pieces {
public:
    Pieces(const std::uint8_t* data, std::size_t size, std::uint8_t size_bits = 0xFF) {
        if (size == 0) return;
        largest_ = data[0] & size_bits;
        data_ = data + 1;
        size_ = size - 1;
    }

    bool empty() const { return offset_ == size_; }

    // Copies the next piece, at most `max` bytes, into `buffer`.
    std::size_t next(std::uint8_t* buffer, std::size_t max) {
        std::size_t take = size_ - offset_;
        if (largest_ != 0) {
            state_ = state_ * 1103515245u + 12345u;
            take = std::min<std::size_t>(take, 1 + (state_ >> 16) % largest_);
        }
        take = std::min(take, max);
        if (take == 0) return 0;
        std::memcpy(buffer, data_ + offset_, take);
        offset_ += take;
        return take;
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
    unsigned largest_ = 0;
    std::uint32_t state_ = 1;
};

// A TElHTTPSServer with the handlers of the service's connection: the head
// starts a request, a request without body is answered at once, a body is
// collected until complete and then answered (here: echoed), the connection
// closes after the answer unless kept alive, and WebSocket text is answered.
// Along the way it checks what the server promises its handlers.
class ServiceLikeConnection {
public:
    explicit ServiceLikeConnection(SignCore::TElMemoryCertStorage* storage = nullptr) {
        server_.UseTLS = storage != nullptr;
        server_.CertStorage = storage;
        server_.OnSend = [this](const std::uint8_t* data, std::size_t size) { HandleSend(data, size); };
        server_.OnCloseConnection = [this](int) {
            expect(!closed_, "the close is told once");
            closed_ = true;
        };
        server_.OnRequest = [this](SignCore::TElHTTPServerRequest& request, bool& handled) {
            HandleRequest(request, handled);
        };
        server_.OnData = [this](const std::uint8_t* data, std::size_t size) { HandleData(data, size); };
        server_.OnDataComplete = [this] {
            expect(collecting_, "a body completes only after its request's head");
            Respond();
        };
        server_.OnTLSError = [](int, bool, bool) {};
        server_.OnWebSocketSessionReady = [this](SignCore::TElWebSocketServer* session) {
            expect(!collecting_, "no request is open when the session starts");
            session->OnTextMessage = [session](const std::string& text) { session->SendText("Response: " + text); };
        };
    }

    ~ServiceLikeConnection() { server_.DetachEvents(); }

    SignCore::TElHTTPSServer& server() { return server_; }
    bool closed() const { return closed_; }
    // Every byte the server sent, in order.
    const std::string& sent() const { return sent_; }

    // One read of the connection thread: DataAvailable, with the exceptions
    // the connection thread takes as the end of the connection. Returns
    // false once the connection is over.
    bool Read() {
        if (!server_.Active()) return false;
        try {
            server_.DataAvailable();
        } catch (const std::exception& e) {
            expect(SignCore::is_toolkit_exception(e), "only toolkit errors leave DataAvailable");
            return false;
        }
        return server_.Active();
    }

    // What the connection thread does once its loop is over: a session still
    // open is closed.
    void End() {
        try {
            if (server_.SessionActive()) server_.Close(false);
        } catch (const std::exception& e) {
            expect(SignCore::is_toolkit_exception(e), "only toolkit errors leave Close");
        }
        expect(closed_ || !server_.SessionActive(), "an ended connection is closed");
    }

private:
    void HandleSend(const std::uint8_t* data, std::size_t size) {
        expect(!closed_, "nothing is sent after the close was told");
        expect(size > 0, "no empty sends");
        sent_.append(reinterpret_cast<const char*>(data), size);
    }

    void HandleRequest(SignCore::TElHTTPServerRequest& request, bool& handled) {
        expect(!collecting_, "a new request starts only after the last one's body");
        expect(!closed_, "no request after the close");
        params_.Assign(&request);
        expect(request.ContentLength >= 0, "lengths are not negative");
        expect(static_cast<std::uint64_t>(request.ContentLength) <= SignCore::TElHTTPSServer::kMaxBodyBytes,
               "a body over the bound is refused before its request starts");
        const std::string& url = params_.URL();
        if (url.empty() || url[0] != '/') params_.SetURL(SignCore::TElURL::Parse(url).Path);
        expect(!params_.URL().empty() && params_.URL()[0] == '/', "a parsed path starts with a slash");
        body_.clear();
        collecting_ = true;
        if (params_.ContentLength() <= 0 && !params_.Chunked() && !params_.ExpectContinue()) Respond();
        handled = true;
    }

    void HandleData(const std::uint8_t* data, std::size_t size) {
        // The server delivers body bytes only inside a request: an upgrade
        // request that announces a body is refused before any of it.
        expect(collecting_, "body bytes belong to a request");
        if (!collecting_) return;
        body_.append(reinterpret_cast<const char*>(data), size);
        if (!params_.Chunked())
            expect(body_.size() <= static_cast<std::uint64_t>(params_.ContentLength()),
                   "no more body than the length announced");
    }

    void Respond() {
        collecting_ = false;
        SignCore::TElHTTPServerResponseParams response;
        response.ContentLength = static_cast<std::int64_t>(body_.size());
        response.KeepAlive = params_.KeepAlive();
        response.AddHeader("Access-Control-Allow-Origin", "*");
        server_.SendResponseHeaders(response);
        SignCore::TMemoryStream stream;
        stream.Write(body_.data(), body_.size());
        stream.Seek(0, SignCore::SeekOrigin::Begin);
        server_.SendResponseBody(stream);
        server_.FinishResponse();
        if (!params_.KeepAlive()) server_.Close(false);
        body_.clear();
    }

    SignCore::TElHTTPSServer server_;
    SignCore::TElHTTPServerRequestParams params_;
    std::string body_;
    std::string sent_;
    bool collecting_ = false;
    bool closed_ = false;
};

}  // namespace fuzz
