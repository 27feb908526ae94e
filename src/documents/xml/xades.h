// XAdES qualifying properties of a signature (baseline B, ETSI EN 319 132-1,
// namespace v1.3.2): the signing time, the signing certificate (V2: its
// SHA-256 digest and its issuer and serial number) and the format of the
// signed content. No certificates beyond the signer's are listed.
#pragma once

#include <libxml/tree.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "text/text.h"

namespace sealdesk::xml {

inline constexpr char kXadesNamespace[] = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr char kSignedPropertiesType[] = "http://uri.etsi.org/01903#SignedProperties";

// Writes QualifyingProperties (Target "#" + signature_id) into `object`, the
// signature's Object element, with SignedProperties whose Id is
// `properties_id`, registered as an ID of the document so that a reference
// "#" + properties_id resolves. The content is described as text/xml for
// the reference whose Id is `content_reference_id`. `ds` is the signature's
// namespace as declared on the signature element. Raises SBException on
// failure.
xmlNodePtr add_qualifying_properties(xmlNodePtr object, xmlNsPtr ds, const std::string& signature_id,
                                     const std::string& properties_id, const std::string& content_reference_id,
                                     X509* certificate, std::time_t signing_time);

// The DER of the IssuerSerial (RFC 5035) of `certificate`: the issuer's name
// as a directory name in GeneralNames, and the serial number.
Bytes issuer_serial_v2(X509* certificate);

// xsd:dateTime in UTC, "YYYY-MM-DDThh:mm:ssZ".
std::string xml_utc_time(std::time_t when);

}  // namespace sealdesk::xml
