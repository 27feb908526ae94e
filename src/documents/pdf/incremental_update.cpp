#include "documents/pdf/incremental_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <vector>

namespace sealdesk::pdf {
namespace {

using Kind = PdfError::Kind;

// The tail of the file: where the last startxref points and what is there.
// qpdf keeps this to itself, and the update's section must match it.
void read_tail(const std::string& path, std::uint64_t size, std::uint64_t& offset, XrefKind& kind, char& last_byte) {
    std::ifstream in(path, std::ios::binary);
    if (!in || size == 0) throw PdfError(Kind::Failed, "cannot read the file");
    const std::uint64_t window = std::min<std::uint64_t>(size, 4096);
    std::string tail(window, '\0');
    in.seekg(static_cast<std::streamoff>(size - window));
    in.read(tail.data(), static_cast<std::streamsize>(window));
    if (!in) throw PdfError(Kind::Failed, "cannot read the file");
    last_byte = tail.back();
    const std::size_t at = tail.rfind("startxref");
    if (at == std::string::npos) throw PdfError(Kind::Damaged, "no startxref");
    std::size_t p = at + 9;
    while (p < tail.size() && std::isspace(static_cast<unsigned char>(tail[p]))) ++p;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (p < tail.size() && std::isdigit(static_cast<unsigned char>(tail[p])) && digits < 19) {
        value = value * 10 + static_cast<unsigned>(tail[p] - '0');
        ++p, ++digits;
    }
    if (digits == 0 || value >= size) throw PdfError(Kind::Damaged, "bad startxref");
    offset = value;

    char head[64] = {};
    in.clear();
    in.seekg(static_cast<std::streamoff>(value));
    in.read(head, sizeof head - 1);
    std::string_view text(head, static_cast<std::size_t>(in.gcount()));
    std::size_t q = 0;
    while (q < text.size() && std::isspace(static_cast<unsigned char>(text[q]))) ++q;
    if (text.substr(q, 4) == "xref") {
        kind = XrefKind::Table;
    } else if (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q]))) {
        // "n g obj": a cross-reference stream (qpdf checks the rest).
        kind = XrefKind::Stream;
    } else {
        throw PdfError(Kind::Damaged, "startxref points at neither a table nor a stream");
    }
}

std::string entry_header(int number, int generation) {
    return std::to_string(number) + " " + std::to_string(generation) + " obj\n";
}

// Consecutive runs of object numbers: (first, count) pairs.
std::vector<std::pair<int, int>> runs(const std::vector<int>& numbers) {
    std::vector<std::pair<int, int>> out;
    for (int n : numbers) {
        if (!out.empty() && out.back().first + out.back().second == n)
            ++out.back().second;
        else
            out.emplace_back(n, 1);
    }
    return out;
}

}  // namespace

SourceDocument::Mapping::~Mapping() {
    if (address) ::munmap(address, size);
}

SourceDocument::~SourceDocument() {
    // The document reads from the mapping: it goes first.
    qpdf_.reset();
}

SourceDocument::SourceDocument(const std::string& path) : qpdf_(std::make_unique<QPDF>()) {
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw PdfError(Kind::Failed, "cannot open the file");
        struct stat st {};
        void* address = MAP_FAILED;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            address = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED) throw PdfError(Kind::Failed, "cannot read the file");
        mapping_.address = address;
        mapping_.size = static_cast<std::size_t>(st.st_size);
        file_size_ = mapping_.size;
    }
    qpdf_->setSuppressWarnings(true);
    // Never reconstruct: a damaged file is refused, not silently repaired.
    qpdf_->setAttemptRecovery(false);
    try {
        qpdf_->processMemoryFile(path.c_str(), static_cast<const char*>(mapping_.address), mapping_.size);
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) throw PdfError(Kind::Encrypted, e.what());
        throw PdfError(Kind::Damaged, e.what());
    } catch (const std::exception& e) {
        throw PdfError(Kind::Damaged, e.what());
    }
    if (qpdf_->isEncrypted()) throw PdfError(Kind::Encrypted, "encrypted");
    char last_byte = 0;
    read_tail(path, file_size_, last_xref_, xref_kind_, last_byte);
    check_no_warnings();
}

void SourceDocument::check_no_warnings() {
    if (qpdf_->anyWarnings()) {
        std::string first;
        for (const QPDFExc& w : qpdf_->getWarnings()) {
            first = w.what();
            break;
        }
        throw PdfError(Kind::Damaged, "qpdf warned: " + first);
    }
}

int SourceDocument::first_free_object_number() const {
    long long next = 1;
    QPDFObjectHandle size = qpdf_->getTrailer().getKey("/Size");
    if (size.isInteger()) next = std::max<long long>(next, size.getIntValue());
    for (const auto& [og, entry] : qpdf_->getXRefTable())
        next = std::max<long long>(next, static_cast<long long>(og.getObj()) + 1);
    // Object numbers are positive ints in every reader.
    if (next > 8000000) throw PdfError(Kind::Failed, "too many objects");
    return static_cast<int>(next);
}

