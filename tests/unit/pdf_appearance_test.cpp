// The signature box's pieces that need no document: the metrics reader, the
// signer's display name, the rectangle rule, the logo check and the PDF text
// strings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "documents/pdf/pdf_syntax.h"
#include "documents/pdf/signature_widget.h"
#include "documents/pdf/unicode_font.h"

using namespace sealdesk::pdf;

namespace {

FontMetrics metrics(const std::string& text) {
    std::istringstream in(text);
    return parse_metrics(in);
}

int glyph_at(const FontMetrics& m, int c) { return m.glyph_map[2 * c] * 256 + m.glyph_map[2 * c + 1]; }

}  // namespace

TEST(FontMetricsTest, KeyLines) {
    struct Case {
        const char* text;
        int stem_v, flags, italic_angle;
    } cases[] = {
        {"Weight Bold\n", 120, 32, 0},
        {"Weight Black\n", 120, 32, 0},
        {"Weight SemiBold\n", 70, 32, 0},
        {"Weight Bold\nStdVW 88\n", 88, 32, 0},
        {"StdVW 88\nWeight Bold\n", 88, 32, 0},  // Weight only when no stem width yet
        {"ItalicAngle -12.75\n", 0, 32 + 64, -12},
        {"ItalicAngle 0.4\n", 0, 32, 0},
        {"IsFixedPitch true\n", 0, 33, 0},
        {"IsFixedPitch True\n", 0, 32, 0},
        {"ItalicAngle slanted\n", 0, 32, 0},  // unreadable: nothing set
    };
    for (const Case& c : cases) {
        FontMetrics m = metrics(c.text);
        EXPECT_EQ(m.stem_v, c.stem_v) << c.text;
        EXPECT_EQ(m.flags, c.flags) << c.text;
        EXPECT_EQ(m.italic_angle, c.italic_angle) << c.text;
    }
    FontMetrics m = metrics(
        "FontName Liberation#Sans\nAscender 905\t \r\nDescender -212\nCapHeight 688\nFontBBox -544 -303 1302 980\n"
        "FontBBox 1 2 3\nAscender x\n");
    EXPECT_EQ(m.font_name, "Liberation#Sans");
    EXPECT_EQ(m.ascent, 905);
    EXPECT_EQ(m.descent, -212);
    EXPECT_EQ(m.cap_height, 688);
    EXPECT_EQ(m.bbox[0], -544);
    EXPECT_EQ(m.bbox[3], 980);
}

TEST(FontMetricsTest, GlyphLines) {
    FontMetrics m = metrics(
        "U 65 ; WX 667 ; N A ; G 36 ; B 0 0 654 688 ;\n"
        "U 88 ; WX 667 ; N X ; G 59 ; B 22 0 646 688 ;\n"
        "U 7877 ; WX 556 ; N ecircumflextilde ; G 1711 ;\n"
        "U 66 ; WX 500 ; N B ; G 0 ;\n"      // glyph 0: not mapped
        "U 65535 ; WX 500 ; N x ; G 12 ;\n"  // beyond the map
        "U 67  ; WX 500 ; N C ; G 38 ;\n"    // two spaces: tokens shift, g unreadable
        "U 68 ; WX 500 ; N D ; G\n"          // too few tokens
        "U -1 ; WX 750 ; N .notdef ; G 0 ;\n"
        "U -1 ; WX 900 ; N .notdef ; G 0 ;\n");  // only the first sets it
    EXPECT_EQ(glyph_at(m, 65), 36);
    EXPECT_EQ(glyph_at(m, 7877), 1711);
    EXPECT_EQ(glyph_at(m, 66), 0);
    EXPECT_EQ(glyph_at(m, 67), 0);
    EXPECT_EQ(glyph_at(m, 68), 0);
    EXPECT_EQ(m.x_height, 22);  // token 13 of the X line
    EXPECT_EQ(m.missing_width, 750);
    ASSERT_EQ(m.widths.size(), 3u);
    EXPECT_EQ(m.widths[2], std::make_pair(7877, 556));
    EXPECT_EQ(metrics("U 65 ; WX 667 ; N A ; G 36 ;\n").missing_width, 600);
}

// The metrics file the build put beside the programs (this test's program
// too) maps every Vietnamese letter.
TEST(FontMetricsTest, ShippedFontCoversVietnamese) {
    std::ifstream in(font_base_path() + ".ufm");
    ASSERT_TRUE(in);
    FontMetrics m = parse_metrics(in);
    const std::u16string letters =
        u"aàáảãạăằắẳẵặâầấẩẫậeèéẻẽẹêềếểễệiìíỉĩịoòóỏõọôồốổỗộơờớởỡợuùúủũụưừứửữựyỳýỷỹỵđ"
        u"AÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬEÈÉẺẼẸÊỀẾỂỄỆIÌÍỈĨỊOÒÓỎÕỌÔỒỐỔỖỘƠỜỚỞỠỢUÙÚỦŨỤƯỪỨỬỮỰYỲÝỶỸỴĐ";
    for (char16_t c : letters) EXPECT_GT(glyph_at(m, c), 0) << std::hex << static_cast<int>(c);
    EXPECT_FALSE(m.font_name.empty());
    EXPECT_GT(m.ascent, 0);
}

