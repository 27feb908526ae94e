#include "platform/browser_trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/handles.h"
#include "platform/message_verify.h"
#include "text/text.h"

extern char** environ;

namespace sealdesk::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCertutil = "certutil";
constexpr const char* kPeerTrust = "P,,";
// A database may hold the nickname more than once after manual additions;
// deletion stops after this many rounds whatever certutil says.
constexpr int kMaxDeletions = 16;

enum class Run { Ok, Failed, Missing };

// Runs certutil with ARGS, its output discarded, and waits for it. The child
// gets an empty signal mask: the service blocks its stop signals for its
// signal thread, and the mask would be inherited.
Run certutil(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kCertutil));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, kCertutil, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return spawned == ENOENT ? Run::Missing : Run::Failed;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Run::Failed;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Run::Ok : Run::Failed;
}

// SHA-256 of the certificate's DER in upper-case hexadecimal; "" when the
// file holds no PEM certificate.
std::string certificate_fingerprint(const std::string& cert_path) {
    BioPtr bio(BIO_new_file(cert_path.c_str(), "r"));
    if (!bio) return "";
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &size) != 1) return "";
    return hex_upper(Bytes(digest, digest + size));
}

struct TrustState {
    std::string fingerprint;
    std::vector<std::string> done;
};

TrustState read_state(const std::string& state_file) {
    TrustState state;
    std::ifstream in(state_file);
    std::string line;
    if (std::getline(in, line) && line.rfind("sha256 ", 0) == 0) state.fingerprint = line.substr(7);
    while (std::getline(in, line))
        if (!line.empty()) state.done.push_back(line);
    return state;
}

bool write_state(const std::string& state_file, const TrustState& state) {
    const std::string temporary = state_file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "sha256 " << state.fingerprint << "\n";
        for (const std::string& database : state.done) out << database << "\n";
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), state_file.c_str()) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    for (const std::string& entry : list)
        if (entry == item) return true;
    return false;
}

// Deletes every certificate of our nickname; fine when there is none.
void delete_nickname(const std::string& database) {
    for (int round = 0; round < kMaxDeletions; ++round)
        if (certutil({"-D", "-d", database, "-n", kTrustNickname}) != Run::Ok) return;
}

std::string join(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& entry : list) text += (text.empty() ? "" : ", ") + entry.substr(4);  // without "sql:"
    return text;
}

// Makes the user's shared database that Chromium would make at its first
// start, so the trust is there before the browser ever ran.
void ensure_chromium_database(const std::string& home) {
    const fs::path folder = fs::path(home) / ".pki" / "nssdb";
    std::error_code error;
    if (fs::exists(folder / "cert9.db", error)) return;
    fs::create_directories(folder, error);
    fs::permissions(folder.parent_path(), fs::perms::owner_all, error);
    fs::permissions(folder, fs::perms::owner_all, error);
    certutil({"-N", "-d", "sql:" + folder.string(), "--empty-password"});
}

}  // namespace

std::vector<std::string> browser_databases(const std::string& home) {
    std::vector<std::string> databases;
    std::error_code error;
    const fs::path chromium = fs::path(home) / ".pki" / "nssdb";
    if (fs::exists(chromium / "cert9.db", error)) databases.push_back("sql:" + chromium.string());

    // Firefox keeps its profiles in ~/.mozilla/firefox, or, from the
    // versions that follow the XDG layout on, in $XDG_CONFIG_HOME/mozilla/firefox.
    std::vector<fs::path> roots{fs::path(home) / ".mozilla" / "firefox"};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    roots.push_back((config && *config == '/' ? fs::path(config) : fs::path(home) / ".config") / "mozilla" / "firefox");
    for (const fs::path& firefox : roots) {
        std::ifstream profiles(firefox / "profiles.ini");
        std::string line, path;
        bool relative = true;
        auto take = [&] {
            if (path.empty()) return;
            const fs::path folder = relative ? firefox / path : fs::path(path);
            if (fs::exists(folder / "cert9.db", error) && !contains(databases, "sql:" + folder.string()))
                databases.push_back("sql:" + folder.string());
            path.clear();
            relative = true;
        };
        while (std::getline(profiles, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() == '[') {
                take();
            } else if (line.rfind("Path=", 0) == 0) {
                path = line.substr(5);
            } else if (line.rfind("IsRelative=", 0) == 0) {
                relative = line.substr(11) != "0";
            }
        }
        take();
    }
    return databases;
}

std::string trust_in_browsers(const std::string& cert_path, const std::string& home, const std::string& state_file) {
    const std::string fingerprint = certificate_fingerprint(cert_path);
    if (fingerprint.empty() || home.empty()) return "";
    TrustState state = read_state(state_file);
    if (state.fingerprint != fingerprint) state = TrustState{fingerprint, {}};

    // Cheap when everything is done: no database is touched then.
    std::vector<std::string> databases = browser_databases(home);
    const std::string chromium = "sql:" + (fs::path(home) / ".pki" / "nssdb").string();
    bool pending = !contains(state.done, chromium);
    for (const std::string& database : databases) pending = pending || !contains(state.done, database);
    if (!pending) return "";

    if (certutil({"-H"}) == Run::Missing)
        return "Browser trust: certutil (package libnss3-tools) is missing, so browsers do not trust "
               "https://127.0.0.1:14407";
    ensure_chromium_database(home);
    databases = browser_databases(home);

    std::vector<std::string> added, failed;
    for (const std::string& database : databases) {
        if (contains(state.done, database)) continue;
        delete_nickname(database);  // an older certificate of ours, if any
        if (certutil({"-A", "-d", database, "-n", kTrustNickname, "-t", kPeerTrust, "-i", cert_path}) == Run::Ok) {
            added.push_back(database);
            state.done.push_back(database);
        } else {
            failed.push_back(database);
        }
    }
    const bool saved = write_state(state_file, state);
    std::string line = "Browser trust: certificate " + fingerprint.substr(0, 16) + "... for 127.0.0.1";
    if (!added.empty()) line += " trusted as a peer (P,,) in " + join(added);
    if (!failed.empty())
        line += (added.empty() ? " could not be added to " : "; could not be added to ") + join(failed);
    if (added.empty() && failed.empty()) line += ": no browser database found";
    if (!saved) line += "; " + state_file + " could not be written";
    return line;
}

std::vector<std::string> untrust_in_browsers(const std::string& home, const std::string& state_file) {
    std::vector<std::string> lines;
    std::error_code error;
    fs::remove(state_file, error);
    if (certutil({"-H"}) == Run::Missing) {
        lines.push_back("certutil (package libnss3-tools) is missing: nothing removed");
        return lines;
    }
    for (const std::string& database : browser_databases(home)) {
        int removed = 0;
        while (removed < kMaxDeletions && certutil({"-D", "-d", database, "-n", kTrustNickname}) == Run::Ok) ++removed;
        if (removed > 0) lines.push_back("removed \"" + std::string(kTrustNickname) + "\" from " + database.substr(4));
    }
    if (lines.empty()) lines.push_back("no browser database held \"" + std::string(kTrustNickname) + "\"");
    return lines;
}

}  // namespace sealdesk::platform
