#include "state/user_files.h"

#include <sys/stat.h>

#include <string>

#include "state/service_state.h"

namespace sealdesk {

void remember_user_file(std::string_view utf8_path) {
    struct stat status {};
    // stat, not lstat: the identity is that of the file a link leads to.
    if (::stat(std::string(utf8_path).c_str(), &status) != 0) return;
    service_state().write([&](ServiceStateData& data) { data.user_files.emplace(status.st_dev, status.st_ino); });
}

bool is_user_file(const FileIdentity& identity) {
    return service_state().read([&](const ServiceStateData& data) {
        return data.user_files.count({identity.device, identity.inode}) != 0;
    });
}

}  // namespace sealdesk
