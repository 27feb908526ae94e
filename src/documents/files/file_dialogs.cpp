#include "documents/files/file_dialogs.h"

#include "base/result_codes.h"
#include "certificates/selection.h"
#include "state/service_state.h"
#include "state/session.h"
#include "state/user_files.h"
#include "state/last_error.h"
#include "text/text.h"

namespace sealdesk {
namespace {

// The dialog's path buffer holds this many units, its terminator included.
constexpr std::size_t kFileBufferUnits = 10240;

// The name "/OpenFile" remembered for "/SaveFile" lives in the service
// state, shared by all connections.
void set_remembered_name(std::u16string name) {
    service_state().write([&](ServiceStateData& state) { state.remembered_file_name.swap(name); });
}

// Turns the remembered name into its signed-copy name in place and returns
// the new name, in one step, so two pages asking at once each move it once.
std::u16string advance_remembered_name() {
    return service_state().write([](ServiceStateData& state) {
        state.remembered_file_name = signed_copy_name(state.remembered_file_name);
        return state.remembered_file_name;
    });
}

}  // namespace

platform::FileRequest file_dialog_request(FileDialogKind, const std::u16string& proposed_name) {
    platform::FileRequest request;
    request.filters = {
        {u"PDF Files", u"*.PDF;*.pdf"},
        {u"Office Files", u"*.docx;*.DOCX;*.doc;*.DOC;*.xlsx;*.XLSX;*.xls;*.XLS"},
        {u"PDF Files, Office Files", u"*.PDF;*.pdf;*.docx;*.DOCX;*.doc;*.DOC;*.xlsx;*.XLSX;*.xls;*.XLS"},
        {u"XML Files", u"*.xml;*.XML"},
        {u"All files(*.*)", u"*.*"},
    };
    request.selected_filter = 4;  // the fifth entry, "All files(*.*)"
    request.proposed_name = proposed_name.substr(0, kFileBufferUnits - 1);
    return request;
}

std::u16string show_file_dialog(FileDialogKind kind, const std::u16string& proposed_name) {
    try {
        const platform::FileRequest request = file_dialog_request(kind, proposed_name);
        std::optional<std::u16string> path = kind == FileDialogKind::Open ? platform::dialogs().open_file(request)
                                                                          : platform::dialogs().save_file(request);
        if (!path) return {};
        // The user picked this file for the page: it may leave the machine
        // later without a second question.
        remember_user_file(to_utf8(*path));
        return *path;
    } catch (const std::exception&) {
        return {};
    }
}

std::u16string signed_copy_name(const std::u16string& name) {
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return name;
    return name.substr(0, dot) + u"_signed" + name.substr(dot);
}

int open_file(std::string& result) {
    set_remembered_name({});
    const std::u16string path = show_file_dialog(FileDialogKind::Open, {});
    last_error_set(path);
    if (path.empty()) return fail_with(result, codes::file_dialogs::kOpenCancelled);
    set_remembered_name(path);
    result = utf8_response(path);
    return 0;
}

int save_file(std::string& result) {
    const std::u16string path = show_file_dialog(FileDialogKind::Save, advance_remembered_name());
    last_error_set(path);
    if (path.empty()) return fail_with(result, codes::file_dialogs::kSaveCancelled);
    result = utf8_response(path);
    return 0;
}

int get_cert_to_sign_file(std::string& result, const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, codes::cert_to_sign_file::kBadSession);
    select_certificate();
    const Selection selection = current_selection();
    if (!selection.toolkit_certificate || !selection.certificate)
        return fail_with(result, codes::cert_to_sign_file::kNoCertificate);
    result = utf8_response(ascii_to_wide(base64_encode(selection.certificate->der())));
    return 0;
}

}  // namespace sealdesk
