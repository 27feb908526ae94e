#include "documents/pdf/pdf_signing.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "base/result_codes.h"
#include "certificates/selection.h"
#include "documents/pdf/pdf_document_signer.h"
#include "platform/work_files.h"
#include "state/last_error.h"
#include "state/service_state.h"
#include "state/session.h"
#include "state/user_files.h"
#include "text/text.h"

namespace sealdesk {
namespace {

namespace pdf_codes = codes::pdf_signing;

void progress(bool on) {
    if (on) std::cout << '.' << std::flush;
}

// Both cores: copy, open, pick the certificate, then the four signing steps.
std::u16string sign_core(documents::PdfSignatureRequest request, const std::u16string& input_path,
                         const std::u16string& work_path) {
    const bool dots = request.dots;
    progress(dots);
    std::string input, work;
    try {
        input = to_utf8(input_path);
        work = to_utf8(work_path);
    } catch (const bad_conversion&) {
        return std::u16string(pdf_codes::kFileCopyFailed);
    }
    std::error_code copy_error;
    std::filesystem::copy_file(input, work, std::filesystem::copy_options::overwrite_existing, copy_error);
    if (copy_error) return std::u16string(pdf_codes::kFileCopyFailed);
    progress(dots);

    // Each signing keeps its own time: /M, the CMS signing time and the
    // box's text line all show the same second.
    request.signing_time = std::time(nullptr);
    documents::PdfDocumentSigner signer(std::move(request));
    ResultCode code = signer.open(work);
    if (code == codes::kSuccess) {
        ensure_certificate(CertificateKind::Toolkit);
        platform::KeyUse key_use = platform::KeyUse::Done;
        std::optional<documents::SigningIdentity> identity = documents::signing_identity(current_selection(), key_use);
        if (!identity) return std::u16string(pdf_codes::kNoCertificate);
        progress(dots);
        code = documents::sign_document(signer, work, *identity);
        if (code == codes::kSuccess) progress(dots);
    }
    if (code == pdf_codes::kToolkitError) {
        // The selection is dropped, so the next signing starts with a fresh
        // choice of certificate.
        std::cerr << "PDF signing failed: " << signer.failure() << std::endl;
        release_selection();
    }
    return std::u16string(code);
}

// The extension rule of "/signPDF": the text after the last "." (or the
// whole text without one), lower-cased byte by byte, must be "pdf".
bool pdf_extension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "pdf";
}

}  // namespace

std::u16string sign_pdf_placed(int page_index, int offset_x, int offset_y, int width, int height,
                               const std::u16string& input_path, const std::u16string& work_path,
                               const std::u16string& logo_path, const std::string& reason) {
    documents::PdfSignatureRequest request;
    request.placed = true;
    request.placement = {page_index, offset_x, offset_y, width, height};
    try {
        request.logo_path = to_utf8(logo_path);
    } catch (const bad_conversion&) {
        request.logo_path.clear();
    }
    request.reason = reason;
    return sign_core(request, input_path, work_path);
}

std::u16string sign_pdf_file(bool invisible, const std::u16string& input_path, const std::u16string& work_path) {
    documents::PdfSignatureRequest request;
    request.invisible = invisible;
    request.dots = true;
    return sign_core(request, input_path, work_path);
}

int sign_pdf(std::string& result, const std::string& input_file, const std::string& output_file,
             const std::string& logo_file, const std::string& reason, int page_index, int offset_x, int offset_y,
             int width, int height, const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, pdf_codes::kBadSession);
    std::u16string input, output, logo;
    try {
        input = from_utf8(input_file);
        output = from_utf8(output_file);
        logo = from_utf8(logo_file);
    } catch (const bad_conversion&) {
        // A path that is not UTF-8 names no file: nothing is touched.
        return fail_with(result, pdf_codes::kFileCopyFailed);
    }
    if (!pdf_extension(input_file)) return fail_with(result, pdf_codes::kNotPdf);

    std::optional<platform::WorkFile> work_file;
    try {
        work_file.emplace(".pdf");
        work_file->close();
    } catch (const std::system_error&) {
        return fail_with(result, pdf_codes::kFileCopyFailed);
    }
    const std::string& work = work_file->path();
    const std::u16string code =
        sign_pdf_placed(page_index, offset_x, offset_y, width, height, input, from_utf8(work), logo, reason);
    if (code != codes::kSuccess) return fail_with(result, code);
    std::error_code copy_error;
    if (output_file.empty()) {
        copy_error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        std::filesystem::copy_file(work, output_file, std::filesystem::copy_options::overwrite_existing, copy_error);
    }
    if (copy_error) return fail_with(result, pdf_codes::kFileCopyFailed);
    // The signed copy is the user's own work: it may be uploaded without
    // asking again.
    remember_user_file(output_file);
    std::error_code remove_error;
    if (!std::filesystem::remove(work, remove_error) || remove_error)
        return fail_with(result, pdf_codes::kFileCopyFailed);
    last_error_set(output);
    result = utf8_response(output);
    return 0;
}

}  // namespace sealdesk
