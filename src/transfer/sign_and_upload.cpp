// "/signAndUpload": sign a file by its kind and post the signed copy to the
// upload address that "/setUploadInfo" recorded.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "documents/office/office_signer.h"
#include "documents/pdf/pdf_signing.h"
#include "documents/xml/xml_signing.h"
#include "platform/work_files.h"
#include "state/last_error.h"
#include "state/service_state.h"
#include "state/session.h"
#include "text/text.h"
#include "transfer/curl_upload.h"
#include "transfer/export_guard.h"
#include "transfer/upload_name.h"
#include "transfer/upload_operations.h"
#include "transfer/upload_source.h"

namespace sealdesk {
namespace {

enum class DocumentKind { pdf, office, xml };

// What each kind's signing core answers when it cannot read its input, and
// when it cannot sign at all.
struct KindCodes {
    ResultCode input_unreadable;
    ResultCode cannot_sign;
};

KindCodes codes_of(DocumentKind kind) {
    switch (kind) {
    case DocumentKind::pdf: return {codes::pdf_signing::kFileCopyFailed, codes::pdf_signing::kToolkitError};
    case DocumentKind::office: return {codes::office_signing::kFileCopyFailed, codes::office_signing::kNotSignable};
    case DocumentKind::xml: return {codes::xml_file_signing::kFileCopyFailed, codes::xml_file_signing::kSigningFailed};
    }
    return {codes::pdf_signing::kFileCopyFailed, codes::pdf_signing::kToolkitError};
}

// The kind of a file by the text after the last "." of its path, compared
// in lower case; nothing for an extension of no signable kind.
std::optional<DocumentKind> kind_of(std::string_view extension) {
    if (extension == "pdf") return DocumentKind::pdf;
    if (extension == "docx" || extension == "doc" || extension == "xls" || extension == "xlsx")
        return DocumentKind::office;
    if (extension == "xml") return DocumentKind::xml;
    return std::nullopt;
}

// Signs `input` into the work file `work` with the core of `kind` (PDF with
// its fixed visible box, Office by the document's format, XML as plain
// whole-document signature); the core's code, "0" on success.
std::u16string sign_by_kind(DocumentKind kind, const std::u16string& input, const std::u16string& work) {
    switch (kind) {
    case DocumentKind::xml: return sign_xml_whole_plain(input, work);
    case DocumentKind::pdf: return sign_pdf_file(false, input, work);
    case DocumentKind::office: return sign_office_file(to_utf8(input), to_utf8(work));
    }
    return std::u16string(codes_of(kind).cannot_sign);
}

// Signs and uploads; the result code, "0" on success with the server's reply
// in `reply`.
std::u16string SignAndUploadFile(const std::string& file_path, std::string& reply) {
    const std::size_t dot = file_path.rfind('.');
    std::string extension = dot == std::string::npos ? file_path : file_path.substr(dot + 1);
    if (extension.empty()) return std::u16string(codes::sign_and_upload::kNoExtension);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::optional<DocumentKind> kind = kind_of(extension);
    if (!kind) return std::u16string(codes::sign_and_upload::kUnknownExtension);
    const KindCodes codes = codes_of(*kind);

    std::u16string input;
    try {
        input = from_utf8(file_path);
    } catch (const bad_conversion&) {
        return std::u16string(codes.input_unreadable);
    }
    const std::size_t slash = input.find_last_of(u"\\/");
    if ((slash == std::u16string::npos ? input.size() : input.size() - slash - 1) > 100)
        return std::u16string(codes::sign_and_upload::kNameTooLong);

    // One reading of the settings for the whole request: the host the user
    // is asked about is the one the file goes to, whatever another page
    // records meanwhile.
    const UploadSettings settings = service_state().read([](const ServiceStateData& data) { return data.upload; });

    // The core reads a private copy of the checked file, so a path swapped
    // after the check cannot bring another file in.
    UploadSource source(file_path);
    if (!source.ok()) return std::u16string(codes.input_unreadable);
    const std::string host = upload_target_host(settings.url, "http,https");
    if (!host.empty() && !may_send(source, input, host))
        return std::u16string(codes::sign_and_upload::kSignedFileUnreadable);
    std::unique_ptr<platform::WorkFile> input_copy;
    std::unique_ptr<platform::WorkFile> signed_file;
    try {
        input_copy = std::make_unique<platform::WorkFile>("." + extension);
        signed_file = std::make_unique<platform::WorkFile>("." + extension);
    } catch (const std::system_error&) {
        return std::u16string(codes.input_unreadable);
    }
    if (!source.copy_to(*input_copy)) return std::u16string(codes.input_unreadable);
    input_copy->close();
    signed_file->close();

    const std::u16string code = sign_by_kind(*kind, from_utf8(input_copy->path()), from_utf8(signed_file->path()));
    if (code != codes::kSuccess) return code;

    struct stat status {};
    const std::int64_t size = ::stat(signed_file->path().c_str(), &status) == 0 ? status.st_size : 0;
    if (settings.size_limit > 0 && size > settings.size_limit) return std::u16string(codes::sign_and_upload::kTooLarge);

    const std::string name = MakeUploadName(input);
    if (settings.url.empty()) return std::u16string(codes::sign_and_upload::kNoUploadUrl);
    switch (HttpUploadFile(signed_file->path(), name, settings.url, reply)) {
    case UploadStatus::file_unreadable: return std::u16string(codes::sign_and_upload::kSignedFileUnreadable);
    case UploadStatus::transfer_failed: return std::u16string(codes::sign_and_upload::kTransferFailed);
    case UploadStatus::sent: break;
    }
    return std::u16string(codes::kSuccess);
}

}  // namespace

int sign_and_upload(std::string& result, const std::string& file_path, const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, codes::sign_and_upload::kBadSession);
    std::string reply;
    const std::u16string code = SignAndUploadFile(file_path, reply);
    if (code != codes::kSuccess) return fail_with(result, code);
    last_error_set(u"");
    result = "\xEF\xBB\xBF" + reply;
    return 0;
}

}  // namespace sealdesk
