#include "transfer/upload_operations.h"

#include <memory>
#include <optional>
#include <system_error>

#include "platform/work_files.h"
#include "state/last_error.h"
#include "state/service_state.h"
#include "state/session.h"
#include "text/text.h"
#include "transfer/curl_upload.h"
#include "transfer/export_guard.h"
#include "transfer/upload_name.h"
#include "transfer/upload_source.h"

namespace sealdesk {
namespace {

std::optional<std::u16string> wide_path(const std::string& utf8_path) {
    try {
        return from_utf8(utf8_path);
    } catch (const bad_conversion&) {
        return std::nullopt;
    }
}

// The private copy of a file the page asked to send, made only when the file
// may go to `host` (see export_guard.h). Nothing when the file cannot be
// read, the user refused, or no copy could be written.
std::unique_ptr<platform::WorkFile> guarded_copy(const std::string& utf8_path, std::u16string_view path,
                                                 const std::string& host) {
    UploadSource source(utf8_path);
    if (!source.ok()) return nullptr;
    // An address nothing could be sent to needs no question: the transfer
    // fails on its own, and no byte leaves.
    if (!host.empty() && !may_send(source, path, host)) return nullptr;
    try {
        auto copy = std::make_unique<platform::WorkFile>();
        if (!source.copy_to(*copy)) return nullptr;
        return copy;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}  // namespace

int upload_http(std::string& result, const std::string& url, const std::string& file_path,
                const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, codes::upload_http::kBadSession);
    const std::optional<std::u16string> path = wide_path(file_path);
    if (!path) return fail_with(result, codes::upload_http::kFileCopyFailed);
    const auto copy = guarded_copy(file_path, *path, upload_target_host(url, "http,https"));
    if (!copy) return fail_with(result, codes::upload_http::kFileCopyFailed);
    const std::string name = MakeUploadName(*path);
    std::string reply;
    switch (HttpUploadFile(copy->path(), name, url, reply)) {
    case UploadStatus::file_unreadable: return fail_with(result, codes::upload_http::kCopyUnreadable);
    case UploadStatus::transfer_failed: return fail_with(result, codes::upload_http::kTransferFailed);
    case UploadStatus::sent: break;
    }
    last_error_set(u"");
    result = "\xEF\xBB\xBF" + reply;
    return 0;
}

int upload_ftp(std::string& result, const std::string& password, const std::string& user, const std::string& url,
               const std::string& file_path, const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, codes::upload_ftp::kBadSession);
    const std::optional<std::u16string> path = wide_path(file_path);
    if (!path) return fail_with(result, codes::upload_ftp::kFileCopyFailed);
    const auto copy = guarded_copy(file_path, *path, upload_target_host(url, "ftp,ftps"));
    if (!copy) return fail_with(result, codes::upload_ftp::kFileCopyFailed);
    const std::string name = MakeUploadName(*path);
    switch (FtpUploadFile(copy->path(), name, url, user, password)) {
    case UploadStatus::file_unreadable: return fail_with(result, codes::upload_ftp::kCopyUnreadable);
    case UploadStatus::transfer_failed: return fail_with(result, codes::upload_ftp::kTransferFailed);
    case UploadStatus::sent: break;
    }
    last_error_set(codes::kSuccess);
    result = utf8_response(codes::kSuccess);
    return 0;
}

int set_upload_info(std::string& result, const std::string& url, int file_size, const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, codes::settings::kBadSession);
    service_state().write([&](ServiceStateData& data) { data.upload = {url, static_cast<std::int32_t>(file_size)}; });
    last_error_set(codes::kSuccess);
    result = utf8_response(codes::kSuccess);
    return 0;
}

}  // namespace sealdesk
