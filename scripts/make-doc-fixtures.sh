#!/usr/bin/env bash
# Writes the small office documents the document tests share into
# backend/quorv_ai_agent_vyn/mcp_os/testdata/documents/, each made by a real
# producer, with a MANIFEST line per file: name, producer and version,
# SHA-256. Run it by hand when a producer or this script changes and commit
# what it writes; the tests read the files from the source tree and check
# them against the MANIFEST.
#   memo-writer.docx     a memo saved by the word processor (LibreOffice)
#   report-writer.docx   a report saved by the word processor
#   report-python.docx   a report saved by python3-docx
#   book-calc.xlsx       a workbook saved by the spreadsheet program
#                        (LibreOffice): stored results, dates, a time, a
#                        duration, an error cell, a chart and an image
#   book-python.xlsx     a workbook saved by python3-openpyxl (formulas
#                        without stored results)
#   deck-impress.pptx    a deck saved by the presentation program (LibreOffice):
#                        several layouts, a table and a picture
#   notes-writer.docx    a report saved by the word processor with what the
#                        Markdown leaves out: 3 footnotes, 2 endnotes, an
#                        equation and a text box
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

out=backend/quorv_ai_agent_vyn/mcp_os/testdata/documents
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the word processor: HTML read as a text document, saved as DOCX ------
cat >"$work/memo-writer.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Memo</title></head><body>
<h1>Memo</h1>
<p><b>To:</b> All staff</p>
<p><b>From:</b> Facilities</p>
<p>The east stairwell is closed on <i>Friday</i> for painting. Please use the west stairs.</p>
<p>Questions go to the front desk.</p>
</body></html>
HTML
cat >"$work/report-writer.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Quarterly report</title></head><body>
<h1>Quarterly report</h1>
<p>Sales grew in <b>every</b> region; costs were <i>flat</i>.</p>
<h2>Highlights</h2>
<ul><li>New office opened</li><li>Two products shipped</li></ul>
<h2>Steps</h2>
<ol><li>Review the figures</li><li>Approve the budget</li></ol>
<h2>Figures</h2>
<table border="1">
<tr><th>Region</th><th>Sales</th></tr>
<tr><td>North</td><td>120</td></tr>
<tr><td>South</td><td>95</td></tr>
</table>
<p>Details: <a href="https://example.com/report">the full report</a>.</p>
</body></html>
HTML
# A profile of its own, so that no user setting reaches the output.
soffice -env:UserInstallation="file://$work/profile" --headless --infilter="HTML (StarWriter)" \
  --convert-to 'docx:MS Word 2007 XML' --outdir "$work" "$work/memo-writer.html" "$work/report-writer.html" >/dev/null
writer_version=$(soffice --version | head -n 1 | awk '{print $1" "$2}')
# Notes, a formula object and a text frame, written as a flat text document.
cat >"$work/notes-writer.fodt" <<'FODT'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:math="http://www.w3.org/1998/Math/MathML"
 xmlns:xlink="http://www.w3.org/1999/xlink"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body>
  <office:text>
   <text:h text:outline-level="1">Field report</text:h>
   <text:p>The survey covered three sites<text:note text:id="ftn1" text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Sites chosen in 2025.</text:p></text:note-body></text:note> over two seasons<text:note text:id="ftn2" text:note-class="footnote"><text:note-citation>2</text:note-citation><text:note-body><text:p>Spring and autumn.</text:p></text:note-body></text:note>.</text:p>
   <text:p>Counts were adjusted<text:note text:id="ftn3" text:note-class="footnote"><text:note-citation>3</text:note-citation><text:note-body><text:p>See the appendix.</text:p></text:note-body></text:note> and weighted<text:note text:id="edn1" text:note-class="endnote"><text:note-citation>i</text:note-citation><text:note-body><text:p>Weights from the census.</text:p></text:note-body></text:note>.</text:p>
   <text:p>The index is <draw:frame draw:name="Formula1" text:anchor-type="as-char" svg:width="2cm" svg:height="0.6cm"><draw:object><math:math><math:semantics><math:mrow><math:mi>x</math:mi><math:mo>=</math:mo><math:msup><math:mi>a</math:mi><math:mn>2</math:mn></math:msup></math:mrow><math:annotation encoding="StarMath 5.0">x = a^2</math:annotation></math:semantics></math:math></draw:object></draw:frame> per site.</text:p>
   <text:p>A summary stands beside the text.<draw:frame draw:name="Box1" text:anchor-type="paragraph" svg:width="6cm" svg:height="2cm" svg:x="1cm" svg:y="0.5cm"><draw:text-box><text:p>Boxed summary: all sites met the target.</text:p></draw:text-box></draw:frame></text:p>
   <text:p>Results follow the method<text:note text:id="edn2" text:note-class="endnote"><text:note-citation>ii</text:note-citation><text:note-body><text:p>Method of 2024.</text:p></text:note-body></text:note>.</text:p>
  </office:text>
 </office:body>
