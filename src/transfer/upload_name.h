// The name under which an uploaded file reaches the server.
#pragma once

#include <string>
#include <string_view>

namespace sealdesk {

// The upload name of a file: the part of `path` after its last "\" or "/"
// (the whole path when it has neither), Vietnamese letters folded to plain
// Latin ones, then every byte outside ASCII dropped, each drop with the
// warning line of uint_to_utf8 on standard error. Servers on the other side
// store names of any script badly, so only ASCII leaves the machine; a name
// written wholly in another script (Chinese, say) gives the empty name.
std::string MakeUploadName(std::u16string_view path);

// `name` as it may stand inside the double quotes of a Content-Disposition
// header: ASCII letters lower-cased, control characters (a line feed would
// end the header early) dropped, a double quote or backslash escaped with a
// backslash. Any other byte is kept as it is.
std::string content_disposition_name(std::string_view name);

}  // namespace sealdesk
