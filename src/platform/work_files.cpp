#include "platform/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace sealdesk::platform {
namespace {

// Removes the folder at exit; by then every request thread has ended.
struct Folder {
    std::string path;
    ~Folder() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

Folder g_folder;
std::once_flag g_once;

}  // namespace

const std::string& work_folder() {
    std::call_once(g_once, [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/sealdesk-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // mkdtemp makes the folder with mode 0700.
        if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "work folder");
        g_folder.path = name.data();
    });
    return g_folder.path;
}

WorkFile::WorkFile(std::string_view suffix) {
    std::string pattern = work_folder() + "/work-XXXXXX" + std::string(suffix);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "work file");
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    path_ = name.data();
}

WorkFile::~WorkFile() {
    close();
    ::unlink(path_.c_str());
}

void WorkFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace sealdesk::platform