</office:document>
FODT
soffice -env:UserInstallation="file://$work/profile" --headless --convert-to 'docx:MS Word 2007 XML' \
  --outdir "$work" "$work/notes-writer.fodt" >/dev/null

# --- python3-docx ------------------------------------------------------------
/usr/bin/python3 - "$work/report-python.docx" <<'PY'
import struct, sys, zlib, io
import docx
from docx.enum.style import WD_STYLE_TYPE
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Inches, Pt

def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + b"\x30\x80\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

d = docx.Document()
d.add_heading("Annual report", level=1)
p = d.add_paragraph("Revenue rose ")
p.add_run("sharply").bold = True
p.add_run(" while costs ")
p.add_run("fell").italic = True
p.add_run(".")
d.add_heading("Goals", level=2)
d.add_paragraph("Grow the team", style="List Bullet")
d.add_paragraph("Hire two engineers", style="List Bullet 2")
d.add_paragraph("Ship the product", style="List Bullet")
d.add_heading("Plan", level=3)
d.add_paragraph("Draft the budget", style="List Number")
d.add_paragraph("Check the totals", style="List Number 2")
d.add_paragraph("Approve it", style="List Number")
t = d.add_table(rows=3, cols=3)
for r, row in enumerate([["Item", "Q1", "Q2"], ["Widgets", "10", "12"], ["Total", "", "22"]]):
    for c, text in enumerate(row):
        t.cell(r, c).text = text
t.cell(2, 0).merge(t.cell(2, 1))
t.cell(2, 0).text = "Total"
p = d.add_paragraph("See ")
rid = p.part.relate_to("https://example.com/annual", RT.HYPERLINK, is_external=True)
link = OxmlElement("w:hyperlink")
link.set(qn("r:id"), rid)
run = OxmlElement("w:r")
text = OxmlElement("w:t")
text.text = "the website"
run.append(text)
link.append(run)
p._p.append(link)
p.add_run(" for more.")
pic = d.add_picture(io.BytesIO(png(4, 4)), width=Inches(0.5))
d.inline_shapes[0]._inline.docPr.set("descr", "Company logo")
callout = d.styles.add_style("Callout", WD_STYLE_TYPE.PARAGRAPH)
callout.font.size = Pt(14)
d.add_paragraph("Remember the deadline.", style="Callout")
p = d.add_paragraph("Page ")
field = OxmlElement("w:fldSimple")
field.set(qn("w:instr"), "PAGE")
r = OxmlElement("w:r")
t = OxmlElement("w:t")
t.text = "1"
r.append(t)
field.append(r)
p._p.append(field)
d.save(sys.argv[1])
PY
docx_version=$(/usr/bin/python3 -c 'import importlib.metadata as m; print(m.version("python-docx"))' 2>/dev/null ||
  dpkg-query -W -f='${Version}' python3-docx)

# --- the presentation program: a deck written part by part, saved as its own
/usr/bin/python3 - "$work/deck-source.pptx" <<'PY'
# A small presentation written part by part: four slides on three layouts,
# a table and a picture; the presentation program then saves it as its own.
import struct, sys, zlib, zipfile

