// The guard against silent file export: a page may have the service send a
// file only when the user chose it in this service's dialogs, this service
// wrote it as signed output, or the user says Send when asked.
#pragma once

#include <string>
#include <string_view>

#include "transfer/upload_source.h"

namespace sealdesk {

// True when `source` may be sent to `host`: it is a file the user chose or
// this service wrote (state/user_files.h), or else the user, asked which page
// (the request's Origin), which file (`path` as the page named it, and its
// size) and which host, chose Send. Without anyone to ask (the headless
// service) only the user's own files pass.
bool may_send(const UploadSource& source, std::u16string_view path, const std::string& host);

}  // namespace sealdesk
