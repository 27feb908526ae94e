#include "transfer/upload_source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sealdesk {

UploadSource::UploadSource(const std::string& utf8_path) {
    fd_ = ::open(utf8_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat status {};
    // A device or a pipe would never end or would block the request.
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    identity_ = {status.st_dev, status.st_ino};
    size_ = static_cast<std::uint64_t>(status.st_size);
}

UploadSource::~UploadSource() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool UploadSource::copy_to(platform::WorkFile& work) const {
    if (fd_ < 0 || work.descriptor() < 0) return false;
    // In the kernel where the file system allows it; by reads and writes
    // where it does not.
    loff_t from = 0;
    while (true) {
        const ssize_t copied = ::copy_file_range(fd_, &from, work.descriptor(), nullptr, 1 << 30, 0);
        if (copied == 0) return true;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (from == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        return false;
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), from);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!write_all(work.descriptor(), buffer.data(), static_cast<std::size_t>(got))) return false;
        from += got;
    }
}

std::size_t UploadSource::read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* source = static_cast<UploadSource*>(self);
    while (true) {
        const ssize_t got = ::read(source->fd_, buffer, size * count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

}  // namespace sealdesk
