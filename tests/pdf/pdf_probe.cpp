// pdf_probe INPUT WORK CERT.pem KEY.pem FONT_BASE [placed|fixed|invisible]
//
// Runs the PDF signing engine on one file with a key from a PEM file (no
// token, no service): copy, open, prepare, digest, sign, embed. Prints the
// outcome ("signed", "encrypted", "damaged", "failed") and exits 0; a refused
// file leaves no work file behind. Used by the mutation run, where any
// crash, sanitizer report or hang is the finding.
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "base/handles.h"
#include "documents/pdf/pdf_signer.h"

using namespace sealdesk::pdf;

namespace {

const char* outcome(PdfError::Kind kind) {
    switch (kind) {
    case PdfError::Kind::Encrypted: return "encrypted";
    case PdfError::Kind::Damaged: return "damaged";
    default: return "failed";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: pdf_probe INPUT WORK CERT.pem KEY.pem FONT_BASE [placed|fixed|invisible]\n";
        return 2;
    }
    const std::string input = argv[1], work = argv[2];
    // The box of "/signPDF" on the last page, the fixed box of file signing
    // on the first, or no box.
    const std::string mode = argc > 6 ? argv[6] : "placed";
    const bool invisible = mode == "invisible", fixed = mode == "fixed";
    FILE* f = std::fopen(argv[3], "r");
    sealdesk::X509Ptr cert(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
    if (f) std::fclose(f);
    f = std::fopen(argv[4], "r");
    sealdesk::EvpPkeyPtr key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f) std::fclose(f);
    if (!cert || !key) {
        std::cerr << "pdf_probe: cannot read the certificate or key\n";
        return 2;
    }

    std::error_code error;
    std::filesystem::copy_file(input, work, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::cout << "uncopied\n";
        return 0;
    }
    try {
        PdfSigner signer(work);
        SignatureContent content;
        content.signing_time = 1709777159;
        content.reason = "Ph\xC3\xAA duy\xE1\xBB\x87t";
        content.page = fixed || invisible ? 0 : signer.page_count() - 1;
        if (!invisible) {
            double corner[2];
            signer.media_box_lower_left(content.page, corner);
            SignatureWidget widget = fixed ? compose_signature_widget(corner, argv[5])
                                           : compose_signature_widget(corner, {1, 100, 100, 150, 40}, "", argv[5]);
            add_signature_text(widget, u"NGUY\u1EC4N V\u0102N A", content.signing_time);
            content.widget = std::move(widget);
        }
        signer.prepare(content, cert.get());
        signer.embed(sign_digest(cert.get(), key.get(), signer.digest(), content.signing_time));
        std::cout << "signed\n";
    } catch (const PdfError& e) {
        std::filesystem::remove(work, error);
        std::cout << outcome(e.kind) << "\n";
    }
    return 0;
}
