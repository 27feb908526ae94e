// One SealDesk per user session, desktop or headless: the first start takes
// an exclusive lock on a file of the user's runtime folder and holds it until
// it ends. A desktop instance also listens on a local socket beside the lock,
// so that a second start can ask it to show itself before it ends.
#pragma once

#include <string>

namespace sealdesk::platform {

// The lock file: $XDG_RUNTIME_DIR/EA1D558F-39F9-4A52-BD6F-ED37FF8DE17F.lock,
// or, without a usable runtime folder, the same name with the user id in the
// temporary folder.
std::string single_instance_lock_path();

// True when this process is the only instance (it now holds the lock for the
// rest of its life), false when another process holds it. A lock file that
// cannot be opened at all does not keep the program from running.
bool claim_single_instance();

// The running instance's socket: the lock's path with ".sock" for ".lock".
std::string single_instance_socket_path();

// The message a second start sends over the socket, one line.
inline constexpr const char* kShowMessage = "show";

// A second start: asks the running instance to show itself. True when the
// message was delivered; false when no instance listens (a headless one) or
// the socket is not this user's. Waits at most about a second.
bool ask_running_instance_to_show();

}  // namespace sealdesk::platform
