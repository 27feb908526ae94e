#include "transfer/export_guard.h"

#include "platform/current_request.h"
#include "platform/dialogs.h"

namespace sealdesk {

bool may_send(const UploadSource& source, std::u16string_view path, const std::string& host) {
    if (is_user_file(source.identity())) return true;
    platform::SendConfirmation question;
    question.origin = request_origin();
    question.path = std::u16string(path);
    question.size = source.size();
    question.host = host;
    return platform::dialogs().confirm_send(question);
}

}  // namespace sealdesk
