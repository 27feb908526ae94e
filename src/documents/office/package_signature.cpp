#include "documents/office/package_signature.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "documents/office/office_error.h"
#include "documents/office/signature_xml.h"

namespace sealdesk::office {
namespace {

constexpr char kContentTypesPart[] = "[Content_Types].xml";
constexpr char kRootRelsPart[] = "_rels/.rels";
constexpr char kContentTypesNs[] = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr char kRelsNs[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kRelsContentType[] = "application/vnd.openxmlformats-package.relationships+xml";
constexpr char kOriginType[] = "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";
constexpr char kSignatureRelType[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature";
constexpr char kOriginContentType[] = "application/vnd.openxmlformats-package.digital-signature-origin";
constexpr char kSignatureContentType[] = "application/vnd.openxmlformats-package.digital-signature-xmlsignature+xml";
constexpr char kSignatureFolder[] = "_xmlsignatures/";
constexpr char kOriginPart[] = "_xmlsignatures/origin.sigs";
constexpr char kOriginRelsPart[] = "_xmlsignatures/_rels/origin.sigs.rels";
constexpr char kRelationshipTransform[] = "http://schemas.openxmlformats.org/package/2006/RelationshipTransform";
constexpr char kDigSigNs[] = "http://schemas.openxmlformats.org/package/2006/digital-signature";

struct Relationship {
    std::string id, type, target, target_mode;
};

std::string attribute(xmlNodePtr node, const char* name) {
    XmlText value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

bool is_element(xmlNodePtr node, const char* ns, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Rewrites a relationship part without white space between its elements
// when it has any. Verifiers differ on how the relationship transform treats
// such white space; without it, they all agree with the transform's output
// computed here. The relationships themselves stay as they are.
void drop_white_space(ZipPackage& package, const std::string& part) {
    XmlDocHandle doc = parse_xml(package.read(part), part);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    bool changed = false;
    for (xmlNodePtr node = root->children; node;) {
        xmlNodePtr next = node->next;
        if (node->type == XML_TEXT_NODE && xmlIsBlankNode(node)) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
            changed = true;
        }
        node = next;
    }
    if (changed) package.put(part, serialize(doc.get()));
}

std::vector<Relationship> read_relationships(ZipPackage& package, const std::string& part) {
    XmlDocHandle doc = parse_xml(package.read(part), part);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!is_element(root, kRelsNs, "Relationships")) raise_failed(part + " holds no relationships");
    std::vector<Relationship> relationships;
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!is_element(node, kRelsNs, "Relationship")) continue;
        relationships.push_back(
            {attribute(node, "Id"), attribute(node, "Type"), attribute(node, "Target"), attribute(node, "TargetMode")});
    }
    return relationships;
}

// Content types by lower-case extension and by lower-case part name.
struct ContentTypes {
    std::map<std::string, std::string> defaults, overrides;

    std::optional<std::string> of(const std::string& part_name) const {
        if (auto found = overrides.find(lower(part_name)); found != overrides.end()) return found->second;
        const std::size_t slash = part_name.rfind('/');
        const std::size_t dot = part_name.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
        if (auto found = defaults.find(lower(part_name.substr(dot + 1))); found != defaults.end()) return found->second;
        return std::nullopt;
    }
};

ContentTypes read_content_types(const Bytes& bytes) {
    XmlDocHandle doc = parse_xml(bytes, kContentTypesPart);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!is_element(root, kContentTypesNs, "Types")) raise_failed("the package has no content types");
    ContentTypes types;
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (is_element(node, kContentTypesNs, "Default"))
            types.defaults[lower(attribute(node, "Extension"))] = attribute(node, "ContentType");
        else if (is_element(node, kContentTypesNs, "Override"))
            types.overrides[lower(attribute(node, "PartName"))] = attribute(node, "ContentType");
    }
    return types;
}

// The last segment of a relationship type, the part that names it in both
// the transitional and the strict vocabularies.
std::string type_name(const std::string& type) {
    const std::size_t slash = type.rfind('/');
    return slash == std::string::npos ? type : type.substr(slash + 1);
}

