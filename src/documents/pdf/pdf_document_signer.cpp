#include "documents/pdf/pdf_document_signer.h"

#include <algorithm>
#include <iostream>

#include "documents/pdf/byte_range_cms.h"
#include "documents/pdf/unicode_font.h"
#include "platform/cert_names.h"
#include "toolkit/certificate.h"

namespace sealdesk::documents {
namespace {

namespace pdf_codes = codes::pdf_signing;

X509* signer_certificate(const SigningIdentity& identity) {
    return identity.selection.toolkit_certificate ? identity.selection.toolkit_certificate->Handle() : nullptr;
}

}  // namespace

ResultCode PdfDocumentSigner::open(const std::string& work_path) {
    try {
        document_ = std::make_unique<pdf::PdfSigner>(work_path);
        return codes::kSuccess;
    } catch (const pdf::PdfError& e) {
        failure_ = e.what();
        if (e.kind == pdf::PdfError::Kind::Encrypted) {
            std::cout << "The document is encrypted and cannot be signed" << std::endl;
            return pdf_codes::kEncrypted;
        }
        return pdf_codes::kToolkitError;
    } catch (const std::exception& e) {
        failure_ = e.what();
        return pdf_codes::kToolkitError;
    }
}

ResultCode PdfDocumentSigner::prepare(const std::string& work_path, const SigningIdentity& identity) {
    if (!document_)
        if (ResultCode code = open(work_path); code != codes::kSuccess) return code;
    X509* certificate = signer_certificate(identity);
    if (!certificate) return pdf_codes::kNoCertificate;
    try {
        pdf::SignatureContent content;
        content.signing_time = request_.signing_time;
        if (request_.placed) {
            // Page numbers below 1 sign the first page, beyond the document
            // the last one.
            const int count = document_->page_count();
            content.page = std::min(std::max(request_.placement.page_index - 1, 0), count - 1);
            content.reason = request_.reason;
        }
        if (!request_.invisible) {
            double corner[2];
            document_->media_box_lower_left(content.page, corner);
            pdf::SignatureWidget widget = request_.placed
                                              ? pdf::compose_signature_widget(corner, request_.placement,
                                                                              request_.logo_path, pdf::font_base_path())
                                              : pdf::compose_signature_widget(corner, pdf::font_base_path());
            const std::u16string name =
                pdf::signer_display_name(platform::name_to_x500_reverse(X509_get_subject_name(certificate)));
            pdf::add_signature_text(widget, name, request_.signing_time);
            content.widget = std::move(widget);
        }
        if (request_.dots) std::cout << '.' << std::flush;
        document_->prepare(content, certificate);
        return codes::kSuccess;
    } catch (const std::exception& e) {
        failure_ = e.what();
        return pdf_codes::kToolkitError;
    }
}

Bytes PdfDocumentSigner::digest() {
    try {
        const std::array<std::uint8_t, 32> value = document_->digest();
        return Bytes(value.begin(), value.end());
    } catch (const std::exception& e) {
        // An empty digest makes sign refuse.
        failure_ = e.what();
        return {};
    }
}

ResultCode PdfDocumentSigner::sign(const SigningIdentity& identity, const Bytes& digest) {
    X509* certificate = signer_certificate(identity);
    if (!certificate) return pdf_codes::kNoCertificate;
    if (digest.size() != 32 || !identity.key) return pdf_codes::kToolkitError;
    std::array<std::uint8_t, 32> value{};
    std::copy(digest.begin(), digest.end(), value.begin());
    const bool signed_ok = identity.key([&](EVP_PKEY* key) {
        try {
            signature_ = pdf::sign_digest(certificate, key, value, request_.signing_time);
            return true;
        } catch (const std::exception& e) {
            failure_ = e.what();
            return false;
        }
    });
    if (!signed_ok) {
        if (failure_.empty()) failure_ = "the token's key could not be used";
        return pdf_codes::kToolkitError;
    }
    return codes::kSuccess;
}

ResultCode PdfDocumentSigner::embed() {
    try {
        document_->embed(signature_);
        return codes::kSuccess;
    } catch (const std::exception& e) {
        failure_ = e.what();
        return pdf_codes::kToolkitError;
    }
}

}  // namespace sealdesk::documents
