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

cp "$work/MANIFEST" "$out/MANIFEST"
for f in "$out"/*.docx "$out"/*.xlsx; do
  size=$(stat -c %s "$f")
  if ((size >= 65536)); then echo "make-doc-fixtures: $f is $size bytes (64 KB at most)" >&2; exit 1; fi
done
cat "$out/MANIFEST"
