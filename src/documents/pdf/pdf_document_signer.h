// The PDF signer in the shape the document signers share: prepare appends
// the incremental update with a placeholder (signature dictionary, widget,
// appearance, changed page and form), digest hashes the two byte ranges,
// sign makes the CMS on the token, embed writes it into the placeholder.
// Codes are those of base/result_codes.h, codes::pdf_signing.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "documents/document_signer.h"
#include "documents/pdf/pdf_signer.h"
#include "documents/pdf/signature_widget.h"

namespace sealdesk::documents {

// What one PDF signing asks for besides the signer.
struct PdfSignatureRequest {
    // true: the caller's page, box, logo and reason ("/signPDF"); false: the
    // first page, the fixed box or none (file signing).
    bool placed = false;
    bool invisible = false;
    pdf::Placement placement;  // page counted from 1, as received
    std::string logo_path;     // may be empty
    std::string reason;        // bytes as received
    std::time_t signing_time = 0;
    // The file-signing core's progress marks: one "." after the box.
    bool dots = false;
};

class PdfDocumentSigner : public DocumentSigner {
public:
    explicit PdfDocumentSigner(PdfSignatureRequest request) : request_(std::move(request)) {}

    // Opens the work file before any certificate is asked for, so that an
    // encrypted or unreadable document is refused first: kEncrypted (the
    // line "The document is encrypted and cannot be signed" goes to standard
    // output) or kToolkitError.
    ResultCode open(const std::string& work_path);

    ResultCode prepare(const std::string& work_path, const SigningIdentity& identity) override;
    Bytes digest() override;
    ResultCode sign(const SigningIdentity& identity, const Bytes& digest) override;
    ResultCode embed() override;

    // Why the latest step failed, for the diagnostic line.
    const std::string& failure() const { return failure_; }

private:
    PdfSignatureRequest request_;
    std::unique_ptr<pdf::PdfSigner> document_;
    std::vector<std::uint8_t> signature_;
    std::string failure_;
};

}  // namespace sealdesk::documents