// Relationships the office suites leave out of a signature: document
// properties (which they rewrite on saving), thumbnails, and the signature
// parts themselves. XPS also leaves its print tickets out.
bool signed_relationship(const Relationship& relationship, PackageKind kind) {
    static const std::set<std::string> left_out = {
        "core-properties",
        "extended-properties",
        "custom-properties",
        "extendedProperties",
        "customProperties",
        "thumbnail",
        "origin",
        "signature",
        "certificate",
    };
    if (left_out.count(type_name(relationship.type))) return false;
    if (kind == PackageKind::Xps && lower(type_name(relationship.type)) == "printticket") return false;
    return true;
}

// The zip name of the relationship part's source folder ("" for the root).
std::string source_folder(const std::string& rels_part) {
    // "word/_rels/document.xml.rels" → "word/"; "_rels/.rels" → "".
    const std::size_t at = rels_part.rfind("_rels/");
    return rels_part.substr(0, at);
}

// The zip name a relationship target names from `folder`; none when it
// leaves the package.
std::optional<std::string> resolve_target(const std::string& folder, std::string target) {
    if (const std::size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (target.empty()) return std::nullopt;
    std::string path = target.front() == '/' ? target.substr(1) : folder + target;
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(start, end - start);
        if (segment == "..") {
            if (segments.empty()) return std::nullopt;
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string joined;
    for (const std::string& segment : segments) joined += (joined.empty() ? "" : "/") + segment;
    return joined;
}

// The relationship transform's output for the chosen relationships, already
// canonical: sorted by Id, only Id, Target, TargetMode (Internal when not
// given) and Type kept, no white space between elements.
std::string transformed_relationships(std::vector<Relationship> chosen) {
    std::sort(chosen.begin(), chosen.end(), [](const Relationship& a, const Relationship& b) { return a.id < b.id; });
    std::string out = std::string("<Relationships xmlns=\"") + kRelsNs + "\">";
    for (const Relationship& r : chosen) {
        out += "<Relationship Id=\"" + xml_escape(r.id) + "\" Target=\"" + xml_escape(r.target) + "\" TargetMode=\"" +
               xml_escape(r.target_mode.empty() ? "Internal" : r.target_mode) + "\" Type=\"" + xml_escape(r.type) +
               "\"></Relationship>";
    }
    return out + "</Relationships>";
}

std::string digest_method() { return std::string("<DigestMethod Algorithm=\"") + kSha256 + "\"/>"; }

std::string digest_value(const Bytes& digest) { return "<DigestValue>" + base64_encode(digest) + "</DigestValue>"; }

// The manifest's references, one per signed part, in part name order.
std::string manifest_references(ZipPackage& package, const ContentTypes& types, PackageKind kind,
                                bool earlier_signatures) {
    std::map<std::string, std::string> references;  // part name → Reference element
    std::set<std::string> parts;
    std::set<std::string> left_out_targets;  // parts reached only by relationships left out
    auto content_type = [&](const std::string& name) {
        std::optional<std::string> type = types.of("/" + name);
        if (!type || type->empty()) raise_not_signable("the part /" + name + " has no content type");
        return *type;
    };
    for (const std::string& name : package.names()) {
        const bool rels = name.size() > 5 && name.compare(name.size() - 5, 5, ".rels") == 0 &&
                          (name.rfind("_rels/", 0) == 0 || name.find("/_rels/") != std::string::npos);
        if (!rels || name.rfind(kSignatureFolder, 0) == 0) continue;
        if (!earlier_signatures) drop_white_space(package, name);
        std::vector<Relationship> chosen;
        for (const Relationship& relationship : read_relationships(package, name)) {
            if (!signed_relationship(relationship, kind)) {
                if (std::optional<std::string> target = resolve_target(source_folder(name), relationship.target))
                    if (std::optional<std::string> stored = package.find_ignoring_case(*target))
                        left_out_targets.insert(*stored);
                continue;
            }
            chosen.push_back(relationship);
            if (lower(relationship.target_mode) == "external") continue;
            std::optional<std::string> target = resolve_target(source_folder(name), relationship.target);
            std::optional<std::string> stored = target ? package.find_ignoring_case(*target) : std::nullopt;
            if (!stored) raise_not_signable(name + " points at a part the package lacks: " + relationship.target);
            parts.insert(*stored);
        }
        if (chosen.empty()) continue;
        std::string transform = std::string("<Transform Algorithm=\"") + kRelationshipTransform + "\">";
        std::vector<std::string> ids;
        for (const Relationship& r : chosen) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end());
        for (const std::string& id : ids)
            transform += std::string("<mdssi:RelationshipReference xmlns:mdssi=\"") + kDigSigNs + "\" SourceId=\"" +
                         xml_escape(id) + "\"/>";
        transform += "</Transform>";
        references[name] = "<Reference URI=\"" + xml_escape("/" + name + "?ContentType=" + kRelsContentType) +
                           "\"><Transforms>" + transform + "<Transform Algorithm=\"" + kC14n + "\"/></Transforms>" +
                           digest_method() + digest_value(sha256(transformed_relationships(chosen))) + "</Reference>";
    }
    // XPS links its documents and pages by markup, not by relationships:
    // every part of the package is signed but the signature's own, the
    // relationship parts (signed above through their relationships) and the
    // targets of the relationships left out.
    if (kind == PackageKind::Xps) {
        for (const std::string& name : package.names()) {
            const bool rels = name.size() > 5 && name.compare(name.size() - 5, 5, ".rels") == 0;
            if (!rels && name != kContentTypesPart && !left_out_targets.count(name)) parts.insert(name);
        }
    }
    for (const std::string& name : parts) {
        if (name.rfind(kSignatureFolder, 0) == 0 || references.count(name)) continue;
        references[name] = "<Reference URI=\"" + xml_escape("/" + name + "?ContentType=" + content_type(name)) + "\">" +
                           digest_method() + digest_value(package.sha256(name)) + "</Reference>";
    }
    if (parts.empty()) raise_not_signable("the package has no part to sign");
    std::string out;
    for (const auto& [name, reference] : references) out += reference;
    return out;
}

std::string signature_template(const std::string& manifest, const Selection& selection, std::time_t now) {
    X509* certificate = selection.certificate->x509();
    const Bytes& der = selection.certificate->der();
    const std::string time = utc_date_time(now);
    const std::string ref_head = std::string("<Reference Type=\"http://www.w3.org/2000/09/xmldsig#Object\" URI=\"");
    std::string xml = std::string("<Signature xmlns=\"") + kDsigNamespace + "\" Id=\"idPackageSignature\">";
    xml += std::string("<SignedInfo><CanonicalizationMethod Algorithm=\"") + kC14n +
           "\"/><SignatureMethod Algorithm=\"" + kRsaSha256 + "\"/>";
    xml += ref_head + "#idPackageObject\">" + digest_method() + "<DigestValue/></Reference>";
    xml += ref_head + "#idOfficeObject\">" + digest_method() + "<DigestValue/></Reference>";
    xml += std::string("<Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#idSignedProperties\">") +
           "<Transforms><Transform Algorithm=\"" + kC14n + "\"/></Transforms>" + digest_method() +
           "<DigestValue/></Reference>";
    xml += "</SignedInfo><SignatureValue/>";
    xml += "<KeyInfo><X509Data><X509Certificate>" + base64_encode(der) + "</X509Certificate></X509Data></KeyInfo>";
    xml += "<Object Id=\"idPackageObject\"><Manifest>" + manifest + "</Manifest>";
    xml += "<SignatureProperties><SignatureProperty Id=\"idSignatureTime\" Target=\"#idPackageSignature\">";
    xml += std::string("<mdssi:SignatureTime xmlns:mdssi=\"") + kDigSigNs +
           "\"><mdssi:Format>YYYY-MM-DDThh:mm:ssTZD</mdssi:Format><mdssi:Value>" + time +
           "</mdssi:Value></mdssi:SignatureTime></SignatureProperty></SignatureProperties></Object>";
    xml +=
        "<Object Id=\"idOfficeObject\"><SignatureProperties>"
        "<SignatureProperty Id=\"idOfficeV1Details\" Target=\"#idPackageSignature\">"
        "<SignatureInfoV1 xmlns=\"http://schemas.microsoft.com/office/2006/digsig\">"
        "<SetupID></SetupID><SignatureText></SignatureText><SignatureImage/><SignatureComments/>"
        "<WindowsVersion>10.0</WindowsVersion><OfficeVersion>16.0</OfficeVersion>"
        "<ApplicationVersion>16.0</ApplicationVersion><Monitors>1</Monitors>"
        "<HorizontalResolution>1920</HorizontalResolution><VerticalResolution>1080</VerticalResolution>"
        "<ColorDepth>32</ColorDepth><SignatureProviderId>{00000000-0000-0000-0000-000000000000}"
        "</SignatureProviderId><SignatureProviderUrl></SignatureProviderUrl>"
        "<SignatureProviderDetails>9</SignatureProviderDetails><SignatureType>1</SignatureType>"
        "</SignatureInfoV1></SignatureProperty></SignatureProperties></Object>";
    xml +=
        "<Object><xd:QualifyingProperties xmlns:xd=\"http://uri.etsi.org/01903/v1.3.2#\" "
        "Target=\"#idPackageSignature\"><xd:SignedProperties Id=\"idSignedProperties\">"
        "<xd:SignedSignatureProperties><xd:SigningTime>" +
        time + "</xd:SigningTime><xd:SigningCertificate><xd:Cert><xd:CertDigest>" + digest_method() +
        digest_value(sha256(der)) + "</xd:CertDigest><xd:IssuerSerial><X509IssuerName>" +
        xml_escape(issuer_name_text(certificate)) + "</X509IssuerName><X509SerialNumber>" +
        serial_decimal(certificate) +
        "</X509SerialNumber></xd:IssuerSerial></xd:Cert></xd:SigningCertificate>"
        "<xd:SignaturePolicyIdentifier><xd:SignaturePolicyImplied/></xd:SignaturePolicyIdentifier>"
        "</xd:SignedSignatureProperties></xd:SignedProperties></xd:QualifyingProperties></Object>";
    return xml + "</Signature>";
}

// Fills the DigestValue of SignedInfo's reference to "#id".
void digest_same_document(xmlDocPtr doc, xmlNodePtr signed_info, const std::string& id) {
    xmlNodePtr target = find_by_id(xmlDocGetRootElement(doc), id);
    if (!target) raise_failed("the signature has no element " + id);
    for (xmlNodePtr reference = signed_info->children; reference; reference = reference->next) {
        if (!is_element(reference, kDsigNamespace, "Reference") || attribute(reference, "URI") != "#" + id) continue;
        xmlNodePtr value = child_element(reference, kDsigNamespace, "DigestValue");
        if (!value) break;
        set_text(value, base64_encode(sha256(canonical_subtree(doc, target))));
        return;
    }
    raise_failed("the signature has no reference to " + id);
}

// Inserts `element` (text) before the end tag of the document's root,
// keeping every byte before it as it was.
Bytes insert_before_root_end(const Bytes& part, const std::string& element, const std::string& root_name) {
    const std::string text(part.begin(), part.end());
    const std::size_t end = text.rfind("</" + root_name);
    if (end == std::string::npos) raise_failed("cannot extend the part");
    std::string out = text.substr(0, end) + element + text.substr(end);
    return Bytes(out.begin(), out.end());
}

std::string fresh_relationship_id(const std::vector<Relationship>& relationships) {
    for (int n = 1;; ++n) {
        std::string id = "rId" + std::to_string(n);
        if (std::none_of(relationships.begin(), relationships.end(), [&](const Relationship& r) { return r.id == id; }))
            return id;
    }
}

}  // namespace

