// Verifies every XAdES signature of an XML file with xadesjs, a verifier we
// did not write, and prints what it read as one JSON object per signature:
//   node verify.mjs FILE
// Exit status 0 only when every signature verifies and its SignedProperties
// are covered by a reference of the signature.
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import * as xmldom from '@xmldom/xmldom';
import xpath from 'xpath';
import { setNodeDependencies } from 'xml-core';
import * as xadesjs from 'xadesjs';

setNodeDependencies({
  XMLSerializer: xmldom.XMLSerializer,
  DOMParser: xmldom.DOMParser,
  DOMImplementation: xmldom.DOMImplementation,
  xpath,
});
xadesjs.Application.setEngine('NodeJS', webcrypto);

const DSIG = 'http://www.w3.org/2000/09/xmldsig#';
const SIGNED_PROPERTIES = 'http://uri.etsi.org/01903#SignedProperties';

const text = readFileSync(process.argv[2], 'utf8');
const doc = xadesjs.Parse(text);
const signatures = doc.getElementsByTagNameNS(DSIG, 'Signature');
let allValid = signatures.length > 0;
for (let i = 0; i < signatures.length; i++) {
  const signed = new xadesjs.SignedXml(doc);
  signed.LoadXml(signatures[i]);
  let valid = false;
  let error = null;
  try {
    valid = await signed.Verify();
  } catch (e) {
    error = String(e && e.message || e);
  }
  let properties = null;
  try {
    properties = signed.SignedProperties;
  } catch (e) {
    error = error || 'no qualifying properties';
  }
  const propertiesId = properties ? properties.Id : null;
  const references = signed.XmlSignature.SignedInfo.References.GetIterator();
  const covered = references.some((r) => r.Type === SIGNED_PROPERTIES && r.Uri === `#${propertiesId}`);
  const ssp = properties ? properties.SignedSignatureProperties : null;
  const time = ssp && ssp.SigningTime && ssp.SigningTime.Value ? ssp.SigningTime.Value.toISOString() : null;
  const certs = ssp && ssp.SigningCertificateV2 ? ssp.SigningCertificateV2.GetIterator() : [];
  const cert = certs.length ? certs[0] : null;
  const result = {
    valid,
    error,
    signingTime: time,
    signedPropertiesCovered: covered,
    signingCertificateDigest: cert ? Buffer.from(cert.CertDigest.DigestValue).toString('base64') : null,
    signingCertificateDigestMethod: cert ? cert.CertDigest.DigestMethod.Algorithm : null,
    issuerSerialV2: cert && cert.IssuerSerial ? Buffer.from(cert.IssuerSerial).toString('base64') : null,
  };
  console.log(JSON.stringify(result));
  allValid = allValid && valid && covered;
}
process.exit(allValid ? 0 : 1);
