/*
 * Turns a request's method and target into a bounded, escaped log entry, and appends entries to a
 * file that is moved aside near its cap. Appends share a reader-writer lock and keep an atomic
 * byte count. Only the move takes the lock alone, and it checks the cap again once it holds the
 * lock.
 */
#include "service/request_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "text/text.h"
#include "toolkit/streams.h"

namespace sealdesk {

using namespace SignCore;

namespace {

void append_escaped(std::string& out, std::string_view bytes) {
    for (const char& c : bytes) {
        out += "\\x";
        out += hex_upper(&c, 1);
    }
}

// A single byte is kept only when printable and not a backslash. A longer valid character is kept
// unless it is a two-byte C1 form.
bool shown_as_is(std::string_view character) {
    if (character.size() == 1) {
        const auto b = static_cast<std::uint8_t>(character[0]);
        return b >= 0x20 && b != 0x7F && b != '\\';
    }
    // U+0080..U+009F: terminals take some of them as controls.
    return !(character.size() == 2 && static_cast<std::uint8_t>(character[0]) == 0xC2 &&
             static_cast<std::uint8_t>(character[1]) < 0xA0);
}

}  // namespace

std::string request_log_field(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = utf8_char_length(text.substr(at));
        // A zero length (the bytes are not valid UTF-8) is taken as one byte, which is always
        // escaped.
        const std::size_t taken = length ? length : 1;
        // This keeps a character from being split. With 4096 as the limit, a 3-byte character at
        // 4095 would end at 4098, so output stops at 4095 and the cut note follows.
        if (at + taken > kLoggedFieldBytes) break;
        const std::string_view character = text.substr(at, taken);
        if (length && shown_as_is(character))
            out += character;
        else
            append_escaped(out, character);
        at += taken;
    }
    if (at < text.size()) out += "...[cut, " + std::to_string(text.size()) + " bytes in all]";
    return out;
}

std::string request_log_entry(std::string_view method, std::string_view target) {
    return "===================OnRequest===================\n"
           "Method: " +
           request_log_field(method) + " | URL: " + request_log_field(target) + "\n\n";
}

std::uint64_t request_log_cap() {
    // The leading digit check makes strtoull refuse leading spaces and a '-' sign, which it would
    // otherwise wrap to a huge value.
    if (const char* value = std::getenv("SEALDESK_LOG_CAP_BYTES"); value && *value >= '0' && *value <= '9') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long cap = std::strtoull(value, &end, 10);
        // The whole value must be digits, must not overflow, and must not be zero.
        if (*end == '\0' && errno == 0 && cap > 0) return cap;
    }
    return kRequestLogCapBytes;
}

RequestLogFile::RequestLogFile(std::string path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {
    std::remove((path_ + ".1").c_str());
    stream_ = std::make_unique<TFileStream>(path_, TFileStream::Mode::CreateAppend);
}

RequestLogFile::~RequestLogFile() = default;

namespace {
bool passes_cap(std::uint64_t size, std::size_t text_size, std::uint64_t cap) {
    // An empty file never passes. With a cap of 100, size 90 and a 20-byte text pass; size 0 and a
    // 200-byte text do not.
    return size > 0 && size + text_size > cap;
}

// A hold of the log's lock, shared or alone, given back however the work
// under it ends.
class Hold {
public:
    Hold(TElSharedResource& lock, bool alone) : lock_(lock), alone_(alone) {
        alone_ ? lock_.WaitToWrite() : lock_.WaitToRead();
    }
    ~Hold() { alone_ ? lock_.DoneWrite() : lock_.DoneRead(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    TElSharedResource& lock_;
    const bool alone_;
};
}  // namespace

void RequestLogFile::MoveAside(std::size_t text_size) {
    Hold hold(lock_, true);
    // Another append may have moved it meanwhile.
    if (!stream_ || !passes_cap(size_.load(), text_size, cap_)) return;
    stream_.reset();
    // Should the rename fail, the log still starts afresh: its size is
    // bounded either way.
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    size_ = 0;
    // If this throws, stream_ stays empty, and Append returns at once from then on.
    stream_ = std::make_unique<TFileStream>(path_, TFileStream::Mode::CreateAppend);
}

void RequestLogFile::Append(const std::string& text) {
    // The shared hold must end before MoveAside takes the lock alone. The second pass then writes,
    // whatever the size.
    for (bool moved = false;; moved = true) {
        {
            Hold hold(lock_, false);
            if (!stream_) return;
            // After a move the text goes in whole, even when it alone passes the cap.
            if (moved || !passes_cap(size_.load(), text.size(), cap_)) {
                // This is atomic because other appends add to it under the same shared hold.
                size_ += text.size();
                stream_->WriteText(text);
                return;
            }
        }
        MoveAside(text.size());
    }
}

}  // namespace sealdesk
