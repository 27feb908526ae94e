#include "documents/office/signature_xml.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "documents/office/office_error.h"
#include "platform/crypt_provider.h"
#include "platform/token_store.h"

namespace sealdesk::office {
namespace {

struct CollectedOutput {
    Bytes bytes;
    static int write(void* context, const char* data, int size) {
        auto* self = static_cast<CollectedOutput*>(context);
        self->bytes.insert(self->bytes.end(), data, data + size);
        return size;
    }
    static int close(void*) { return 0; }
};

// Nothing a part names is ever loaded: an external entity or DTD that a
// part asks for reads as empty.
xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void setup_libxml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external);
    });
}

// Visible nodes of a subtree for the canonicaliser: the element and every
// node below it; a namespace or attribute node belongs to its element.
int in_subtree(void* apex, xmlNodePtr node, xmlNodePtr parent) {
    xmlNodePtr at =
        (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) ? parent : node;
    for (; at != nullptr; at = at->parent)
        if (at == static_cast<xmlNodePtr>(apex)) return 1;
    return 0;
}

Bytes canonical(xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data) {
    CollectedOutput output;
    xmlOutputBufferPtr buffer =
        xmlOutputBufferCreateIO(CollectedOutput::write, CollectedOutput::close, &output, nullptr);
    if (!buffer) raise_failed("no memory for the canonical form");
    const int written = xmlC14NExecute(doc, visible, data, XML_C14N_1_0, nullptr, 0, buffer);
    const int closed = xmlOutputBufferClose(buffer);
    if (written < 0 || closed < 0) raise_failed("cannot canonicalise the XML");
    return output.bytes;
}

}  // namespace

XmlDocHandle parse_xml(const Bytes& bytes, const std::string& what) {
    setup_libxml();
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) raise_failed(what + " is too large");
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr,
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    XmlDocHandle handle(doc);
    if (!doc || !xmlDocGetRootElement(doc)) raise_failed(what + " is not well-formed XML");
    if (doc->intSubset || doc->extSubset) raise_failed(what + " has a DTD");
    return handle;
}

Bytes canonical_document(xmlDocPtr doc) { return canonical(doc, nullptr, nullptr); }

Bytes canonical_subtree(xmlDocPtr doc, xmlNodePtr element) { return canonical(doc, in_subtree, element); }

Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        raise_failed("no SHA-256");
    return digest;
}

Bytes sha256(std::string_view data) { return sha256(Bytes(data.begin(), data.end())); }

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string issuer_name_text(X509* certificate) {
    BioHandle bio(BIO_new(BIO_s_mem()));
    if (!bio) raise_failed("no memory");
    X509_NAME_print_ex(bio.get(), X509_get_issuer_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string serial_decimal(X509* certificate) {
    BignumHandle number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    OpenSslText text(number ? BN_bn2dec(number.get()) : nullptr);
    return text ? text.get() : "0";
}

std::string utc_date_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

xmlNodePtr child_element(xmlNodePtr parent, const char* ns, const char* name) {
    for (xmlNodePtr child = parent ? parent->children : nullptr; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(child->name), name) != 0)
            continue;
        if (!ns || (child->ns && std::strcmp(reinterpret_cast<const char*>(child->ns->href), ns) == 0)) return child;
    }
    return nullptr;
}

xmlNodePtr find_by_id(xmlNodePtr root, std::string_view id) {
    for (xmlNodePtr node = root; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        XmlText value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("Id")));
        const bool match = value && id == reinterpret_cast<const char*>(value.get());
        if (match) return node;
        if (xmlNodePtr found = find_by_id(node->children, id)) return found;
    }
    return nullptr;
}

void set_text(xmlNodePtr element, const std::string& text) {
    XmlText escaped(xmlEncodeSpecialChars(element->doc, reinterpret_cast<const xmlChar*>(text.c_str())));
    if (!escaped) raise_failed("no memory");
    xmlNodeSetContent(element, escaped.get());
}

void sign_signed_info(xmlDocPtr doc, xmlNodePtr signature, const Selection& selection) {
    xmlNodePtr signed_info = child_element(signature, kDsigNamespace, "SignedInfo");
    xmlNodePtr value_node = child_element(signature, kDsigNamespace, "SignatureValue");
    if (!signed_info || !value_node || !selection.certificate) raise_failed("incomplete signature");
    const Bytes digest = sha256(canonical_subtree(doc, signed_info));

    Bytes digest_info = platform::digest_info_prefix(platform::HashAlgorithm::Sha256);
    digest_info.insert(digest_info.end(), digest.begin(), digest.end());
    std::shared_ptr<platform::PrivateKey> key = platform::acquire_private_key(selection.certificate);
    if (!key) raise_failed("the certificate's key cannot be had");
    std::optional<Bytes> value = key->sign_pkcs1(digest_info);
    if (!value) raise_failed("the token did not sign");

    // A token that signed with another key than the certificate's would give
    // a document no verifier accepts: check before anything is written.
    EVP_PKEY* public_key = X509_get0_pubkey(selection.certificate->x509());
    EvpPkeyCtxHandle check(public_key ? EVP_PKEY_CTX_new(public_key, nullptr) : nullptr);
    if (!check || EVP_PKEY_verify_init(check.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(check.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_verify(check.get(), value->data(), value->size(), digest.data(), digest.size()) != 1)
        raise_failed("the signature value does not match the certificate");
    set_text(value_node, base64_encode(*value));
}

Bytes serialize(xmlDocPtr doc) {
    xmlChar* raw = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &raw, &size, "UTF-8");
    XmlText text(raw);
    if (!text) raise_failed("cannot write the signature");
    return Bytes(text.get(), text.get() + size);
}

}  // namespace sealdesk::office
