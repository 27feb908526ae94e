// The process-wide state of the service: everything that outlives one
// request. It is one object with one owner (this folder), and operations
// reach it one way, through service_state() or the small functions declared
// here and in last_error.h and session.h, which go through it.
//
// Lock discipline: one lock guards the whole state. Every access is a whole
// copy in or out under that lock (read() and write()), and nothing slow ever
// runs while it is held: no dialog, no token operation, no file or network
// input or output, no destruction of a certificate store. So a request sees
// either the old or the new value, never a mixture, and never waits on the
// user of another request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/cert_names.h"
#include "platform/token_store.h"

namespace SignCore {
class TElX509Certificate;
}

namespace sealdesk {

// Serial, subject name, issuer name, subject DN, valid-from, valid-to.
struct CertificateTexts {
    std::u16string serial, subject_name, issuer_name, subject_dn, valid_from, valid_to;
};

struct Selection {
    platform::CertificateHandle certificate;  // none when nothing is selected
    // The same certificate as the signing toolkit sees it. Signing through
    // the toolkit takes the key from `certificate` (acquire_private_key).
    std::shared_ptr<SignCore::TElX509Certificate> toolkit_certificate;
};

// The one session token of the process and when it expires (seconds since
// 1970; 0 means no session, every check fails).
struct Session {
    std::u16string token;
    std::int64_t expiry = 0;
};

// What "/setUploadInfo" records for sign-and-upload: the address and the size
// limit in bytes (0 or below: no limit).
struct UploadSettings {
    std::string url;
    std::int32_t size_limit = 0;
};

struct ServiceStateData {
    Session session;
    // The store the selection came from; it stays open until the next one.
    std::shared_ptr<platform::CertificateStore> store;
    Selection selection;
    CertificateTexts texts;
    bool ocsp = false;
    std::optional<platform::SystemTime> verification_time;
    // The latest result code, or the result text of the few operations that
    // leave one; "/getLastErr" answers it.
    std::u16string last_error;
    // The name the open dialog returned last; the save dialog proposes it.
    std::u16string remembered_file_name;
    UploadSettings upload;
    // Files the user chose in this service's dialogs or that it wrote as
    // signed output, by device and inode (state/user_files.h); they may be
    // uploaded without asking. Kept for the whole process.
    std::set<std::pair<dev_t, ino_t>> user_files;
    // Percent-decoding of form fields in the dispatcher; off unless turned on.
    bool form_decoding = false;
};

class ServiceState {
public:
    ServiceState();
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    // Runs `f` on the state under the lock and returns what it returns. `f`
    // only copies in or out (see the lock discipline above).
    template <class F>
    auto read(F&& f) const {
        std::lock_guard guard(lock_);
        return std::forward<F>(f)(std::as_const(data_));
    }
    template <class F>
    auto write(F&& f) {
        std::lock_guard guard(lock_);
        return std::forward<F>(f)(data_);
    }

    // The state of a process that has just started; tests begin from here.
    void reset();

    // What every service start does (bind_certificate_functions): empties the
    // last-error text, ends the session and brings the selection back to its
    // start (nothing selected, an empty toolkit certificate, texts empty, OCSP
    // off, no verification time). File name, upload settings and the
    // decoding switch live for the whole process.
    void reset_for_service_start();

    // What "/getSession" resets besides making the token: the selection, the
    // texts and the toolkit certificate (none afterwards), the OCSP switch,
    // the verification time and the upload settings.
    void reset_for_new_session();

private:
    mutable std::mutex lock_;
    ServiceStateData data_;
};

// The one state object of the process.
ServiceState& service_state();

// ---- the selection part, as the certificate and signing code use it ----

Selection current_selection();
CertificateTexts certificate_texts();
void clear_certificate_texts();
// Drops the certificate, its toolkit twin and the store, and empties the texts.
void release_selection();

bool ocsp_enabled();
void set_ocsp_enabled(bool on);

std::optional<platform::SystemTime> verification_time();
void set_verification_time(const platform::SystemTime& time);

bool form_decoding();
void set_form_decoding(bool on);

}  // namespace sealdesk
