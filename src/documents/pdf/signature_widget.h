// The visible signature box: its rectangle, optional JPEG logo, the font and
// the two red lines naming the signer and the signing time; and how it is
// written as PDF objects (a form XObject, the font objects and the image).
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/pdf/incremental_update.h"
#include "documents/pdf/unicode_font.h"

namespace sealdesk::pdf {

// Integers in PDF points, in the page's default user space.
struct WidgetRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// A JFIF JPEG embedded unchanged (DCTDecode), with the size its first
// baseline frame header (FF C0) gives, drawn that many points wide and high.
struct Logo {
    std::string data;
    int width = 0, height = 0;
    int components = 3;
};

// One line of text, at x, y points from the box's lower-left corner.
struct WidgetText {
    std::u16string text;
    int x = 0, y = 0, size = 7;
};

struct SignatureWidget {
    WidgetRect rect;
    std::optional<Logo> logo;
    std::shared_ptr<const UnicodeFont> font;  // none: the standard Helvetica
    std::vector<WidgetText> lines;
};

// What the caller of "/signPDF" places: PageIndex and the box, as received.
struct Placement {
    int page_index = 0, offset_x = 0, offset_y = 0, width = 0, height = 0;
};

// The logo's data when `data` is a JFIF JPEG (FF D8 FF E0, "JFIF\0" at 6),
// with width and height from the first FF C0 at or after offset 5 whose
// bytes up to +8 lie inside the data (0 and 0 without one). None for any
// other data.
std::optional<Logo> jfif_logo(std::string data);

// Reads the logo file. When it cannot be opened (an empty path included),
// writes "Unable to open file" as one line to standard output and answers
// none; a file that is not JFIF is none without a message.
std::optional<Logo> read_logo(const std::string& path);

// The box of "/signPDF": x and y the larger of the offset and the media
// box's lower-left corner (the page value truncated toward zero), width
// SigWidth + 25, height SigHeight, a logo and the font.
SignatureWidget compose_signature_widget(const double media_box_lower_left[2], const Placement& placement,
                                         const std::string& logo_path, const std::string& font_base);
// The fixed box of file signing: 300 x 30 at the media box's lower-left
// corner, no logo.
SignatureWidget compose_signature_widget(const double media_box_lower_left[2], const std::string& font_base);

// The two lines: "Signed By:" + the signer's name at 5,20 and
// "Signing Time:" + dd-mm-YYYY HH:MM:SS (local time) at 5,5, size 7.
void add_signature_text(SignatureWidget& widget, const std::u16string& signer, std::time_t signing_time);

// "%d-%m-%Y %H:%M:%S" of the local time.
std::u16string signing_time_text(std::time_t when);

// The common name of a subject DN text ("CN=..., O=..."): the first part
// (split at every comma, quotes not considered) that contains "CN=", after
// that "CN="; upper case with the full Unicode simple case mapping, the same
// in every locale of the user (ễ becomes Ễ also in the "C" locale).
std::u16string signer_display_name(const std::u16string& subject_dn);

// Writes the appearance (form XObject) and what it uses into `update` and
// answers the form's object number.
int write_appearance(IncrementalUpdate& update, const SignatureWidget& widget);

// The appearance stream's content.
std::string appearance_content(const SignatureWidget& widget);

}  // namespace sealdesk::pdf
