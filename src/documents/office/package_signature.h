// The package digital signature of Office Open XML and XPS documents, in
// the form current office suites write and check: an XML signature part
// "/_xmlsignatures/sigN.xml" reached from the signature origin part, with
//   - a package object whose manifest lists every signed part by URI and
//     content type (relationship parts through the relationship transform,
//     naming the relationships they sign), and the signing time;
//   - the Office object (signature details of the Office signature profile);
//   - XAdES signed properties (signing time, signing certificate).
// Earlier signatures of the package stay valid: nothing they cover changes.
#pragma once

#include <ctime>

#include "state/service_state.h"
#include "documents/office/zip_package.h"

namespace sealdesk::office {

enum class PackageKind { OfficeOpenXml, Xps, None };

// What the package's start relationship says it is: an office document
// (docx, xlsx, …), an XPS document, or neither. Raises OfficeError (failed)
// when the package has no readable root relationships.
PackageKind package_kind(ZipPackage& package);

// The whole signature document over `manifest` (the package object's
// Reference elements): the package object with the signing time, the Office
// object and the XAdES signed properties, each digested from SignedInfo, and
// the value made on the token. The binary documents' signature is the same
// document over a manifest of one reference. Raises OfficeError (failed)
// when the token does not sign.
Bytes signed_signature(const std::string& manifest, const Selection& selection, std::time_t now);

// Adds one signature over the package's signable parts and writes it into
// the package (not yet committed). Raises OfficeError: not signable when a
// signed relationship points at a missing part or a part has no content
// type; failed when the package is damaged or the token does not sign.
void sign_package(ZipPackage& package, PackageKind kind, const Selection& selection, std::time_t now);

}  // namespace sealdesk::office