def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + b"\x30\x80\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT = "application/vnd.openxmlformats-officedocument.presentationml."
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'

def rels(items):
    return (DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join('<Relationship Id="rId%d" Type="%s%s" Target="%s"/>' % (i + 1, REL, t, target)
                      for i, (t, target) in enumerate(items)) + "</Relationships>")

def xfrm(x, y, cx, cy):
    return '<a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm>' % (x, y, cx, cy)

def ph_sp(sid, name, ph, paragraphs, box):
    body = "".join("<a:p>" + ("<a:r><a:rPr lang=\"en-US\"/><a:t>%s</a:t></a:r>" % t if t else "") + "</a:p>"
                   for t in paragraphs)
    return ('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="%s"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>'
            '<p:nvPr><p:ph %s/></p:nvPr></p:nvSpPr><p:spPr>%s</p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>%s'
            '</p:txBody></p:sp>') % (sid, name, ph, xfrm(*box), body)

def tree(shapes):
    return ('<p:cSld%s><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            '<p:grpSpPr/>' + shapes + '</p:spTree></p:cSld>')

TITLE = (457200, 274638, 8229600, 1143000)
BODY = (457200, 1600200, 8229600, 4525963)
layouts = [
    ("Title Slide", ph_sp(2, "Title 1", 'type="ctrTitle"', [""], (685800, 2130425, 7772400, 1470025))
     + ph_sp(3, "Subtitle 2", 'type="subTitle" idx="1"', [""], (1371600, 3886200, 6400800, 1752600))),
    ("Title and Content", ph_sp(2, "Title 1", 'type="title"', [""], TITLE)
     + ph_sp(3, "Content 2", 'idx="1"', [""], BODY)),
    ("Title Only", ph_sp(2, "Title 1", 'type="title"', [""], TITLE)),
]
table = ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Table 3"/><p:cNvGraphicFramePr>'
         '<a:graphicFrameLocks noGrp="1"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr>'
         '<p:xfrm><a:off x="457200" y="1600200"/><a:ext cx="8229600" cy="1110000"/></p:xfrm><a:graphic>'
         '<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblGrid>'
         '<a:gridCol w="4114800"/><a:gridCol w="4114800"/></a:tblGrid>'
         + "".join('<a:tr h="370000">' + "".join('<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr '
                                                  'lang="en-US"/><a:t>%s</a:t></a:r></a:p></a:txBody><a:tcPr/></a:tc>'
                                                  % c for c in row) + '</a:tr>'
                   for row in [("Region", "Sales"), ("North", "120"), ("South", "95")])
         + '</a:tbl></a:graphicData></a:graphic></p:graphicFrame>')
picture = ('<p:pic><p:nvPicPr><p:cNvPr id="4" name="Picture 3" descr="Company logo"/><p:cNvPicPr/><p:nvPr/>'
           '</p:nvPicPr><p:blipFill><a:blip r:embed="rId2"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>'
           '<p:spPr>' + xfrm(3657600, 2286000, 1828800, 1828800) + '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom>'
           '</p:spPr></p:pic>')
slides = [
    (0, ph_sp(2, "Title 1", 'type="ctrTitle"', ["Quarterly review"], (685800, 2130425, 7772400, 1470025))
     + ph_sp(3, "Subtitle 2", 'type="subTitle" idx="1"', ["Plimo team"], (1371600, 3886200, 6400800, 1752600)), False),
    (1, ph_sp(2, "Title 1", 'type="title"', ["Agenda"], TITLE)
     + ph_sp(3, "Content 2", 'idx="1"', ["Results", "Plans", "Questions"], BODY), False),
    (2, ph_sp(2, "Title 1", 'type="title"', ["Figures"], TITLE) + table, False),
    (2, ph_sp(2, "Title 1", 'type="title"', ["Our logo"], TITLE) + picture, True),
]
z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)
types = (DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>'
         '<Override PartName="/ppt/presentation.xml" ContentType="%spresentation.main+xml"/>'
         '<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="%sslideMaster+xml"/>' % (CT, CT)
         + "".join('<Override PartName="/ppt/slideLayouts/slideLayout%d.xml" ContentType="%sslideLayout+xml"/>'
                   % (i + 1, CT) for i in range(len(layouts)))
         + "".join('<Override PartName="/ppt/slides/slide%d.xml" ContentType="%sslide+xml"/>' % (i + 1, CT)
                   for i in range(len(slides))) + '</Types>')
