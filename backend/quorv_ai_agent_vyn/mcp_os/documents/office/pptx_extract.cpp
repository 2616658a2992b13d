/*
 * Turns the bytes of a presentation into text per slide, in slide-list order and within limits on
 * slides and characters. extract_pptx_slides opens the package, has Presentation resolve the slide
 * list to parts, then parses one slide at a time and hands its shapes to shape_texts, which calls
 * group_step for groups and is called back for their members. Elements are matched by namespace
 * and local name, so a file's choice of prefixes does not matter. Failures to open or parse become
 * PptxExtractError with a kind, while a failure within a group ends only that group.
 * format_pptx_slides_text joins the result into one text.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_parts.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

bool is_pptx_bytes(std::string_view data)
{
    return zip_lists_member(data, "ppt/presentation.xml");
}

bool is_pptx_path(std::string_view path)
{
    return path_has_suffix(path, ".pptx");
}

// --- The presentation's structure --------------------------------------------------

namespace pptx_parts {

namespace {

// Follows the first internal officeDocument relationship of the package, so the main part may have
// any name; the usual path serves only when there is no such relationship.
std::string main_part_of(OoxmlPackage& package)
{
    for (const auto& r : package.relationships(""))
        if (!r.external && rel_kind(r.type) == "officeDocument" && !r.part.empty())
            return r.part;
    return "ppt/presentation.xml";
}

// Fills the caller's `doc` and returns the names built over it, so that a constructor can do both
// in its initialiser list.
XmlNames parsed(OoxmlPackage& package, std::string_view name, pugi::xml_document& doc)
{
    const XmlDeclared declared = package.read_xml(name, doc);
    return XmlNames(doc, declared);
}

} // namespace

// Keeps what follows the last slash, so relationship types that differ only in their base URI
// compare equal: ".../relationships/slide" gives "slide". The view returned points into `type`.
std::string_view rel_kind(std::string_view type) noexcept
{
    const auto slash = type.rfind('/');
    return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

// `names` is built from `doc`, so `doc` must be declared ahead of it in the class: members are
// initialised in order of declaration.
XmlPart::XmlPart(OoxmlPackage& package, std::string_view name)
    : names(parsed(package, name, doc))
{
}

// Each initialiser uses earlier members: `part` names what is read into `doc`, and both it and
// `doc` must be ready before `names` and `rels`. Throws when the slide list cannot be resolved in
// full, so a built object has a present part for each slide.
Presentation::Presentation(OoxmlPackage& package)
    : part(main_part_of(package)), names(parsed(package, part, doc)), rels(package.relationships(part))
{
    rel_index_.reserve(rels.size());
    for (std::size_t i = 0; i < rels.size(); ++i)
        rel_index_.emplace(rels[i].id, i);
    const pugi::xml_node presentation = root();
    if (!names.is(presentation, P, "presentation"))
        throw OoxmlError(part + ": not a presentation");
    // Without a slide list this is a null node, which has no children: the presentation then has
    // no slides, and that is no error.
    const pugi::xml_node list = names.child(presentation, P, "sldIdLst");
    for (pugi::xml_node entry = list.first_child(); entry; entry = entry.next_sibling()) {
        if (!names.is(entry, P, "sldId"))
            continue;
        // The namespace matters here, because a sldId also has a plain `id` attribute that is not
        // a relationship id.
        const std::string rid = names.attr(entry, ooxml_ns::R, "id").value();
        const OoxmlRelationship* r = rel(rid);
        // The null test must come first, as the others read through `r`. One bad entry fails the
        // whole presentation instead of being left out, which would shift the numbers of the
        // slides after it.
        if (r == nullptr || r->external || r->part.empty() || !package.contains(r->part))
            throw OoxmlError(part + ": slide list names a missing part (" + rid + ")");
        // The order is that of the list and not of the part names: if slide3.xml is listed first,
        // it is slide 1. `entry` is a handle into `doc` and is valid only as long as that
        // document.
        slides.push_back({rid, r->part, entry});
    }
}

// Gives null for an unknown id. The pointer leads into `rels`, so it holds only while that vector
// is left unchanged.
const OoxmlRelationship* Presentation::rel(std::string_view id) const
{
    const auto it = rel_index_.find(id);
    return it == rel_index_.end() ? nullptr : &rels[it->second];
}

// Joins the direct children that carry text: runs, fields and line breaks. A run "Total", a break
// and a field "7" give "Total\n7"; other children, such as paragraph properties, add nothing.
std::string paragraph_text(const XmlNames& names, pugi::xml_node paragraph)
{
    std::string out;
    const std::string_view paragraph_ns = names.ns_of(paragraph);
    for (pugi::xml_node c = paragraph.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || names.ns_of_child(c, paragraph, paragraph_ns) != ooxml_ns::A)
            continue;
        const std::string_view local = XmlNames::local_of(c);
        // A run or field without a text element adds an empty string, since pugixml returns "" for
        // the value of a null node.
        if (local == "r" || local == "fld")
            out += names.child(c, ooxml_ns::A, "t").child_value();
        else if (local == "br")
            out += '\n';
    }
    return out;
}

} // namespace pptx_parts

// --- Slide text ---------------------------------------------------------------------

namespace {
namespace pptx_read {

using pptx_parts::P;
using ooxml_ns::A;

// Added after the cut, so a shortened text exceeds its limit by these 13 code points.
constexpr std::string_view MARKER = "\n\u2026[truncated]";
// Groups inside groups: deeper than this a group's members are not walked,
// as if walking them had failed, so no walk exhausts the stack.
constexpr int MAX_GROUP_DEPTH = 64;

// Thrown and caught inside group_step, so that too deep a group takes the same way out as one
// whose walk fails.
struct GroupTooDeep : std::exception {
    const char* what() const noexcept override { return "group nesting too deep"; }
};

bool is_blank(std::string_view s)
{
    return common::strip_view(s).empty();
}

// Declared ahead because group_step and shape_texts call each other.
void shape_texts(const XmlNames& names, pugi::xml_node shape, int depth, std::vector<std::string>& out);

// A group's members, in order; a failure ends the walk of the group, and the
// lines of the members before it stay.
void group_step(const XmlNames& names, pugi::xml_node group, int depth, std::vector<std::string>& out)
{
    try {
        // Shapes directly on the slide have depth 0, so 64 groups one inside another are walked
        // and the 65th adds no lines. The throw is caught in this same call, so the groups around
        // it go on with their next members.
        if (depth >= MAX_GROUP_DEPTH)
            throw GroupTooDeep();
        for (pugi::xml_node member = group.first_child(); member; member = member.next_sibling()) {
            if (member.type() != pugi::node_element || names.ns_of_child(member, group, P) != P)
                continue;
            const std::string_view local = XmlNames::local_of(member);
            if (local == "nvGrpSpPr" || local == "grpSpPr" || local == "extLst")
                continue;
            // Gathered apart and moved over only once the member is finished, so a member that
            // throws halfway leaves none of its lines.
            std::vector<std::string> lines;
            shape_texts(names, member, depth + 1, lines);
            out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        }
    } catch (const std::exception&) {
        // The group ends here.
    }
}

// The shape's lines: its text frame's paragraphs, its table's rows, its
// group members' lines.
void shape_texts(const XmlNames& names, pugi::xml_node shape, int depth, std::vector<std::string>& out)
{
    // Only the local name is compared, so callers must first check that the element is in the
    // presentation namespace. Kinds not handled below, such as pictures, add no lines.
    const std::string_view local = XmlNames::local_of(shape);
    if (local == "sp") {
        if (const pugi::xml_node body = names.child(shape, P, "txBody")) {
            for (pugi::xml_node p = body.first_child(); p; p = p.next_sibling()) {
                if (!names.is(p, A, "p"))
                    continue;
                // The runs and the paragraph's whole text are the same
                // elements here: a blank paragraph adds no line.
                std::string text = pptx_parts::paragraph_text(names, p);
                if (!is_blank(text))
                    out.push_back(std::move(text));
            }
        }
    } else if (local == "graphicFrame") {
        // A missing element gives a null node that the next lookup passes on, so a frame holding a
        // chart or anything else but a table ends up without lines.
        const pugi::xml_node data = names.child(names.child(shape, A, "graphic"), A, "graphicData");
        if (const pugi::xml_node table = names.child(data, A, "tbl")) {
            for (pugi::xml_node row = table.first_child(); row; row = row.next_sibling()) {
                if (!names.is(row, A, "tr"))
                    continue;
                std::vector<std::string> cells;
                bool any = false;
                for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                    if (!names.is(cell, A, "tc"))
                        continue;
                    std::string text;
                    bool first = true;
                    if (const pugi::xml_node body = names.child(cell, A, "txBody")) {
                        for (pugi::xml_node p = body.first_child(); p; p = p.next_sibling()) {
                            if (!names.is(p, A, "p"))
                                continue;
                            // A cell's paragraphs are joined by line breaks, so the line of one
                            // table row may itself span several lines of text.
                            if (!first)
                                text += '\n';
                            first = false;
                            text += pptx_parts::paragraph_text(names, p);
                        }
                    }
                    cells.push_back(common::strip(text));
                    any = any || !cells.back().empty();
                }
                // A row whose cells are all blank is dropped, but a blank cell in a kept row holds
                // its column: "a", "" and "c" give "a |  | c".
                if (!any)
                    continue;
                std::string line;
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    if (i > 0)
                        line += " | ";
                    line += cells[i];
                }
                out.push_back(std::move(line));
            }
        }
    } else if (local == "grpSp") {
        group_step(names, shape, depth, out);
    }
}

// Counts in code points, so the cut does not split a UTF-8 sequence: "añb" cut to 2 keeps the
// three bytes of "añ". A negative `chars` counts as 0 and leaves the marker alone.
std::string capped(std::string_view text, std::int64_t chars)
{
    std::string out(text.substr(0, common::cp_prefix_bytes(text, static_cast<std::size_t>(std::max<std::int64_t>(0, chars)))));
    out += MARKER;
    return out;
}

} // namespace pptx_read
} // namespace

PptxSlides extract_pptx_slides(std::string_view data, const PptxLimits& limits)
{
    using namespace pptx_read;
    if (data.empty())
        throw PptxExtractError("empty", "PPTX file is empty");
    // Listing a package costs a libzip open (a time conversion per member),
    // so the package opened for reading answers the byte test where it
    // opens; bytes it refuses get the byte test of their own, which tells
    // "no PPTX" from "a PPTX that does not open".
    std::optional<OoxmlPackage> package;
    // Kept and not thrown at once, because the tests below first decide whether the bytes are a
    // PPTX at all and whether the library is there.
    std::string open_failure;
    try {
        package.emplace(data);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        open_failure = e.what();
    }
    const bool pptx = package ? data.starts_with("PK") && package->contains("ppt/presentation.xml")
                              : is_pptx_bytes(data);
    if (!pptx)
        throw PptxExtractError("corrupted", "File is not a valid PPTX (expected OOXML zip)");
    // Comes before the report of the failed opening, so that a library that cannot be used is
    // reported as "unavailable" and not as a damaged file.
    try {
        (void)libzip_api();
    } catch (const std::runtime_error& e) {
        throw PptxExtractError("unavailable", std::string("PPTX document library is not installed (") + e.what() + ")");
    }
    if (!package)
        throw PptxExtractError("corrupted", "Failed to open PPTX: " + open_failure);
    PptxSlides result;
    std::optional<pptx_parts::Presentation> presentation;
    try {
        presentation.emplace(*package);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw PptxExtractError("corrupted", std::string("Failed to open PPTX: ") + e.what());
    }
    const auto count = static_cast<std::int64_t>(presentation->slides.size());
    // Only the note is made here; the loop does the cutting. With 120 slides and a limit of 50 it
    // reads "showing first 50 of 120 slides".
    if (count > limits.max_slides)
        result.notes.push_back("showing first " + std::to_string(limits.max_slides) + " of " + std::to_string(count) +
                               " slides");
    // Shared by all slides and counted in code points. With 100 and slides of 60, 70 and 5, the
    // first leaves 40, the second is cut to 40 plus the marker, and the third is replaced by the
    // note.
    std::int64_t budget = limits.max_total_chars;
    for (std::int64_t i = 0; i < count; ++i) {
        if (i >= limits.max_slides)
            break;
        // A slide that does not parse (malformed, a DOCTYPE, an entry that
        // lies about its size) is a deck that does not open, as a damaged
        // presentation part is.
        std::optional<pptx_parts::XmlPart> parsed;
        try {
            parsed.emplace(*package, presentation->slides[static_cast<std::size_t>(i)].part);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw PptxExtractError("corrupted", std::string("Failed to open PPTX: ") + e.what());
        }
        const pptx_parts::XmlPart& slide = *parsed;
        std::vector<std::string> parts;
        const pugi::xml_node root = slide.doc.document_element();
        // A slide without a shape tree gives a null node and so no shapes; it still goes into the
        // result, with empty text.
        const pugi::xml_node tree = slide.names.child(slide.names.child(root, P, "cSld"), P, "spTree");
        for (pugi::xml_node shape = tree.first_child(); shape; shape = shape.next_sibling())
            if (shape.type() == pugi::node_element && slide.names.ns_of_child(shape, tree, P) == P)
                shape_texts(slide.names, shape, 0, parts);
        std::string joined;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k > 0)
                joined += '\n';
            joined += parts[k];
        }
        std::string text = common::strip(joined);
        bool truncated = false;
        if (static_cast<std::int64_t>(common::cp_len(text)) > limits.max_chars_per_slide) {
            text = capped(text, limits.max_chars_per_slide);
            truncated = true;
        }
        // Tested after the slide is parsed, so a malformed slide within the slide limit fails the
        // deck even when the budget is spent. The note appears only if a slide follows the one
        // that used the budget up.
        if (budget <= 0) {
            result.notes.emplace_back("total text budget exhausted");
            break;
        }
        // Measured after the limit per slide, marker included: 25 characters under a limit of 10
        // become 23, which takes a budget of 100 down to 77.
        const auto length = static_cast<std::int64_t>(common::cp_len(text));
        if (length > budget) {
            text = capped(text, budget);
            truncated = true;
            budget = 0;
        } else {
            budget -= length;
        }
        // Slides are numbered from 1, by their place in the slide list.
        result.slides.push_back({i + 1, std::move(text), truncated});
    }
    return result;
}

std::string format_pptx_slides_text(const std::vector<PptxSlide>& slides)
{
    std::string out;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        const std::string body = common::strip(slides[i].text);
        // A slide without a number is shown as "?", and one with only white space gets a
        // placeholder, so each slide keeps a visible block: "--- slide 2 ---" and then "(empty
        // slide)".
        out += "--- slide " + (slides[i].index ? std::to_string(*slides[i].index) : std::string("?")) + " ---\n" +
               (body.empty() ? std::string("(empty slide)") : body);
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::mcp_os
