#include "documents/files/file_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/result_codes.h"
#include "state/session.h"
#include "state/user_files.h"
#include "documents/office/office_signer.h"
#include "documents/pdf/pdf_signing.h"
#include "documents/xml/xml_signing.h"
#include "platform/work_files.h"
#include "state/last_error.h"
#include "text/text.h"

namespace sealdesk {
namespace {

namespace code = codes::file_signing;

void progress() {
    std::fputs(".", stdout);
    std::fflush(stdout);
}

// The process's file creation mask, read without changing it (umask(2)
// would change it for every thread for a moment).
mode_t creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

enum class Kind { Pdf, Office, Xml, Unknown };

Kind kind_of(const std::string& extension) {
    if (extension == "pdf") return Kind::Pdf;
    for (const char* office : {"docx", "doc", "xls", "xlsx", "odt", "ods"})
        if (extension == office) return Kind::Office;
    if (extension == "xml") return Kind::Xml;
    return Kind::Unknown;
}

// What the core of `kind` answers when it cannot copy its input.
ResultCode input_copy_failed(Kind kind) {
    switch (kind) {
    case Kind::Pdf: return codes::pdf_signing::kFileCopyFailed;
    case Kind::Xml: return codes::xml_file_signing::kFileCopyFailed;
    case Kind::Office: return codes::office_signing::kFileCopyFailed;
    case Kind::Unknown: break;
    }
    return code::kUnknownExtension;
}

}  // namespace

std::string path_extension(const std::string& utf8_path) {
    const std::size_t dot = utf8_path.rfind('.');
    std::string extension = dot == std::string::npos ? utf8_path : utf8_path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool copy_whole_file(const std::string& source, const std::string& destination) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    std::string pattern = destination + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0666 & ~creation_mask()) == 0;
    std::vector<char> buffer(64 * 1024);
    while (ok && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::size_t left = static_cast<std::size_t>(in.gcount());
        const char* at = buffer.data();
        while (ok && left > 0) {
            const ssize_t written = ::write(fd, at, left);
            ok = written > 0;
            if (ok) {
                at += written;
                left -= static_cast<std::size_t>(written);
            }
        }
    }
    ok = ok && in.eof() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(name.data(), destination.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok;
}

std::u16string sign_file_by_type(bool xades, const std::u16string& input, const std::u16string& output,
                                 const std::u16string& tag) {
    const std::string input_utf8 = to_utf8(input);
    const std::string extension = path_extension(input_utf8);
    if (extension.empty()) return std::u16string(code::kNoExtension);
    const Kind kind = kind_of(extension);

    const std::size_t slash = input.find_last_of(u"\\/");
    const std::size_t name_length = slash == std::u16string::npos ? input.size() : input.size() - slash - 1;
    if (name_length > 100) return std::u16string(code::kNameTooLong);
    if (kind == Kind::Unknown) return std::u16string(code::kUnknownExtension);
    progress();

    std::unique_ptr<platform::WorkFile> work;
    try {
        work = std::make_unique<platform::WorkFile>("." + extension);
        work->close();
    } catch (const std::system_error&) {
        // No work file is the first copy of the core failing.
        return std::u16string(input_copy_failed(kind));
    }

    std::u16string result;
    const std::u16string work_path = from_utf8(work->path());
    switch (kind) {
    // A file signed for the disk gets no box on its page.
    case Kind::Pdf: result = sign_pdf_file(true, input, work_path); break;
    case Kind::Office: result = sign_office_file(input_utf8, work->path()); break;
    case Kind::Xml:
        result = xades ? sign_xml_file_xades(input, work_path, tag) : sign_xml_file_plain(input, work_path, tag);
        break;
    case Kind::Unknown: break;
    }
    progress();
    if (result != codes::kSuccess) return result;

    const std::string output_utf8 = to_utf8(output);
    if (output_utf8.empty() || !copy_whole_file(work->path(), output_utf8))
        return std::u16string(code::kOutputCopyFailed);
    // The signed copy is the user's file, as if chosen in a dialog.
    remember_user_file(output_utf8);
    progress();
    if (::unlink(work->path().c_str()) != 0) return std::u16string(code::kWorkFileNotDeleted);
    return std::u16string(codes::kSuccess);
}

int file_sign(std::string& result, const std::string& input_file, const std::string& output_file,
              const std::string& xml_sign_type, const std::string& tag_xml_data, const std::string& session_id) {
    progress();
    if (!check_session(session_id)) return fail_with(result, code::kBadSession);
    progress();
    std::u16string input, output, tag;
    // Paths that are not UTF-8 name no file a page could have been given by
    // the dialogs; they are refused as an input that cannot be read (the
    // code of the core its extension names) or an output that cannot be
    // written, before anything is copied.
    try {
        input = from_utf8(input_file);
    } catch (const bad_conversion&) {
        const std::string extension = path_extension(input_file);
        return fail_with(result, extension.empty() ? code::kNoExtension : input_copy_failed(kind_of(extension)));
    }
    try {
        output = from_utf8(output_file);
        tag = from_utf8(tag_xml_data);
    } catch (const bad_conversion&) {
        return fail_with(result, code::kOutputCopyFailed);
    }
    const bool xades = xml_sign_type == "1";
    const std::u16string outcome = sign_file_by_type(xades, input, output, tag);
    progress();
    if (outcome != codes::kSuccess) return fail_with(result, outcome);
    last_error_set(output);
    result = utf8_response(output);
    return 0;
}

}  // namespace sealdesk
