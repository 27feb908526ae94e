// The files this process knows the user stands behind: the ones the user
// chose in this service's open or save dialogs, and the ones this service
// wrote as the signed output of a signing route. Only these may leave the
// machine without asking the user first.
//
// The files live in the service state (state/service_state.h); its reset()
// forgets them. A file is known by its identity (device and inode of the path with every
// symbolic link resolved), not by its name: a path renamed over, or a
// symbolic link swapped in after the choice, names another file and does not
// pass.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace sealdesk {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Remembers the file at `utf8_path` as the user's for the rest of the
// process. Call it after the dialog answered, or after the signed output has
// been written (an output path that did not exist before has no identity
// until then). A path that names no file is ignored.
void remember_user_file(std::string_view utf8_path);

// True when `identity` is that of a remembered file.
bool is_user_file(const FileIdentity& identity);

}  // namespace sealdesk
