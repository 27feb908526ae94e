// Browser trust on real NSS databases made with certutil, and where the
// program writes its files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser_trust.h"
#include "platform/program_folder.h"

namespace {

namespace fs = std::filesystem;
using sealdesk::platform::browser_databases;
using sealdesk::platform::trust_in_browsers;
using sealdesk::platform::untrust_in_browsers;
using sealdesk::platform::writable_file_for;

std::string run(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::array<char, 512> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    return output;
}

// The trust flags certutil lists for our nickname in DATABASE, "" when absent.
std::string trust_flags(const std::string& database) {
    const std::string listing = run("certutil -L -d '" + database + "' 2>/dev/null");
    const std::string name = sealdesk::platform::kTrustNickname;
    const auto at = listing.find(name);
    if (at == std::string::npos) return "";
    const auto end = listing.find('\n', at);
    std::string rest = listing.substr(at + name.size(), end - at - name.size());
    rest.erase(0, rest.find_first_not_of(' '));
    rest.erase(rest.find_last_not_of(' ') + 1);
    return rest;
}

class BrowserTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v certutil").empty()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        home_ = fs::temp_directory_path() / ("sealdesk-trust-" + std::to_string(getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        unsetenv("XDG_CONFIG_HOME");
        state_ = (home_ / "trust-state").string();
        make_certificate("first");
    }
    void TearDown() override {
        if (!saved_config_.empty()) setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
        if (!home_.empty()) fs::remove_all(home_);
    }

    // A TLS identity as the package makes it, in HOME/NAME.
    void make_certificate(const std::string& name) {
        const std::string source = std::getenv("SEALDESK_SOURCE_DIR") ? std::getenv("SEALDESK_SOURCE_DIR") : ".";
        const fs::path folder = home_ / name;
        ASSERT_EQ(
            std::system(
                ("sh '" + source + "/scripts/make-server-cert.sh' '" + folder.string() + "' 2>/dev/null").c_str()),
            0);
        certificate_ = (folder / "server.crt").string();
    }

    // A Firefox profile with a database, listed in ROOT/profiles.ini.
    std::string make_profile(const fs::path& root, const std::string& name, bool relative) {
        const fs::path folder = relative ? root / name : home_ / "elsewhere" / name;
        fs::create_directories(folder);
        EXPECT_EQ(std::system(("certutil -N -d 'sql:" + folder.string() + "' --empty-password").c_str()), 0);
        std::ofstream ini(root / "profiles.ini", std::ios::app);
        ini << "[Profile" << name << "]\r\nName=" << name << "\r\nIsRelative=" << (relative ? 1 : 0)
            << "\r\nPath=" << (relative ? name : folder.string()) << "\r\n\r\n";
        return "sql:" + folder.string();
    }

    fs::path home_;
    std::string saved_config_, state_, certificate_;
};

TEST_F(BrowserTrust, TrustsAsPeerOnceAndAgainOnlyForANewCertificateOrDatabase) {
    const std::string relative = make_profile(home_ / ".mozilla" / "firefox", "a.default-esr", true);
    const std::string absolute = make_profile(home_ / ".mozilla" / "firefox", "b.work", false);
    // A profile listed but never started has no database yet: left alone.
    fs::create_directories(home_ / ".mozilla" / "firefox" / "c.unused");
    std::ofstream(home_ / ".mozilla" / "firefox" / "profiles.ini", std::ios::app) << "[Profile9]\nPath=c.unused\n";
    const std::string chromium = "sql:" + (home_ / ".pki" / "nssdb").string();

    const std::string line = trust_in_browsers(certificate_, home_.string(), state_);
    EXPECT_NE(line.find("trusted as a peer"), std::string::npos) << line;
    for (const std::string& database : {chromium, relative, absolute})
        EXPECT_EQ(trust_flags(database), "P,,") << database;
    EXPECT_EQ(browser_databases(home_.string()), (std::vector<std::string>{chromium, relative, absolute}));

    // Done once: nothing to do, no line.
    EXPECT_EQ(trust_in_browsers(certificate_, home_.string(), state_), "");

    // A profile of the XDG layout appears: only it is added.
    const std::string xdg = make_profile(home_ / ".config" / "mozilla" / "firefox", "d.new", true);
    const std::string added = trust_in_browsers(certificate_, home_.string(), state_);
    EXPECT_NE(added.find("d.new"), std::string::npos) << added;
    EXPECT_EQ(added.find("a.default-esr"), std::string::npos) << added;
    EXPECT_EQ(trust_flags(xdg), "P,,");

    // A new certificate replaces the old one everywhere, never beside it.
    make_certificate("second");
    EXPECT_NE(trust_in_browsers(certificate_, home_.string(), state_), "");
    const std::string listing =
        run("certutil -L -d '" + chromium + "' -n '" + std::string(sealdesk::platform::kTrustNickname) + "' -a");
    std::string pem = listing;
    std::erase(pem, '\r');
    EXPECT_EQ(pem, run("cat '" + certificate_ + "'"));

    // --untrust removes it from every database and forgets the state.
    const auto lines = untrust_in_browsers(home_.string(), state_);
    EXPECT_EQ(lines.size(), 4u);
    for (const std::string& database : {chromium, relative, absolute, xdg})
        EXPECT_EQ(trust_flags(database), "") << database;
    EXPECT_FALSE(fs::exists(state_));
    EXPECT_NE(trust_in_browsers(certificate_, home_.string(), state_), "");
}

TEST_F(BrowserTrust, NoCertificateNothingDone) {
    EXPECT_EQ(trust_in_browsers((home_ / "missing.crt").string(), home_.string(), state_), "");
    EXPECT_FALSE(fs::exists(home_ / ".pki"));
}

TEST(ProgramFolder, WhereTheProcessWritesItsFiles) {
    struct Case {
        const char* what;
        bool installed, writable;
        const char* state;
        const char* expected;
    };
    const Case cases[] = {
        {"a writable build tree keeps its log", false, true, "/home/u/.local/state/sealdesk",
         "/build/bin/serverLog.txt"},
        {"a build tree the user cannot write", false, false, "/home/u/.local/state/sealdesk",
         "/home/u/.local/state/sealdesk/serverLog.txt"},
        {"the installed program, even for root", true, true, "/root/.local/state/sealdesk",
         "/root/.local/state/sealdesk/serverLog.txt"},
        {"no state folder to be had", true, false, "", "/build/bin/serverLog.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(writable_file_for("serverLog.txt", "/build/bin", c.installed, c.writable, c.state), c.expected)
            << c.what;
}

TEST(ProgramFolder, StateFolderFollowsXdgStateHome) {
    const fs::path base = fs::temp_directory_path() / ("sealdesk-state-" + std::to_string(getpid()));
    fs::remove_all(base);
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string saved_value = saved ? saved : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_STATE_HOME", (base / "deep" / "state").c_str(), 1);
    const std::string folder = sealdesk::platform::user_state_folder();
    EXPECT_EQ(folder, (base / "deep" / "state" / "sealdesk").string());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // A relative value is no base folder: the home's .local/state is used.
    setenv("XDG_STATE_HOME", "relative/state", 1);
    setenv("HOME", base.c_str(), 1);
    EXPECT_EQ(sealdesk::platform::user_state_folder(), (base / ".local" / "state" / "sealdesk").string());
    if (saved)
        setenv("XDG_STATE_HOME", saved_value.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    setenv("HOME", saved_home.c_str(), 1);
    fs::remove_all(base);
}

}  // namespace
