// Browser trust of the service's certificate for 127.0.0.1, per user.
//
// Browsers on Linux check TLS servers against NSS certificate databases:
// Chromium the user's ~/.pki/nssdb, Firefox one database per profile. The
// service's certificate goes into each as a trusted peer ("P,,": this very
// certificate is good for TLS servers), never as a certificate authority: its
// key lies on disk under a password every installation shares, so it must
// never be able to vouch for another site. The databases are changed with
// NSS's certutil (package libnss3-tools), the tool NSS gives for this.
#pragma once

#include <string>
#include <vector>

namespace sealdesk::platform {

// The name the certificate carries in the databases.
inline constexpr const char* kTrustNickname = "SealDesk 127.0.0.1";

// The user's browser databases under HOME, as "sql:" folders: ~/.pki/nssdb
// when it exists, and the folder of each Firefox profile listed in
// ~/.mozilla/firefox/profiles.ini or $XDG_CONFIG_HOME/mozilla/firefox/
// profiles.ini that holds a database (cert9.db).
std::vector<std::string> browser_databases(const std::string& home);

// Trusts the certificate in CERT_PATH (PEM) in every browser database of
// HOME that has not yet been given this very certificate, ~/.pki/nssdb made
// when missing. STATE_FILE remembers the certificate's SHA-256 fingerprint
// and the databases done, so a later call does nothing until the certificate
// changes or a new database (a new Firefox profile) appears; a changed
// certificate replaces the old one everywhere. Returns one line for the log
// saying what was done or what failed, "" when there was nothing to do or no
// certificate to trust.
std::string trust_in_browsers(const std::string& cert_path, const std::string& home, const std::string& state_file);

// Removes every certificate named kTrustNickname from the browser databases
// of HOME and forgets STATE_FILE. Returns one line per database changed or
// failed, and a line when certutil is missing.
std::vector<std::string> untrust_in_browsers(const std::string& home, const std::string& state_file);

}  // namespace sealdesk::platform