z.writestr("[Content_Types].xml", types)
z.writestr("_rels/.rels", rels([("officeDocument", "ppt/presentation.xml")]))
z.writestr("ppt/presentation.xml", DECL + '<p:presentation ' + NS + '><p:sldMasterIdLst><p:sldMasterId '
           'id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>'
           + "".join('<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, i + 2) for i in range(len(slides)))
           + '</p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>'
           '</p:presentation>')
z.writestr("ppt/_rels/presentation.xml.rels", rels([("slideMaster", "slideMasters/slideMaster1.xml")]
                                                   + [("slide", "slides/slide%d.xml" % (i + 1))
                                                      for i in range(len(slides))]))
z.writestr("ppt/slideMasters/slideMaster1.xml", DECL + '<p:sldMaster ' + NS + '>' + (tree("") % "")
           + '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" '
           'accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" '
           'folHlink="folHlink"/><p:sldLayoutIdLst>'
           + "".join('<p:sldLayoutId id="%d" r:id="rId%d"/>' % (2147483649 + i, i + 1) for i in range(len(layouts)))
           + '</p:sldLayoutIdLst></p:sldMaster>')
z.writestr("ppt/slideMasters/_rels/slideMaster1.xml.rels",
           rels([("slideLayout", "../slideLayouts/slideLayout%d.xml" % (i + 1)) for i in range(len(layouts))]))
for i, (name, shapes) in enumerate(layouts):
    z.writestr("ppt/slideLayouts/slideLayout%d.xml" % (i + 1),
               DECL + '<p:sldLayout ' + NS + '>' + (tree(shapes) % (' name="%s"' % name)) + '</p:sldLayout>')
    z.writestr("ppt/slideLayouts/_rels/slideLayout%d.xml.rels" % (i + 1),
               rels([("slideMaster", "../slideMasters/slideMaster1.xml")]))
for i, (layout, shapes, has_image) in enumerate(slides):
    z.writestr("ppt/slides/slide%d.xml" % (i + 1), DECL + '<p:sld ' + NS + '>' + (tree(shapes) % "") + '</p:sld>')
    items = [("slideLayout", "../slideLayouts/slideLayout%d.xml" % (layout + 1))]
    if has_image:
        items.append(("image", "../media/image1.png"))
    z.writestr("ppt/slides/_rels/slide%d.xml.rels" % (i + 1), rels(items))
z.writestr("ppt/media/image1.png", png(16, 16))
z.close()
PY
mkdir -p "$work/deck"
soffice -env:UserInstallation="file://$work/profile" --headless \
  --convert-to 'pptx:Impress MS PowerPoint 2007 XML' --outdir "$work/deck" "$work/deck-source.pptx" >/dev/null
mv "$work/deck/deck-source.pptx" "$work/deck-impress.pptx"

: >"$work/MANIFEST"
for f in memo-writer.docx report-writer.docx; do
  cp "$work/$f" "$out/$f"
  printf '%s\t%s\t%s\n' "$f" "$writer_version" "$(sha256sum "$out/$f" | cut -d' ' -f1)" >>"$work/MANIFEST"
done
cp "$work/report-python.docx" "$out/report-python.docx"
printf '%s\t%s\t%s\n' report-python.docx "python-docx $docx_version" \
  "$(sha256sum "$out/report-python.docx" | cut -d' ' -f1)" >>"$work/MANIFEST"
# --- the workbooks: python3-openpyxl writes both; the spreadsheet program
# opens one and saves it again, computing and storing every result ---------
/usr/bin/python3 - "$work/book-source.xlsx" "$work/book-python.xlsx" <<'PY'
import datetime, struct, sys, zlib
import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.drawing.image import Image

def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + b"\xc0\x30\x30" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

class RawImage(Image):
    # A PNG given as bytes: no image library needed to measure it.
    def __init__(self, data, width, height):
        self.ref, self._raw, self.width, self.height, self.format = None, data, width, height, "png"
    def _data(self):
        return self._raw

def sales(wb):
    ws = wb.active
    ws.title = "Sales"
    ws.append(["Region", "Q1", "Q2", "Total"])
    for region, q1, q2 in [("North", 120, 95.5), ("South", 80, 101.25), ("East", 42, 0.00001)]:
        ws.append([region, q1, q2])
        ws.cell(row=ws.max_row, column=4).value = "=B%d+C%d" % (ws.max_row, ws.max_row)
    ws["A6"] = "Sum"
    ws["B6"] = "=SUM(B2:B4)"
    ws["C6"] = "=SUM(C2:C4)"
    ws["D6"] = "=B6/0"
    ws["A7"] = True
    ws["B7"] = False
    return ws

wb = openpyxl.Workbook()
ws = sales(wb)
dates = wb.create_sheet("Dates")
dates["A1"] = datetime.datetime(2024, 3, 5)
dates["A1"].number_format = "yyyy-mm-dd"
dates["A2"] = datetime.datetime(2024, 3, 5, 14, 30)
dates["A2"].number_format = "yyyy-mm-dd hh:mm:ss"
dates["A3"] = datetime.time(14, 30)
dates["A3"].number_format = "hh:mm:ss"
dates["A4"] = 1 + (2 * 3600 + 3 * 60 + 4) / 86400
dates["A4"].number_format = "[h]:mm:ss"
chart = BarChart()
chart.title = "Totals"
chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=4, max_col=3), titles_from_data=True)
chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=4))
ws.add_chart(chart, "F2")
logo = RawImage(png(8, 8), 8, 8)
logo.anchor = "F20"
ws.add_image(logo)
wb.save(sys.argv[1])

