// The two transfers of an upload, on libcurl, through the desktop's proxy.
//
// Every transfer is bounded: 30 s to connect, abandoned when it moves less
// than 1 byte per second for 60 s, and ended at once when the service stops
// (the stop of the calling request, see platform/current_request.h). The file is
// streamed from disk, so memory does not grow with its size.
#pragma once

#include <cstddef>
#include <string>

namespace sealdesk {

enum class UploadStatus {
    sent,             // the exchange completed (whatever status the server answered)
    file_unreadable,  // the file could not be opened or its size read
    transfer_failed,  // any libcurl error: address, connection, TLS, time-out, stop
};

// The longest server reply an HTTP upload keeps; a longer one fails the
// transfer rather than the process's memory.
constexpr std::size_t kMaxUploadReply = std::size_t{64} << 20;

// POSTs the bytes of the file at `path` (UTF-8) as the raw request body to
// `url` (http or https only), with the headers
//   Content-Type:application/octet-stream
//   Content-Disposition: form-data; name="file"; filename="NAME"
// NAME being content_disposition_name(name). HTTPS verifies the server with
// libcurl's defaults and the system's certificate store. On `sent`, `reply`
// holds the reply body as received (any status); otherwise it is empty.
// Writes "Upload OK." to standard output on success and libcurl's error
// text to standard error on failure.
UploadStatus HttpUploadFile(const std::string& path, const std::string& name, const std::string& url,
                            std::string& reply);

// Stores the bytes of the file at `path` (UTF-8) on an FTP server (ftp or
// ftps) as `url` + "/" (unless `url` ends with one) + `name` percent-encoded,
// logged in as `user` with `password`. libcurl's protocol trace goes to
// standard error, the password masked; "." goes to standard output on
// success.
UploadStatus FtpUploadFile(const std::string& path, const std::string& name, const std::string& url,
                           const std::string& user, const std::string& password);

// The URL an FTP upload of `name` to `url` stores to.
std::string ftp_target_url(const std::string& url, const std::string& name);

// The host part of `url` when libcurl would send over it with one of
// `schemes` (comma-separated, e.g. "http,https"), a URL without a scheme
// guessed as libcurl guesses it; empty otherwise (no URL, an unparsable one,
// another scheme, no host).
std::string upload_target_host(const std::string& url, const char* schemes);

}  // namespace sealdesk
