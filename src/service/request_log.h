// The request log (serverLog.txt): one entry per request, with its method and
// target. Pages of any origin choose what goes into it, so an entry keeps only
// the start of a long target, shows bytes that could garble a terminal or an
// editor as escapes, and the file is moved aside once it is large.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/streams.h"

namespace sealdesk {

// How much of a method or target an entry keeps.
constexpr std::size_t kLoggedFieldBytes = 4 * 1024;

// The size at which the log file is moved aside and started afresh.
constexpr std::uint64_t kRequestLogCapBytes = 16 * 1024 * 1024;

// TEXT as an entry shows it: its first kLoggedFieldBytes bytes at most, never
// ending inside a character, followed by "...[cut, N bytes in all]" when
// there was more. UTF-8 text stays as it is; each byte that is not part of
// valid UTF-8, each control character (C0, DEL and the two-byte C1 forms) and
// the backslash become "\xHH", so an escape in the log is never the client's.
std::string request_log_field(std::string_view text);

// The entry of one request, the marker line and "Method: M | URL: U".
std::string request_log_entry(std::string_view method, std::string_view target);

// kRequestLogCapBytes, or the value of SEALDESK_LOG_CAP_BYTES when that is a
// positive number: tests lower the cap to see the file moved aside without
// writing 16 MiB.
std::uint64_t request_log_cap();

// The log file at PATH. Before a text would take it past CAP bytes, PATH
// becomes PATH.1 (replacing an earlier one) and a new PATH begins, so the two
// never hold much more than twice CAP. A text that alone passes CAP still
// goes whole into a fresh file.
//
// Safe to call from every connection thread at once, and cheap to: each text
// is one write to a file opened for appending, so texts never mix, and the
// appends share the lock; only moving the file aside takes it alone. (A lock
// held across the write made the connections queue behind each other on
// every request.) Texts written at the same moment as the move may pass CAP
// by their own size.
class RequestLogFile {
public:
    // Empties PATH (and drops PATH.1 of an earlier start); raises
    // SBException when PATH cannot be made.
    RequestLogFile(std::string path, std::uint64_t cap);
    ~RequestLogFile();
    RequestLogFile(const RequestLogFile&) = delete;
    RequestLogFile& operator=(const RequestLogFile&) = delete;

    // Raises SBException when the text cannot be written; once a new file
    // could not be made, writes nothing.
    void Append(const std::string& text);

private:
    // Takes the lock alone and moves the file aside when TEXT_SIZE more
    // bytes would still take it past the cap.
    void MoveAside(std::size_t text_size);

    std::string path_;
    std::uint64_t cap_;
    SignCore::TElSharedResource lock_;  // shared: appends; alone: the move
    std::unique_ptr<SignCore::TFileStream> stream_;
    std::atomic<std::uint64_t> size_{0};
};

}  // namespace sealdesk
