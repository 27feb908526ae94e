// The XML pieces every Office signature is made of: documents parsed safely
// from package parts, their canonical forms (inclusive C14N 1.0 without
// comments, of a whole document or of one element's subtree, exactly as a
// verifier derives them), digests, and the signature value made on the
// token over the canonical SignedInfo.
#pragma once

#include <libxml/tree.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "documents/office/office_handles.h"
#include "state/service_state.h"
#include "text/text.h"

namespace sealdesk::office {

inline constexpr char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char kC14n[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";

// Parses `bytes` as a standalone document: nothing outside it is read (no
// network, no external entity or DTD), and a document with a DTD is refused
// (an Office part never has one, and entity games would make the signed
// form differ from what a reader sees). Raises OfficeError (failed) when
// the bytes are not such a document; `what` names the part in the message.
XmlDocHandle parse_xml(const Bytes& bytes, const std::string& what);

// Inclusive C14N 1.0 without comments of the whole document.
Bytes canonical_document(xmlDocPtr doc);
// The same of the subtree of `element` as a document subset: namespaces in
// scope from its ancestors are written on it, the way a same-document
// reference "#id" is canonicalised.
Bytes canonical_subtree(xmlDocPtr doc, xmlNodePtr element);

Bytes sha256(const Bytes& data);
Bytes sha256(std::string_view data);

// Escapes text for an XML attribute value or element content, in the form
// canonical XML writes attribute values (so text escaped here is already
// canonical).
std::string xml_escape(std::string_view text);

// The certificate's issuer as an RFC 2253 text and its serial number in
// decimal, as XML signatures name a certificate (X509IssuerSerial).
std::string issuer_name_text(X509* certificate);
std::string serial_decimal(X509* certificate);

// xsd:dateTime in UTC: "YYYY-MM-DDThh:mm:ssZ".
std::string utc_date_time(std::time_t when);

// The first element child of `parent` with the local name `name` in the
// namespace `ns` (any namespace when null), or null.
xmlNodePtr child_element(xmlNodePtr parent, const char* ns, const char* name);
// The first element with the attribute Id equal to `id`, or null.
xmlNodePtr find_by_id(xmlNodePtr root, std::string_view id);
// Replaces the text content of `element`.
void set_text(xmlNodePtr element, const std::string& text);

// The whole signature-value step: canonical SignedInfo hashed with SHA-256,
// signed on the token with the selected certificate's key (PKCS#1 v1.5),
// checked against the certificate, and written base64 into SignatureValue.
// Raises OfficeError (failed) when the token refuses, the PIN prompt is
// cancelled or the key is not the certificate's.
void sign_signed_info(xmlDocPtr doc, xmlNodePtr signature, const Selection& selection);

// The document as UTF-8 with an XML declaration.
Bytes serialize(xmlDocPtr doc);

}  // namespace sealdesk::office
