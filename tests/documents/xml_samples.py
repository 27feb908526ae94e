"""XML documents for the signing tests, made here so that each shows one
thing: encodings, namespaces, identifiers, hostile constructs."""
import base64

INVOICE = """<?xml version="1.0" encoding="UTF-8"?>
<!-- hoá đơn điện tử -->
<Invoice>
\t<Header Id='invoice1' issued="2026-12-11">
\t\t<Seller   name="Công ty TNHH Ánh Dương" >Hà Nội</Seller>
\t\t<Note><![CDATA[giá <đã> gồm VAT & phí]]></Note>
\t</Header>
\t<Lines><Line qty='2' price="45000">Cà phê sữa đá</Line><Empty></Empty></Lines>
</Invoice >
<!-- after the root -->
""".encode()

DEFAULT_NS = """<?xml version="1.0"?>
<HDon xmlns="urn:example:einvoice" xmlns:x="urn:example:extra">
  <DLHDon ID="data">
    <TTChung><PBan>2.0.0</PBan><THDon>Hóa đơn giá trị gia tăng</THDon></TTChung>
    <x:Ext x:kind="a">1</x:Ext>
  </DLHDon>
</HDon>""".encode()

PREFIXED_ROOT = """<inv:Invoice xmlns:inv="urn:example:prefixed"><inv:Body id="b-1"><inv:Item>Bánh mì</inv:Item></inv:Body><inv:Other xml:id="other"/></inv:Invoice>""".encode()

EMPTY_ROOT = b"<?xml version='1.0'?>\r\n<root a='1' />\r\n"

ISO_8859_1 = """<?xml version="1.0" encoding="ISO-8859-1"?>
<doc><p Id="p1">café crème, naïve façade</p></doc>
""".encode("iso-8859-1")
ISO_8859_1_TEXT = "café crème, naïve façade"

UTF16_TEXT = "Việt Nam – hoá đơn"
UTF16_BOM = b"\xff\xfe" + f"""<?xml version="1.0" encoding="UTF-16"?>
<doc><p Id="p1">{UTF16_TEXT}</p></doc>
""".encode("utf-16-le")

NOT_WELL_FORMED = b"<a><b></a></b>"


def xxe(path):
    return f"""<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY secret SYSTEM "file://{path}">]>
<r><d Id="d">&secret;</d></r>""".encode()


def billion_laughs(levels=10):
    lines = ['<?xml version="1.0"?>', "<!DOCTYPE lolz [", '<!ENTITY lol0 "lol">']
    for i in range(1, levels):
        lines.append(f'<!ENTITY lol{i} "' + f"&lol{i - 1};" * 10 + '">')
    lines += ["]>", f"<lolz>&lol{levels - 1};</lolz>"]
    return "\n".join(lines).encode()


def internal_entity():
    return b"""<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY company "Darvolk">]>
<r><d Id="d">&company; Group</d></r>"""


def big(megabytes=5):
    """About `megabytes` MB of invoice lines."""
    line = '\t<Line no="{0}" qty="1" price="1000">Hàng hoá số {0}, thuế suất 10%</Line>\n'
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Invoice>\n']
    size, i = 0, 0
    while size < megabytes * 1_000_000:
        text = line.format(i)
        parts.append(text)
        size += len(text.encode())
        i += 1
    parts.append("</Invoice>\n")
    return "".join(parts).encode()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()
