// Binary Office documents (doc, xls: compound files) and the compound files
// that wrap an encrypted Office Open XML package.
//
// A binary document is signed with an XML signature stored as a stream of
// the "_xmlsignatures" storage. The file is written anew with libgsf: every
// other storage and stream keeps its bytes and its class id (the root's
// included, which libgsf does not carry over by itself).
#pragma once

#include <gsf/gsf-infile.h>

#include <ctime>
#include <memory>
#include <string>

#include "documents/office/office_handles.h"
#include "state/service_state.h"
#include "text/text.h"

namespace sealdesk::office {

// True when the file starts with the compound file signature.
bool is_compound_file(const std::string& path);

class CompoundFile {
public:
    // Opens the compound file at `path`. Raises OfficeError (failed) when it
    // is damaged.
    explicit CompoundFile(std::string path);

    // An encrypted OOXML package (EncryptionInfo and EncryptedPackage), a
    // Word document with its FIB's encryption flag, or an Excel workbook with
    // a FILEPASS record in its globals.
    bool encrypted();

    // Adds one signature and writes the file anew in place. Raises
    // OfficeError: failed when no Word or Excel document is inside or the
    // token does not sign.
    void sign(const Selection& selection, std::time_t now);

private:
    // Writes the document anew in place with `signature` as one more stream
    // of its signature storage.
    void rewrite_with_signature(const Bytes& signature);

    std::string path_;
    GsfHandle<GsfInfile> root_;
};

}  // namespace sealdesk::office
