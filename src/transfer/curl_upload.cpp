#include "transfer/curl_upload.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/current_request.h"
#include "transfer/transfer_handles.h"
#include "transfer/desktop_proxy.h"
#include "transfer/upload_name.h"
#include "transfer/upload_source.h"

namespace sealdesk {
namespace {

constexpr long kConnectSeconds = 30;
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* reply_text) {
    auto* reply = static_cast<std::string*>(reply_text);
    const std::size_t bytes = size * count;
    if (bytes > kMaxUploadReply - reply->size()) return 0;  // libcurl fails the transfer
    reply->append(data, bytes);
    return bytes;
}

int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return request_stop_requested() ? 1 : 0; }

// What both transfers share: target, allowed protocols, proxy, bounds.
CurlEasy new_transfer(const std::string& url, const char* protocols) {
    global_init();
    CurlEasy handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only the protocols of this upload: a page must not make an upload
    // write a local file (file://) or speak another protocol.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // Always set, so that libcurl never reads proxy variables on its own:
    // libproxy has already applied them, bypass list included.
    const std::string proxy = desktop_proxy_for(url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_check);
    return handle;
}

// libcurl's protocol trace as its verbose mode writes it, but with the FTP
// password masked: standard error ends up in logs.
int ftp_trace(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    const char* prefix = nullptr;
    switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;
    }
    std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT && text.rfind("PASS ", 0) == 0) text = "PASS ****\r\n";
    std::fprintf(stderr, "%s%.*s", prefix, static_cast<int>(text.size()), text.data());
    return 0;
}

UploadStatus perform(CURL* handle) {
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(code));
        return UploadStatus::transfer_failed;
    }
    return UploadStatus::sent;
}

}  // namespace

UploadStatus HttpUploadFile(const std::string& path, const std::string& name, const std::string& url,
                            std::string& reply) {
    reply.clear();
    UploadSource source(path);
    if (!source.ok()) return UploadStatus::file_unreadable;
    CurlEasy handle = new_transfer(url, "http,https");
    if (!handle) return UploadStatus::transfer_failed;
    CURL* h = handle.get();

    CurlSlist headers(curl_slist_append(nullptr, "Content-Type:application/octet-stream"));
    const std::string disposition =
        "Content-Disposition: form-data; name=\"file\"; filename=\"" + content_disposition_name(name) + "\"";
    if (!headers || !curl_slist_append(headers.get(), disposition.c_str())) return UploadStatus::transfer_failed;

    // The body streams from the file: the size goes up front, the bytes as
    // libcurl asks for them. The request on the wire is that of a body given
    // whole, but memory no longer grows with the file.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, UploadSource::read);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_reply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);

    const UploadStatus status = perform(h);
    if (status != UploadStatus::sent) {
        reply.clear();
        return status;
    }
    std::printf("Upload OK.\n");
    std::fflush(stdout);
    return status;
}

std::string ftp_target_url(const std::string& url, const std::string& name) {
    std::string target = url;
    if (target.empty() || target.back() != '/') target += '/';
    CurlText escaped(curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size())));
    if (escaped) target += escaped.get();
    return target;
}

UploadStatus FtpUploadFile(const std::string& path, const std::string& name, const std::string& url,
                           const std::string& user, const std::string& password) {
    UploadSource source(path);
    if (!source.ok()) return UploadStatus::file_unreadable;
    const std::string target = ftp_target_url(url, name);
    CurlEasy handle = new_transfer(target, "ftp,ftps");
    if (!handle) return UploadStatus::transfer_failed;
    CURL* h = handle.get();
    // Name and password apart: a ":" in the name cannot move the split.
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, UploadSource::read);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.size()));
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, ftp_trace);

    const UploadStatus status = perform(h);
    if (status == UploadStatus::sent) {
        std::printf(".");
        std::fflush(stdout);
    }
    return status;
}

std::string upload_target_host(const std::string& url, const char* schemes) {
    if (url.empty()) return {};
    global_init();
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return {};
    char* scheme_text = nullptr;
    char* host_text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0) != CURLUE_OK) return {};
    CurlText scheme(scheme_text);
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_text, 0) != CURLUE_OK) return {};
    CurlText host(host_text);
    const std::string_view allowed(schemes);
    const std::string_view wanted(scheme.get());
    std::size_t start = 0;
    while (start <= allowed.size()) {
        std::size_t end = allowed.find(',', start);
        if (end == std::string_view::npos) end = allowed.size();
        if (allowed.substr(start, end - start) == wanted) return host.get();
        start = end + 1;
    }
    return {};
}

}  // namespace sealdesk
