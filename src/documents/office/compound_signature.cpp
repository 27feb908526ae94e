#include "documents/office/compound_signature.h"

#include <glib-object.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "documents/office/office_error.h"

namespace sealdesk::office {
namespace {

constexpr std::uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Streams read whole for a check stay under this size.
constexpr gsf_off_t kMaxStreamRead = 256 << 20;

void setup_gsf() {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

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
// their EOF record (0x000A).
bool workbook_encrypted(GsfInput* workbook) {
    const gsf_off_t total = gsf_input_size(workbook);
    if (total < 0 || total > kMaxStreamRead) return false;
    const Bytes data = read_head(workbook, static_cast<std::size_t>(total));
    for (std::size_t at = 0; at + 4 <= data.size();) {
        const std::uint16_t type = le16(data, at);
        const std::uint16_t size = le16(data, at + 2);
        if (type == 0x002F) return true;
        if (type == 0x000A) return false;
        at += 4 + size;
    }
    return false;
}

}  // namespace

void GObjectUnref::operator()(void* object) const {
    if (object) g_object_unref(object);
}

bool is_compound_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char head[8] = {};
    return file.read(head, sizeof head) && std::memcmp(head, kCompoundSignature, sizeof head) == 0;
}

CompoundFile::CompoundFile(std::string path) : path_(std::move(path)) {
    setup_gsf();
    GError* raw_error = nullptr;
    GsfHandle<GsfInput> input(gsf_input_stdio_new(path_.c_str(), &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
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

void CompoundFile::sign(const Selection&, std::time_t) { raise_failed("binary Office signing is not built yet"); }

}  // namespace sealdesk::office
