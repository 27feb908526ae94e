// Arbitrary request bodies through the form parser, and its promises checked:
// a control byte before the first NUL empties the form, no name holds '&' or
// '=', no value holds '&', and writing the fields back out as a body and
// parsing that again gives the same fields. Decoding and the integer reading
// run on whatever came out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expect.h"
#include "routing/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    sealdesk::FormMap form = sealdesk::FormMap::parse(body);

    const std::string_view text = body.substr(0, body.find('\0'));
    bool control = false;
    for (const char c : text) control = control || (c >= 0x01 && c <= 0x1F);
    if (control) fuzz::expect(form.size() == 0, "a control byte empties the form");
    if (text.empty()) fuzz::expect(form.size() == 0, "an empty body has no fields");
    if (!control && !text.empty()) fuzz::expect(form.size() > 0, "a body without control bytes has fields");

    std::string written;
    for (const auto& [name, value] : form.fields()) {
        fuzz::expect(name.find_first_of("&=") == std::string::npos, "names hold neither '&' nor '='");
        fuzz::expect(value.find('&') == std::string::npos, "values hold no '&'");
        fuzz::expect(name.find('\0') == std::string::npos && value.find('\0') == std::string::npos,
                     "nothing after a NUL is read");
        fuzz::expect(form.contains(name) && &form.text(name) == &value, "every field is found by its name");
        if (!written.empty()) written += '&';
        written += name + "=" + value;
    }
    if (!form.fields().empty())
        fuzz::expect(sealdesk::FormMap::parse(written).fields() == form.fields(), "the fields read back the same");
    fuzz::expect(form.text("no such field, since it holds an & sign").empty(), "an absent field reads as empty");

    for (const auto& [name, value] : form.fields()) (void)form.integer(name);
    form.percent_decode();
    for (const auto& [name, value] : form.fields()) (void)form.integer(name);
    return 0;
}
