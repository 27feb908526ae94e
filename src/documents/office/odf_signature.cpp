#include "documents/office/odf_signature.h"

#include <openssl/x509.h>

#include <cstring>

#include "documents/office/office_error.h"
#include "documents/office/signature_xml.h"
#include "text/text.h"

namespace sealdesk::office {
namespace {

constexpr char kSignaturesPart[] = "META-INF/documentsignatures.xml";
constexpr char kManifestNs[] = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
constexpr char kSignaturesNs[] = "urn:oasis:names:tc:opendocument:xmlns:digitalsignature:1.0";

bool has_element(xmlNodePtr node, const char* ns, const char* name) {
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && node->ns &&
            std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
            std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0)
            return true;
        if (has_element(node->children, ns, name)) return true;
    }
    return false;
}

bool ends_with_ignoring_case(const std::string& text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = text[text.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

// A file name as a relative URI reference: bytes outside the unreserved
// characters and "/" percent-encoded.
std::string uri_of(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-._~/", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A signature identifier no earlier signature of the file uses.
std::string fresh_id(xmlNodePtr root, const std::string& stem) {
    for (int n = 1;; ++n) {
        std::string id = stem + std::to_string(n);
        if (!find_by_id(root, id)) return id;
    }
}

}  // namespace

bool is_open_document(const ZipPackage& package) { return package.has(kOdfManifestPart); }

bool open_document_encrypted(ZipPackage& package) {
    XmlDocHandle manifest = parse_xml(package.read(kOdfManifestPart), kOdfManifestPart);
    return has_element(xmlDocGetRootElement(manifest.get()), kManifestNs, "encryption-data");
}

void sign_open_document(ZipPackage& package, const Selection& selection, std::time_t now) {
    // References to every file but the signature file, in the package's order.
    std::string references;
    for (const std::string& name : package.names()) {
        if (name == kSignaturesPart) continue;
        try {
            from_utf8(name);
        } catch (const bad_conversion&) {
            raise_not_signable("a file name of the package is not UTF-8");
        }
        Bytes digest;
        std::string transforms;
        if (ends_with_ignoring_case(name, ".xml")) {
            XmlDocHandle part = parse_xml(package.read(name), name);
            digest = sha256(canonical_document(part.get()));
            transforms = std::string("<Transforms><Transform Algorithm=\"") + kC14n + "\"/></Transforms>";
        } else {
            digest = package.sha256(name);
        }
        references += "<Reference URI=\"" + xml_escape(uri_of(name)) + "\">" + transforms +
                      "<DigestMethod Algorithm=\"" + kSha256 + "\"/><DigestValue>" + base64_encode(digest) +
                      "</DigestValue></Reference>";
    }

    // The signature file: the existing one with one more signature, or a new one.
    XmlDocHandle doc;
    if (package.has(kSignaturesPart)) {
        doc = parse_xml(package.read(kSignaturesPart), kSignaturesPart);
    } else {
        const std::string empty =
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<document-signatures xmlns=\"") + kSignaturesNs +
            "\"></document-signatures>";
        doc = parse_xml(Bytes(empty.begin(), empty.end()), kSignaturesPart);
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    const std::string signature_id = fresh_id(root, "ID_SealDeskSignature");
    const std::string property_id = fresh_id(root, "ID_SealDeskSigningDate");

    X509* certificate = selection.certificate->x509();
    std::tm parts{};
    gmtime_r(&now, &parts);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);

    std::string xml = std::string("<Signature xmlns=\"") + kDsigNamespace + "\" Id=\"" + signature_id + "\">";
    xml += std::string("<SignedInfo><CanonicalizationMethod Algorithm=\"") + kC14n +
           "\"/><SignatureMethod Algorithm=\"" + kRsaSha256 + "\"/>" + references;
    xml += "<Reference URI=\"#" + property_id + "\"><DigestMethod Algorithm=\"" + kSha256 +
           "\"/><DigestValue/></Reference></SignedInfo><SignatureValue/>";
    xml += "<KeyInfo><X509Data><X509IssuerSerial><X509IssuerName>" + xml_escape(issuer_name_text(certificate)) +
           "</X509IssuerName><X509SerialNumber>" + serial_decimal(certificate) +
           "</X509SerialNumber></X509IssuerSerial><X509Certificate>" + base64_encode(selection.certificate->der()) +
           "</X509Certificate></X509Data></KeyInfo>";
    xml += "<Object><SignatureProperties><SignatureProperty Id=\"" + property_id + "\" Target=\"#" + signature_id +
           "\"><dc:date xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" + date +
           "</dc:date></SignatureProperty></SignatureProperties></Object></Signature>";

    // Parsed on its own, then moved under the root, so that its canonical
    // forms are taken where a verifier finds them.
    XmlDocHandle fragment = parse_xml(Bytes(xml.begin(), xml.end()), "the signature");
    xmlNodePtr signature = xmlDocCopyNode(xmlDocGetRootElement(fragment.get()), doc.get(), 1);
    if (!signature || !xmlAddChild(root, signature)) raise_failed("cannot add the signature");
    xmlReconciliateNs(doc.get(), signature);

    xmlNodePtr signed_info = child_element(signature, kDsigNamespace, "SignedInfo");
    xmlNodePtr property = find_by_id(signature, property_id);
    xmlNodePtr last_reference = signed_info ? signed_info->last : nullptr;
    xmlNodePtr value = last_reference ? child_element(last_reference, kDsigNamespace, "DigestValue") : nullptr;
    if (!property || !value) raise_failed("incomplete signature");
    set_text(value, base64_encode(sha256(canonical_subtree(doc.get(), property))));
    sign_signed_info(doc.get(), signature, selection);
    package.put(kSignaturesPart, serialize(doc.get()));
}

}  // namespace sealdesk::office
