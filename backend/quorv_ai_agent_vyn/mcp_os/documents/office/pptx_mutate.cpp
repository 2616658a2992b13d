/*
 * Edits a PPTX deck in one of four modes: deleting a slide, appending one made from a layout,
 * replacing a placeholder's text, or filling it with bullets. Both entry points check the mode
 * first and hand the bytes to `edit_in_package`, which opens the package and its presentation
 * part. Adding and deleting go through `Editor`, which collects changed trees and removed names;
 * the two text modes rewrite one slide's XML and pass it on as a changed part. `Editor::write`
 * then turns all of it into a new package whose pieces borrow the input bytes, so these must stay
 * alive until the pieces are joined or saved. The file variant may have a worker process do the
 * same edit when the deck does not fit the XML budget here.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_mutate.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_parts.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {
namespace pptx_edit {

namespace json = boost::json;
using ooxml_ns::A;
using pptx_parts::P;

// Sections live in an extension of the presentation part, under this namespace and not under P, so
// a lookup with P would not find them.
constexpr std::string_view P14 = "http://schemas.microsoft.com/office/powerpoint/2010/main";
constexpr std::string_view SLIDE_TYPE = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
constexpr std::string_view TYPES_PART = "[Content_Types].xml";
// Goes back with each deletion because numbers shift: after slide 2 of 4 is deleted, the former
// slide 3 is slide 2, and a caller using its old numbers would edit the wrong one.
constexpr std::string_view DELETE_NOTE = "slide indices are 1-based at call time; renumber after delete";

// Writes the names for error messages, each through `py_repr`, so a name holding a comma or a
// space can still be told from its neighbours. An empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i > 0 ? ", " : "") + common::py_repr(items[i]);
    return out + "]";
}

std::string int_list(const std::vector<std::int64_t>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i > 0 ? ", " : "") + std::to_string(items[i]);
    return out + "]";
}

// The text is written as UTF-8 whatever the part was read from, so an encoding named in its
// declaration is set to match; a part that came as UTF-16 would otherwise be labelled wrongly and
// fail to parse. The tree behind the const reference is changed by this. Raw format adds no
// indentation, which could turn into text between runs.
std::string serialized(const pugi::xml_document& doc)
{
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_declaration && n.attribute("encoding"))
            n.attribute("encoding") = "UTF-8";
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return std::move(out).str();
}

// The prefix that `element`'s name carries ("p:" as a rule), for the new
// elements beside it.
std::string prefix_of(pugi::xml_node element)
{
    // The colon stays in the result so that callers can put it straight before a local name:
    // "p:sld" gives "p:", and a name in the default namespace gives an empty string.
    const std::string_view name = element.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string{} : std::string(name.substr(0, colon + 1));
}

// The folder part of a member name, with its slash.
std::string folder_of(std::string_view part)
{
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string{} : std::string(part.substr(0, slash + 1));
}

// The relationships member of `part`.
std::string rels_name(std::string_view part)
{
    // For example "ppt/slides/slide2.xml" becomes "ppt/slides/_rels/slide2.xml.rels".
    // `source_of_rels` undoes this, and the two must stay in step.
    const std::string folder = folder_of(part);
    return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// The part whose relationships the member `rels` holds, or none.
std::optional<std::string> source_of_rels(std::string_view rels)
{
    if (!rels.ends_with(".rels"))
        return std::nullopt;
    const std::string folder = folder_of(rels);
    if (!std::string_view(folder).ends_with("_rels/"))
        return std::nullopt;
    // The 6 is the length of "_rels/" and the 5 below that of ".rels":
    // "ppt/slides/_rels/slide2.xml.rels" gives "ppt/slides/" and "slide2.xml". The package's own
    // "_rels/.rels" gives an empty name, which is a result and not none.
    const std::string parent = folder.substr(0, folder.size() - 6);
    const std::string_view file = rels.substr(folder.size(), rels.size() - folder.size() - 5);
    return parent + std::string(file);
}

// The target that reaches `to` from the part `from`.
std::string relative_target(std::string_view from, std::string_view to)
{
    // Drops the folders both paths share, climbs out of what is left of `from` and goes down to
    // `to`. From "ppt/slides/slide4.xml" to "ppt/slideLayouts/slideLayout1.xml" only "ppt" is
    // shared, so one "../" is followed by "slideLayouts/slideLayout1.xml".
    std::vector<std::string_view> a, b;
    const auto split = [](std::string_view s, std::vector<std::string_view>& out) {
        while (!s.empty()) {
            const auto slash = s.find('/');
            out.push_back(s.substr(0, slash));
            s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
        }
    };
    const std::string folder = folder_of(from); // the views below point into it
    split(folder, a);
    split(to, b);
    std::size_t common_len = 0;
    // The `+ 1` keeps the last piece of `to`, its file name, out of the shared part, so the result
    // never comes out empty for a target in the same folder.
    while (common_len < a.size() && common_len + 1 < b.size() && a[common_len] == b[common_len])
        ++common_len;
    std::string out;
    for (std::size_t i = common_len; i < a.size(); ++i)
        out += "../";
    for (std::size_t i = common_len; i < b.size(); ++i)
        out += std::string(b[i]) + (i + 1 < b.size() ? "/" : "");
    return out;
}

// A part read, parsed and, when changed, written back.
struct EditablePart {
    // A member the package lacks leaves an empty document and `present` false instead of failing;
    // the caller decides what that means. `pres_rels` starts a new part, `types` throws.
    EditablePart(OoxmlPackage& package, std::string name_)
        : name(std::move(name_))
    {
        if (package.contains(name)) {
            package.read_xml(name, doc);
            present = true;
        }
    }
    std::string name;
    pugi::xml_document doc;
    bool present = false;
};

struct Layout {
    std::string part;
    std::string name; ///< its own, possibly empty
};

// Collects one edit on an open package and leaves the package itself as it was read. Relationships
// asked of `package_` therefore show the state before the edit, and `removed_` and `dropped_`
// record what has gone since. Both references must outlive the editor, and `write` comes last.
class Editor {
public:
    Editor(OoxmlPackage& package, pptx_parts::Presentation& presentation)
        : package_(package), pres_(presentation)
    {
    }

    // The layouts of every master, in master order.
    std::vector<Layout> layouts() const
    {
        // Follows master list, master part, its layout list and the layout part. An entry whose
        // relationship is missing, external or leads to no member is passed over. Positions in the
        // result matter: `edit_in_package` names a layout without a name after its position.
        std::vector<Layout> out;
        const pugi::xml_node masters = pres_.names.child(pres_.root(), P, "sldMasterIdLst");
        for (pugi::xml_node m = masters.first_child(); m; m = m.next_sibling()) {
            if (!pres_.names.is(m, P, "sldMasterId"))
                continue;
            const OoxmlRelationship* r = pres_.rel(pres_.names.attr(m, ooxml_ns::R, "id").value());
            if (r == nullptr || r->external || !package_.contains(r->part))
                continue;
            const pptx_parts::XmlPart master(package_, r->part);
            // A layout's id is resolved among the master's own relationships; the same "rId1" in
            // the presentation's would lead to another part.
            const auto master_rels = package_.relationships(r->part);
            const pugi::xml_node list =
                master.names.child(master.doc.document_element(), P, "sldLayoutIdLst");
            for (pugi::xml_node l = list.first_child(); l; l = l.next_sibling()) {
                if (!master.names.is(l, P, "sldLayoutId"))
                    continue;
                const std::string rid = master.names.attr(l, ooxml_ns::R, "id").value();
                for (const auto& lr : master_rels) {
                    if (lr.id != rid || lr.external || !package_.contains(lr.part))
                        continue;
                    const pptx_parts::XmlPart layout(package_, lr.part);
                    const pugi::xml_node csld = layout.names.child(layout.doc.document_element(), P, "cSld");
                    out.push_back({lr.part, csld.attribute("name").value()});
                    break;
                }
            }
        }
        return out;
    }

    // --- delete_slide ---------------------------------------------------------------

    void delete_slide(std::size_t position)
    {
        // Copies the slide record and the id before the entry is removed: removing the node frees
        // the memory its attribute values point into, and both are needed further down. `position`
        // counts from 0 and must be in range, which `edit_in_package` checks.
        const pptx_parts::Slide slide = pres_.slides[position];
        const std::string slide_id = slide.entry.attribute("id").value();
        slide.entry.parent().remove_child(slide.entry);
        pres_changed_ = true;
        // Comes before the `referred_to` calls below, which leave out dropped relationships; in
        // the other order the presentation itself would count as still using the slide and its
        // part would stay.
        drop_presentation_rel(slide.rid);
        // Sections name the slide by its id, custom shows by the
        // relationship id: entries left behind make the file damaged.
        if (const pugi::xml_node ext = pres_.names.child(pres_.root(), P, "extLst")) {
            // The nodes are gathered first and removed afterwards, because removing one while the
            // loops stand on it would break the iteration. The lists for custom shows and content
            // types are handled the same way.
            std::vector<pugi::xml_node> stale;
            for (pugi::xml_node e : ext.children())
                for (pugi::xml_node list : e.children())
                    if (pres_.names.is(list, P14, "sectionLst"))
                        for (pugi::xml_node section : list.children())
                            for (pugi::xml_node ids : section.children())
                                if (pres_.names.is(ids, P14, "sldIdLst"))
                                    for (pugi::xml_node id : ids.children())
                                        if (pres_.names.is(id, P14, "sldId") &&
                                            std::string_view(id.attribute("id").value()) == slide_id)
                                            stale.push_back(id);
            for (pugi::xml_node n : stale)
                n.parent().remove_child(n);
        }
        if (const pugi::xml_node shows = pres_.names.child(pres_.root(), P, "custShowLst")) {
            std::vector<pugi::xml_node> stale;
            for (pugi::xml_node show : shows.children())
                if (const pugi::xml_node list = pres_.names.child(show, P, "sldLst"))
                    for (pugi::xml_node s : list.children())
                        if (pres_.names.is(s, P, "sld") &&
                            std::string_view(pres_.names.attr(s, ooxml_ns::R, "id").value()) == slide.rid)
                            stale.push_back(s);
            for (pugi::xml_node n : stale)
                n.parent().remove_child(n);
        }
        // The slide's part and its notes slide go unless another part
        // still refers to them.
        std::vector<std::string> notes;
        // This still finds the relationships although the slide has left the list, since
        // `package_` answers from the bytes it was opened on.
        for (const auto& r : package_.relationships(slide.part))
            if (!r.external && pptx_parts::rel_kind(r.type) == "notesSlide" && package_.contains(r.part))
                notes.push_back(r.part);
        // A notes slide refers back to its slide; that reference goes too.
        std::set<std::string> own{slide.part};
        own.insert(notes.begin(), notes.end());
        if (!referred_to(slide.part, own))
            remove_part(slide.part);
        for (const auto& n : notes)
            if (!referred_to(n, {slide.part, n}))
                remove_part(n);
        // The pictures, media and charts only this slide used go with it,
        // so the deleted slide's content does not stay in the file.
        static const std::set<std::string_view> OWN_KINDS{"image", "media", "video", "audio", "chart", "tags",
                                                          "comments"};
        // The look into `removed_` keeps a part from being removed twice when the slide has two
        // relationships to it, such as a video listed under two kinds.
        for (const auto& r : package_.relationships(slide.part))
            if (!r.external && OWN_KINDS.contains(pptx_parts::rel_kind(r.type)) && package_.contains(r.part) &&
                std::find(removed_.begin(), removed_.end(), r.part) == removed_.end() && !referred_to(r.part, own))
                remove_part(r.part);
    }

    // --- add_slide ------------------------------------------------------------------

    void add_slide(const Layout& layout)
    {
        // The part: the first free "ppt/slides/slideN.xml".
        std::size_t n = pres_.slides.size() + 1;
        while (package_.contains("ppt/slides/slide" + std::to_string(n) + ".xml") ||
               std::find(removed_.begin(), removed_.end(), "ppt/slides/slide" + std::to_string(n) + ".xml") !=
                   removed_.end())
            ++n;
        const std::string part = "ppt/slides/slide" + std::to_string(n) + ".xml";

        const pptx_parts::XmlPart source(package_, layout.part);
        std::string shapes;
        // Shape ids must differ within a slide, and 1 goes to the tree's own group properties in
        // the XML below.
        int id = 2;
        const pugi::xml_node tree = source.names.child(source.names.child(source.doc.document_element(), P, "cSld"),
                                                       P, "spTree");
        // Only placeholders among the layout's direct shapes are carried over. Its other shapes
        // are drawn from the layout itself, and copying them would show them twice.
        for (pugi::xml_node sp = tree.first_child(); sp; sp = sp.next_sibling()) {
            if (!source.names.is(sp, P, "sp"))
                continue;
            const pugi::xml_node nv = source.names.child(sp, P, "nvSpPr");
            const pugi::xml_node ph = source.names.child(source.names.child(nv, P, "nvPr"), P, "ph");
            if (!ph)
                continue;
            // "obj" is the schema's default for a placeholder that names no type; `placeholders`
            // follows the same rule, so a slide made here is matched like one read from a file.
            const std::string type = ph.attribute("type").empty() ? "obj" : ph.attribute("type").value();
            // Date, footer and slide number come from the master.
            if (type == "dt" || type == "ftr" || type == "sldNum")
                continue;
            // Each attribute is printed on a scratch element so that pugixml does the escaping,
            // then the two characters on either end are cut off: from <x idx="1"/> remains idx="1"
            // with its leading space, ready to follow "<p:ph".
            std::string attrs;
            for (pugi::xml_attribute a : ph.attributes()) {
                std::ostringstream v;
                pugi::xml_document tmp;
                tmp.append_child("x").append_attribute(a.name()) = a.value();
                tmp.document_element().print(v, "", pugi::format_raw);
                const std::string printed = v.str(); // <x name="value"/>
                attrs += printed.substr(2, printed.size() - 4);
            }
            const std::string name = source.names.child(nv, P, "cNvPr").attribute("name").value();
            pugi::xml_document tmp;
            tmp.append_child("n").append_attribute("v") = name.c_str();
            std::ostringstream escaped;
            tmp.document_element().print(escaped, "", pugi::format_raw);
            const std::string name_attr = escaped.str().substr(3, escaped.str().size() - 5); // v="..."
            shapes += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id++) + "\" " + name_attr +
                      "/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph" + attrs +
                      "/></p:nvPr></p:nvSpPr><p:spPr/>";
            // Placeholders that hold text get a frame with one empty paragraph. Others, a
            // picture's for instance, get none, and a later text edit on them ends in "Target
            // shape has no text frame".
            if (type == "title" || type == "ctrTitle" || type == "subTitle" || type == "body" || type == "obj")
                shapes += "<p:txBody><a:bodyPr/><a:lstStyle/><a:p/></p:txBody>";
            shapes += "</p:sp>";
        }
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:nvGrpSpPr>"
            "<p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" + shapes +
            "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
        // Kept as a tree, not as text, because the title or a text box may still be filled in
        // before `write` serializes it. The fixed "p:" and "a:" prefixes above are what
        // `new_title` and `add_text_box` search by.
        new_slide_.emplace();
        parse_xml_part(part, xml, *new_slide_);
        new_slide_part_ = part;
        new_slide_rels_ = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                          "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                          "Id=\"rId1\" Type=\"" + std::string(pptx_parts::REL_BASE) + "slideLayout\" Target=\"" +
                          relative_target(part, layout.part) + "\"/></Relationships>";

        // The presentation's relationship, its slide list entry, the
        // content type.
        const std::string rid = add_presentation_rel("slide", relative_target(pres_.part, part));
        pugi::xml_node list = pres_.names.child(pres_.root(), P, "sldIdLst");
        const std::string p = prefix_of(pres_.root());
        if (!list) {
            // The schema's order: after the master lists, before the sizes.
            pugi::xml_node after;
            // The last of the three lists that is present wins, so the new list goes after all of
            // them; with none present it becomes the first child.
            for (const char* before : {"sldMasterIdLst", "notesMasterIdLst", "handoutMasterIdLst"})
                if (const pugi::xml_node n = pres_.names.child(pres_.root(), P, before))
                    after = n;
            list = after ? pres_.root().insert_child_after((p + "sldIdLst").c_str(), after)
                         : pres_.root().prepend_child((p + "sldIdLst").c_str());
        }
        // Slide ids start at 256 in the format, so an empty list gives 256. Otherwise the new id
        // is one above the highest in use: 256, 300 and 257 give 301, whatever their order.
        unsigned long long top = 255;
        for (pugi::xml_node e : list.children())
            top = std::max(top, e.attribute("id").as_ullong());
        pugi::xml_node entry = list.append_child((p + "sldId").c_str());
        entry.append_attribute("id") = std::to_string(top + 1).c_str();
        entry.append_attribute(r_attr().c_str()) = rid.c_str();
        pres_changed_ = true;
        add_override(part, SLIDE_TYPE);
    }

    // The title placeholder of the new slide, or none.
    pugi::xml_node new_title() const
    {
        // Needs `add_slide` to have run, since it reads the tree made there; before that
        // `new_slide_` is empty. A centred title counts as a title too.
        const pugi::xml_node tree = new_slide_->document_element().child("p:cSld").child("p:spTree");
        for (pugi::xml_node sp : tree.children("p:sp")) {
            const std::string_view type = sp.child("p:nvSpPr").child("p:nvPr").child("p:ph").attribute("type").value();
            if (type == "title" || type == "ctrTitle")
                return sp;
        }
        return {};
    }

    void add_text_box(const std::string& text)
    {
        pugi::xml_node tree = new_slide_->document_element().child("p:cSld").child("p:spTree");
        // Finds the highest shape id in use. The tree's own properties sit one level higher than a
        // shape's and are not seen by this lookup, so the start value 1 stands for them. With
        // placeholders 2 and 3 the box gets id 4 and the name "TextBox 3".
        int id = 1;
        for (pugi::xml_node n : tree.children())
            id = std::max(id, n.first_child().child("p:cNvPr").attribute("id").as_int());
        ++id;
        const std::string xml =
            "<p:sp xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:nvSpPr><p:cNvPr id=\"" +
            std::to_string(id) + "\" name=\"TextBox " + std::to_string(id - 1) +
            "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"457200\"/>"
            "<a:ext cx=\"8229600\" cy=\"914400\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
            "<a:noFill/></p:spPr><p:txBody><a:bodyPr wrap=\"none\"><a:spAutoFit/></a:bodyPr><a:lstStyle/><a:p/>"
            "</p:txBody></p:sp>";
        pugi::xml_document box;
        parse_xml_part(new_slide_part_, xml, box);
        // The fragment declared its namespaces because it was parsed on its own. The copy sits
        // under a root that binds both prefixes, so the declarations are taken off again. The copy
        // is deep and does not depend on `box`.
        pugi::xml_node sp = tree.append_copy(box.document_element());
        sp.remove_attribute("xmlns:a");
        sp.remove_attribute("xmlns:p");
        set_frame_text(sp.child("p:txBody"), "a:", {text});
    }

    // --- the texts of placeholders ---------------------------------------------------

    // Clears the frame to its first paragraph (its properties kept) and
    // fills one paragraph per item; the first keeps its level, the others
    // get the top level when `levels`.
    static void set_frame_text(pugi::xml_node body, const std::string& a,
                               const std::vector<std::string>& items, bool levels = false)
    {
        // Keeping the first paragraph keeps its alignment, bullet style and level. For three
        // paragraphs and the items "x" and "y", the second and third are dropped, the first is
        // emptied and takes "x", and a new one with "y" follows it. No items leave one empty
        // paragraph, as a text frame needs at least one.
        pugi::xml_node first;
        std::vector<pugi::xml_node> drop;
        for (pugi::xml_node c : body.children()) {
            if (local(c) != "p")
                continue;
            if (!first)
                first = c;
            else
                drop.push_back(c);
        }
        for (pugi::xml_node d : drop)
            body.remove_child(d);
        if (!first)
            first = body.append_child((a + "p").c_str());
        // What goes is the old runs, breaks and fields; the paragraph's properties and its end
        // mark stay in place.
        std::vector<pugi::xml_node> content;
        for (pugi::xml_node c : first.children())
            if (local(c) != "pPr" && local(c) != "endParaRPr")
                content.push_back(c);
        for (pugi::xml_node c : content)
            first.remove_child(c);
        fill_paragraph(first, a, items.empty() ? std::string() : items.front());
        pugi::xml_node last = first;
        for (std::size_t i = 1; i < items.size(); ++i) {
            // Inserted after the last one written, not after the first, which would reverse the
            // items. The properties are added before the text because the format wants them as the
            // paragraph's first child.
            pugi::xml_node p = body.insert_child_after((a + "p").c_str(), last);
            if (levels)
                p.append_child((a + "pPr").c_str()).append_attribute("lvl") = "0";
            fill_paragraph(p, a, items[i]);
            last = p;
        }
    }

    static std::string_view local(pugi::xml_node n)
    {
        return XmlNames::local_of(n);
    }

    // The text as runs, a line feed as a break; characters XML cannot hold
    // are left out.
    static void fill_paragraph(pugi::xml_node p, const std::string& a, std::string_view text)
    {
        // The format wants the end mark last in a paragraph, so where there is one, runs and
        // breaks go in front of it.
        const pugi::xml_node end = [&] {
            for (pugi::xml_node c : p.children())
                if (local(c) == "endParaRPr")
                    return c;
            return pugi::xml_node{};
        }();
        const auto add = [&](const char* name) {
            return end ? p.insert_child_before((a + name).c_str(), end) : p.append_child((a + name).c_str());
        };
        std::string piece;
        // Ends the run being gathered. Nothing is written for an empty piece, so two line feeds in
        // a row give two breaks with no empty run between them. The run gets no properties of its
        // own and takes its look from the paragraph and the placeholder.
        const auto flush = [&] {
            if (piece.empty())
                return;
            pugi::xml_node t = add("r").append_child((a + "t").c_str());
            t.text().set(piece.c_str());
            piece.clear();
        };
        // "a\r\nb" gives a run, one break and a run, because the line feed after a carriage return
        // is skipped. Bytes are compared as unsigned: the bytes of a multi-byte UTF-8 character
        // are above 0x7f, and where char is signed they would be negative and be dropped as
        // control characters.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\n' || c == '\r' || c == '\v') {
                flush();
                add("br");
                if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
            } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                // not expressible in XML 1.0
            } else {
                piece += c;
            }
        }
        flush();
    }

    // --- saving ---------------------------------------------------------------------------

    // The package as pieces: untouched members stay spans of the bytes read,
    // so a deck of large media is stored without a copy of it.
    OoxmlWritten write(std::map<std::string, std::string>& slides_changed)
    {
        std::vector<OoxmlChange> changes;
        std::vector<std::string> texts; // owns the data the changes point into
        // The views in `changes` point into these strings, and a short string keeps its characters
        // inside the object, so a vector that grew would leave them dangling. At most five fixed
        // parts are put besides the changed slides, which the 8 covers.
        texts.reserve(8 + slides_changed.size());
        const auto put = [&](const std::string& name, std::string data) {
            texts.push_back(std::move(data));
            changes.push_back({name, std::string_view(texts.back())});
        };
        if (pres_changed_)
            put(pres_.part, serialized(pres_.doc));
        // The optional parts are filled on first use, so one that holds a value was needed by this
        // edit; parts nobody asked for are left as they were in the package.
        if (pres_rels_)
            put(pres_rels_->name, serialized(pres_rels_->doc));
        if (types_)
            put(types_->name, serialized(types_->doc));
        if (new_slide_) {
            put(new_slide_part_, serialized(*new_slide_));
            put(rels_name(new_slide_part_), new_slide_rels_);
        }
        for (auto& [name, xml] : slides_changed)
            put(name, std::move(xml));
        // A change without data takes the member out of the package.
        for (const auto& name : removed_)
            changes.push_back({name, std::nullopt});
        return package_.write_pieces(changes);
    }

private:
    std::string r_attr() const
    {
        // The prefix the presentation binds to the relationships namespace.
        for (pugi::xml_attribute a : pres_.root().attributes()) {
            // Cutting the 6 characters of "xmlns:" leaves the bound prefix: a file that binds
            // "rel" gives "rel:id". When none is bound, the declaration is added to the root,
            // since an attribute with an undeclared prefix would make the part malformed.
            const std::string_view name = a.name();
            if (name.starts_with("xmlns:") && std::string_view(a.value()) == ooxml_ns::R)
                return std::string(name.substr(6)) + ":id";
        }
        pres_.root().append_attribute("xmlns:r") = std::string(ooxml_ns::R).c_str();
        return "r:id";
    }

    // Loaded on first use and kept, so later calls add to the same tree. A presentation without
    // this member gets an empty one, which `write` then stores as a new member.
    EditablePart& pres_rels()
    {
        if (!pres_rels_)
            pres_rels_.emplace(package_, rels_name(pres_.part));
        if (!pres_rels_->present) {
            parse_xml_part(pres_rels_->name,
                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>",
                           pres_rels_->doc);
            pres_rels_->present = true;
        }
        return *pres_rels_;
    }

    void drop_presentation_rel(const std::string& rid)
    {
        // Noted here as well as removed from the XML, because `pres_.rels` was read at opening and
        // still lists the relationship; `referred_to` leaves it out by this set.
        dropped_.insert(rid);
        EditablePart& rels = pres_rels();
        for (pugi::xml_node r : rels.doc.document_element().children())
            if (std::string_view(r.attribute("Id").value()) == rid) {
                rels.doc.document_element().remove_child(r);
                break;
            }
    }

    std::string add_presentation_rel(const std::string& kind, const std::string& target)
    {
        EditablePart& rels = pres_rels();
        std::set<std::string> used;
        for (pugi::xml_node r : rels.doc.document_element().children())
            used.insert(r.attribute("Id").value());
        // Starts after the count and climbs past ids in use: with rId1 and rId3 it tries rId3,
        // finds it taken and settles on rId4. Ids of another form do no harm, as they only raise
        // the count.
        std::size_t n = used.size() + 1;
        while (used.contains("rId" + std::to_string(n)))
            ++n;
        const std::string id = "rId" + std::to_string(n);
        pugi::xml_node r = rels.doc.document_element().append_child((prefix_of(rels.doc.document_element()) +
                                                                     "Relationship").c_str());
        r.append_attribute("Id") = id.c_str();
        r.append_attribute("Type") = (std::string(pptx_parts::REL_BASE) + kind).c_str();
        r.append_attribute("Target") = target.c_str();
        return id;
    }

    // Unlike the presentation's relationships, a missing content type list is not made up: an
    // empty one would leave the types of all the other parts unknown.
    EditablePart& types()
    {
        if (!types_)
            types_.emplace(package_, std::string(TYPES_PART));
        if (!types_->present)
            throw OoxmlError(std::string(TYPES_PART) + ": missing");
        return *types_;
    }

    void add_override(const std::string& part, std::string_view type)
    {
        // Part names in this list start with a slash, while the package's member names and the
        // rest of this class do without it.
        pugi::xml_node root = types().doc.document_element();
        pugi::xml_node o = root.append_child((prefix_of(root) + "Override").c_str());
        o.append_attribute("PartName") = ("/" + part).c_str();
        o.append_attribute("ContentType") = std::string(type).c_str();
    }

    // True when a part other than those `ignoring` still has a
    // relationship to `part` (the presentation's as it stands after the edit).
    bool referred_to(const std::string& part, const std::set<std::string>& ignoring)
    {
        // Looks through each relationships member of the package, leaving out the sources to
        // ignore and those already removed. The presentation is left out too, because its member
        // still shows the state before the edit; it is judged at the end by `pres_.rels` less the
        // dropped ids.
        for (const auto& member : package_.names()) {
            const auto source = source_of_rels(member);
            if (!source || ignoring.contains(*source) || *source == pres_.part)
                continue;
            if (std::find(removed_.begin(), removed_.end(), *source) != removed_.end())
                continue;
            for (const auto& r : package_.relationships(*source))
                if (!r.external && r.part == part)
                    return true;
        }
        for (const auto& r : pres_.rels)
            if (!r.external && r.part == part && !dropped_.contains(r.id))
                return true;
        return false;
    }

    // The part goes with its relationships, and with the content type
    // each of them has listed (some producers list the relationships'
    // own): an override that names no part makes the file damaged.
    void remove_part(const std::string& part)
    {
        // Names are compared in lower case, since part names in the package format do not differ
        // by case: an override for "/PPT/Slides/Slide2.xml" is found for "ppt/slides/slide2.xml".
        std::vector<std::string> names{common::lower("/" + part)};
        removed_.push_back(part);
        if (package_.contains(rels_name(part))) {
            removed_.push_back(rels_name(part));
            names.push_back(common::lower("/" + rels_name(part)));
        }
        pugi::xml_node root = types().doc.document_element();
        std::vector<pugi::xml_node> stale;
        for (pugi::xml_node o : root.children())
            if (local(o) == "Override" &&
                std::find(names.begin(), names.end(), common::lower(o.attribute("PartName").value())) != names.end())
                stale.push_back(o);
        for (pugi::xml_node o : stale)
            root.remove_child(o);
    }

    OoxmlPackage& package_;
    pptx_parts::Presentation& pres_;
    bool pres_changed_ = false;
    std::optional<EditablePart> pres_rels_;
    std::optional<EditablePart> types_;
    std::optional<pugi::xml_document> new_slide_;
    std::string new_slide_part_;
    std::string new_slide_rels_;
    // Member names without a leading slash, the relationships members among them. Besides feeding
    // `write`, the list tells `referred_to` which sources no longer count.
    std::vector<std::string> removed_;
    std::set<std::string> dropped_; ///< the presentation's relationships removed
};

// The placeholders of a slide's shape tree, in order, with their index
// (none when it cannot be read).
struct Placeholder {
    pugi::xml_node shape;
    std::optional<std::int64_t> idx;
    std::string type; ///< "obj" when the placeholder names none
};

// True when a placeholder of type `type` answers a request for `wanted`:
// the same type, or a title for a title and a content placeholder ("obj",
// what a placeholder without a type is) for a body.
bool type_answers(std::string_view type, std::string_view wanted)
{
    // Folds types into families: a request for "title" is answered by "ctrTitle" and one for
    // "body" by "obj", in both directions. Other types, "subTitle" among them, answer only to
    // their own exact name.
    const auto family = [](std::string_view t) -> std::string_view {
        if (t == "title" || t == "ctrTitle")
            return "title";
        if (t == "body" || t == "obj")
            return "body";
        return t;
    };
    return type == wanted || family(type) == family(wanted);
}

std::vector<Placeholder> placeholders(const XmlNames& names, pugi::xml_node tree)
{
    std::vector<Placeholder> out;
    // Looks at the tree's direct children only, so a placeholder inside a group is not listed. The
    // properties element is found by its "nv" start because its full name depends on the kind of
    // shape.
    for (pugi::xml_node shape = tree.first_child(); shape; shape = shape.next_sibling()) {
        if (shape.type() != pugi::node_element || names.ns_of(shape) != P)
            continue;
        pugi::xml_node nv;
        for (pugi::xml_node c = shape.first_child(); c; c = c.next_sibling())
            if (names.ns_of(c) == P && XmlNames::local_of(c).starts_with("nv")) {
                nv = c;
                break;
            }
        const pugi::xml_node ph = names.child(names.child(nv, P, "nvPr"), P, "ph");
        if (!ph)
            continue;
        const pugi::xml_attribute idx = ph.attribute("idx");
        std::optional<std::int64_t> value;
        // A placeholder without an index has index 0, the schema's default. One whose index cannot
        // be read keeps none: no requested number matches it, but it can still be chosen by type.
        if (idx.empty()) {
            value = 0;
        } else {
            try {
                value = common::py_int_from_str(idx.value());
            } catch (const std::exception&) {
            }
        }
        const pugi::xml_attribute type = ph.attribute("type");
        out.push_back({shape, value, type.empty() ? std::string("obj") : std::string(type.value())});
    }
    return out;
}

std::string normalised_mode(std::string_view mode)
{
    return common::lower(common::strip_view(mode));
}

} // namespace pptx_edit
} // namespace

namespace {
namespace pptx_edit {

// The edit on the package held in `data`: its pieces (borrowing `data`) and
// the mode's result map. The mode is checked by the caller.
struct Edited {
    OoxmlWritten package;
    boost::json::object result;
};

Edited edit_in_package(std::string_view data, const std::string& mode, const PptxEditParams& params)
{
    namespace json = boost::json;
    using pptx_parts::P;
    // Optionals let both be built inside the try and live on after it. Running out of memory is
    // passed on as it is, so it is not reported as a deck that cannot be opened.
    std::optional<OoxmlPackage> package;
    std::optional<pptx_parts::Presentation> presentation;
    try {
        package.emplace(data);
        presentation.emplace(*package);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw PptxEditError(std::string("Failed to open PPTX: ") + e.what());
    }
    Editor editor(*package, *presentation);
    // Read in all modes, since the errors for a missing placeholder list the layouts too. A layout
    // without a name is called by its position from 0, such as "layout_3", and can be asked for by
    // that name.
    const std::vector<Layout> layouts = editor.layouts();
    std::vector<std::string> layout_names;
    for (std::size_t i = 0; i < layouts.size(); ++i)
        layout_names.push_back(layouts[i].name.empty() ? "layout_" + std::to_string(i) : layouts[i].name);
    // The count before the edit; the results below derive from it, as the presentation's slide
    // records are not updated by the editor.
    const auto n = static_cast<std::int64_t>(presentation->slides.size());
    const auto out_of_range = [n](std::int64_t slide) {
        return PptxEditError("slide " + std::to_string(slide) + " out of range (1.." + std::to_string(n) +
                             " at call time)");
    };

    json::object result;
    result["ok"] = true;
    result["mode"] = mode;
    std::map<std::string, std::string> slides_changed;
    if (mode == "delete_slide") {
        if (!params.slide)
            throw PptxEditError("slide (1-based at call time) required for delete_slide");
        // The range is checked before the cast: 0 or a negative number would turn into a huge
        // position.
        if (*params.slide < 1 || *params.slide > n)
            throw out_of_range(*params.slide);
        editor.delete_slide(static_cast<std::size_t>(*params.slide - 1));
        result["slide_count"] = n - 1;
        result["note"] = pptx_edit::DELETE_NOTE;
    } else if (mode == "add_slide") {
        std::optional<std::size_t> chosen;
        if (!params.layout.empty()) {
            // When several masters have a layout of the same name, the first in master order is
            // taken. Without a requested name it is the very first layout.
            for (std::size_t i = 0; i < layout_names.size() && !chosen; ++i)
                if (layout_names[i] == params.layout)
                    chosen = i;
            if (!chosen)
                throw PptxEditError("layout " + common::py_repr(params.layout) +
                                    " not found. available_layouts=" + quoted_list(layout_names));
        } else {
            if (layouts.empty())
                throw PptxEditError("No slide layouts available. available_layouts=" + quoted_list(layout_names));
            chosen = 0;
        }
        editor.add_slide(layouts[*chosen]);
        if (!params.text.empty()) {
            // The title has a text frame for certain here, because `add_slide` writes one for both
            // title types. A layout without a title gets the text in a box of its own, so it is
            // not lost.
            if (const pugi::xml_node title = editor.new_title())
                Editor::set_frame_text(title.child("p:txBody"), "a:", {params.text});
            else
                editor.add_text_box(params.text);
        }
        // The slide was appended to the end of the list, so its number is the new count.
        result["slide_count"] = n + 1;
        result["slide"] = n + 1;
        result["layout"] = layouts[*chosen].name.empty() ? params.layout : layouts[*chosen].name;
    } else {
        if (!params.slide)
            throw PptxEditError("slide (1-based) required for " + mode);
        if (*params.slide < 1 || *params.slide > n)
            throw out_of_range(*params.slide);
        if (!params.placeholder_idx && params.placeholder_type.empty())
            throw PptxEditError("placeholder_idx or placeholder_type required for " + mode + ". available_layouts=" +
                                quoted_list(layout_names));
        const std::string part = presentation->slides[static_cast<std::size_t>(*params.slide - 1)].part;
        pugi::xml_document doc;
        package->read_xml(part, doc);
        const XmlNames names(doc);
        const pugi::xml_node tree = names.child(names.child(doc.document_element(), P, "cSld"), P, "spTree");
        const std::vector<Placeholder> found = pptx_edit::placeholders(names, tree);
        // By type first, then by index among those of the type: decks from
        // some producers give their title and body placeholders one index.
        pugi::xml_node target;
        std::optional<std::int64_t> target_idx;
        // Both conditions must hold when both are given, and the first match in tree order is
        // taken. If the title and the body both have index 0, asking for index 0 alone gives
        // whichever comes first, while adding the type "body" leads to the body.
        for (const auto& ph : found)
            if ((params.placeholder_type.empty() || type_answers(ph.type, params.placeholder_type)) &&
                (!params.placeholder_idx || ph.idx == *params.placeholder_idx)) {
                target = ph.shape;
                target_idx = ph.idx;
                break;
            }
        if (!target && !params.placeholder_type.empty()) {
            std::vector<std::string> types;
            for (const auto& ph : found)
                types.push_back(ph.type + (ph.idx ? " (idx " + std::to_string(*ph.idx) + ")" : std::string{}));
            throw PptxEditError("placeholder_type=" + common::py_repr(params.placeholder_type) +
                                (params.placeholder_idx ? " with idx " + std::to_string(*params.placeholder_idx)
                                                        : std::string{}) +
                                " not found on this slide. available_placeholder_types=" + quoted_list(types) +
                                "; available_layouts=" + quoted_list(layout_names));
        }
        // No type was given if this is reached, since the case with a type has thrown above; an
        // index must then be present by the earlier check, which makes reading it below valid.
        if (!target) {
            std::vector<std::int64_t> indices;
            for (const auto& ph : found)
                if (ph.idx)
                    indices.push_back(*ph.idx);
            // Several placeholders can share an index, so 1, 0, 1 is shown as [0, 1].
            std::sort(indices.begin(), indices.end());
            indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
            throw PptxEditError("placeholder_idx=" + std::to_string(*params.placeholder_idx) +
                                " not found on this slide. available_placeholders=" + pptx_edit::int_list(indices) +
                                "; available_layouts=" + quoted_list(layout_names));
        }
        const pugi::xml_node body =
            names.is(target, P, "sp") ? names.child(target, P, "txBody") : pugi::xml_node{};
        if (!body)
            throw PptxEditError("Target shape has no text frame");
        // New paragraphs and runs take the prefix the frame's own
        // DrawingML elements carry.
        std::string a_prefix = "a:";
        // A frame whose first such element is "a:bodyPr" gives "a:", and one using a default
        // namespace gives an empty prefix. A prefix the file does not declare would leave the new
        // elements in no known namespace.
        for (pugi::xml_node c = body.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && names.ns_of(c) == ooxml_ns::A) {
                a_prefix = pptx_edit::prefix_of(c);
                break;
            }
        // Here the whole text becomes one paragraph with its line feeds as breaks, whereas the
        // bullets below get a paragraph each.
        if (mode == "replace_text") {
            Editor::set_frame_text(body, a_prefix, {params.text});
        } else {
            // `bullets` goes first, and an item that is no string is written as text. `text` is
            // used only when that gives no items: "one\n\n two" becomes "one" and " two", blank
            // lines dropped and inner spaces kept. With neither, the frame is emptied.
            std::vector<std::string> items;
            if (params.bullets)
                for (const json::value& item : *params.bullets)
                    items.push_back(item.is_string() ? std::string(item.get_string()) : common::py_str(item));
            if (items.empty() && !params.text.empty())
                for (std::string& line : common::splitlines(params.text))
                    if (!common::strip_view(line).empty())
                        items.push_back(std::move(line));
            Editor::set_frame_text(body, a_prefix, items, true);
        }
        slides_changed[part] = pptx_edit::serialized(doc);
        result["slide"] = *params.slide;
        // Reports the index asked for, else that of the placeholder found by type, and 0 when that
        // one has no readable index.
        result["placeholder_idx"] = params.placeholder_idx ? *params.placeholder_idx : target_idx.value_or(0);
        if (!params.placeholder_type.empty())
            result["placeholder_type"] = params.placeholder_type;
        result["slide_count"] = n;
    }
    return Edited{editor.write(slides_changed), std::move(result)};
}

std::string checked_mode(const PptxEditParams& params)
{
    std::string mode = normalised_mode(params.mode);
    if (mode != "replace_text" && mode != "set_bullets" && mode != "add_slide" && mode != "delete_slide")
        throw PptxEditError("mode must be replace_text|set_bullets|add_slide|delete_slide");
    // Loads the ZIP library before any deck is touched, so its absence gets a message of its own
    // and is not taken for a deck that fails to open.
    try {
        (void)libzip_api();
    } catch (const std::runtime_error& e) {
        throw PptxEditError(std::string("PPTX document library is not installed (") + e.what() + ")");
    }
    return mode;
}

} // namespace pptx_edit
} // namespace

PptxEdited edit_pptx_bytes(std::string_view data, const PptxEditParams& params)
{
    // Joined into one string before returning, while `data` is still there for the pieces to point
    // into.
    pptx_edit::Edited done = pptx_edit::edit_in_package(data, pptx_edit::checked_mode(params), params);
    return PptxEdited{done.package.joined(), std::move(done.result)};
}

boost::json::object edit_pptx(const std::filesystem::path& path, const PptxEditParams& params)
{
    // A wrong mode is refused before the file is read. The hold is declared ahead of `data` and so
    // is released after it, keeping the memory accounted for until the bytes are gone.
    const std::string mode = pptx_edit::checked_mode(params);
    DocMemoryHold hold;
    std::string data;
    try {
        data = read_workspace_document(path, &hold);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw PptxEditError(std::string("Failed to open PPTX: ") + e.what());
    }
    // The reservation counts the file and a package as large again, which
    // only the worker's answer makes: here the deck is saved from the
    // file's own pieces and the parts the edit rewrote. Half of that second
    // share is left to the edit's XML, the other half to the rewritten
    // parts' text, never larger than the trees it is written from. Without
    // it a deck past half the budget took all of it and went to the worker
    // for a one-slide edit.
    const std::size_t unused = hold.bytes() > data.size() ? hold.bytes() - data.size() : 0;
    // Whichever way the edit runs fills its own optional: `done` points into `data`, while
    // `remote` carries a whole package of its own.
    std::optional<pptx_edit::Edited> done;
    std::optional<PptxEdited> remote;
    within_xml_budget_or(
        data.size(), [&] { done.emplace(pptx_edit::edit_in_package(data, mode, params)); },
        [&] { remote.emplace(edit_pptx_in_worker(data, params)); },
        xml_part_past_in_process_budget(data, "ppt/slides/slide"), unused / 2);
    if (remote) {
        save_workspace_document(path, std::string_view(remote->package));
        return std::move(remote->result);
    }
    // Saved from the pieces, so `data` must not be changed or released before this line. The
    // result is handed back after the save, and a save that throws therefore reports no success.
    save_workspace_document(path, done->package.pieces);
    return std::move(done->result);
}

} // namespace quorv_ai_agent_vyn::mcp_os
