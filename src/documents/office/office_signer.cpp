#include "documents/office/office_signer.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/result_codes.h"
#include "certificates/selection.h"
#include "documents/office/compound_signature.h"
#include "documents/office/odf_signature.h"
#include "documents/office/office_error.h"
#include "documents/office/package_signature.h"
#include "documents/office/zip_package.h"

namespace sealdesk {
namespace {

using namespace office;
namespace code = codes::office_signing;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The signing steps after the copy; raises OfficeError.
void sign_work_file(const std::string& work_path, const Selection& selection) {
    const std::time_t now = std::time(nullptr);
    if (is_compound_file(work_path)) {
        CompoundFile file(work_path);
        if (file.encrypted()) raise_encrypted("encrypted compound file");
        file.sign(selection, now);
        return;
    }
    std::optional<ZipPackage> package = ZipPackage::open(work_path);
    if (!package) raise_failed("not a package");
    const PackageKind kind = package_kind(*package);
    if (kind != PackageKind::None) {
        sign_package(*package, kind, selection, now);
    } else if (is_open_document(*package)) {
        if (open_document_encrypted(*package)) raise_encrypted("encrypted OpenDocument package");
        sign_open_document(*package, selection, now);
    } else {
        say("Failed to sign");
        raise_failed("no known format");
    }
    package->commit();
}

}  // namespace

std::u16string sign_office_file(const std::string& input_path, const std::string& work_path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(input_path, error) ||
        !std::filesystem::copy_file(input_path, work_path, std::filesystem::copy_options::overwrite_existing, error))
        return std::u16string(code::kFileCopyFailed);

    ensure_certificate(CertificateKind::Toolkit);
    const Selection selection = current_selection();
    if (!selection.toolkit_certificate || !selection.certificate) return std::u16string(code::kNoCertificate);

    try {
        sign_work_file(work_path, selection);
    } catch (const OfficeError& e) {
        if (e.code() == code::kEncrypted) say("The document is encrypted and cannot be signed");
        if (e.code() == code::kNotSignable) say("Cannot sign document");
        std::fprintf(stderr, "Office signing: %s\n", e.what());
        return std::u16string(e.code());
    } catch (const std::bad_alloc&) {
        return std::u16string(code::kSigningFailed);
    }
    return std::u16string(codes::kSuccess);
}

}  // namespace sealdesk
