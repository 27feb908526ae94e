// Checks the package signatures of Office Open XML files with Apache POI's
// SignatureInfo, the way a Java application reading Office documents would.
// Usage: java -cp POI_CLASSPATH PoiVerify.java FILE...
// Prints one line per file: "FILE valid N" (N signatures, all valid) or
// "FILE invalid" (no signature, or one that does not verify), and exits 0.
import java.io.File;

import org.apache.poi.openxml4j.opc.OPCPackage;
import org.apache.poi.openxml4j.opc.PackageAccess;
import org.apache.poi.poifs.crypt.dsig.SignatureConfig;
import org.apache.poi.poifs.crypt.dsig.SignatureInfo;
import org.apache.poi.poifs.crypt.dsig.SignaturePart;
import org.apache.poi.poifs.crypt.dsig.services.RelationshipTransformService;

public class PoiVerify {
    public static void main(String[] args) throws Exception {
        // POI's relationship transform is found only once it is registered
        // with the XML signature provider.
        RelationshipTransformService.registerDsigProvider();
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
            } catch (Exception e) {
                verdict = "invalid " + e;
            }
            System.out.println(name + " " + verdict);
        }
    }
}
