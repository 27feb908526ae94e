// Work files: files the service writes for one request (a copy it sends, a
// signed document on its way out), in a folder only this process's user can
// enter, under names nobody can guess. A file is removed when its owner goes,
// so nothing piles up in the temporary folder.
#pragma once

#include <string>
#include <string_view>

namespace sealdesk::platform {

// The process's private work folder (mode 0700, in $TMPDIR or /tmp), made on
// first use and removed with everything in it when the process ends. Throws
// std::system_error when it cannot be made.
const std::string& work_folder();

class WorkFile {
public:
    // A new empty file (mode 0600) in the work folder, its name ending in
    // `suffix` (".pdf", say, for tools that go by the extension). Throws
    // std::system_error when no file can be made.
    explicit WorkFile(std::string_view suffix = {});
    ~WorkFile();  // closes and removes the file
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    const std::string& path() const { return path_; }
    // The file open for reading and writing, or -1 after close().
    int descriptor() const { return fd_; }
    // Closes the descriptor (for a writer that opens the path itself); the
    // file stays until the object goes.
    void close();

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace sealdesk::platform
