#include "documents/xml/xades.h"

#include <libxml/valid.h>
#include <openssl/evp.h>

#include "base/handles.h"
#include "toolkit/sb_exception.h"

namespace sealdesk::xml {
namespace {

constexpr char kError[] = "EElXAdESError";
constexpr char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";

void append_length(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    Bytes digits;
    for (; length; length >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    append_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes der_of(const T* object) {
    unsigned char* der_bytes = nullptr;
    const int size = Encode(object, &der_bytes);
    const OpenSslBytes der(der_bytes);
    if (size <= 0) SignCore::raise_error(kError, "Cannot encode the certificate's fields");
    return Bytes(der.get(), der.get() + size);
}

xmlNodePtr child(xmlNodePtr parent, xmlNsPtr ns, const char* name, const std::string& text = {}) {
    xmlNodePtr node = xmlNewChild(parent, ns, BAD_CAST name, nullptr);
    if (!node) SignCore::raise_error(kError, "Out of memory");
    if (!text.empty()) xmlNodeAddContentLen(node, BAD_CAST text.data(), static_cast<int>(text.size()));
    return node;
}

}  // namespace

Bytes issuer_serial_v2(X509* certificate) {
    const Bytes name = der_of<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate));
    const Bytes serial = der_of<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(certificate));
    Bytes content = tlv(0x30, tlv(0xA4, name));  // GeneralNames { directoryName [4] Name }
    content.insert(content.end(), serial.begin(), serial.end());
    return tlv(0x30, content);
}

std::string xml_utc_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

xmlNodePtr add_qualifying_properties(xmlNodePtr object, xmlNsPtr ds, const std::string& signature_id,
                                     const std::string& properties_id, const std::string& content_reference_id,
                                     X509* certificate, std::time_t signing_time) {
    xmlNodePtr qualifying = xmlNewChild(object, nullptr, BAD_CAST "QualifyingProperties", nullptr);
    if (!qualifying) SignCore::raise_error(kError, "Out of memory");
    xmlNsPtr xades = xmlNewNs(qualifying, BAD_CAST kXadesNamespace, BAD_CAST "xades");
    if (!xades) SignCore::raise_error(kError, "Out of memory");
    xmlSetNs(qualifying, xades);
    xmlSetProp(qualifying, BAD_CAST "Target", BAD_CAST("#" + signature_id).c_str());

    xmlNodePtr properties = child(qualifying, xades, "SignedProperties");
    xmlAttrPtr id = xmlSetProp(properties, BAD_CAST "Id", BAD_CAST properties_id.c_str());
    if (!id || !xmlAddID(nullptr, object->doc, BAD_CAST properties_id.c_str(), id))
        SignCore::raise_error(kError, "Cannot register the signed properties' identifier");
    xmlNodePtr signature_properties = child(properties, xades, "SignedSignatureProperties");
    child(signature_properties, xades, "SigningTime", xml_utc_time(signing_time));

    const Bytes der = der_of<X509, i2d_X509>(certificate);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
        SignCore::raise_error(kError, "Cannot hash the signing certificate");
    xmlNodePtr cert = child(child(signature_properties, xades, "SigningCertificateV2"), xades, "Cert");
    xmlNodePtr cert_digest = child(cert, xades, "CertDigest");
    xmlSetProp(child(cert_digest, ds, "DigestMethod"), BAD_CAST "Algorithm", BAD_CAST kSha256);
    child(cert_digest, ds, "DigestValue", base64_encode(digest, digest_size));
    child(cert, xades, "IssuerSerialV2", base64_encode(issuer_serial_v2(certificate)));

    xmlNodePtr format = child(child(properties, xades, "SignedDataObjectProperties"), xades, "DataObjectFormat");
    xmlSetProp(format, BAD_CAST "ObjectReference", BAD_CAST("#" + content_reference_id).c_str());
    child(format, xades, "MimeType", "text/xml");
    return qualifying;
}

}  // namespace sealdesk::xml
