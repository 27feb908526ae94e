#include "documents/office/compound_signature.h"

#include <glib-object.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "documents/office/office_error.h"
#include "documents/office/package_signature.h"
#include "documents/office/signature_xml.h"

namespace sealdesk::office {
namespace {

constexpr std::uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

void setup_gsf() {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

GsfHandle<GsfInput> child(GsfInfile* storage, const char* name) {
    return GsfHandle<GsfInput>(gsf_infile_child_by_name(storage, name));
}

// Reads up to `size` bytes from the start of `input`.
Bytes read_head(GsfInput* input, std::size_t size) {
    const gsf_off_t total = gsf_input_size(input);
    if (total < 0) return {};
    size = std::min<std::size_t>(size, static_cast<std::size_t>(total));
    Bytes data(size);
    if (size && (gsf_input_seek(input, 0, G_SEEK_SET) || !gsf_input_read(input, size, data.data()))) return {};
    return data;
}

std::uint16_t le16(const Bytes& data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// Word: the FIB's fEncrypted flag (bit 8 of the flags word at offset 10).
bool word_encrypted(GsfInput* word) {
    const Bytes head = read_head(word, 12);
    return head.size() == 12 && (le16(head, 10) & 0x0100) != 0;
}

// Excel: a FILEPASS record (0x002F) among the globals' records, before
// their EOF record (0x000A). Only the record headers are read.
bool workbook_encrypted(GsfInput* workbook) {
    if (gsf_input_seek(workbook, 0, G_SEEK_SET)) return false;
    std::uint8_t header[4];
    while (gsf_input_read(workbook, sizeof header, header)) {
        const std::uint16_t type = static_cast<std::uint16_t>(header[0] | header[1] << 8);
        const std::uint16_t size = static_cast<std::uint16_t>(header[2] | header[3] << 8);
        if (type == 0x002F) return true;
        if (type == 0x000A || gsf_input_seek(workbook, size, G_SEEK_CUR)) return false;
    }
    return false;
}

using ClassId = std::array<std::uint8_t, 16>;

std::optional<ClassId> storage_class_id(GsfInfile* storage) {
    ClassId id{};
    if (!GSF_IS_INFILE_MSOLE(storage) || !gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(storage), id.data()))
        return std::nullopt;
    return id;
}

constexpr char kSignatureStorage[] = "_xmlsignatures";
// Storages and streams the digest leaves out: the signatures themselves and
// the wrappers of rights-managed content.
constexpr const char* kExcludedStorages[] = {kSignatureStorage,
                                             "\x06"
                                             "DataSpaces",
                                             "\x05"
                                             "Bagaaqy23kudbhchAaq5u2chNd"};
constexpr const char* kExcludedStreams[] = {"_signatures",
                                            "\x09"
                                            "DRMContent"};
constexpr std::size_t kChunk = 64 * 1024;

bool listed(const char* name, const auto& names) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return std::strcmp(n, name) == 0; });
}

// A storage has children (possibly none); a stream answers -1.
bool is_storage(GsfInput* input) { return GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0; }

struct Entry {
    std::string name;
    GsfHandle<GsfInput> input;
    bool storage;
};

// The children of `storage` in the digest's order: streams before storages,
// each in ascending order of their names' code points.
std::vector<Entry> sorted_children(GsfInfile* storage) {
    std::vector<Entry> entries;
    const int count = gsf_infile_num_children(storage);
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(storage, i);
        GsfHandle<GsfInput> input(gsf_infile_child_by_index(storage, i));
        if (!name || !input) raise_failed("damaged compound file");
        const bool dir = is_storage(input.get());
        entries.push_back({name, std::move(input), dir});
    }
    // UTF-8 byte order is code point order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.storage != b.storage ? !a.storage : a.name < b.name; });
    return entries;
}

// Reads `input` from its start in chunks and hands each to `take`.
template <class Take>
void read_stream(GsfInput* input, Take take) {
    if (gsf_input_seek(input, 0, G_SEEK_SET)) raise_failed("damaged compound file");
    std::array<std::uint8_t, kChunk> buffer;
    for (gsf_off_t left = gsf_input_size(input); left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<gsf_off_t>(left, kChunk));
        if (!gsf_input_read(input, size, buffer.data())) raise_failed("damaged compound file: a stream ends early");
        take(buffer.data(), size);
        left -= static_cast<gsf_off_t>(size);
    }
}