Bytes signed_signature(const std::string& manifest, const Selection& selection, std::time_t now) {
    const std::string xml = signature_template(manifest, selection, now);
    XmlDocHandle doc = parse_xml(Bytes(xml.begin(), xml.end()), "the signature");
    xmlNodePtr signature = xmlDocGetRootElement(doc.get());
    xmlNodePtr signed_info = child_element(signature, kDsigNamespace, "SignedInfo");
    for (const char* id : {"idPackageObject", "idOfficeObject", "idSignedProperties"})
        digest_same_document(doc.get(), signed_info, id);
    sign_signed_info(doc.get(), signature, selection);
    return serialize(doc.get());
}

PackageKind package_kind(ZipPackage& package) {
    if (!package.has(kContentTypesPart) || !package.has(kRootRelsPart)) return PackageKind::None;
    for (const Relationship& relationship : read_relationships(package, kRootRelsPart)) {
        const std::string name = type_name(relationship.type);
        if (name == "officeDocument") return PackageKind::OfficeOpenXml;
        if (name == "fixedrepresentation") return PackageKind::Xps;
    }
    return PackageKind::None;
}

void sign_package(ZipPackage& package, PackageKind kind, const Selection& selection, std::time_t now) {
    const Bytes content_types_bytes = package.read(kContentTypesPart);
    const ContentTypes types = read_content_types(content_types_bytes);
    // A package signed before keeps its relationship parts byte for byte.
    const bool earlier_signatures = package.has(kOriginRelsPart);
    const std::string manifest = manifest_references(package, types, kind, earlier_signatures);

    const Bytes signature_xml = signed_signature(manifest, selection, now);

    // The signature part: the first free name sigN.xml.
    std::string signature_part;
    for (int n = 1; signature_part.empty(); ++n) {
        std::string name = std::string(kSignatureFolder) + "sig" + std::to_string(n) + ".xml";
        if (!package.find_ignoring_case(name)) signature_part = name;
    }
    package.put(signature_part, signature_xml);

    // The origin part and its relationship to the new signature.
    if (!package.has(kOriginPart)) package.put(kOriginPart, {});
    const std::string signature_target = signature_part.substr(std::strlen(kSignatureFolder));
    if (package.has(kOriginRelsPart)) {
        const std::vector<Relationship> existing = read_relationships(package, kOriginRelsPart);
        package.put(kOriginRelsPart,
                    insert_before_root_end(package.read(kOriginRelsPart),
                                           "<Relationship Id=\"" + fresh_relationship_id(existing) + "\" Type=\"" +
                                               kSignatureRelType + "\" Target=\"" + signature_target + "\"/>",
                                           "Relationships"));
    } else {
        const std::string rels = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
                                 "<Relationships xmlns=\"" + kRelsNs + "\"><Relationship Id=\"rId1\" Type=\"" +
                                 kSignatureRelType + "\" Target=\"" + signature_target + "\"/></Relationships>";
        package.put(kOriginRelsPart, Bytes(rels.begin(), rels.end()));
    }

    // The package's relationship to the origin, once.
    const std::vector<Relationship> root = read_relationships(package, kRootRelsPart);
    if (std::none_of(root.begin(), root.end(), [](const Relationship& r) { return r.type == kOriginType; })) {
        package.put(kRootRelsPart,
                    insert_before_root_end(package.read(kRootRelsPart),
                                           "<Relationship Id=\"" + fresh_relationship_id(root) + "\" Type=\"" +
                                               kOriginType + "\" Target=\"" + kOriginPart + "\"/>",
                                           "Relationships"));
    }

    // Content types of the new parts.
    std::string additions;
    if (!types.of(std::string("/") + kOriginPart))
        additions += std::string("<Default Extension=\"sigs\" ContentType=\"") + kOriginContentType + "\"/>";
    additions += "<Override PartName=\"/" + signature_part + "\" ContentType=\"" + kSignatureContentType + "\"/>";
    package.put(kContentTypesPart, insert_before_root_end(content_types_bytes, additions, "Types"));
}

}  // namespace sealdesk::office
