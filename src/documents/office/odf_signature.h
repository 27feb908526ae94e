// The document signature of OpenDocument packages (odt, ods, …):
// "META-INF/documentsignatures.xml" holding one XML signature per signer,
// with a reference to every file of the package but that signature file
// itself: XML files through C14N, others as stored bytes, plus the signature
// properties with the signing date. "mimetype" and "META-INF/manifest.xml"
// are signed too (a reader only reports a signature that covers them as
// valid). Earlier signatures in the file stay as they are.
#pragma once

#include <ctime>

#include "state/service_state.h"
#include "documents/office/zip_package.h"

namespace sealdesk::office {

inline constexpr char kOdfManifestPart[] = "META-INF/manifest.xml";

// True when the package is an OpenDocument package (it has a manifest).
bool is_open_document(const ZipPackage& package);

// True when the manifest gives encryption data for any file.
bool open_document_encrypted(ZipPackage& package);

// Adds one signature and writes the signature file into the package (not yet
// committed). Raises OfficeError: not signable when a file name is not UTF-8;
// failed when the package is damaged or the token does not sign.
void sign_open_document(ZipPackage& package, const Selection& selection, std::time_t now);

}  // namespace sealdesk::office
