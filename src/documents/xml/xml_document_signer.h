// The XML signer in the shape every document signer has
// (documents/document_signer.h), over a document already loaded: the file
// cores load it before anyone is asked for a certificate, so that a file that
// is not XML fails at once with its own code.
//
//   prepare  the signature element in the document's root (xml_signer.h);
//            the work path is where embed saves the document, or "" to keep
//            it in memory for the caller;
//   digest   the SHA-256 hash of the canonical SignedInfo;
//   sign     that hash signed on the token (PKCS#1 v1.5);
//   embed    the signature value written; the document saved in its own
//            encoding to the work path, when there is one.
//
// Every failure answers `signing_failed` after writing the line "Failed to
// sign data and to save the signature: " and the toolkit's message to
// standard output.
#pragma once

#include <optional>
#include <string>

#include "documents/document_signer.h"
#include "documents/xml/xml_document.h"
#include "documents/xml/xml_signer.h"

namespace sealdesk::xml {

// The standard-output line of a failed XML signing.
void report_signing_failure(const std::string& message);

class XmlDocumentSigner final : public documents::DocumentSigner {
public:
    // `document` must outlive the signer.
    XmlDocumentSigner(XmlDocument& document, XmlSignatureOptions options, ResultCode signing_failed);

    ResultCode prepare(const std::string& work_path, const documents::SigningIdentity& identity) override;
    Bytes digest() override;
    ResultCode sign(const documents::SigningIdentity& identity, const Bytes& digest) override;
    ResultCode embed() override;

private:
    // Runs `step`; a toolkit error is reported and answers the signing code.
    template <class Step>
    ResultCode guarded(Step step);

    XmlDocument& document_;
    XmlSignatureOptions options_;
    ResultCode signing_failed_;
    std::string work_path_;
    std::optional<XmlSigner> signer_;
    bool failed_ = false;
};

}  // namespace sealdesk::xml
