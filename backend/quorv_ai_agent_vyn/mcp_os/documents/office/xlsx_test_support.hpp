// Test-only: workbooks written part by part (the workbook, its sheets,
// shared strings, styles) as ZIP packages, and python3-openpyxl as an
// independent reader of them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"

namespace xlsx_test {

// Default namespace of each spreadsheet part written here. It equals SML in xlsx_workbook.hpp, so
// is_sml() accepts these elements.
inline const char* const SML_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Bound to the prefix r in the workbook and the sheets; without that binding the r:id attributes
// of the sheet list would not resolve.
inline const char* const REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Name and body go into the XML as they stand, so the caller escapes ampersands and quotes and
// keeps the body well formed.
struct SheetSpec {
    std::string name;
    std::string body; ///< the worksheet's children (<dimension>, <sheetData>...)
    bool chart = false;
};

// The defaults describe the smallest book: the listed sheets and nothing else. Designated
// initialisers must follow the order of these fields, so reordering them can break callers such as
// one_sheet().
struct BookSpec {
    std::vector<SheetSpec> sheets;
    std::vector<std::string> strings; ///< shared string items' inner XML (<t>..</t> or runs); none: no part
    std::string styles;               ///< the styleSheet's children; empty: no part
    bool date1904 = false;
    // Counts from 0 in the order of `sheets`, so 1 opens the second sheet.
    int active = -1;                  ///< bookViews' activeTab; -1: none
    bool calc_chain = false;          ///< a calculation chain naming each sheet's A1
    // Added to the package as given, with no content type override and no workbook relationship,
    // so nothing in the generated parts points at them.
    std::vector<ooxml_test::Member> extra = {};
};

/// A row element `r` holding `cells` (each a <c> element).
inline std::string sheet_row(int r, const std::string& cells) { return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>"; }
/// A number cell, a shared string cell, a formula with or without a result.
inline std::string num_cell(const std::string& ref, const std::string& v, int style = -1)
{
    // Style 0 is a real index and is written; a negative one drops the s attribute. With ref B2,
    // value 5 and style 3 the cell carries r="B2", s="3" and the value 5.
    return "<c r=\"" + ref + "\"" + (style >= 0 ? " s=\"" + std::to_string(style) + "\"" : "") + "><v>" + v + "</v></c>";
}
// `index` counts from 0 into BookSpec::strings, because a shared string is found by its position
// in that part.
inline std::string str_cell(const std::string& ref, int index) { return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>"; }
// Keeps the text in the cell itself, so the book needs no shared strings part. The preserve
// attribute keeps leading and trailing blanks significant.
inline std::string inline_cell(const std::string& ref, const std::string& text)
{
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + text + "</t></is></c>";
}
inline std::string formula_cell(const std::string& ref, const std::string& f, const std::string& result = {})
{
    // An empty result leaves the value element out, which stands for a formula that was never
    // calculated; a stored empty result cannot be expressed here.
    return "<c r=\"" + ref + "\"><f>" + f + "</f>" + (result.empty() ? "" : "<v>" + result + "</v>") + "</c>";
}
inline std::string sheet_data(const std::string& rows) { return "<sheetData>" + rows + "</sheetData>"; }

// Grows three strings side by side while it collects the parts: content types, workbook
// relationships and the sheet list. Each part needs its entry in the first two, so a new kind of
// part must add to both. The closing tags of those two are added when the member list is built.
inline std::string xlsx_of(const BookSpec& spec)
{
    using ooxml_test::Member;
    std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                        "<Override PartName=\"/xl/workbook.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::string sheets;
    std::vector<Member> parts;
    const std::string rel_base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    for (std::size_t i = 0; i < spec.sheets.size(); ++i) {
        const auto& s = spec.sheets[i];
        // One number, counted from 1, serves as file number, relationship id and sheetId. A chart
        // sheet in second place becomes chartsheets/sheet2.xml with rId2 and sheetId 2.
        const std::string n = std::to_string(i + 1);
        const std::string kind = s.chart ? "chartsheet" : "worksheet";
        // Relative to the folder xl, as a relationship target of the workbook is; the part name
        // and the member name add that folder themselves.
        const std::string file = (s.chart ? "chartsheets/sheet" : "worksheets/sheet") + n + ".xml";
        types += "<Override PartName=\"/xl/" + file +
                 "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml." + kind + "+xml\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_base + kind + "\" Target=\"" + file + "\"/>";
        sheets += "<sheet name=\"" + s.name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        parts.push_back({"xl/" + file,
                         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + kind + " xmlns=\"" + SML_NS +
                             "\" xmlns:r=\"" + REL_NS + "\">" + s.body + "</" + kind + ">",
                         true});
    }
    // An empty list writes no part at all, which lets a test cover a book without shared strings.
    if (!spec.strings.empty()) {
        std::string sst = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + SML_NS + "\" count=\"" +
                          std::to_string(spec.strings.size()) + "\" uniqueCount=\"" + std::to_string(spec.strings.size()) + "\">";
        for (const auto& s : spec.strings)
            sst += "<si>" + s + "</si>";
        parts.push_back({"xl/sharedStrings.xml", sst + "</sst>", true});
        types += "<Override PartName=\"/xl/sharedStrings.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
        // Ids ending in a letter cannot collide with the numbered ids of the sheets.
        rels += "<Relationship Id=\"rIdS\" Type=\"" + rel_base + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    }
    if (!spec.styles.empty()) {
        parts.push_back({"xl/styles.xml",
                         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"") + SML_NS + "\">" +
                             spec.styles + "</styleSheet>",
                         true});
        types += "<Override PartName=\"/xl/styles.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
        rels += "<Relationship Id=\"rIdT\" Type=\"" + rel_base + "styles\" Target=\"styles.xml\"/>";
    }
    if (spec.calc_chain) {
        std::string chain = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><calcChain xmlns=\"") + SML_NS + "\">";
        // The i attribute is a sheetId, hence the position plus one; it must stay in step with the
        // numbering of the sheet loop.
        for (std::size_t i = 0; i < spec.sheets.size(); ++i)
            chain += "<c r=\"A1\" i=\"" + std::to_string(i + 1) + "\"/>";
        parts.push_back({"xl/calcChain.xml", chain + "</calcChain>", true});
        types += "<Override PartName=\"/xl/calcChain.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
        rels += "<Relationship Id=\"rIdC\" Type=\"" + rel_base + "calcChain\" Target=\"calcChain.xml\"/>";
    }
    // The schema fixes the order of these children: workbookPr, then bookViews, then sheets. The
    // first two are left out when the spec does not ask for them.
    std::string workbook = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"") + SML_NS +
                           "\" xmlns:r=\"" + REL_NS + "\">" + (spec.date1904 ? "<workbookPr date1904=\"1\"/>" : "") +
                           (spec.active >= 0 ? "<bookViews><workbookView activeTab=\"" + std::to_string(spec.active) +
                                                   "\"/></bookViews>"
                                             : "") +
                           "<sheets>" + sheets + "</sheets></workbook>";
    std::vector<Member> members{
        {"[Content_Types].xml", types + "</Types>", true},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"xl/workbook.xml\"/></Relationships>",
         true},
        {"xl/workbook.xml", workbook, true},
        {"xl/_rels/workbook.xml.rels", rels + "</Relationships>", true},
    };
    for (auto& p : parts)
        members.push_back(std::move(p));
    // Copied rather than moved, since the spec is const and a test may build from it again.
    for (const auto& m : spec.extra)
        members.push_back(m);
    return ooxml_test::zip_of(members);
}

/// A workbook of one sheet "Sheet1" holding `body`.
inline std::string one_sheet(const std::string& body, std::vector<std::string> strings = {})
{
    // All other fields keep their defaults, so the book has no styles, no active tab and the 1900
    // epoch.
    return xlsx_of({.sheets = {{"Sheet1", body}}, .strings = std::move(strings)});
}

} // namespace xlsx_test
