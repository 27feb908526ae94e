#include "documents/pdf/pdf_signer.h"

#include <fcntl.h>
#include <unistd.h>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "documents/pdf/pdf_syntax.h"

namespace sealdesk::pdf {
namespace {

using Kind = PdfError::Kind;

// Room for "0 a b c" with three numbers of up to 20 digits.
constexpr std::size_t kByteRangeWidth = 66;

std::string ref(int number) { return std::to_string(number) + " 0 R"; }
std::string ref(const QPDFObjectHandle& object) {
    return std::to_string(object.getObjectID()) + " " + std::to_string(object.getGeneration()) + " R";
}

// A dictionary's text with some keys replaced or added (values as text).
std::string dict_text(QPDFObjectHandle dict, const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string out = "<<";
    for (const std::string& key : dict.getKeys()) {
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == key;
        if (replaced) continue;
        out += " " + QPDFObjectHandle::newName(key).unparse() + " " + dict.getKey(key).unparse();
    }
    for (const auto& change : changes) out += " " + change.first + " " + change.second;
    out += " >>";
    return out;
}

// An array's text with one more item.
std::string array_text(QPDFObjectHandle array, const std::string& extra) {
    std::string out = "[";
    if (array.isArray())
        for (QPDFObjectHandle item : array.getArrayAsVector()) out += item.unparse() + " ";
    out += extra + "]";
    return out;
}

// "Signature1", "Signature2", ...: the first name no top-level field has.
std::string field_name(QPDFObjectHandle fields) {
    std::set<std::string> taken;
    if (fields.isArray())
        for (QPDFObjectHandle field : fields.getArrayAsVector())
            if (field.isDictionary() && field.getKey("/T").isString()) taken.insert(field.getKey("/T").getUTF8Value());
    for (int n = 1;; ++n) {
        std::string name = "Signature" + std::to_string(n);
        if (!taken.count(name)) return name;
    }
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw PdfError(Kind::Failed, "cannot write the work file");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

PdfSigner::PdfSigner(std::string work_path) : path_(std::move(work_path)) {
    source_ = std::make_unique<SourceDocument>(path_);
    try {
        pages_ = source_->qpdf().getAllPages();
    } catch (const std::exception& e) {
        throw PdfError(Kind::Damaged, e.what());
    }
    source_->check_no_warnings();
    if (pages_.empty()) throw PdfError(Kind::Failed, "the document has no pages");
}

PdfSigner::~PdfSigner() = default;

void PdfSigner::media_box_lower_left(int page, double corner[2]) const {
    corner[0] = corner[1] = 0;
    try {
        QPDFPageObjectHelper helper(pages_.at(static_cast<std::size_t>(page)));
        QPDFObjectHandle box = helper.getMediaBox();
        if (box.isRectangle()) {
            QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
            corner[0] = std::min(r.llx, r.urx);
            corner[1] = std::min(r.lly, r.ury);
        }
    } catch (const std::exception& e) {
        throw PdfError(Kind::Damaged, e.what());
    }
    source_->check_no_warnings();
}

void PdfSigner::prepare(const SignatureContent& content, X509* signer) {
    if (!source_) throw PdfError(Kind::Failed, "already prepared");
    IncrementalUpdate update(*source_);
    QPDF& qpdf = source_->qpdf();
    std::string bytes;
    try {
        QPDFObjectHandle root = qpdf.getRoot();
        QPDFObjectHandle page = pages_.at(static_cast<std::size_t>(content.page));
        const int signature = update.reserve();
        const int widget = update.reserve();

        contents_digits_ = 2 * signature_room(signer);
        std::string text =
            "<< /Type /Sig /Filter /Adobe.PPKMS /SubFilter /adbe.pkcs7.detached /M " + date(content.signing_time);
        if (!content.reason.empty()) text += " /Reason " + text_string(content.reason);
        text += " /ByteRange [" + std::string(kByteRangeWidth, ' ') + "] /Contents <";
        text += std::string(contents_digits_, '0');
        text += "> >>";
        update.put(signature, std::move(text));

        // The form, its fields and the field's name.
        QPDFObjectHandle acro_form = root.getKey("/AcroForm");
        if (!acro_form.isDictionary()) acro_form = QPDFObjectHandle::newNull();
        QPDFObjectHandle fields = acro_form.isNull() ? QPDFObjectHandle::newNull() : acro_form.getKey("/Fields");

        std::string annotation = "<< /Type /Annot /Subtype /Widget /FT /Sig /T " + literal(field_name(fields)) +
                                 " /V " + ref(signature) + " /P " + ref(page);
        if (content.widget) {
            const WidgetRect& r = content.widget->rect;
            const long long x2 = static_cast<long long>(r.x) + r.width, y2 = static_cast<long long>(r.y) + r.height;
            annotation += " /F 4 /Rect [" + std::to_string(std::min<long long>(r.x, x2)) + " " +
                          std::to_string(std::min<long long>(r.y, y2)) + " " +
                          std::to_string(std::max<long long>(r.x, x2)) + " " +
                          std::to_string(std::max<long long>(r.y, y2)) + "] /AP << /N " +
                          ref(write_appearance(update, *content.widget)) + " >>";
        } else {
            // Hidden and not printed, no area on the page.
            annotation += " /F 2 /Rect [0 0 0 0]";
        }
        annotation += " >>";
        update.put(widget, std::move(annotation));

        // The page lists the widget among its annotations.
        QPDFObjectHandle annots = page.getKey("/Annots");
        if (annots.isIndirect() && annots.isArray())
            update.put_changed(annots, array_text(annots, ref(widget)));
        else
            update.put_changed(page, dict_text(page, {{"/Annots", array_text(annots, ref(widget))}}));

        // The form lists the field; /SigFlags 3: signatures exist, append only.
        const std::string field_list =
            fields.isArray() && !fields.isIndirect() ? array_text(fields, ref(widget)) : "[" + ref(widget) + "]";
        if (acro_form.isNull()) {
            const int form = update.reserve();
            update.put(form, "<< /Fields [" + ref(widget) + "] /SigFlags 3 >>");
            update.put_changed(root, dict_text(root, {{"/AcroForm", ref(form)}}));
        } else {
            std::vector<std::pair<std::string, std::string>> changes = {{"/SigFlags", "3"}};
            if (fields.isArray() && fields.isIndirect())
                update.put_changed(fields, array_text(fields, ref(widget)));
            else
                changes.emplace_back("/Fields", field_list);
            if (acro_form.isIndirect())
                update.put_changed(acro_form, dict_text(acro_form, changes));
            else
                update.put_changed(root, dict_text(root, {{"/AcroForm", dict_text(acro_form, changes)}}));
        }

        bytes = update.serialize();
        source_->check_no_warnings();

        // Where the placeholder and the byte range lie.
        const std::uint64_t base = source_->file_size();
        const std::uint64_t lt = update.offset_in_object(signature, "/Contents <") + 10;
        contents_offset_ = lt + 1;
        const std::uint64_t after = contents_offset_ + contents_digits_ + 1;
        const std::uint64_t end = base + bytes.size();
        ranges_ = {{0, lt}, {after, end - after}};
        const std::string numbers =
            "0 " + std::to_string(lt) + " " + std::to_string(after) + " " + std::to_string(end - after);
        const std::uint64_t range_at = update.offset_in_object(signature, "/ByteRange [") + 12;
        bytes.replace(static_cast<std::size_t>(range_at - base), numbers.size(), numbers);
    } catch (const PdfError&) {
        throw;
    } catch (const std::exception& e) {
        // qpdf's errors while reading lazily loaded objects: a damaged file.
        throw PdfError(Kind::Damaged, e.what());
    }
    source_.reset();

    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw PdfError(Kind::Failed, "cannot open the work file for writing");
    try {
        write_all(fd, bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw PdfError(Kind::Failed, "cannot write the work file");
}

std::array<std::uint8_t, 32> PdfSigner::digest() const {
    try {
        return digest_ranges(path_, ranges_);
    } catch (const std::exception& e) {
        throw PdfError(Kind::Failed, e.what());
    }
}

void PdfSigner::embed(const std::vector<std::uint8_t>& cms) {
    if (cms.size() * 2 > contents_digits_) throw PdfError(Kind::Failed, "the signature does not fit its placeholder");
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(cms.size() * 2);
    for (std::uint8_t b : cms) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw PdfError(Kind::Failed, "cannot open the work file for writing");
    std::size_t done = 0;
    bool ok = true;
    while (done < hex.size()) {
        const ssize_t n =
            ::pwrite(fd, hex.data() + done, hex.size() - done, static_cast<off_t>(contents_offset_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) throw PdfError(Kind::Failed, "cannot write the signature");
}

}  // namespace sealdesk::pdf