IncrementalUpdate::IncrementalUpdate(SourceDocument& source)
    : source_(source), next_(source.first_free_object_number()) {}

int IncrementalUpdate::reserve() { return next_++; }

void IncrementalUpdate::put(int number, std::string body) {
    Entry& e = entries_[number];
    e.generation = 0;
    e.text = std::move(body);
}

void IncrementalUpdate::put_stream(int number, std::string dictionary, std::string data) {
    // The dictionary text ends with ">>": /Length goes in front of it.
    if (dictionary.size() < 4 || dictionary.compare(dictionary.size() - 2, 2, ">>") != 0)
        throw PdfError(Kind::Failed, "bad stream dictionary");
    dictionary.insert(dictionary.size() - 2, " /Length " + std::to_string(data.size()) + " ");
    std::string text;
    text.reserve(dictionary.size() + data.size() + 32);
    text += dictionary;
    text += "\nstream\n";
    text += data;
    text += "\nendstream";
    put(number, std::move(text));
}

void IncrementalUpdate::put_changed(QPDFObjectHandle object, std::string text) {
    if (!object.isIndirect() || object.isStream()) throw PdfError(Kind::Failed, "not a changeable object");
    Entry& e = entries_[object.getObjectID()];
    // An object taken out of an object stream has generation 0.
    e.generation = object.getGeneration();
    e.text = std::move(text);
}

std::string IncrementalUpdate::serialize() {
    const XrefKind kind = source_.last_xref_kind();
    std::string out;
    std::uint64_t base = source_.file_size();
    // The update starts on a line of its own.
    out += "\n";

    int xref_stream_number = 0;
    if (kind == XrefKind::Stream) {
        xref_stream_number = reserve();
    }
    for (auto& [number, e] : entries_) {
        e.offset = base + out.size();
        const std::string header = entry_header(number, e.generation);
        e.header = header.size();
        out += header;
        out += e.text;
        out += "\nendobj\n";
    }
    const std::uint64_t xref_offset = base + out.size();

    QPDFObjectHandle trailer = source_.qpdf().getTrailer();
    std::string keep;
    for (const char* key : {"/Root", "/Info", "/ID"}) {
        QPDFObjectHandle value = trailer.getKey(key);
        if (!value.isNull()) keep += std::string(" ") + key + " " + value.unparse();
    }
    const int size = next_;
    const std::string prev = " /Prev " + std::to_string(source_.last_xref_offset());

    if (kind == XrefKind::Table) {
        std::vector<int> numbers;
        for (const auto& [number, e] : entries_) numbers.push_back(number);
        out += "xref\n";
        for (auto [first, count] : runs(numbers)) {
            out += std::to_string(first) + " " + std::to_string(count) + "\n";
            for (int i = 0; i < count; ++i) {
                const Entry& e = entries_.at(first + i);
                char line[32];
                std::snprintf(line, sizeof line, "%010llu %05d n \n", static_cast<unsigned long long>(e.offset),
                              e.generation);
                out += line;
            }
        }
        out += "trailer\n<< /Size " + std::to_string(size) + keep + prev + " >>\n";
    } else {
        std::vector<int> numbers;
        for (const auto& [number, e] : entries_) numbers.push_back(number);
        numbers.push_back(xref_stream_number);
        std::sort(numbers.begin(), numbers.end());
        int width = 1;
        while (width < 8 && (xref_offset >> (8 * width)) != 0) ++width;
        std::string data;
        auto put_field = [&data](std::uint64_t value, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) data += static_cast<char>((value >> (8 * i)) & 0xFF);
        };
        std::string index;
        for (auto [first, count] : runs(numbers)) {
            index += " " + std::to_string(first) + " " + std::to_string(count);
            for (int i = 0; i < count; ++i) {
                const int n = first + i;
                put_field(1, 1);
                if (n == xref_stream_number) {
                    put_field(xref_offset, width);
                    put_field(0, 2);
                } else {
                    const Entry& e = entries_.at(n);
                    put_field(e.offset, width);
                    put_field(static_cast<std::uint64_t>(e.generation), 2);
                }
            }
        }
        out += entry_header(xref_stream_number, 0);
        out += "<< /Type /XRef /Size " + std::to_string(size) + " /Index [" + index.substr(1) + "] /W [1 " +
               std::to_string(width) + " 2]" + keep + prev + " /Length " + std::to_string(data.size()) +
               " >>\nstream\n";
        out += data;
        out += "\nendstream\nendobj\n";
    }
    out += "startxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
    return out;
}

std::uint64_t IncrementalUpdate::offset_in_object(int number, std::string_view needle) const {
    auto it = entries_.find(number);
    if (it == entries_.end()) throw PdfError(Kind::Failed, "no such object in the update");
    const std::size_t at = it->second.text.find(needle);
    if (at == std::string::npos) throw PdfError(Kind::Failed, "marker not found");
    return it->second.offset + it->second.header + at;
}

}  // namespace sealdesk::pdf
