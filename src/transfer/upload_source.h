// A file on its way out: opened once, so that everything done with it
// (identity check, size, copy, transfer) concerns the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/work_files.h"
#include "state/user_files.h"

namespace sealdesk {

// A file a page asks to send, opened once. Its identity, the size the user is
// shown and the bytes that are copied all come from this one open file, so a
// path swapped for another file after the check changes nothing.
class UploadSource {
public:
    // Opens `utf8_path` for reading (symbolic links followed); ok() is false
    // when it is missing, unreadable or not a regular file.
    explicit UploadSource(const std::string& utf8_path);
    ~UploadSource();
    UploadSource(const UploadSource&) = delete;
    UploadSource& operator=(const UploadSource&) = delete;

    bool ok() const { return fd_ >= 0; }
    const FileIdentity& identity() const { return identity_; }
    std::uint64_t size() const { return size_; }

    // Copies the whole file, from its start, into `work` (open, empty).
    // False on any read or write failure.
    bool copy_to(platform::WorkFile& work) const;

    // Reads the next bytes in order (libcurl's read callback, `self` the
    // source): the count read, 0 at the end, CURL_READFUNC_ABORT on failure.
    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self);

private:
    int fd_ = -1;
    FileIdentity identity_;
    std::uint64_t size_ = 0;
};

}  // namespace sealdesk
