// The file dialogs a page asks for, and the certificate it picks ahead of
// signing a file: a page cannot read the user's disk, so the service shows
// the dialogs and hands back the chosen paths ("/OpenFile", "/SaveFile",
// "/getCert2SignFile").
//
// Each operation fills `result` (EF BB BF and the answer; empty on failure,
// with the code in the last-error text) and returns 0 or the code.
#pragma once

#include <string>

#include "platform/dialogs.h"

namespace sealdesk {

enum class FileDialogKind { Open, Save };

// The dialog's question: the five filters of the signing pages with
// "All files(*.*)" selected, proposing the remembered name cut to fit the
// dialog's buffer of 10240 units (with its terminator).
platform::FileRequest file_dialog_request(FileDialogKind kind, const std::u16string& proposed_name);

// Shows the open or save dialog on the calling thread and waits for it. The
// chosen full path, or the empty text when the user cancelled or the dialog
// failed (a failure never leaves this function). A path the user chose is
// remembered as the user's own file for later uploads.
std::u16string show_file_dialog(FileDialogKind kind, const std::u16string& proposed_name);

// The name "/SaveFile" proposes after "/OpenFile" picked `name`: its last "."
// becomes "_signed."; a name without "." (and the empty name) stays.
std::u16string signed_copy_name(const std::u16string& name);

// "/OpenFile": empties the remembered name, asks, remembers the answer.
// Cancel gives "100600". No session check: the page only learns a path the
// user picked for it.
int open_file(std::string& result);

// "/SaveFile": turns the remembered name into its signed-copy name (kept as
// the new remembered name) and proposes it. Cancel gives "100601".
int save_file(std::string& result);

// "/getCert2SignFile": with a valid session, shows the chooser every time
// and answers the base64 DER of the picked certificate. A failed session
// check stops with "100700" before any dialog; no certificate gives "100701".
int get_cert_to_sign_file(std::string& result, const std::string& session_id);

}  // namespace sealdesk
