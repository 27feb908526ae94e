// The five questions the service asks the person at the machine. Every one is
// asked from a connection thread and blocks that thread until answered; the
// desktop implementation runs the window on the GUI thread. A question whose
// requester's client goes away while it waits is cancelled (nobody would read
// its answer), and the desktop shows one question at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/requester.h"

namespace sealdesk::platform {

// One line of the certificate chooser.
struct CertificateChoice {
    std::string thumbprint;       // SHA-1 of the DER, 40 upper-case hex digits
    std::u16string subject;       // simple display name of the subject
    std::u16string issuer;        // simple display name of the issuer
    std::int64_t not_before = 0;  // unix seconds, UTC
    std::int64_t not_after = 0;
    std::u16string provider;  // provider name of the token's module
};

struct PinRequest {
    std::u16string token_label;
    int tries_left = -1;  // -1 when the token does not say; 1 on the final try
    bool after_wrong_pin = false;
    bool tries_low = false;  // the token counts failed tries and few are left
};

struct FileFilter {
    std::u16string name;     // e.g. u"PDF Files (*.pdf)"
    std::u16string pattern;  // e.g. u"*.pdf"
};

struct FileRequest {
    std::u16string title;
    std::vector<FileFilter> filters;
    int selected_filter = 0;  // zero-based index into filters
    std::u16string proposed_name;
};

// Sending a file the user never chose to a server: asked before any byte
// leaves, so that no page can export the user's files unseen.
struct SendConfirmation {
    std::string origin;      // the asking page's Origin header; empty when it sent none
    std::u16string path;     // the file as the page named it
    std::uint64_t size = 0;  // bytes
    std::string host;        // the server the file would go to
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Index into `choices` of the picked certificate, or nothing (cancel,
    // closed, an empty list, or the requester gone). The chooser shows who
    // asks.
    virtual std::optional<std::size_t> choose_certificate(const std::vector<CertificateChoice>& choices,
                                                          const Requester& requester) = 0;
    // The typed PIN, never empty, or nothing (cancel, or the requester gone).
    // The prompt shows who asks.
    virtual std::optional<std::string> enter_pin(const PinRequest& request, const Requester& requester) = 0;
    // The file dialogs are cancelled like the others when the requester of
    // the calling thread's request goes away.
    virtual std::optional<std::u16string> open_file(const FileRequest& request) = 0;
    virtual std::optional<std::u16string> save_file(const FileRequest& request) = 0;
    // True only when the user chose Send; Cancel is the default answer.
    virtual bool confirm_send(const SendConfirmation& request) = 0;
};

// The process's dialogs. Until a program installs its own, every question is
// cancelled (a headless service has nobody to ask).
Dialogs& dialogs();
void set_dialogs(std::unique_ptr<Dialogs> implementation);

// Test builds only (SEALDESK_SCRIPTED_DIALOGS): when SEALDESK_DIALOG_SCRIPT
// names a file, installs the scripted dialogs that take their answers from it
// (and log each question to SEALDESK_DIALOG_LOG) and returns true. A shipped
// build never reads answers from the environment and always returns false.
bool install_scripted_dialogs_from_environment();

}  // namespace sealdesk::platform