// Feeds a workbook stream to the digest without the data of the WriteAccess
// records (0x005C) of its globals substream, which a reader's application
// rewrites with its user's name; their headers are digested.
class WorkbookFilter {
public:
    explicit WorkbookFilter(EVP_MD_CTX* context) : context_(context) {}

    void take(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (!in_globals_) return update(data, size);
            if (header_have_ < 4) {
                const std::size_t n = std::min<std::size_t>(4 - header_have_, size);
                std::memcpy(header_ + header_have_, data, n);
                update(data, n);
                header_have_ += n;
                data += n;
                size -= n;
                if (header_have_ == 4) {
                    const std::uint16_t type = static_cast<std::uint16_t>(header_[0] | header_[1] << 8);
                    record_left_ = static_cast<std::uint16_t>(header_[2] | header_[3] << 8);
                    skip_ = type == 0x005C;
                    end_of_globals_ = type == 0x000A;
                    finish_record();
                }
                continue;
            }
            const std::size_t n = std::min(record_left_, size);
            if (!skip_) update(data, n);
            record_left_ -= n;
            data += n;
            size -= n;
            finish_record();
        }
    }

private:
    void update(const std::uint8_t* data, std::size_t size) {
        if (EVP_DigestUpdate(context_, data, size) != 1) raise_failed("no SHA-256");
    }
    void finish_record() {
        if (record_left_ != 0) return;
        header_have_ = 0;
        if (end_of_globals_) in_globals_ = false;
    }

    EVP_MD_CTX* context_;
    std::uint8_t header_[4] = {};
    std::size_t header_have_ = 0, record_left_ = 0;
    bool skip_ = false, end_of_globals_ = false, in_globals_ = true;
};

void digest_storage(GsfInfile* storage, EVP_MD_CTX* context, bool root) {
    if (std::optional<ClassId> id = storage_class_id(storage);
        id && std::any_of(id->begin(), id->end(), [](std::uint8_t b) { return b != 0; }))
        if (EVP_DigestUpdate(context, id->data(), id->size()) != 1) raise_failed("no SHA-256");
    for (Entry& entry : sorted_children(storage)) {
        if (entry.storage) {
            if (!listed(entry.name.c_str(), kExcludedStorages))
                digest_storage(GSF_INFILE(entry.input.get()), context, false);
            continue;
        }
        if (listed(entry.name.c_str(), kExcludedStreams)) continue;
        if (root && (entry.name == "Workbook" || entry.name == "Book")) {
            WorkbookFilter filter(context);
            read_stream(entry.input.get(),
                        [&](const std::uint8_t* data, std::size_t size) { filter.take(data, size); });
        } else {
            read_stream(entry.input.get(), [&](const std::uint8_t* data, std::size_t size) {
                if (EVP_DigestUpdate(context, data, size) != 1) raise_failed("no SHA-256");
            });
        }
    }
}

// A fresh name for a signature stream of `storage` (null: none yet): a
// random positive number in decimal that no stream there has.
std::string fresh_signature_name(GsfInfile* storage) {
    std::random_device random;
    for (;;) {
        const std::string name = std::to_string(random() & 0x7FFFFFFF);
        if (name != "0" && !(storage && child(storage, name.c_str()))) return name;
    }
}

void write_all(GsfOutput* out, const std::uint8_t* data, std::size_t size) {
    if (size && !gsf_output_write(out, size, data)) raise_failed("cannot write the compound file");
}

void add_signature_stream(GsfOutfile* storage, GsfInfile* earlier, const Bytes& signature);

// Copies `from` into `to` with its class id, every stream byte for byte; in
// the root, `signature` goes into the signature storage as a new stream.
void copy_storage(GsfInfile* from, GsfOutfile* to, const Bytes* signature) {
    if (std::optional<ClassId> id = storage_class_id(from))
        if (!gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(to), id->data()))
            raise_failed("cannot write the compound file");
    bool signature_written = false;
    for (Entry& entry : sorted_children(from)) {
        GsfHandle<GsfOutput> out(gsf_outfile_new_child(to, entry.name.c_str(), entry.storage));
        if (!out) raise_failed("cannot write the compound file");
        if (entry.storage) {
            const bool signatures_here = signature && entry.name == kSignatureStorage;
            copy_storage(GSF_INFILE(entry.input.get()), GSF_OUTFILE(out.get()), nullptr);
            if (signatures_here) {
                add_signature_stream(GSF_OUTFILE(out.get()), GSF_INFILE(entry.input.get()), *signature);
                signature_written = true;
            }
        } else {
            read_stream(entry.input.get(),
                        [&](const std::uint8_t* data, std::size_t size) { write_all(out.get(), data, size); });
        }
        if (!gsf_output_close(out.get())) raise_failed("cannot write the compound file");
    }
    if (signature && !signature_written) {
        GsfHandle<GsfOutput> storage(gsf_outfile_new_child(to, kSignatureStorage, TRUE));
        if (!storage) raise_failed("cannot write the compound file");
        add_signature_stream(GSF_OUTFILE(storage.get()), nullptr, *signature);
        if (!gsf_output_close(storage.get())) raise_failed("cannot write the compound file");
    }
}

