#include "service/servers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "certificates/binding.h"
#include "platform/program_folder.h"
#include "platform/signals.h"
#include "service/connection.h"
#include "service/request_log.h"
#include "toolkit/sb_exception.h"

namespace sealdesk {

using namespace SignCore;

namespace {

constexpr const char* kKeyPassword = "velocamber";

// What start and stop work on, under one lock: the shell, its worker and the
// signal thread may call them at the same time. Never destroyed: a second
// stop signal runs StopServers on the signal thread, and may do so while the
// main thread, ended by the first, already runs the exit handlers.
struct ServiceObjects {
    std::mutex lock;
    std::unique_ptr<THTTPSServerListeningThread> plain;
    std::unique_ptr<THTTPSServerListeningThread> tls;
    std::unique_ptr<RequestLogFile> request_log;
    std::unique_ptr<TElX509Certificate> certificate;
    std::unique_ptr<TElMemoryCertStorage> storage;
};
ServiceObjects& service_objects() {
    static ServiceObjects* instance = new ServiceObjects;
    return *instance;
}
std::mutex& g_service_lock = service_objects().lock;
std::unique_ptr<THTTPSServerListeningThread>& g_plain = service_objects().plain;
std::unique_ptr<THTTPSServerListeningThread>& g_tls = service_objects().tls;
std::unique_ptr<RequestLogFile>& g_request_log = service_objects().request_log;
std::unique_ptr<TElX509Certificate>& g_certificate = service_objects().certificate;
std::unique_ptr<TElMemoryCertStorage>& g_storage = service_objects().storage;

// Never destroyed, as the signal thread may read it while the process ends.
struct SignalHook {
    std::mutex lock;
    std::function<void()> hook;
    std::function<void()> action;  // replaces the default stop when set
};
SignalHook& signal_hook() {
    static SignalHook* instance = new SignalHook;
    return *instance;
}

// The service's texts about itself are dropped; SEALDESK_LOG_EVENTS=1 shows
// them on standard error for diagnosis.
bool events_shown() {
    static const bool show = [] {
        const char* value = std::getenv("SEALDESK_LOG_EVENTS");
        return value && *value == '1';
    }();
    return show;
}

void log_event(const std::string& text) {
    if (!events_shown() || text.empty()) return;
    std::fprintf(stderr, "%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
}

// What the connections get as their log callback: none while the texts are
// dropped anyway, so that no request builds a copy of its body or answer
// only to throw it away.
LogCallback connection_log() { return events_shown() ? LogCallback(log_event) : LogCallback(); }

void append_to_request_log(const std::string& text) {
    RequestLogFile* log = g_request_log.get();
    if (!log) return;
    try {
        log->Append(text);
    } catch (const std::exception&) {
        // A log that cannot be written never holds up the request.
    }
}

// Lines waiting for the next request log (the log is emptied at every start),
// and who hears of a port that cannot be bound. Never destroyed: listener
// threads may still report while the process ends.
struct Notices {
    std::mutex lock;
    std::vector<std::string> pending;
    std::vector<unsigned short> taken;  // of the latest start
    std::function<void(const std::vector<unsigned short>&)> port_taken;
};
Notices& notices() {
    static Notices* instance = new Notices;
    return *instance;
}

// Runs on a listener's thread. The ports are the machine's, not the user's:
// while another user's service (or any other program) holds one, this
// session cannot serve it, and the user must be told why.
void report_port_taken(unsigned short port) {
    append_to_request_log("Port " + std::to_string(port) +
                          " is in use by another program or by another user's SealDesk; "
                          "this session does not serve it\n");
    std::printf("Port %u is in use by another program or by another user's SealDesk\n", port);
    std::fflush(stdout);
    std::function<void(const std::vector<unsigned short>&)> handler;
    std::vector<unsigned short> taken;
    {
        std::lock_guard guard(notices().lock);
        notices().taken.push_back(port);
        taken = notices().taken;
        handler = notices().port_taken;
    }
    if (handler) handler(taken);
}

// A new start forgets the ports an earlier one could not bind.
void forget_taken_ports() {
    std::function<void(const std::vector<unsigned short>&)> handler;
    {
        std::lock_guard guard(notices().lock);
        if (notices().taken.empty()) return;
        notices().taken.clear();
        handler = notices().port_taken;
    }
    if (handler) handler({});
}

void log_request(const TElHTTPServerRequestParams& request) {
    // The method code is derived from this very text, so the text is the
    // method's name for the eight known codes and for any other method alike.
    // One write per entry: entries of parallel requests never interleave, and
    // a new file never begins inside one.
    append_to_request_log(request_log_entry(request.MethodText(), request.URL()));
}

// Written under g_service_lock, read without it.
std::atomic<bool> g_running{false};
bool g_exiting = false;

void stop_on_signal() {
    std::function<void()> hook, action;
    {
        std::lock_guard guard(signal_hook().lock);
        hook = signal_hook().hook;
        action = signal_hook().action;
    }
    if (action) {
        action();
        return;
    }
    StopServers();
    if (hook) hook();
}

}  // namespace

void SetSignalStopHook(std::function<void()> hook) {
    {
        std::lock_guard guard(signal_hook().lock);
        signal_hook().hook = std::move(hook);
    }
    // Signals must stop the service even when a start failed before it
    // could install the action itself.
    platform::set_stop_signal_action(stop_on_signal);
}

void SetSignalStopAction(std::function<void()> action) {
    {
        std::lock_guard guard(signal_hook().lock);
        signal_hook().action = std::move(action);
    }
    platform::set_stop_signal_action(stop_on_signal);
}

bool ServersRunning() { return g_running; }

void AddServiceLogNotice(const std::string& line) {
    std::lock_guard guard(g_service_lock);
    if (g_request_log) {
        append_to_request_log(line + "\n");
        return;
    }
    std::lock_guard notices_guard(notices().lock);
    notices().pending.push_back(line);
}

void SetPortTakenHandler(std::function<void(const std::vector<unsigned short>& taken)> handler) {
    std::lock_guard guard(notices().lock);
    notices().port_taken = std::move(handler);
}

void StartServers() {
    std::lock_guard guard(g_service_lock);
    if (g_exiting) return;
    if (g_plain || g_tls) {
        // A running service keeps its session and selection.
        std::fprintf(stderr, "sealdesk: the service is already running\n");
        return;
    }
    bind_certificate_functions();
    try {
        const std::string folder = platform::program_folder();
        const std::string log_path = platform::writable_file("serverLog.txt");
        g_storage = std::make_unique<TElMemoryCertStorage>();
        g_certificate = std::make_unique<TElX509Certificate>();
        const int result = g_certificate->LoadFromFileAuto(folder + "/server.crt", "");
        g_certificate->LoadKeyFromFileAuto(folder + "/server.key", kKeyPassword);
        if (result != 0) {
            std::printf("Can't load server certificate, error %d\n", result);
            std::fflush(stdout);
            return;
        }
        g_storage->Add(*g_certificate, true);

        g_request_log = std::make_unique<RequestLogFile>(log_path, request_log_cap());
        {
            std::vector<std::string> pending;
            {
                std::lock_guard notices_guard(notices().lock);
                pending.swap(notices().pending);
            }
            for (const std::string& line : pending) append_to_request_log(line + "\n");
        }

        forget_taken_ports();
        g_plain = std::make_unique<THTTPSServerListeningThread>(kHttpPort);
        g_running = true;
        g_plain->SetBindFailedCallback(report_port_taken);
        g_plain->Start(false, nullptr, true, connection_log(), log_request);
        log_event("Server started\n");

        g_tls = std::make_unique<THTTPSServerListeningThread>(kHttpsPort);
        g_tls->SetBindFailedCallback(report_port_taken);
        g_tls->Start(true, g_storage.get(), true, connection_log(), log_request);
        log_event("Server https started\n");

        std::printf("HTTPServer is working now,\n log - %s\n", log_path.c_str());
        std::printf("...Just press key 'S' to stop HTTPServer...\n");
        std::fflush(stdout);
        platform::set_stop_signal_action(stop_on_signal);
    } catch (const std::exception& e) {
        std::printf("Error %s\n", e.what());
        std::fflush(stdout);
        if (g_request_log && !g_plain && !g_tls) {
            g_request_log.reset();
        }
    }
}

namespace {
void stop_locked() {
    if (!g_plain && !g_tls) return;
    if (g_plain) {
        g_plain->Stop();
        g_plain.reset();
        log_event("Server stopped");
    }
    if (g_tls) {
        g_tls->Stop();
        g_tls.reset();
        log_event("Server HTTPS stopped");
    }
    g_request_log.reset();
    g_running = false;
}
}  // namespace

void StopServers() {
    std::lock_guard guard(g_service_lock);
    stop_locked();
}

void StopServersForExit() {
    std::lock_guard guard(g_service_lock);
    g_exiting = true;
    stop_locked();
}

}  // namespace sealdesk
