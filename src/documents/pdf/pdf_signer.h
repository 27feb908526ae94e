// One PDF signing, in four steps: prepare (open the work file with qpdf and
// append an incremental update holding the signature dictionary with a
// placeholder, the widget, its appearance and the changed page and form),
// digest (SHA-256 over the two byte ranges, read from the file), sign (a CMS
// over that digest with the token's key) and embed (the CMS written into the
// placeholder in place). Every object here belongs to one signing, so
// signings on several connections never share a document.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/pdf/byte_range_cms.h"
#include "documents/pdf/incremental_update.h"
#include "documents/pdf/signature_widget.h"

namespace sealdesk::pdf {

// What goes into the signature besides its value.
struct SignatureContent {
    std::string reason;  // bytes as received; empty: no /Reason
    std::time_t signing_time = 0;
    // None: an invisible signature (zero rectangle, hidden, not printed).
    std::optional<SignatureWidget> widget;
    int page = 0;  // from 0, already within the document
};

class PdfSigner {
public:
    // Opens the work file read-only. Raises PdfError: Encrypted, Damaged
    // (qpdf had to reconstruct or warned), Failed (not a PDF, no pages).
    explicit PdfSigner(std::string work_path);
    ~PdfSigner();

    int page_count() const { return static_cast<int>(pages_.size()); }
    // The lower-left corner of the page's effective media box (inherited
    // from the page tree when the page has none).
    void media_box_lower_left(int page, double corner[2]) const;

    // Appends the update with room for a signature of `signer`.
    void prepare(const SignatureContent& content, X509* signer);
    std::array<std::uint8_t, 32> digest() const;
    // Writes `cms` (DER) into the placeholder. Raises PdfError when it does
    // not fit.
    void embed(const std::vector<std::uint8_t>& cms);

    // The byte ranges as written (after prepare).
    const std::vector<ByteRange>& byte_ranges() const { return ranges_; }

private:
    std::string path_;
    std::unique_ptr<SourceDocument> source_;
    std::vector<QPDFObjectHandle> pages_;
    std::vector<ByteRange> ranges_;
    std::uint64_t contents_offset_ = 0;  // of the first hex digit
    std::size_t contents_digits_ = 0;
};

}  // namespace sealdesk::pdf