void add_signature_stream(GsfOutfile* storage, GsfInfile* earlier, const Bytes& signature) {
    GsfHandle<GsfOutput> stream(gsf_outfile_new_child(storage, fresh_signature_name(earlier).c_str(), FALSE));
    if (!stream) raise_failed("cannot write the compound file");
    write_all(stream.get(), signature.data(), signature.size());
    if (!gsf_output_close(stream.get())) raise_failed("cannot write the compound file");
}

// SHA-256 over the document's streams and class ids, storage by storage
// from the root, as the binary documents' XML signatures define it.
Bytes binary_document_digest(GsfInfile* root) {
    EvpMdCtxHandle context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) raise_failed("no SHA-256");
    digest_storage(root, context.get(), true);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) raise_failed("no SHA-256");
    digest.resize(length);
    return digest;
}

}  // namespace

bool is_compound_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char head[8] = {};
    return file.read(head, sizeof head) && std::memcmp(head, kCompoundSignature, sizeof head) == 0;
}

CompoundFile::CompoundFile(std::string path) : path_(std::move(path)) {
    setup_gsf();
    GError* raw_error = nullptr;
    GsfHandle<GsfInput> input(gsf_input_stdio_new(path_.c_str(), &raw_error));
    GErrorHandle error(raw_error);
    if (!input) raise_failed("cannot open the compound file");
    raw_error = nullptr;
    root_.reset(gsf_infile_msole_new(input.get(), &raw_error));
    error.reset(raw_error);
    if (!root_) raise_failed("damaged compound file");
}

bool CompoundFile::encrypted() {
    if (child(root_.get(), "EncryptionInfo") && child(root_.get(), "EncryptedPackage")) return true;
    if (auto word = child(root_.get(), "WordDocument")) return word_encrypted(word.get());
    if (auto workbook = child(root_.get(), "Workbook")) return workbook_encrypted(workbook.get());
    if (auto book = child(root_.get(), "Book")) return workbook_encrypted(book.get());
    return false;
}

void CompoundFile::sign(const Selection& selection, std::time_t now) {
    const bool word = static_cast<bool>(child(root_.get(), "WordDocument"));
    const bool excel = child(root_.get(), "Workbook") || child(root_.get(), "Book");
    if (!word && !excel) raise_failed("neither a Word nor an Excel document");

    const std::string manifest = std::string("<Reference><DigestMethod Algorithm=\"") + kSha256 + "\"/><DigestValue>" +
                                 base64_encode(binary_document_digest(root_.get())) + "</DigestValue></Reference>";
    const Bytes signature = signed_signature(manifest, selection, now);
    rewrite_with_signature(signature);
}

void CompoundFile::rewrite_with_signature(const Bytes& signature) {
    GError* raw_error = nullptr;
    GsfHandle<GsfOutput> sink(gsf_output_stdio_new(path_.c_str(), &raw_error));
    GErrorHandle error(raw_error);
    if (!sink) raise_failed("cannot write the compound file");
    GsfHandle<GsfOutfile> out(gsf_outfile_msole_new(sink.get()));
    if (!out) raise_failed("cannot write the compound file");

    copy_storage(root_.get(), out.get(), &signature);
    // Closing the tree writes it; closing the sink renames the new file over
    // the old one, so a failure before leaves the work file as it was.
    const bool written = gsf_output_close(GSF_OUTPUT(out.get()));
    // The tree closes its sink itself; close it here only where it did not.
    const bool closed = gsf_output_is_closed(sink.get()) || gsf_output_close(sink.get());
    if (!written || !closed) raise_failed("cannot write the compound file");
}

}  // namespace sealdesk::office
