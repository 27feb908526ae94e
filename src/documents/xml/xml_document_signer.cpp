#include "documents/xml/xml_document_signer.h"

#include <fstream>
#include <iostream>

#include "toolkit/sb_exception.h"

namespace sealdesk::xml {

void report_signing_failure(const std::string& message) {
    std::cout << "Failed to sign data and to save the signature: " << message << std::endl;
}

XmlDocumentSigner::XmlDocumentSigner(XmlDocument& document, XmlSignatureOptions options, ResultCode signing_failed)
    : document_(document), options_(std::move(options)), signing_failed_(signing_failed) {}

template <class Step>
ResultCode XmlDocumentSigner::guarded(Step step) {
    try {
        step();
        return codes::kSuccess;
    } catch (const std::exception& e) {
        if (!SignCore::is_toolkit_exception(e)) throw;
        const auto* toolkit = dynamic_cast<const SignCore::SBException*>(&e);
        report_signing_failure(toolkit ? toolkit->message() : e.what());
        failed_ = true;
        return signing_failed_;
    }
}

ResultCode XmlDocumentSigner::prepare(const std::string& work_path, const documents::SigningIdentity& identity) {
    work_path_ = work_path;
    return guarded([&] {
        signer_.emplace(document_, options_, identity.selection.toolkit_certificate);
        signer_->prepare();
    });
}

Bytes XmlDocumentSigner::digest() {
    Bytes hash;
    // A failure here shows as an empty digest, which sign refuses.
    guarded([&] { hash = signer_->digest(); });
    return hash;
}

ResultCode XmlDocumentSigner::sign(const documents::SigningIdentity& identity, const Bytes& digest) {
    if (failed_) return signing_failed_;
    return guarded([&] { signer_->sign(identity.key, digest); });
}

ResultCode XmlDocumentSigner::embed() {
    return guarded([&] {
        signer_->embed();
        if (work_path_.empty()) return;
        const Bytes bytes = document_.save_original();
        std::ofstream out(work_path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) SignCore::raise_error("EElXMLError", "Cannot write " + work_path_);
    });
}

}  // namespace sealdesk::xml
