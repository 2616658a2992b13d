/*
 * Turns the bytes of a DOCX into Markdown, together with the warnings worth keeping and a short
 * summary of what was left out. After two checks on the bytes, a Converter loads styles and
 * numbering through the document part's relationships, since paragraphs look both up, and then
 * walks the body. Blocks are walked recursively; the inline content of a paragraph is gathered as
 * Segments, rendered to one string and appended to a single growing buffer. List counts, tallies
 * of omitted content and reports of undefined styles build up as side effects of that walk, so
 * messages() and not_shown() have to be read after convert(). A Converter serves one document,
 * because convert() moves its buffer out.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

// The test looks for the main document member in the zip's listing, so the file's name plays no
// part and the member's content is not parsed here.
bool is_docx_bytes(std::string_view data)
{
    return zip_lists_member(data, "word/document.xml");
}

// Judges by the name alone; the bytes may still fail is_docx_bytes.
bool is_docx_path(std::string_view path)
{
    return path_has_suffix(path, ".docx");
}

namespace {
namespace docx_md {

using ooxml_ns::W;

constexpr std::string_view DOCUMENT_PART = "word/document.xml";
// Tables in cells, content controls in content controls, links in
// insertions: deeper than this the content is left out (with a warning), so
// the walk's recursion stays bounded whatever the part nests.
constexpr int MAX_DEPTH = 48;
// Spells out the value of MAX_DEPTH, so the two have to change together. It also serves as the key
// under which left_out tallies cut-off content.
constexpr std::string_view NESTED_TOO_DEEP = "content nested more than 48 levels deep";

// A toggle property (w:b, w:i): present means on unless its value says off.
bool toggle_on(const XmlNames& names, pugi::xml_node prop)
{
    // A missing attribute reads as an empty string, which is none of the off values: a bare w:b is
    // on, while w:b with val "0" is off.
    const std::string_view v = names.attr(prop, W, "val").value();
    return !(v == "0" || v == "false" || v == "off" || v == "none");
}

// Yields nothing both for an absent attribute and for one that is not a plain integer, which lets
// callers choose a default with value_or.
std::optional<int> int_attr(const XmlNames& names, pugi::xml_node node, std::string_view local = "val")
{
    const pugi::xml_attribute a = names.attr(node, W, local);
    if (!a)
        return std::nullopt;
    const std::string_view text = a.value();
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed: "12" gives 12, but "12pt", an empty string, a leading
    // blank or a value too large for int gives nothing.
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The optional fields keep "this style says nothing" apart from a stated value; a lookup along the
// basedOn chain goes on to the ancestor only in the first case.
struct StyleInfo {
    std::string name; ///< lower-cased
    // The id of the parent style, a key of styles_; empty ends the chain.
    std::string based_on;
    // Zero-based: 0 stands for a first-level heading.
    std::optional<int> outline;
    // Kept as text because it is the key of numbering_; "0" means the paragraph is in no list.
    std::optional<std::string> num_id;
    std::optional<int> ilvl;
    std::optional<bool> bold;
    std::optional<bool> italic;
};

// One level of a list. The defaults describe a numbered level starting at 1, which is what a level
// gets when nothing but its start is given.
struct LevelInfo {
    bool bullet = false;
    // The level shows no marker, so its paragraphs are written as ordinary ones.
    bool none = false;
    int start = 1;
};

// One inline piece of a paragraph: text with its emphasis, ready-made
// Markdown (a link, an image), or a line break.
struct Segment {
    enum class Kind { Text, Markdown, Break };
    Kind kind = Kind::Text;
    // Raw for Text, which render escapes later; already escaped for Markdown, where a second pass
    // would break the link or image; empty for Break.
    std::string text;
    bool bold = false;
    bool italic = false;
};

// Puts a backslash before characters that Markdown could read as markup: "a_b|c" becomes
// "a\_b\|c". The pipe matters in tables, where a bare one would end the cell. Working byte by byte
// leaves UTF-8 intact, since these ASCII values do not occur inside a multi-byte sequence.
std::string escape_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>': case '|': case '~':
            out += '\\';
            break;
        default: break;
        }
        out += c;
    }
    return out;
}

// A paragraph's text must not begin what Markdown reads as a heading, list
// item, block quote or rule.
std::string guard_block_start(std::string text)
{
    if (text.empty())
        return text;
    const char c = text[0];
    // A dash or plus counts when it stands alone or before a blank: "- 5" becomes "\- 5", while
    // "-5" stays as it is. Asterisks and ">" need no case here, as escape_text has already dealt
    // with them.
    if (c == '#' || c == '=' || ((c == '-' || c == '+') && (text.size() == 1 || text[1] == ' ')))
        return "\\" + text;
    // A Markdown list number has at most nine digits, so the scan stops there. "2024. Report"
    // becomes "2024\. Report"; with ten digits the character after the ninth is another digit and
    // the text is left alone.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')'))
        text.insert(digits, "\\");
    return text;
}

std::string markdown_target(std::string_view target)
{
    // A blank or a parenthesis would end a bare link target early, so such a target goes into
    // angle brackets: "my file.png" becomes "<my file.png>", while "media/x.png" is returned
    // unchanged.
    if (target.find_first_of(" ()<>") != std::string_view::npos) {
        std::string out = "<";
        for (const char c : target) {
            if (c == '<' || c == '>')
                out += '\\';
            out += c;
        }
        return out + ">";
    }
    return std::string(target);
}

// Emphasis wraps the visible part of a piece: Markdown does not open or
// close emphasis next to white space, so leading and trailing blanks go
// outside the markers.
void append_emphasised(std::string& out, std::string_view text, bool bold, bool italic)
{
    if (!bold && !italic) {
        out += escape_text(text);
        return;
    }
    const std::size_t first = text.find_first_not_of(" \t");
    // Nothing visible to emphasise: the blanks are written without markers, which would otherwise
    // show up as literal asterisks.
    if (first == std::string_view::npos) {
        out += text;
        return;
    }
    const std::size_t last = text.find_last_not_of(" \t");
    const std::string_view marker = bold && italic ? "***" : bold ? "**" : "*";
    // Bold " hi " comes out as " **hi** ": the leading blank, the marked text, then the trailing
    // blank.
    out += text.substr(0, first);
    out += marker;
    out += escape_text(text.substr(first, last - first + 1));
    out += marker;
    out += text.substr(last + 1);
}

// Joins the pieces into Markdown. Text is escaped on the way and ready-made Markdown is copied as
// it is. in_cell asks for output on a single line, which link texts need as well as table cells.
std::string render(const std::vector<Segment>& segments, bool in_cell)
{
    std::string out;
    std::size_t i = 0;
    while (i < segments.size()) {
        const Segment& s = segments[i];
        if (s.kind == Segment::Kind::Markdown) {
            out += s.text;
            ++i;
            continue;
        }
        if (s.kind == Segment::Kind::Break) {
            // A backslash before the newline is a hard line break in Markdown. A table row has to
            // stay on one line, so there the break becomes a blank.
            out += in_cell ? " " : "\\\n";
            ++i;
            continue;
        }
        // Adjacent runs of one emphasis form one piece.
        std::string text = s.text;
        // Bold "Hel" followed by bold "lo" has to give "**Hello**"; wrapped one by one they would
        // give "**Hel****lo**". A break, a link or a change of emphasis ends the piece, and j is
        // at least i + 1, so the outer loop moves on each time.
        std::size_t j = i + 1;
        while (j < segments.size() && segments[j].kind == Segment::Kind::Text && segments[j].bold == s.bold &&
               segments[j].italic == s.italic)
            text += segments[j++].text;
        append_emphasised(out, text, s.bold, s.italic);
        i = j;
    }
    return out;
}

class Converter {
public:
    // Only a reference is kept, so the package has to outlive the converter.
    explicit Converter(OoxmlPackage& package)
        : package_(package)
    {
    }

    // Runs the whole conversion. A document whose root or body is not the expected element gives
    // empty Markdown rather than an error.
    std::string convert()
    {
        package_.read_xml(DOCUMENT_PART, doc_, XmlTexts::InElements);
        // Names can be resolved only once the part is parsed; until this line runs, names() has
        // nothing to refer to.
        names_.emplace(doc_);
        for (const auto& rel : package_.relationships(DOCUMENT_PART)) {
            // Each relationship is kept, whatever its type: links and pictures look up their
            // targets here by id, and headers and footers are found here after the walk.
            targets_[rel.id] = rel;
            // Comparing just the end of the type accepts both the transitional and the strict
            // spelling of the relationship URI. A part that the package lacks is skipped, and the
            // body is then converted without it.
            if (rel.type.ends_with("/styles") && !rel.part.empty() && package_.contains(rel.part))
                load_styles(rel.part);
            else if (rel.type.ends_with("/numbering") && !rel.part.empty() && package_.contains(rel.part))
                load_numbering(rel.part);
        }
        const pugi::xml_node root = doc_.document_element();
        if (names().is(root, W, "document")) {
            if (const pugi::xml_node body = names().child(root, W, "body"))
                walk_blocks(body, 0);
        }
        count_headers_and_footers();
        return std::move(markdown_);
    }

    // What was left out, counted by kind: "3 footnotes, 1 equation".
    std::string not_shown() const
    {
        std::string out;
        for (const auto& [kind, count] : left_out_) {
            if (!out.empty())
                out += ", ";
            // An empty plural marks a phrase that is shown as it stands, without a count, as for
            // content nested too deep.
            if (kind.second.empty())
                out += kind.first;
            else
                out += count == 1 ? "1 " + kind.first : std::to_string(count) + " " + kind.second;
        }
        return out;
    }

    std::vector<std::string> messages() const
    {
        // Undefined styles come first, then one message for each kind of omission.
        // retained_docx_warnings later drops the style messages by their wording and keeps the
        // others.
        std::vector<std::string> out = undefined_styles_;
        for (const auto& [kind, count] : left_out_) {
            if (kind.second.empty())
                out.push_back(kind.first + " left out");
            else
                out.push_back(count == 1 ? "1 " + kind.first + " left out"
                                         : std::to_string(count) + " " + kind.second + " left out");
        }
        return out;
    }

private:
    // Dereferences the optional, so it may be called only after convert() has filled it.
    const XmlNames& names() const { return *names_; }

    // Headers and footers are not part of the body's Markdown: each of the
    // document's header and footer parts that holds any text counts as
    // left out (a section's first-page and even-page ones each count).
    void count_headers_and_footers()
    {
        // Several relationships can point at one part, for instance when sections share a header;
        // the set makes that part count once.
        std::unordered_set<std::string> seen;
        int headers = 0;
        int footers = 0;
        for (const auto& [id, rel] : targets_) {
            const bool header = rel.type.ends_with("/header");
            if ((!header && !rel.type.ends_with("/footer")) || rel.external || rel.part.empty() ||
                !package_.contains(rel.part) || !seen.insert(rel.part).second)
                continue;
            if (part_has_text(rel.part))
                ++(header ? headers : footers);
        }
        // left_out adds one per call, hence a call for each part found.
        for (int i = 0; i < headers; ++i)
            left_out("header", "headers");
        for (int i = 0; i < footers; ++i)
            left_out("footer", "footers");
    }

    // Whether a header or footer part holds a text that is not blank.
    bool part_has_text(const std::string& part)
    {
        pugi::xml_document doc;
        package_.read_xml(part, doc, XmlTexts::InElements);
        // Names are resolved for each part separately, so the main document's resolver is not used
        // here.
        const XmlNames n(doc);
        // An explicit stack instead of recursion. The order of the visit does not matter for a
        // yes-or-no answer, and elements beyond MAX_DEPTH are not opened.
        std::vector<std::pair<pugi::xml_node, int>> pending{{doc.document_element(), 0}};
        while (!pending.empty()) {
            auto [node, depth] = pending.back();
            pending.pop_back();
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element)
                    continue;
                if (n.is(c, W, "t") && !common::strip_view(c.text().get()).empty())
                    return true;
                if (depth < MAX_DEPTH)
                    pending.emplace_back(c, depth + 1);
            }
        }
        return false;
    }

    // Adds one to the tally of a kind, which its singular phrase identifies. A linear search is
    // enough for a handful of kinds and keeps them in the order in which they were first met.
    void left_out(std::string_view one, std::string_view many)
    {
        for (auto& [kind, count] : left_out_) {
            if (kind.first == one) {
                ++count;
                return;
            }
        }
        left_out_.push_back({{std::string(one), std::string(many)}, 1});
    }

    // --- styles and numbering --------------------------------------------------

    void load_styles(const std::string& part)
    {
        // This document is gone when the method returns, so whatever is needed later is copied
        // into StyleInfo.
        pugi::xml_document doc;
        package_.read_xml(part, doc);
        const XmlNames n(doc);
        const pugi::xml_node root = doc.document_element();
        for (pugi::xml_node style = root.first_child(); style; style = style.next_sibling()) {
            if (!n.is(style, W, "style"))
                continue;
            StyleInfo info;
            info.name = common::lower(n.attr(n.child(style, W, "name"), W, "val").value());
            info.based_on = n.attr(n.child(style, W, "basedOn"), W, "val").value();
            if (const pugi::xml_node ppr = n.child(style, W, "pPr")) {
                if (const pugi::xml_node lvl = n.child(ppr, W, "outlineLvl"))
                    info.outline = int_attr(n, lvl);
                // The list id and the level are recorded separately, as a style may state one and
                // take the other from an ancestor.
                if (const pugi::xml_node num = n.child(ppr, W, "numPr")) {
                    if (const pugi::xml_node id = n.child(num, W, "numId"))
                        info.num_id = n.attr(id, W, "val").value();
                    if (const pugi::xml_node il = n.child(num, W, "ilvl"))
                        info.ilvl = int_attr(n, il);
                }
            }
            if (const pugi::xml_node rpr = n.child(style, W, "rPr")) {
                if (const pugi::xml_node b = n.child(rpr, W, "b"))
                    info.bold = toggle_on(n, b);
                if (const pugi::xml_node i = n.child(rpr, W, "i"))
                    info.italic = toggle_on(n, i);
            }
            const std::string id = n.attr(style, W, "styleId").value();
            const std::string_view is_default = n.attr(style, W, "default").value();
            // The style marked as default applies to paragraphs that name none. If several are
            // marked, the last one counts.
            if (std::string_view(n.attr(style, W, "type").value()) == "paragraph" &&
                (is_default == "1" || is_default == "true" || is_default == "on"))
                default_paragraph_ = id;
            // emplace leaves an existing entry alone, so the first of two styles with the same id
            // wins.
            styles_.emplace(id, std::move(info));
        }
    }

    void load_numbering(const std::string& part)
    {
        pugi::xml_document doc;
        package_.read_xml(part, doc);
        const XmlNames n(doc);
        const pugi::xml_node root = doc.document_element();
        // Formats other than "bullet" and "none", such as roman numerals or letters, end up as
        // ordinary numbers. A level that states no start begins at 1.
        const auto read_level = [&](pugi::xml_node lvl) {
            LevelInfo info;
            const std::string_view fmt = n.attr(n.child(lvl, W, "numFmt"), W, "val").value();
            info.bullet = fmt == "bullet";
            info.none = fmt == "none";
            info.start = int_attr(n, n.child(lvl, W, "start")).value_or(1);
            return info;
        };
        // The abstract definitions are gathered in a first pass so that the second can resolve
        // each list whichever order the part has them in.
        std::unordered_map<std::string, std::map<int, LevelInfo>> abstract;
        for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
            if (!n.is(e, W, "abstractNum"))
                continue;
            auto& levels = abstract[n.attr(e, W, "abstractNumId").value()];
            for (pugi::xml_node lvl = e.first_child(); lvl; lvl = lvl.next_sibling())
                if (n.is(lvl, W, "lvl"))
                    levels[int_attr(n, lvl, "ilvl").value_or(0)] = read_level(lvl);
        }
        for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
            if (!n.is(e, W, "num"))
                continue;
            // A copy, because the overrides below belong to this one list and several lists may
            // share an abstract definition. An unknown reference leaves it empty.
            std::map<int, LevelInfo> levels;
            if (const auto it = abstract.find(n.attr(n.child(e, W, "abstractNumId"), W, "val").value());
                it != abstract.end())
                levels = it->second;
            for (pugi::xml_node o = e.first_child(); o; o = o.next_sibling()) {
                if (!n.is(o, W, "lvlOverride"))
                    continue;
                const int ilvl = int_attr(n, o, "ilvl").value_or(0);
                // A replacement level comes before the start override, which would be overwritten
                // the other way round. A start override for a level not defined so far creates it
                // as a numbered one.
                if (const pugi::xml_node lvl = n.child(o, W, "lvl"))
                    levels[ilvl] = read_level(lvl);
                if (const auto start = int_attr(n, n.child(o, W, "startOverride")))
                    levels[ilvl].start = *start;
            }
            numbering_[n.attr(e, W, "numId").value()] = std::move(levels);
        }
    }

    // The style and its ancestors, nearest first, a bounded number of hops
    // (a cycle of basedOn links ends there too).
    template <class Fn>
    void for_style_chain(const std::string& id, Fn&& fn) const
    {
        std::string current = id;
        // The callback returns true to stop early. In a cycle it may see a style more than once,
        // which is harmless as long as it keeps the first value it finds.
        for (int hops = 0; hops < 16 && !current.empty(); ++hops) {
            const auto it = styles_.find(current);
            if (it == styles_.end())
                return;
            if (fn(it->second))
                return;
            current = it->second.based_on;
        }
    }

    // Gives the id of the paragraph's style, or the default one. An undefined id is reported once
    // and still returned; the later lookups find nothing under it, so it adds no heading or list
    // formatting.
    std::string paragraph_style(pugi::xml_node ppr)
    {
        std::string id = names().attr(names().child(ppr, W, "pStyle"), W, "val").value();
        if (id.empty())
            return default_paragraph_;
        if (!styles_.contains(id) && reported_styles_.insert(id).second)
            undefined_styles_.push_back("Paragraph style '" + id + "' was referenced but not defined");
        return id;
    }

    // Returns 1 to 6 for a heading and 0 for anything else. The style's own name decides first,
    // then the paragraph's outline level, then the nearest one in the style chain. A custom style
    // based on a heading is recognised through the outline level it inherits.
    int heading_level(pugi::xml_node ppr, const std::string& style) const
    {
        if (const auto it = styles_.find(style); it != styles_.end()) {
            const std::string& name = it->second.name;
            if (name == "title")
                return 1;
            // Nine characters are "heading " plus one digit. Markdown has six heading levels, so
            // "heading 8" gives 6.
            if (name.size() == 9 && name.starts_with("heading ") && name[8] >= '1' && name[8] <= '9')
                return std::min(name[8] - '0', 6);
        }
        std::optional<int> outline;
        if (const pugi::xml_node lvl = names().child(ppr, W, "outlineLvl"))
            outline = int_attr(names(), lvl);
        if (!outline) {
            for_style_chain(style, [&](const StyleInfo& s) {
                outline = s.outline;
                return outline.has_value();
            });
        }
        // Level 9 is body text.
        if (outline && *outline >= 0 && *outline < 9)
            return std::min(*outline + 1, 6);
        return 0;
    }

    // The list prefix of a numbered paragraph ("" when it is none).
    std::string list_prefix(pugi::xml_node ppr, const std::string& style)
    {
        // What the paragraph states itself is read first and so wins over its styles; the style
        // chain fills in only what is still missing. The call also advances the list's count, so
        // it must be made once for each paragraph that is written.
        std::optional<std::string> num_id;
        std::optional<int> ilvl;
        if (const pugi::xml_node num = names().child(ppr, W, "numPr")) {
            if (const pugi::xml_node id = names().child(num, W, "numId"))
                num_id = names().attr(id, W, "val").value();
            if (const pugi::xml_node il = names().child(num, W, "ilvl"))
                ilvl = int_attr(names(), il);
        }
        std::string style_name;
        for_style_chain(style, [&](const StyleInfo& s) {
            // Taken before the stop test at the end, so the name is known even when the paragraph
            // states both list id and level itself.
            if (style_name.empty())
                style_name = s.name;
            if (!num_id && s.num_id)
                num_id = s.num_id;
            if (!ilvl && s.ilvl)
                ilvl = s.ilvl;
            return num_id.has_value() && ilvl.has_value();
        });
        // A "0" on the paragraph has already kept the style's list id from being used, which is
        // how a single paragraph leaves its style's list.
        if (!num_id || *num_id == "0")
            return {};
        // Lists have nine levels, 0 to 8; a value outside that range is pulled to the nearest.
        const int level = std::clamp(ilvl.value_or(0), 0, 8);
        const auto levels = numbering_.find(*num_id);
        if (levels == numbering_.end())
            return {};
        const auto def = levels->second.find(level);
        if (def == levels->second.end() || def->second.none)
            return {};
        // The built-in list styles of the second and later levels ("List
        // Bullet 2", "List Number 3") number at their own list's first
        // level; their name gives the depth.
        int depth = level;
        if (level == 0) {
            for (const std::string_view base : {"list bullet ", "list number ", "list "}) {
                // The exact length keeps "list bullet 2" from matching the shorter base "list ".
                if (style_name.size() == base.size() + 1 && style_name.starts_with(base) &&
                    style_name.back() >= '2' && style_name.back() <= '9') {
                    // "List Bullet 3" gives '3' - '1' = 2, and so an indent of four blanks.
                    depth = style_name.back() - '1';
                    break;
                }
            }
        }
        const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
        // Counted per list and level; a level's count starts again after a
        // shallower item of its list.
        auto& counts = counters_[*num_id];
        // Drops the counts of deeper levels and keeps this one and the shallower ones. After 1,
        // nested 1 and 2, then 2, the next nested item starts afresh. This comes before the bullet
        // case returns, so a bullet restarts the numbers below it too.
        for (auto it = counts.upper_bound(level); it != counts.end();)
            it = counts.erase(it);
        if (def->second.bullet)
            return indent + "- ";
        // The first item takes the level's start and later ones add one: with a start of 3 the
        // items read 3, 4, 5.
        auto [it, fresh] = counts.try_emplace(level, def->second.start);
        if (!fresh)
            ++it->second;
        return indent + std::to_string(it->second) + ". ";
    }

    // --- inline content -----------------------------------------------------------

    std::string relationship_target(std::string_view id) const
    {
        // An unknown id gives an empty string, which the callers take to mean that there is no
        // target.
        const auto it = targets_.find(std::string(id));
        return it == targets_.end() ? std::string{} : it->second.target;
    }

    // Appends the pieces found below parent to out in document order. Wrapping elements are looked
    // through, and elements that are not recognised are passed over with all they hold.
    void walk_inline(pugi::xml_node parent, int depth, std::vector<Segment>& out)
    {
        if (depth > MAX_DEPTH) {
            left_out(NESTED_TOO_DEEP, "");
            return;
        }
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element)
                continue;
            const std::string_view ns = names().ns_of(c);
            const std::string_view local = XmlNames::local_of(c);
            // An equation is counted and not entered, so an oMathPara is one equation even though
            // it holds an oMath.
            if (ns == ooxml_ns::M) {
                if (local == "oMath" || local == "oMathPara")
                    left_out("equation", "equations");
                continue;
            }
            // The alternatives stand for the same content. Reading just the fallback keeps it from
            // appearing twice.
            if (ns == ooxml_ns::MC && local == "AlternateContent") {
                if (const pugi::xml_node fallback = names().child(c, ooxml_ns::MC, "Fallback"))
                    walk_inline(fallback, depth + 1, out);
                continue;
            }
            if (ns != W)
                continue;
            if (local == "r") {
                walk_run(c, depth + 1, out);
            } else if (local == "hyperlink") {
                append_link(c, depth + 1, out);
            } else if (local == "ins" || local == "moveTo" || local == "smartTag" || local == "fldSimple" ||
                       local == "customXml" || local == "dir" || local == "bdo") {
                // These only wrap runs. Inserted and moved-in text is thereby shown as if the
                // change had been accepted.
                walk_inline(c, depth + 1, out);
            } else if (local == "sdt") {
                if (const pugi::xml_node content = names().child(c, W, "sdtContent"))
                    walk_inline(content, depth + 1, out);
            } else if (local == "del") {
                left_out("tracked deletion", "tracked deletions");
            }
            // Deleted and moved-away text, bookmarks, proofing marks and the
            // paragraph's properties show nothing; a tracked deletion counts
            // as left out, since the text it holds may still be restored.
        }
    }

    void append_link(pugi::xml_node link, int depth, std::vector<Segment>& out)
    {
        std::vector<Segment> inner;
        walk_inline(link, depth, inner);
        // Rendered as for a cell, so that a break inside the link's text becomes a blank and the
        // link stays on one line.
        const std::string text = render(inner, true);
        if (common::strip_view(text).empty())
            return;
        std::string target;
        // A relationship gives the address and an anchor the place in it: "a.html" with "top"
        // makes "a.html#top". An anchor alone makes "#top", a link within the document.
        if (const pugi::xml_attribute id = names().attr(link, ooxml_ns::R, "id"))
            target = relationship_target(id.value());
        if (const pugi::xml_attribute anchor = names().attr(link, W, "anchor"))
            target += "#" + std::string(anchor.value());
        if (target.empty()) {
            // With nowhere to point, the content goes back as pieces rather than as rendered text,
            // so render can still join it with neighbours of the same emphasis and escapes it
            // once.
            out.insert(out.end(), inner.begin(), inner.end());
            return;
        }
        out.push_back({Segment::Kind::Markdown, "[" + text + "](" + markdown_target(target) + ")"});
    }

    void walk_run(pugi::xml_node run, int depth, std::vector<Segment>& out)
    {
        bool bold = false;
        bool italic = false;
        if (const pugi::xml_node rpr = names().child(run, W, "rPr")) {
            // Three states are needed: an explicit off on the run must beat a bold character
            // style, while an unset value lets the style decide. Emphasis set by the paragraph's
            // style is not consulted.
            std::optional<bool> b;
            std::optional<bool> i;
            if (const pugi::xml_node e = names().child(rpr, W, "b"))
                b = toggle_on(names(), e);
            if (const pugi::xml_node e = names().child(rpr, W, "i"))
                i = toggle_on(names(), e);
            if (const pugi::xml_node rs = names().child(rpr, W, "rStyle")) {
                for_style_chain(names().attr(rs, W, "val").value(), [&](const StyleInfo& s) {
                    if (!b && s.bold)
                        b = s.bold;
                    if (!i && s.italic)
                        i = s.italic;
                    // Stops once both are settled; this tests whether the optionals hold a value,
                    // not whether that value is true.
                    return b && i;
                });
            }
            bold = b.value_or(false);
            italic = i.value_or(false);
        }
        // Extends the last piece when its emphasis is the same, so that text, tabs and hyphens of
        // a run do not each become a piece of their own.
        const auto text = [&](std::string_view t) {
            if (!out.empty() && out.back().kind == Segment::Kind::Text && out.back().bold == bold &&
                out.back().italic == italic)
                out.back().text += t;
            else
                out.push_back({Segment::Kind::Text, std::string(t), bold, italic});
        };
        for (pugi::xml_node c = run.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element)
                continue;
            const std::string_view ns = names().ns_of(c);
            const std::string_view local = XmlNames::local_of(c);
            if (ns == ooxml_ns::MC && local == "AlternateContent") {
                if (const pugi::xml_node fallback = names().child(c, ooxml_ns::MC, "Fallback"))
                    for (pugi::xml_node f = fallback.first_child(); f; f = f.next_sibling())
                        run_object(f, depth + 1, out);
                continue;
            }
            if (ns != W)
                continue;
            if (local == "t") {
                text(c.text().get());
            } else if (local == "tab" || local == "ptab") {
                text(" ");
            } else if (local == "br" || local == "cr") {
                // Page and column breaks have no counterpart in Markdown and are dropped; a break
                // without a type is a line break.
                const std::string_view type = names().attr(c, W, "type").value();
                if (type != "page" && type != "column")
                    out.push_back({Segment::Kind::Break, {}});
            } else if (local == "noBreakHyphen") {
                text("-");
            } else if (local == "footnoteReference") {
                left_out("footnote", "footnotes");
            } else if (local == "endnoteReference") {
                left_out("endnote", "endnotes");
            } else if (local == "commentReference") {
                left_out("comment", "comments");
            } else {
                // Also the way out for run properties and other elements that have no case above:
                // run_object ignores the names it does not know.
                run_object(c, depth + 1, out);
            }
            // Field instructions, deleted text and field marks show nothing;
            // a note's or a comment's reference counts it as left out.
        }
    }

    // A picture, chart or embedded object standing in a run.
    void run_object(pugi::xml_node c, int depth, std::vector<Segment>& out)
    {
        if (names().ns_of(c) != W)
            return;
        const std::string_view local = XmlNames::local_of(c);
        if (local == "object") {
            left_out("embedded object", "embedded objects");
        } else if (local == "drawing") {
            // A drawing holds its content in an inline or an anchored frame; both are treated
            // alike, and the position on the page is lost.
            for (pugi::xml_node frame = c.first_child(); frame; frame = frame.next_sibling())
                if (names().is(frame, ooxml_ns::WP, "inline") || names().is(frame, ooxml_ns::WP, "anchor"))
                    append_drawing(frame, depth + 1, out);
        } else if (local == "pict") {
            append_vml(c, depth + 1, out);
        }
    }

    void append_drawing(pugi::xml_node frame, int depth, std::vector<Segment>& out)
    {
        std::string description = names().child(frame, ooxml_ns::WP, "docPr").attribute("descr").value();
        // The picture's blip, or a chart, below the graphic's data.
        const pugi::xml_node data = names().child(names().child(frame, ooxml_ns::A, "graphic"), ooxml_ns::A,
                                                  "graphicData");
        if (!data)
            return;
        // A chart has no picture to point at, so it is counted instead of searched.
        if (names().child(data, ooxml_ns::C, "chart")) {
            left_out("chart", "charts");
            return;
        }
        std::string target;
        // The blip lies at a depth that varies with the kind of graphic, hence a search with a
        // stack. It ends at the first target that resolves, so a drawing gives at most one image.
        std::vector<std::pair<pugi::xml_node, int>> pending{{data, depth}};
        while (!pending.empty() && target.empty()) {
            auto [node, d] = pending.back();
            pending.pop_back();
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                // Meeting a text box ends the search: the drawing is counted as one, and neither
                // its text nor a picture in it is shown.
                if (names().is(c, W, "txbxContent")) {
                    left_out("text box", "text boxes");
                    return;
                }
                if (names().is(c, ooxml_ns::A, "blip")) {
                    // An embedded picture is preferred to a linked one. If the id resolves to
                    // nothing, the search goes on with the elements still pending.
                    if (const pugi::xml_attribute id = names().attr(c, ooxml_ns::R, "embed"))
                        target = relationship_target(id.value());
                    else if (const pugi::xml_attribute link = names().attr(c, ooxml_ns::R, "link"))
                        target = relationship_target(link.value());
                    break;
                }
                if (c.type() == pugi::node_element && d < MAX_DEPTH)
                    pending.emplace_back(c, d + 1);
            }
        }
        if (target.empty())
            return;
        out.push_back({Segment::Kind::Markdown,
                       "![" + escape_text(description) + "](" + markdown_target(image_path(target)) + ")"});
    }

    void append_vml(pugi::xml_node pict, int depth, std::vector<Segment>& out)
    {
        if (depth > MAX_DEPTH)
            return;
        for (pugi::xml_node c = pict.first_child(); c; c = c.next_sibling()) {
            if (names().is(c, ooxml_ns::O, "OLEObject")) {
                left_out("embedded object", "embedded objects");
            } else if (names().is(c, ooxml_ns::V, "textbox")) {
                // Counted and not entered, so the box's paragraphs do not turn up in the
                // surrounding text.
                left_out("text box", "text boxes");
            } else if (names().is(c, ooxml_ns::V, "imagedata")) {
                if (const pugi::xml_attribute id = names().attr(c, ooxml_ns::R, "id")) {
                    const std::string target = relationship_target(id.value());
                    if (!target.empty())
                        out.push_back({Segment::Kind::Markdown,
                                       "![" + escape_text(names().attr(c, ooxml_ns::O, "title").value()) + "](" +
                                           markdown_target(image_path(target)) + ")"});
                }
            } else if (c.type() == pugi::node_element && names().ns_of(c) == ooxml_ns::V) {
                // Shapes and groups nest within the same namespace, and the picture data may sit
                // at any of these levels.
                append_vml(c, depth + 1, out);
            }
        }
    }

    // Images are named as the document's folder sees them ("media/x.png").
    static std::string image_path(const std::string& target)
    {
        // Six is the length of "/word/": "/word/media/x.png" becomes "media/x.png". Other targets,
        // such as web addresses, pass unchanged.
        if (target.starts_with("/word/"))
            return target.substr(6);
        return target;
    }

    // --- blocks ---------------------------------------------------------------------

    void walk_blocks(pugi::xml_node parent, int depth)
    {
        // The depth is handed on from blocks to tables, cells and inline content, so they all draw
        // on one limit.
        if (depth > MAX_DEPTH) {
            left_out(NESTED_TOO_DEEP, "");
            return;
        }
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || names().ns_of(c) != W)
                continue;
            const std::string_view local = XmlNames::local_of(c);
            if (local == "p") {
                paragraph(c, depth + 1);
            } else if (local == "tbl") {
                table(c, depth + 1);
            } else if (local == "sdt") {
                // The properties of a content control are not content; just its sdtContent is
                // walked.
                if (const pugi::xml_node content = names().child(c, W, "sdtContent"))
                    walk_blocks(content, depth + 1);
            } else if (local == "customXml" || local == "ins" || local == "moveTo") {
                walk_blocks(c, depth + 1);
            } else if (local == "altChunk") {
                // The chunk's content lies in a part of its own that is not read, so it is
                // counted.
                left_out("embedded object", "embedded objects");
            }
        }
    }

    void paragraph(pugi::xml_node p, int depth)
    {
        const pugi::xml_node ppr = names().child(p, W, "pPr");
        const std::string style = paragraph_style(ppr);
        std::vector<Segment> segments;
        walk_inline(p, depth, segments);
        std::string text = common::strip(render(segments, false));
        // Leaving here, before list_prefix, keeps an empty numbered paragraph from using up a
        // number.
        if (text.empty())
            return;
        // Headings are tried before lists, so a numbered heading appears without its number and
        // leaves the list's count untouched.
        if (const int level = heading_level(ppr, style); level > 0) {
            add_block(std::string(static_cast<std::size_t>(level), '#') + " " + text, false);
            return;
        }
        const std::string prefix = list_prefix(ppr, style);
        if (!prefix.empty()) {
            add_block(prefix + text, true);
            return;
        }
        add_block(guard_block_start(std::move(text)), false);
    }

    // The text of a cell: its paragraphs, and those of tables nested in it,
    // joined by blanks.
    void cell_text(pugi::xml_node parent, int depth, std::string& out)
    {
        if (depth > MAX_DEPTH) {
            left_out(NESTED_TOO_DEEP, "");
            return;
        }
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || names().ns_of(c) != W)
                continue;
            const std::string_view local = XmlNames::local_of(c);
            if (local == "p") {
                // Styles and numbering are not looked up within cells: a heading or list item
                // there appears as plain inline text, and the list counts do not move.
                std::vector<Segment> segments;
                walk_inline(c, depth + 1, segments);
                const std::string text = common::strip(render(segments, true));
                if (!text.empty()) {
                    if (!out.empty())
                        out += ' ';
                    out += text;
                }
            } else if (local == "tbl" || local == "tr" || local == "tc" || local == "customXml") {
                // A nested table is flattened by the same method: its rows and cells are entered
                // in turn, and their paragraphs join the outer cell's text.
                cell_text(c, depth + 1, out);
            } else if (local == "sdt") {
                if (const pugi::xml_node content = names().child(c, W, "sdtContent"))
                    cell_text(content, depth + 1, out);
            }
        }
    }

    // Rows and cells, looking through the content controls that may wrap them.
    template <class Fn>
    void for_each_child(pugi::xml_node parent, std::string_view local, int depth, Fn&& fn)
    {
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (names().is(c, W, local)) {
                fn(c);
            } else if (names().is(c, W, "sdt") && depth < MAX_DEPTH) {
                // A content control may hold several rows or cells, or another control. The
                // callback receives them in document order, as if they stood directly in the
                // parent.
                if (const pugi::xml_node content = names().child(c, W, "sdtContent"))
                    for_each_child(content, local, depth + 1, fn);
            }
        }
    }

    void table(pugi::xml_node tbl, int depth)
    {
        // All rows are held until the end, because the widest one sets the number of columns and
        // that is not known earlier.
        std::vector<std::vector<std::string>> rows;
        std::size_t columns = 0;
        for_each_child(tbl, "tr", depth, [&](pugi::xml_node tr) {
            std::vector<std::string> row;
            for_each_child(tr, "tc", depth, [&](pugi::xml_node tc) {
                const pugi::xml_node tcpr = names().child(tc, W, "tcPr");
                const pugi::xml_node vmerge = names().child(tcpr, W, "vMerge");
                // Only "restart" begins a vertical merge; a vMerge without a value continues the
                // one above. The continuing cell is left blank but still takes its place, so the
                // cells after it stay in their columns.
                const bool continues = vmerge && std::string_view(names().attr(vmerge, W, "val").value()) != "restart";
                std::string text;
                if (!continues)
                    cell_text(tc, depth + 1, text);
                row.push_back(std::move(text));
                // A cell spanning columns fills its first; the others stay empty.
                const int span = std::clamp(int_attr(names(), names().child(tcpr, W, "gridSpan")).value_or(1), 1, 64);
                for (int i = 1; i < span; ++i)
                    row.emplace_back();
            });
            columns = std::max(columns, row.size());
            rows.push_back(std::move(row));
        });
        if (rows.empty() || columns == 0)
            return;
        std::string out;
        // Writes one row, padded to the full width: in a table of two columns, a row holding just
        // "a" becomes "| a |  |".
        const auto line = [&](const std::vector<std::string>& row) {
            out += '|';
            for (std::size_t i = 0; i < columns; ++i) {
                out += ' ';
                if (i < row.size())
                    out += row[i];
                out += " |";
            }
        };
        // A Markdown table needs a header, so the first row serves as one whether or not the
        // document marks it so.
        line(rows[0]);
        out += "\n|";
        for (std::size_t i = 0; i < columns; ++i)
            out += " --- |";
        for (std::size_t r = 1; r < rows.size(); ++r) {
            out += '\n';
            line(rows[r]);
        }
        add_block(out, false);
    }

    // Blocks are joined as they come, a blank line between them and a line
    // break between two list items, so no list of them is held.
    void add_block(std::string_view text, bool list_item)
    {
        // The separator goes before a block, so the first has none and the text does not end in
        // one. A list item next to an ordinary block still gets the blank line.
        if (any_block_)
            markdown_ += list_item && last_list_item_ ? "\n" : "\n\n";
        markdown_ += text;
        any_block_ = true;
        last_list_item_ = list_item;
    }

    OoxmlPackage& package_;
    pugi::xml_document doc_;
    // Optional because it is built from the parsed document, which does not exist yet when the
    // converter is constructed.
    std::optional<XmlNames> names_;
    std::unordered_map<std::string, OoxmlRelationship> targets_;
    std::unordered_map<std::string, StyleInfo> styles_;
    // Stays empty when no style is marked as default; the style lookups then find nothing.
    std::string default_paragraph_;
    // List id to level to definition, with the overrides already applied.
    std::unordered_map<std::string, std::map<int, LevelInfo>> numbering_;
    // The last number given, by list id and level. The inner map has to be ordered, since deeper
    // levels are found with upper_bound.
    std::unordered_map<std::string, std::map<int, int>> counters_;
    std::string markdown_;
    bool any_block_ = false;
    bool last_list_item_ = false;
    std::vector<std::string> undefined_styles_;
    std::unordered_set<std::string> reported_styles_;
    // Singular and plural phrase with their count, in order of first appearance, which is also the
    // order in the summary and the messages.
    std::vector<std::pair<std::pair<std::string, std::string>, int>> left_out_;
};

// Written in lower case because they are sought in a lower-cased message; a marker with a capital
// would not match.
constexpr std::array<std::string_view, 5> STYLE_NOISE_MARKERS{
    "paragraph style", "unrecognised paragraph style", "unrecognized paragraph style",
    "was referenced but not defined", "style id:"};

} // namespace docx_md
} // namespace

bool is_style_noise(std::string_view message)
{
    const std::string lowered = common::lower(message);
    for (const std::string_view marker : docx_md::STYLE_NOISE_MARKERS)
        if (lowered.find(marker) != std::string::npos)
            return true;
    return false;
}

// Joins what is left with "; ". Blank messages and those about styles are dropped, so the result
// is empty when there is nothing else to report.
std::string retained_docx_warnings(const std::vector<std::string>& messages)
{
    std::string out;
    for (const auto& message : messages) {
        const std::string text = common::strip(message);
        if (text.empty() || is_style_noise(text))
            continue;
        if (!out.empty())
            out += "; ";
        out += text;
    }
    return out;
}

DocxMarkdown extract_docx_markdown(std::string_view data)
{
    // Tested first so that an empty file gets its own code instead of being reported as corrupted.
    if (data.empty())
        throw DocxExtractError("empty", "DOCX file is empty");
    if (!is_docx_bytes(data))
        throw DocxExtractError("corrupted", "File is not a valid DOCX (expected OOXML zip)");
    // The converter is linked in: making it ready cannot fail.
    std::string markdown;
    std::vector<std::string> messages;
    std::string not_shown;
    // Parts are read during the conversion as well as when the package is opened, so both stand in
    // the block and a broken part fails in the same way as a broken zip.
    try {
        OoxmlPackage package(data);
        docx_md::Converter converter(package);
        // The conversion has to come first: the two lists below are filled by its walk.
        markdown = converter.convert();
        messages = converter.messages();
        not_shown = converter.not_shown();
    } catch (const std::exception& e) {
        // The failure (the package layer's or the parser's, which names the
        // part) stays reachable through std::rethrow_if_nested.
        std::throw_with_nested(DocxExtractError("corrupted", std::string("Failed to open DOCX: ") + e.what()));
    }
    // Omissions appear twice by design of the result: as warnings among the messages and as the
    // short summary.
    return {common::strip(markdown), retained_docx_warnings(messages), std::move(not_shown)};
}

} // namespace quorv_ai_agent_vyn::mcp_os
