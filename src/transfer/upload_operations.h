// The upload routes. Each fills `result` (empty on failure, with the code in
// the last-error text) and returns 0 or the code as a number.
#pragma once

#include <string>

namespace sealdesk {

// "/uploadHTTP": posts the file `file_path` (UTF-8) to `url` and answers the
// server's reply body after the mark bytes, whatever its status.
int upload_http(std::string& result, const std::string& url, const std::string& file_path,
                const std::string& session_id);

// "/uploadFTP": stores the file on the FTP server at `url`; answers "0".
int upload_ftp(std::string& result, const std::string& password, const std::string& user, const std::string& url,
               const std::string& file_path, const std::string& session_id);

// "/setUploadInfo": records where "/signAndUpload" sends and the size limit.
int set_upload_info(std::string& result, const std::string& url, int file_size, const std::string& session_id);

// "/signAndUpload": signs the file by its kind and posts the signed copy to
// the recorded upload URL; answers the server's reply body after the mark.
int sign_and_upload(std::string& result, const std::string& file_path, const std::string& session_id);

}  // namespace sealdesk
