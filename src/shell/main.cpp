// Entry point. `sealdesk --headless` runs the service without any window: it
// starts at once and SIGINT or SIGTERM stop it and end the process. Without
// the option the desktop program runs, or, when no display can be reached,
// the headless service. Either way only one SealDesk runs per user: a second
// start ends at once with status 0, since pages rely on the one instance.
// `sealdesk --untrust` removes the service's certificate from the user's
// browsers and ends.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/browser_trust.h"
#include "platform/dialogs.h"
#include "platform/display.h"
#include "platform/program_folder.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "service/servers.h"
#include "shell/web_server_app.h"

namespace {

int run_headless() {
    if (!sealdesk::platform::claim_single_instance()) {
        // It could bind neither port; saying it works would be a lie.
        std::printf("SealDesk is already running\n");
        return 0;
    }
    // The stop hook runs on the signal thread, possibly again for a second
    // signal while main is already returning: what it touches must outlive
    // main, so it is never destroyed.
    struct Stopped {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    static Stopped* stopped = new Stopped;
    sealdesk::SetSignalStopHook([] {
        std::lock_guard guard(stopped->lock);
        stopped->done = true;
        stopped->changed.notify_all();
    });
    // The start runs on a thread of its own, as the desktop's does.
    std::jthread(sealdesk::StartServers).join();
    std::unique_lock guard(stopped->lock);
    stopped->changed.wait(guard, [] { return stopped->done; });
    return 0;
}

// Where the user's browser trust is remembered.
std::string trust_state_file() {
    const std::string folder = sealdesk::platform::user_state_folder();
    return folder.empty() ? "" : folder + "/browser-trust";
}

// The desktop user's browsers trust the service's certificate from the first
// start on, and again after the certificate changed; the log of the start
// that follows says what was done.
void trust_certificate_in_browsers() {
    const std::string state_file = trust_state_file();
    if (state_file.empty()) return;
    const std::string line = sealdesk::platform::trust_in_browsers(sealdesk::platform::program_folder() + "/server.crt",
                                                                   sealdesk::platform::user_home(), state_file);
    if (line.empty()) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    sealdesk::AddServiceLogNotice(line);
}

int untrust_certificate_in_browsers() {
    std::string state_file = trust_state_file();
    for (const std::string& line : sealdesk::platform::untrust_in_browsers(sealdesk::platform::user_home(), state_file))
        std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that only the signal thread takes them.
    sealdesk::platform::block_stop_signals();
    // Test builds answer the dialogs from a script when one is named; the
    // desktop then keeps its hands off them.
    const bool scripted = sealdesk::platform::install_scripted_dialogs_from_environment();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--untrust") == 0) return untrust_certificate_in_browsers();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return run_headless();
    if (!sealdesk::platform::display_reachable()) return run_headless();
    // Only the installed desktop program: the headless service runs on
    // machines without the user's browsers, and a build tree's program in
    // tests and for developers, whose browser databases it must not touch.
    if (sealdesk::platform::running_installed()) trust_certificate_in_browsers();
    sealdesk::shell::CWebServerApp app;
    return app.Run(argc, argv, /*use_qt_dialogs=*/!scripted);
}
