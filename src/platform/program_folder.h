// The program folder: where the program's files lie beside its binary (the
// TLS identity, the request log, the CA information file).
//
// An installed program (its binary in the folder it was installed to) cannot
// write its folder and shares its settings with every user: there the CA
// information file is read from the configuration folder, and the files the
// running user's process writes go to that user's state folder. A build tree
// keeps everything beside the binary, as before.
#pragma once

#include <string>

namespace sealdesk::platform {

// The folder of the running program (from /proc/self/exe), no trailing
// slash; "/" for a program in the root folder, "." when it cannot be read.
std::string program_folder();

// Where a program of this build is installed to (<prefix>/lib/sealdesk), and
// where its configuration is (<sysconfdir>/sealdesk).
std::string installed_program_folder();
std::string installed_config_folder();

// True when the running program is the installed one.
bool running_installed();

// The path of a configuration file (CAInfo.cfg): in the configuration folder
// for the installed program, else in the program folder.
std::string config_file(const std::string& name);

// The running user's home folder: $HOME when absolute, else the user
// database's; "" when neither is known.
std::string user_home();

// The user's state folder for SealDesk: $XDG_STATE_HOME/sealdesk when that is
// an absolute path, else ~/.local/state/sealdesk (home from $HOME, else the
// user database). Made (mode 0700, parents as needed) when missing; "" when
// no home can be found or the folder cannot be made.
std::string user_state_folder();

// Where the process writes its file NAME (serverLog.txt): the program folder
// when it is a build tree this process may write, else the user's state
// folder. An installed program never writes its folder, not even as root,
// whose files there would outlive the package. Falls back to the program
// folder when no state folder can be made.
std::string writable_file(const std::string& name);

// The same rules with the inputs given, for tests: whether the program is
// the installed one, whether its folder is writable, and the environment.
std::string writable_file_for(const std::string& name, const std::string& folder, bool installed, bool folder_writable,
                              const std::string& state_folder);

}  // namespace sealdesk::platform