TEST(SignerNameTest, CommonNameInUpperCaseWhateverTheLocale) {
    struct Case {
        std::u16string dn, name;
    } cases[] = {
        {u"CN=Nguyễn Văn A, O=X, C=VN", u"NGUYỄN VĂN A"},
        {u"CN=trần thị b", u"TRẦN THỊ B"},
        {u"C=VN, O=X", u""},
        {u"CN=\"Lê, Văn C\", O=X", u"\"LÊ"},  // cut at the comma, quote kept
        {u"OU=x, SERIALNUMBER=1, CN=đặng quốc việt", u"ĐẶNG QUỐC VIỆT"},
    };
    for (const Case& c : cases) EXPECT_EQ(signer_display_name(c.dn), c.name);
}

TEST(WidgetRectTest, OffsetsMeetTheMediaBox) {
    struct Case {
        double corner[2];
        Placement placement;
        WidgetRect rect;
    } cases[] = {
        {{0, 0}, {1, -50, 10, 150, 40}, {0, 10, 175, 40}},
        {{0, 0}, {1, 100, 100, 150, 40}, {100, 100, 175, 40}},
        {{100.9, 200.5}, {1, 0, 300, 0, -5}, {100, 300, 25, -5}},
        {{-20.7, 0}, {1, -100, 0, 10, 10}, {-20, 0, 35, 10}},
    };
    for (const Case& c : cases) {
        SignatureWidget w = compose_signature_widget(c.corner, c.placement, "", "/nonexistent/FontUnicode");
        EXPECT_EQ(w.rect.x, c.rect.x);
        EXPECT_EQ(w.rect.y, c.rect.y);
        EXPECT_EQ(w.rect.width, c.rect.width);
        EXPECT_EQ(w.rect.height, c.rect.height);
        EXPECT_EQ(w.font, nullptr);
    }
    const double corner[2] = {10.5, 20.9};
    SignatureWidget fixed = compose_signature_widget(corner, "/nonexistent/FontUnicode");
    EXPECT_EQ(fixed.rect.x, 10);
    EXPECT_EQ(fixed.rect.y, 20);
    EXPECT_EQ(fixed.rect.width, 300);
    EXPECT_EQ(fixed.rect.height, 30);
}

TEST(LogoTest, OnlyJfifCountsAndTheFirstBaselineFrameGivesTheSize) {
    std::string jfif("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01", 13);
    std::string sof("\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03", 10);  // 480 high, 640 wide, 3 components
    std::optional<Logo> logo = jfif_logo(jfif + sof + "\xFF\xD9");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->width, 640);
    EXPECT_EQ(logo->height, 480);
    EXPECT_EQ(logo->components, 3);

    std::optional<Logo> progressive = jfif_logo(jfif + std::string("\xFF\xC2\x00\x11\x08\x01\xE0\x02\x80\x03", 10));
    ASSERT_TRUE(progressive);
    EXPECT_EQ(progressive->width, 0);
    EXPECT_EQ(progressive->height, 0);

    // A frame header cut short by the end of the data does not count.
    std::optional<Logo> cut = jfif_logo(jfif + sof.substr(0, 8));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->width, 0);

    std::string exif = jfif;
    exif[3] = '\xE1';
    EXPECT_FALSE(jfif_logo(exif));
    EXPECT_FALSE(jfif_logo("\x89PNG\r\n\x1a\n0000000"));
    EXPECT_FALSE(jfif_logo(""));
}

TEST(PdfSyntaxTest, TextStringsNamesAndNumbers) {
    EXPECT_EQ(text_string("Approved (final)"), "(Approved \\(final\\))");
    EXPECT_EQ(text_string("Phê"), "<FEFF0050006800EA>");
    EXPECT_EQ(text_string("\xff\xfe"), "(\xff\xfe)");  // not UTF-8: the bytes as they are
    EXPECT_EQ(text_string("a\\b\n"), "(a\\\\b\\012)");
    EXPECT_EQ(name("Liberation Sans#1"), "/Liberation#20Sans#231");
    EXPECT_EQ(number(12.0), "12");
    EXPECT_EQ(number(-0.5), "-0.5");
    EXPECT_EQ(number(-0.00001), "0");
}

TEST(AppearanceTest, LinesAreTwoByteCodesInRedAfterTheLogo) {
    SignatureWidget w;
    w.rect = {0, 0, 175, 40};
    w.logo = Logo{"x", 640, 480, 3};
    w.font = std::make_shared<UnicodeFont>();
    add_signature_text(w, u"Ễ", 0);
    const std::string content = appearance_content(w);
    EXPECT_EQ(content.find("q 640 0 0 480 25 0 cm /Im0 Do Q\n1.0 0.0 0.0 rg\r\n"), 0u);
    EXPECT_NE(content.find("BT /T1_0 7 Tf 5 20 Td <005300690067006E00650064002000420079003A1EC4> Tj ET"),
              std::string::npos);
    EXPECT_NE(content.find("BT /T1_0 7 Tf 5 5 Td <"), std::string::npos);
}
