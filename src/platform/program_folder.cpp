#include "platform/program_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sealdesk::platform {

namespace {

// Makes FOLDER and its missing parents; the last one private to the user.
bool make_folders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string user_home() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    // The reentrant form: the service's worker threads may ask too.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return "";
    return found->pw_dir && *found->pw_dir == '/' ? found->pw_dir : "";
}

std::string program_folder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string folder(path, static_cast<std::size_t>(n));
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : folder.substr(0, slash);
}

std::string installed_program_folder() { return SEALDESK_INSTALLED_PROGRAM_FOLDER; }

std::string installed_config_folder() { return SEALDESK_INSTALLED_CONFIG_FOLDER; }

bool running_installed() { return program_folder() == installed_program_folder(); }

std::string config_file(const std::string& name) {
    return (running_installed() ? installed_config_folder() : program_folder()) + "/" + name;
}

std::string user_state_folder() {
    // The XDG base directory rules: a relative path in the variable is ignored.
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else {
        const std::string home = user_home();
        if (home.empty()) return "";
        base = home + "/.local/state";
    }
    const std::string folder = base + "/sealdesk";
    return make_folders(folder) ? folder : "";
}

std::string writable_file_for(const std::string& name, const std::string& folder, bool installed, bool folder_writable,
                              const std::string& state_folder) {
    if (!installed && folder_writable) return folder + "/" + name;
    if (!state_folder.empty()) return state_folder + "/" + name;
    return folder + "/" + name;
}

std::string writable_file(const std::string& name) {
    const std::string folder = program_folder();
    const bool installed = folder == installed_program_folder();
    // access() answers for the real user and sees read-only mounts.
    const bool writable = !installed && ::access(folder.c_str(), W_OK) == 0;
    return writable_file_for(name, folder, installed, writable, writable ? "" : user_state_folder());
}

}  // namespace sealdesk::platform
