// Checks the package signatures of Office Open XML files with Apache POI's
// SignatureInfo, the way a Java application reading Office documents would.
// Usage: java -cp POI_CLASSPATH PoiVerify.java FILE...
// Prints one line per file: "FILE valid N" (N signatures, all valid) or
// "FILE invalid ..." (no signature, or one that does not verify); exits 0.
//
// POI checks relationship parts through the package relationship transform,
// which the XML signature provider must know. Debian's POI ships its
// transform without the XML schema types it parses its parameters with, so
// this helper registers a transform of its own, written from the Open
// Packaging Conventions: keep the relationships named by RelationshipReference
// (or whose type a RelationshipsGroupReference names), sorted by Id, with only
// Id, Target, TargetMode (Internal when absent) and Type.
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStream;
import java.security.InvalidAlgorithmParameterException;
import java.security.Provider;
import java.security.Security;
import java.security.spec.AlgorithmParameterSpec;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;

import javax.xml.crypto.Data;
import javax.xml.crypto.MarshalException;
import javax.xml.crypto.OctetStreamData;
import javax.xml.crypto.XMLCryptoContext;
import javax.xml.crypto.XMLStructure;
import javax.xml.crypto.dom.DOMStructure;
import javax.xml.crypto.dsig.TransformException;
import javax.xml.crypto.dsig.TransformService;
import javax.xml.crypto.dsig.spec.TransformParameterSpec;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.transform.TransformerFactory;
import javax.xml.transform.dom.DOMSource;
import javax.xml.transform.stream.StreamResult;

import org.apache.poi.openxml4j.opc.OPCPackage;
import org.apache.poi.openxml4j.opc.PackageAccess;
import org.apache.poi.poifs.crypt.dsig.SignatureConfig;
import org.apache.poi.poifs.crypt.dsig.SignatureInfo;
import org.apache.poi.poifs.crypt.dsig.SignaturePart;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;
import org.w3c.dom.NodeList;

public class PoiVerify {
    static final String TRANSFORM = "http://schemas.openxmlformats.org/package/2006/RelationshipTransform";
    static final String DIGSIG = "http://schemas.openxmlformats.org/package/2006/digital-signature";
    static final String RELS = "http://schemas.openxmlformats.org/package/2006/relationships";

    public static final class RelationshipTransform extends TransformService {
        private final Set<String> ids = new TreeSet<>();
        private final Set<String> types = new TreeSet<>();

        @Override
        public void init(TransformParameterSpec params) throws InvalidAlgorithmParameterException {}

        @Override
        public void init(XMLStructure parent, XMLCryptoContext context) throws InvalidAlgorithmParameterException {
            Element transform = (Element) ((DOMStructure) parent).getNode();
            NodeList refs = transform.getElementsByTagNameNS(DIGSIG, "RelationshipReference");
            for (int i = 0; i < refs.getLength(); i++) ids.add(((Element) refs.item(i)).getAttribute("SourceId"));
            NodeList groups = transform.getElementsByTagNameNS(DIGSIG, "RelationshipsGroupReference");
            for (int i = 0; i < groups.getLength(); i++) types.add(((Element) groups.item(i)).getAttribute("SourceType"));
        }

        @Override
        public void marshalParams(XMLStructure parent, XMLCryptoContext context) throws MarshalException {}

        @Override
        public AlgorithmParameterSpec getParameterSpec() { return null; }

        @Override
        public boolean isFeatureSupported(String feature) { return false; }

        @Override
        public Data transform(Data data, XMLCryptoContext context) throws TransformException {
            return transform(data, context, (java.io.OutputStream) null);
        }

        @Override
        public Data transform(Data data, XMLCryptoContext context, java.io.OutputStream os) throws TransformException {
            try {
                InputStream in = ((OctetStreamData) data).getOctetStream();
                DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
                factory.setNamespaceAware(true);
                Document source = factory.newDocumentBuilder().parse(in);
                TreeMap<String, Element> kept = new TreeMap<>();
                NodeList all = source.getElementsByTagNameNS(RELS, "Relationship");
                for (int i = 0; i < all.getLength(); i++) {
                    Element r = (Element) all.item(i);
                    if (ids.contains(r.getAttribute("Id")) || types.contains(r.getAttribute("Type")))
                        kept.put(r.getAttribute("Id"), r);
                }
                Document out = factory.newDocumentBuilder().newDocument();
                Element root = out.createElementNS(RELS, "Relationships");
                out.appendChild(root);
                for (Element r : kept.values()) {
                    Element copy = out.createElementNS(RELS, "Relationship");
                    copy.setAttribute("Id", r.getAttribute("Id"));
                    copy.setAttribute("Target", r.getAttribute("Target"));
                    String mode = r.getAttribute("TargetMode");
                    copy.setAttribute("TargetMode", mode.isEmpty() ? "Internal" : mode);
                    copy.setAttribute("Type", r.getAttribute("Type"));
                    root.appendChild(copy);
                }
                ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                TransformerFactory.newInstance().newTransformer().transform(new DOMSource(out), new StreamResult(bytes));
                return new OctetStreamData(new ByteArrayInputStream(bytes.toByteArray()));
            } catch (Exception e) {
                throw new TransformException(e);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        Provider provider = new Provider("SealDeskTestRelationshipTransform", "1.0", "OPC relationship transform") {
            {
                put("TransformService." + TRANSFORM, RelationshipTransform.class.getName());
                put("TransformService." + TRANSFORM + " MechanismType", "DOM");
            }
        };
        Security.insertProviderAt(provider, 1);
        for (String name : args) {
            String verdict;
            try (OPCPackage pkg = OPCPackage.open(new File(name), PackageAccess.READ)) {
                SignatureConfig config = new SignatureConfig();
                config.setOpcPackage(pkg);
                SignatureInfo info = new SignatureInfo();
                info.setSignatureConfig(config);
                int count = 0;
                boolean all = true;
                for (SignaturePart part : info.getSignatureParts()) {
                    count++;
                    all &= part.validate();
                }
                verdict = (count > 0 && all && info.verifySignature()) ? "valid " + count : "invalid";
            } catch (Throwable e) {
                verdict = "invalid " + e;
            }
            System.out.println(name + " " + verdict);
        }
    }
}
