// Test-only: presentations written as package parts, shape by shape, and a
// walk that checks a saved package's structure.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"

namespace pptx_test {

// Builds whole presentations as strings, from the inside out: paragraphs go into shapes, tables
// and groups, those into the slides and layouts of a Deck, and pptx_of writes the parts around
// them and zips the result. Text and attributes are inserted as they are, so callers pass text
// that is already valid XML. Relationship ids, slide ids and member names follow from positions,
// and tests rely on the numbers. package_faults goes the other way and inspects a deck after an
// edit. These three prefixes are declared on the root of the presentation, master, layout, slide
// and notes parts, because the fragments use them undeclared.
inline const std::string NS = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                              "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                              "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
// Ends in a slash: deck_rels_of appends the last word, so "slide" or "image" makes the full type.
inline const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Ends in a dot and is completed at the place of use, for example with "slide+xml".
inline const std::string CT = "application/vnd.openxmlformats-officedocument.presentationml.";

/// A paragraph of runs; "\n" in a run's text becomes a break between runs.
inline std::string deck_para(const std::vector<std::string>& runs)
{
    // A break comes from a run that is exactly "\n": {"a", "\n", "b"} gives a run, an a:br and a
    // run. An empty string still makes a run, with empty text, and an empty list makes a paragraph
    // without runs.
    std::string out = "<a:p>";
    for (const auto& r : runs) {
        if (r == "\n")
            out += "<a:br/>";
        else
            out += "<a:r><a:rPr lang=\"en-US\"/><a:t xml:space=\"preserve\">" + r + "</a:t></a:r>";
    }
    return out + "</a:p>";
}

/// A text shape (a placeholder when `ph` is given, e.g. "type=\"title\"").
inline std::string deck_sp(const std::string& paragraphs, const std::string& ph = {}, int id = 2)
{
    // `ph` is the raw attribute text of p:ph, so a test can also write an odd index such as
    // idx="abc".
    const std::string nv = ph.empty() ? "<p:nvPr/>" : "<p:nvPr><p:ph " + ph + "/></p:nvPr>";
    // The id also appears in the shape's name. It starts at 2 by default because deck_tree gives 1
    // to the tree itself; a slide with several shapes needs to pass different ids.
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Shape " + std::to_string(id) +
           "\"/><p:cNvSpPr/>" + nv + "</p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>" + paragraphs +
           "</p:txBody></p:sp>";
}

/// A shape without a text frame (a placeholder picture, say).
inline std::string deck_bare_sp(const std::string& ph)
{
    // There is no p:txBody, which is what makes an editor find the placeholder but no text in it.
    // The id is fixed at 9, so other shapes on the slide should avoid it.
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"9\" name=\"Bare\"/><p:cNvSpPr/><p:nvPr><p:ph " + ph +
           "/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>";
}

/// A table; each cell is a list of paragraph texts.
inline std::string deck_table(const std::vector<std::vector<std::vector<std::string>>>& rows)
{
    // The nesting of the argument is rows, cells, paragraphs: {{{"a", "b"}, {"c"}}} is one row of
    // two cells, the first with two paragraphs. The frame's id is fixed at 5 and the column grid
    // is left empty.
    std::string out = "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"5\" name=\"Table\"/><p:cNvGraphicFramePr/>"
                      "<p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/>"
                      "</p:xfrm><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/"
                      "table\"><a:tbl><a:tblGrid/>";
    for (const auto& row : rows) {
        out += "<a:tr h=\"1\">";
        for (const auto& cell : row) {
            out += "<a:tc><a:txBody><a:bodyPr/>";
            // Each string becomes a paragraph with a single run; a cell with an empty list gets a
            // text body without paragraphs.
            for (const auto& p : cell)
                out += deck_para({p});
            out += "</a:txBody></a:tc>";
        }
        out += "</a:tr>";
    }
    return out + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// Wraps shapes already written as XML, joined into one string, in a p:grpSp with the fixed id 7.
// The result is itself a shape, so it can go beside others or into another group.
inline std::string deck_group(const std::string& members)
{
    return "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"7\" name=\"Group\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
           "<p:grpSpPr/>" + members + "</p:grpSp>";
}

// One slide layout: its name as users see it and the shapes its tree holds.
struct Layout {
    std::string name; ///< empty: no name attribute
    std::string shapes;
};

// Describes a deck for pptx_of. Tests set single fields by designated initialisers, which must
// follow the declaration order, so moving a field can break them.
struct Deck {
    std::vector<std::string> slides; ///< each slide's shape tree content
    // A deck that says nothing about layouts gets one title layout. To have none, `layouts` must
    // be set to an empty list, as the test for missing layouts does.
    std::vector<Layout> layouts = {{"Title Slide", deck_sp(deck_para({""}), "type=\"ctrTitle\"") +
                                                       deck_sp(deck_para({""}), "type=\"subTitle\" idx=\"1\"", 3)}};
    std::string after_slide_list;      ///< presentation children after p:sldIdLst (custom shows, ...)
    std::string presentation_ext;      ///< the presentation's extension list content (sections)
    // May be shorter than `slides`; slides past its end have no notes. {"", "speaker"} gives notes
    // to slide 2 alone.
    std::vector<std::string> notes;    ///< per slide: notes text, empty for none
    // Added to the package unchanged and after the generated parts. No content type is declared
    // for them, so they rely on the defaults for rels, xml and png.
    std::vector<ooxml_test::Member> extra;
    /// per slide: further relationships (type, target) of its part
    std::vector<std::vector<std::pair<std::string, std::string>>> slide_rels = {};
};

// Numbers the relationships by their place in the list, from rId1. The callers that write r:id
// attributes count the same way, so the order of the list is part of the contract.
inline std::string deck_rels_of(const std::vector<std::pair<std::string, std::string>>& targets)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    int n = 0;
    for (const auto& [type, target] : targets)
        out += "<Relationship Id=\"rId" + std::to_string(++n) + "\" Type=\"" + REL + type + "\" Target=\"" + target +
               "\"/>";
    return out + "</Relationships>";
}

inline std::string deck_tree(const std::string& shapes)
{
    return "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
           "<p:grpSpPr/>" + shapes + "</p:spTree></p:cSld>";
}

/// The package of `deck`: one master, its layouts, the slides (slide i on
/// layout i modulo the layout count), notes slides where given.
inline std::string pptx_of(const Deck& deck)
{
    using ooxml_test::Member;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    // Starts with the defaults by extension; the loops below append an Override for each layout,
    // slide and notes part as they write it. The closing tag is added at the end, when the list is
    // complete.
    std::string types = decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
                               "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/>"
                               "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + CT +
                    "presentation.main+xml\"/><Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" "
                    "ContentType=\"" + CT + "slideMaster+xml\"/>";
    std::vector<Member> members;
    std::vector<std::pair<std::string, std::string>> master_rels;
    std::string layout_ids;
    // Collects three things in step: the layout parts, the master's relationships and the master's
    // layout list, which the master part below needs complete.
    for (std::size_t i = 0; i < deck.layouts.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        types += "<Override PartName=\"/ppt/slideLayouts/slideLayout" + n + ".xml\" ContentType=\"" + CT +
                 "slideLayout+xml\"/>";
        const auto& l = deck.layouts[i];
        // An empty name leaves the attribute out altogether, which makes the layout an unnamed
        // one.
        const std::string name = l.name.empty() ? "" : " name=\"" + l.name + "\"";
        members.push_back({"ppt/slideLayouts/slideLayout" + n + ".xml",
                           decl + "<p:sldLayout " + NS + "><p:cSld" + name + "><p:spTree><p:nvGrpSpPr><p:cNvPr "
                                  "id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" +
                               l.shapes + "</p:spTree></p:cSld></p:sldLayout>",
                           true});
        members.push_back({"ppt/slideLayouts/_rels/slideLayout" + n + ".xml.rels",
                           deck_rels_of({{"slideMaster", "../slideMasters/slideMaster1.xml"}}), true});
        master_rels.push_back({"slideLayout", "../slideLayouts/slideLayout" + n + ".xml"});
        // Layout n is rId n because master_rels holds nothing but layouts. The ids go on from the
        // master's own 2147483648, so the first layout gets 2147483649 and master and layouts
        // share no id.
        layout_ids += "<p:sldLayoutId id=\"" + std::to_string(2147483649u + i) + "\" r:id=\"rId" + n + "\"/>";
    }
    members.push_back({"ppt/slideMasters/slideMaster1.xml",
                       decl + "<p:sldMaster " + NS + ">" + deck_tree("") + "<p:sldLayoutIdLst>" + layout_ids +
                           "</p:sldLayoutIdLst></p:sldMaster>",
                       true});
    members.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels", deck_rels_of(master_rels), true});
    // The master takes rId1, so the slide at position i gets rId(i + 2): slide 1 is rId2 and slide
    // 3 is rId4.
    std::vector<std::pair<std::string, std::string>> pres_rels{{"slideMaster", "slideMasters/slideMaster1.xml"}};
    std::string slide_ids;
    for (std::size_t i = 0; i < deck.slides.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        types += "<Override PartName=\"/ppt/slides/slide" + n + ".xml\" ContentType=\"" + CT + "slide+xml\"/>";
        members.push_back({"ppt/slides/slide" + n + ".xml",
                           decl + "<p:sld " + NS + ">" + deck_tree(deck.slides[i]) + "</p:sld>", true});
        std::vector<std::pair<std::string, std::string>> slide_rels;
        // Without layouts there is no relationship to write, and the modulo below would divide by
        // zero. With two layouts the slides alternate: slide 3, at i = 2, gets layout 2 % 2 + 1 =
        // 1.
        if (!deck.layouts.empty())
            slide_rels.push_back(
                {"slideLayout", "../slideLayouts/slideLayout" + std::to_string(i % deck.layouts.size() + 1) + ".xml"});
        // The caller's relationships come after the layout's, so in a deck with layouts the first
        // of them is rId2 in the slide's part.
        if (i < deck.slide_rels.size())
            slide_rels.insert(slide_rels.end(), deck.slide_rels[i].begin(), deck.slide_rels[i].end());
        if (i < deck.notes.size() && !deck.notes[i].empty()) {
            types += "<Override PartName=\"/ppt/notesSlides/notesSlide" + n + ".xml\" ContentType=\"" + CT +
                     "notesSlide+xml\"/>";
            slide_rels.push_back({"notesSlide", "../notesSlides/notesSlide" + n + ".xml"});
            members.push_back({"ppt/notesSlides/notesSlide" + n + ".xml",
                               decl + "<p:notes " + NS + ">" + deck_tree(deck_sp(deck_para({deck.notes[i]}))) + "</p:notes>", true});
            // The notes point back at their slide, so the two parts name each other. A deletion
            // cannot keep a part just because something names it, or such a pair would never go.
            members.push_back({"ppt/notesSlides/_rels/notesSlide" + n + ".xml.rels",
                               deck_rels_of({{"slide", "../slides/slide" + n + ".xml"}}), true});
        }
        members.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels", deck_rels_of(slide_rels), true});
        pres_rels.push_back({"slide", "slides/slide" + n + ".xml"});
        // Slide ids start at 256, the lowest the format allows, and rise by one: slide 2 has id
        // 257 and rId3.
        slide_ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 2) + "\"/>";
    }
    const std::string ext = deck.presentation_ext.empty() ? "" : "<p:extLst>" + deck.presentation_ext + "</p:extLst>";
    // Put in front only now, because the content types, the slide list and the relationships are
    // known after the loops. Without slides p:sldIdLst is left out entirely, so an editor adding
    // the first slide has to create it.
    members.insert(members.begin(),
                   {{"[Content_Types].xml", types + "</Types>", true},
                    {"_rels/.rels", deck_rels_of({{"officeDocument", "ppt/presentation.xml"}}), true},
                    {"ppt/presentation.xml",
                     decl + "<p:presentation " + NS + "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
                            "r:id=\"rId1\"/></p:sldMasterIdLst>" +
                         (deck.slides.empty() ? std::string() : "<p:sldIdLst>" + slide_ids + "</p:sldIdLst>") +
                         "<p:sldSz cx=\"9144000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>" +
                         deck.after_slide_list + ext + "</p:presentation>",
                     true},
                    {"ppt/_rels/presentation.xml.rels", deck_rels_of(pres_rels), true}});
    for (const auto& m : deck.extra)
        members.push_back(m);
    return ooxml_test::zip_of(members);
}

/// Faults of a saved deck: those of its package's structure
/// (ooxml_test::package_structure_faults), slide ids used twice, any member
/// named in `gone`.
inline std::vector<std::string> package_faults(const std::string& data, const std::vector<std::string>& gone = {})
{
    using namespace quorv_ai_agent_vyn::mcp_os;
    // Starts from the general structure check and adds to its list, so an empty result means that
    // none of the checks found anything.
    std::vector<std::string> faults = ooxml_test::package_structure_faults(data);
    OoxmlPackage package(data);
    for (const auto& name : package.names())
        for (const auto& g : gone)
            if (name == g)
                faults.push_back("still there: " + name);
    pugi::xml_document doc;
    package.read_xml("ppt/presentation.xml", doc);
    std::set<std::string> ids;
    // In a deck without a slide list child() gives an empty node and the loop does not run.
    // insert() reports false for a value already in the set, so the second use of an id is the one
    // listed; ids are compared as text.
    for (pugi::xml_node id : doc.document_element().child("p:sldIdLst").children("p:sldId"))
        if (!ids.insert(id.attribute("id").value()).second)
            faults.push_back(std::string("slide id twice: ") + id.attribute("id").value());
    return faults;
}

} // namespace pptx_test
