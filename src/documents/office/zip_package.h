// A zip package (Office Open XML, XPS, OpenDocument) opened for signing: its
// parts read with a bound, digested as a stream, and new or changed parts
// written back in one step. Parts that are not changed keep their stored
// bytes (libzip copies them as they are), and so do their order and
// compression: an OpenDocument package's "mimetype" stays first and stored.
//
// Every read is bounded: a part is never inflated beyond the size its entry
// declares (libzip checks that size and the CRC), and all parts read for one
// signing together stay under a budget, so a zip bomb ends the signing
// instead of filling the memory or the disk.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office/office_handles.h"
#include "text/text.h"

namespace sealdesk::office {

class ZipPackage {
public:
    // Largest part read into memory (XML parts that are parsed).
    static constexpr std::uint64_t kMaxPartInMemory = 32u << 20;
    // All parts inflated for one signing together.
    static constexpr std::uint64_t kMaxInflatedTotal = 1024ull << 20;

    // Opens the zip file at `path` for reading and changing. None when the
    // file is not a zip archive (or a damaged one); raises OfficeError
    // (failed) when the file cannot be opened at all.
    static std::optional<ZipPackage> open(const std::string& path);

    // Entry names in the archive's order, directories ("…/") left out.
    const std::vector<std::string>& names() const { return names_; }
    bool has(std::string_view name) const;
    // The exact stored name of `name` compared without regard to ASCII case
    // (package part names are case-insensitive); none when absent.
    std::optional<std::string> find_ignoring_case(std::string_view name) const;

    // The part's bytes (as put() left them, when it did). Raises OfficeError (failed) when the part is absent,
    // larger than kMaxPartInMemory, damaged, or over the budget.
    Bytes read(std::string_view name);
    // SHA-256 of the part's bytes, read in pieces; same failures.
    Bytes sha256(std::string_view name);

    // Adds the part or replaces its content; written by commit(). New parts
    // are deflated; `data` is copied.
    void put(const std::string& name, Bytes data);

    // Writes the changed archive over the file. Raises OfficeError (failed)
    // when it cannot; the file then keeps its old content.
    void commit();

private:
    explicit ZipPackage(ZipHandle archive);
    zip_int64_t index_of(std::string_view name) const;
    ZipFileHandle open_part(std::string_view name, std::uint64_t limit, std::uint64_t& size);

    ZipHandle archive_;
    std::vector<std::string> names_;
    std::vector<zip_int64_t> indexes_;
    std::uint64_t inflated_ = 0;
    // Data of put() parts by name; libzip reads it at commit().
    std::vector<std::pair<std::string, std::unique_ptr<Bytes>>> pending_;
};

}  // namespace sealdesk::office
