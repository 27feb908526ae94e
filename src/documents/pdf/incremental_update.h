// A PDF read with qpdf and extended by one incremental update appended to
// its end. Nothing of the original bytes is ever rewritten, so every earlier
// signature of the file stays valid.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace sealdesk::pdf {

// Why a document cannot be signed. Each kind maps to one result code in the
// signing core.
struct PdfError : std::runtime_error {
    enum class Kind {
        Encrypted,  // the file is encrypted (whatever the password)
        Damaged,    // qpdf could read it only by reconstructing or warning
        Failed,     // anything else: not a PDF, no pages, a write that failed
    };
    PdfError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

// How the file's last cross-reference section is written; the update's
// section is of the same kind.
enum class XrefKind { Table, Stream };

// A PDF file opened read-only with qpdf. Opening refuses, with PdfError,
// an encrypted file (before anything else is read) and a file that qpdf
// could open only by reconstructing its cross-reference table or that made
// it warn: such a file is damaged, and appending to it would only hide that.
class SourceDocument {
public:
    explicit SourceDocument(const std::string& path);
    ~SourceDocument();
    SourceDocument(const SourceDocument&) = delete;
    SourceDocument& operator=(const SourceDocument&) = delete;

    QPDF& qpdf() { return *qpdf_; }
    std::uint64_t file_size() const { return file_size_; }
    // Offset of the last cross-reference section (the last startxref).
    std::uint64_t last_xref_offset() const { return last_xref_; }
    XrefKind last_xref_kind() const { return xref_kind_; }
    // The first number free for new objects: the larger of the trailer's
    // /Size and the highest object number + 1.
    int first_free_object_number() const;
    // Raises PdfError(Damaged) when qpdf warned since opening (lazily read
    // objects are checked only when touched).
    void check_no_warnings();

private:
    // qpdf reads the file through a read-only mapping: its many small seeks
    // and reads then cost no system calls, and only the pages it touches
    // are read from disk. The file is only appended to after the mapping
    // and the document are gone.
    struct Mapping {
        void* address = nullptr;
        std::size_t size = 0;
        ~Mapping();
    };
    Mapping mapping_;
    std::unique_ptr<QPDF> qpdf_;
    std::uint64_t file_size_ = 0;
    std::uint64_t last_xref_ = 0;
    XrefKind xref_kind_ = XrefKind::Table;
};

// The objects of one incremental update and their serialisation. New objects
// are given as their PDF text; changed objects of the file are written from
// qpdf's (modified) in-memory state, references kept as references. An object
// that lived in an object stream is written anew as a plain object.
class IncrementalUpdate {
public:
    explicit IncrementalUpdate(SourceDocument& source);

    // A fresh object number for a new object.
    int reserve();
    // The text of a new (reserved) object: a dictionary, array, or a stream
    // given as its dictionary without /Length and its data.
    void put(int number, std::string body);
    void put_stream(int number, std::string dictionary_without_length, std::string data);
    // A new text for an existing indirect object (a dictionary or array,
    // not a stream), under its own number and generation.
    void put_changed(QPDFObjectHandle object, std::string text);

    // The update's bytes, for a file whose current size is `base`. The
    // trailer keeps /Root, /Info and /ID and points /Prev at the last
    // section. `offset_of` then answers where an object's text starts.
    std::string serialize();
    // The file offset of the first byte of `needle` inside object `number`'s
    // text (after serialize). Raises PdfError when it is not there.
    std::uint64_t offset_in_object(int number, std::string_view needle) const;

private:
    struct Entry {
        int generation = 0;
        std::string text;  // "<<...>>" or "<<...>>\nstream\n...\nendstream"
        std::uint64_t offset = 0;
        std::size_t header = 0;  // bytes of "n g obj\n"
    };
    SourceDocument& source_;
    int next_;
    std::map<int, Entry> entries_;
};

}  // namespace sealdesk::pdf
