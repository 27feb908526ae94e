// XML signing without a token: the layout rules, the file forms of other
// encodings and of the "ds" prefix (checked with xmlsec1), and the file
// cores' failures before any certificate is needed.
#include "documents/xml/xml_signing.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "documents/xml/xml_document.h"
#include "documents/xml/xml_handles.h"
#include "documents/xml/xml_layout.h"
#include "documents/xml/xml_signer.h"
#include "soft_signer.h"
#include "toolkit/sb_exception.h"

namespace sealdesk {
namespace {

using xml::TextKind;

TEST(XmlTextRule, Base64OverSixtyFourCharactersInLinesOfSixtyFour) {
    const std::string a64(64, 'A'), b64(64, 'B');
    struct Case {
        std::string text;
        TextKind kind;
        int level;
        std::string laid;
    } cases[] = {
        {std::string(44, 'D'), TextKind::Base64, 4, std::string(44, 'D')},   // a digest stays on its line
        {a64, TextKind::Base64, 3, a64},                                     // 64 exactly: unchanged
        {a64 + "C", TextKind::Base64, 3, "\n" + a64 + "\nC\n\t"},            // one more: a line of its own
        {a64 + b64, TextKind::Base64, 3, "\n" + a64 + "\n" + b64 + "\n\t"},  // 128: two full lines
        {a64 + b64, TextKind::Base64, 6, "\n" + a64 + "\n" + b64 + "\n\t\t\t\t"},
        {a64 + b64, TextKind::Base64, 2, "\n" + a64 + "\n" + b64 + "\n"},  // level 2: no tab
        {a64 + b64, TextKind::Plain, 3, a64 + b64},                        // not base64: as it is
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        xml::format_text_rule(text, c.kind, c.level);
        EXPECT_EQ(text, c.laid) << c.text.size() << " at level " << c.level;
    }
}

TEST(XmlElementRule, LineAndTabsBeforeStartAndBeforeTheEndOfContainersOnly) {
    xml::XmlDocHandle doc(xmlReadMemory("<a><b><c>text</c></b></a>", 25, nullptr, nullptr, 0));
    ASSERT_TRUE(doc);
    xmlNodePtr b = xmlDocGetRootElement(doc.get())->children;
    xmlNodePtr c = b->children;
    std::string start = " ", end = "";
    xml::format_element_rule(b, 3, start, end);
    EXPECT_EQ(start, " \n\t\t");  // appended to what was proposed
    EXPECT_EQ(end, "\n\t\t");
    start.clear();
    end.clear();
    xml::format_element_rule(c, 1, start, end);
    EXPECT_EQ(start, "\n");
    EXPECT_EQ(end, "");  // text only: the end tag follows the text
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xmlsign-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

int xmlsec_verify(const std::filesystem::path& document, const std::filesystem::path& trusted) {
    const std::string command = "xmlsec1 --verify --trusted-pem '" + trusted.string() +
                                "' --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties '" +
                                document.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

// The written file of a signed document in its own encoding, verified by xmlsec1.
TEST(XmlFileForm, OtherEncodingsAreWrittenInTheirOwnAndVerify) {
    TempFolder folder;
    static const SoftSigner signer("Xml Signer");
    const std::filesystem::path trusted = folder.path / "trusted.pem";
    {
        FILE* out = std::fopen(trusted.c_str(), "w");
        PEM_write_X509(out, signer.certificate->Handle());
        std::fclose(out);
    }
    std::u16string utf16 = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<doc><p>Vi\u1EC7t Nam</p></doc>\n";
    Bytes utf16_bytes;
    for (char16_t unit : utf16) {
        utf16_bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        utf16_bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    struct Case {
        const char* name;
        Bytes input;
        bool default_namespace;
        Bytes starts;  // what the written file starts with
    } cases[] = {
        {"latin1", bytes_of("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<doc>caf\xE9</doc>"), true,
         bytes_of("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>")},
        {"utf16", utf16_bytes, false, Bytes{0xFF, 0xFE, '<', 0}},
        {"utf8 with mark", bytes_of("\xEF\xBB\xBF<doc>x</doc>"), false, bytes_of("\xEF\xBB\xBF<doc>x\n<ds:Signature")},
    };
    for (const Case& c : cases) {
        xml::XmlDocument document = xml::XmlDocument::parse(c.input);
        xml::XmlSignatureOptions options;
        options.xades = true;
        options.default_namespace = c.default_namespace;
        xml::XmlSigner xml_signer(document, options, signer.certificate);
        xml_signer.run(signer.access());
        const Bytes written = document.save_original();
        ASSERT_GE(written.size(), c.starts.size()) << c.name;
        EXPECT_TRUE(std::equal(c.starts.begin(), c.starts.end(), written.begin())) << c.name;
        const std::filesystem::path path = folder.path / (std::string(c.name) + ".xml");
        write_file(path, written);
        EXPECT_EQ(xmlsec_verify(path, trusted), 0) << c.name;
    }
}

TEST(XmlFileCores, CopyAndLoadFailuresComeBeforeAnyCertificate) {
    TempFolder folder;
    const std::filesystem::path work = folder.path / "work.xml";
    auto wide = [](const std::filesystem::path& p) { return ascii_to_wide(p.string()); };
    EXPECT_EQ(sign_xml_whole_plain(wide(folder.path / "missing.xml"), wide(work)), u"100301");
    EXPECT_EQ(sign_xml_file_xades(wide(folder.path / "missing.xml"), wide(folder.path / "no/such/dir.xml"), u"*"),
              u"100301");
    const std::filesystem::path broken = folder.path / "broken.xml";
    write_file(broken, bytes_of("<a><b></a>"));
    write_file(work, bytes_of("old content"));
    EXPECT_EQ(sign_xml_file_plain(wide(broken), wide(work), u"*"), u"100306");
    EXPECT_EQ(read_file(work), bytes_of("<a><b></a>"));  // the work file was replaced by the copy
    EXPECT_EQ(sign_xml_whole_xades(wide(broken), wide(work)), u"100306");
}

}  // namespace
}  // namespace sealdesk
