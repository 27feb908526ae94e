// The program folder: where the program's files lie beside its binary (the
// TLS identity, the request log, the CA information file).
#pragma once

#include <string>

namespace sealdesk::platform {

// The folder of the running program (from /proc/self/exe), no trailing
// slash; "/" for a program in the root folder, "." when it cannot be read.
std::string program_folder();

}  // namespace sealdesk::platform