wb = openpyxl.Workbook()
sales(wb)
wb.save(sys.argv[2])
PY
soffice -env:UserInstallation="file://$work/profile" --headless --convert-to 'xlsx:Calc MS Excel 2007 XML' \
  --outdir "$work/calc" "$work/book-source.xlsx" >/dev/null
cp "$work/calc/book-source.xlsx" "$out/book-calc.xlsx"
printf '%s\t%s\t%s\n' book-calc.xlsx "$writer_version" "$(sha256sum "$out/book-calc.xlsx" | cut -d' ' -f1)" >>"$work/MANIFEST"
openpyxl_version=$(/usr/bin/python3 -c 'import openpyxl; print(openpyxl.__version__)')
cp "$work/book-python.xlsx" "$out/book-python.xlsx"
printf '%s\t%s\t%s\n' book-python.xlsx "openpyxl $openpyxl_version" \
  "$(sha256sum "$out/book-python.xlsx" | cut -d' ' -f1)" >>"$work/MANIFEST"

cp "$work/deck-impress.pptx" "$out/deck-impress.pptx"
printf '%s\t%s\t%s\n' deck-impress.pptx "$writer_version" \
  "$(sha256sum "$out/deck-impress.pptx" | cut -d' ' -f1)" >>"$work/MANIFEST"

cp "$work/notes-writer.docx" "$out/notes-writer.docx"
printf '%s\t%s\t%s\n' notes-writer.docx "$writer_version" \
  "$(sha256sum "$out/notes-writer.docx" | cut -d' ' -f1)" >>"$work/MANIFEST"
cp "$work/MANIFEST" "$out/MANIFEST"
for f in "$out"/*.docx "$out"/*.xlsx "$out"/*.pptx; do
  size=$(stat -c %s "$f")
  if ((size >= 65536)); then echo "make-doc-fixtures: $f is $size bytes (64 KB at most)" >&2; exit 1; fi
done
cat "$out/MANIFEST"
