/*
 * Sets cells on one worksheet of an .xlsx package by editing its XML parts and producing new
 * package bytes. set_xlsx_cells checks the path and limits, reads the file and passes the bytes to
 * set_xlsx_cells_bytes, here or in the office worker. That function opens a WorkbookEdit, picks
 * the sheet and takes each key through parse_a1, Sheet::cell, the formula guard and set_cell. The
 * edits stay in memory until WorkbookEdit::save, which runs once after the whole loop, so an
 * exception before it yields no package. Saving also drops stored formula results and keeps
 * relationships and content types in step with the parts.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"

#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_workbook.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {
namespace xlsx_edit {

constexpr std::string_view XLSM_REFUSAL =
    "XlsxSetCells rejects .xlsm: saving through xlsx_mutate can strip the macros (VBA). Export the values to "
    ".xlsx first, or edit the macros in the spreadsheet application.";
constexpr std::string_view TYPES_PART = "[Content_Types].xml";
constexpr std::string_view SHARED_STRINGS_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
constexpr std::string_view SHARED_STRINGS_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";

// Compares the namespace as well as the local name, so "x:row" and "row" match alike when their
// prefixes are bound to the spreadsheet namespace, and an element of another vocabulary with the
// same local name is passed over.
bool is_sml_element(const XmlNames& names, pugi::xml_node n, std::string_view local)
{
    return n.type() == pugi::node_element && XmlNames::local_of(n) == local && xlsx::is_sml(names.ns_of(n));
}

// Looks at direct children and returns the first match. With no match the result is a null node,
// on which pugixml calls are harmless: text().get() gives an empty string and iterating its
// children does nothing. Several callers rely on that.
pugi::xml_node sml_child(const XmlNames& names, pugi::xml_node parent, std::string_view local)
{
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (is_sml_element(names, c, local))
            return c;
    return {};
}

// The prefix ("x:" or "") of an element's name, for the elements made
// beside it.
std::string prefix_of(pugi::xml_node n)
{
    // The colon stays in the result so that callers can put a local name straight behind it:
    // "x:sst" gives "x:", then "x:si". An element made without its neighbour's prefix could land
    // outside the spreadsheet namespace.
    const std::string_view name = n.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string{} : std::string(name.substr(0, colon + 1));
}

std::string save_xml(pugi::xml_document& doc)
{
    // The declaration is written as read; the text is UTF-8 now.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_declaration && n.attribute("encoding"))
            n.attribute("encoding") = "UTF-8";
    std::ostringstream out;
    // Raw format adds no indentation or line breaks, which would otherwise become extra whitespace
    // in the part. The no_declaration flag keeps pugixml from adding a declaration of its own; one
    // that is a node of the tree is still written.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(out).str();
}

// A text as a cell stores it: characters XML 1.0 cannot carry as "_xHHHH_",
// and an underscore that would read as the start of such an escape as
// "_x005F_".
std::string stored_text(std::string_view text)
{
    // Shifts of 12, 8, 4 and 0 pick the four hex digits from the highest down, so the control
    // character 0x0B becomes "_x000B_".
    const auto hex4 = [](unsigned v) {
        static const char digits[] = "0123456789ABCDEF";
        std::string s = "_x";
        for (int shift = 12; shift >= 0; shift -= 4)
            s += digits[(v >> shift) & 15];
        return s + "_";
    };
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // UTF-8 would encode U+D800 to U+DFFF as ED, then A0 to BF, then a third byte. The mask
        // 0xE0 keeps the top three bits of the second byte, so ED A0 80 matches while ED 9F BF,
        // the valid U+D7FF, does not.
        if (c == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
            // A lone surrogate from JSON text: no XML part may hold one.
            out += "\xEF\xBF\xBD";
            // Together with the loop's own increment this steps over the three bytes that one
            // replacement character (U+FFFD) stands for.
            i += 2;
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += hex4(c);
        } else if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
                   is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_') {
            // Only the underscore is replaced and the rest is copied by later rounds: the literal
            // text "_x0041_" is stored as "_x005F_x0041_", which reads back as typed instead of as
            // "A". An underscore that doesn't start the full seven-character pattern is copied
            // unchanged.
            out += "_x005F_";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A formula as a cell stores it: no escapes (a formula's text is read as it
// stands), the characters XML 1.0 cannot carry left out.
std::string formula_text(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The same surrogate test as in stored_text, but here the three bytes are dropped and
        // nothing takes their place.
        if (c == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0)
            i += 2;
        else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
            out += static_cast<char>(c);
    }
    return out;
}

// The text of a string item (<si> or <is>): its own <t>, else its runs'
// texts joined, phonetic runs left out.
std::string item_text(const XmlNames& names, pugi::xml_node item)
{
    std::string out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (is_sml_element(names, c, "t")) {
            // Pieces are joined in document order, so two runs holding "=A" and "1" give "=A1".
            // The formula guard needs the joined text because it looks at the first character of
            // the whole.
            out += c.text().get();
        } else if (is_sml_element(names, c, "r")) {
            if (const pugi::xml_node t = sml_child(names, c, "t"))
                out += t.text().get();
        }
    }
    return out;
}

// The shared strings, parsed when first needed.
class SharedStrings {
public:
    // Stores the package reference and the part name without reading anything. An empty part name
    // means that the workbook has no shared string table yet. The package must outlive this
    // object.
    SharedStrings(OoxmlPackage& package, std::string part) : package_(package), part_(std::move(part)) {}

    // Indices run on from the table's own items into the added texts. With 10 items and 2 added, 0
    // to 9 come from the document, 10 and 11 from added_, and 12 gives an empty string. The
    // subtraction can't wrap, because the first test has already returned for smaller indices.
    std::string text(std::uint64_t index)
    {
        load();
        if (index < items_.size())
            return item_text(*names_, items_[index]);
        if (index - items_.size() < added_.size())
            return added_[index - items_.size()];
        return {};
    }

    // Appends without looking for an equal text, so two cells given the same text get two items.
    // The table must be loaded first, since the returned index counts its items; later additions
    // go to the end and leave earlier indices valid.
    std::uint64_t add(std::string text)
    {
        load();
        added_.push_back(std::move(text));
        return items_.size() + added_.size() - 1;
    }

    [[nodiscard]] bool grew() const { return !added_.empty(); }
    [[nodiscard]] bool is_new_part() const { return part_.empty(); }
    // The default name has to agree with the "sharedStrings.xml" target that relationships_without
    // writes, as both must lead to the same part.
    [[nodiscard]] std::string part() const { return part_.empty() ? "xl/sharedStrings.xml" : part_; }

    // The part with the added strings.
    std::string save()
    {
        // Appends added_ to the live document, so it must run once per edit; a second call would
        // append the same texts again and shift nothing back.
        load();
        pugi::xml_node root = doc_.document_element();
        const std::string prefix = prefix_of(root);
        for (const std::string& text : added_) {
            pugi::xml_node t = root.append_child((prefix + "si").c_str()).append_child((prefix + "t").c_str());
            const std::string stored = stored_text(text);
            // XML consumers may trim whitespace at the edges of a text unless xml:space says to
            // preserve it, so " total" could otherwise come back as "total".
            if (!stored.empty() && (stored.front() == ' ' || stored.back() == ' ' || stored.front() == '\n' ||
                                    stored.back() == '\n' || stored.front() == '\t' || stored.back() == '\t'))
                t.append_attribute("xml:space") = "preserve";
            t.text().set(stored.c_str());
        }
        // uniqueCount is the number of items, while count is the number of cell references to them
        // and so grows by one for each added text. With count 50, 20 items and 3 added, they
        // become 53 and 23. A table without a count gets the number of items instead.
        const auto unique = items_.size() + added_.size();
        if (pugi::xml_attribute count = root.attribute("count"))
            count = static_cast<unsigned long long>(count.as_ullong(0) + added_.size());
        else
            root.append_attribute("count") = static_cast<unsigned long long>(unique);
        if (pugi::xml_attribute u = root.attribute("uniqueCount"))
            u = static_cast<unsigned long long>(unique);
        else
            root.append_attribute("uniqueCount") = static_cast<unsigned long long>(unique);
        return save_xml(doc_);
    }

private:
    void load()
    {
        // names_ doubles as the loaded flag. Loading twice would refill items_ and replace the
        // document that its handles point into.
        if (names_)
            return;
        // A workbook without a table gets an empty one in memory. It declares the spreadsheet
        // namespace as its default, so the root check below and the unprefixed elements appended
        // by save both hold for it.
        if (part_.empty()) {
            parse_xml_part("xl/sharedStrings.xml",
                           std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst xmlns=\"") +
                               std::string(xlsx::SML) + "\" count=\"0\" uniqueCount=\"0\"/>",
                           doc_);
        } else {
            package_.read_xml(part_, doc_);
        }
        names_.emplace(doc_);
        const pugi::xml_node root = doc_.document_element();
        if (!is_sml_element(*names_, root, "sst"))
            throw OoxmlError(part() + ": not a shared string table");
        // A cell refers to a string by its position among these items, so other children of the
        // root must not be counted.
        for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling())
            if (is_sml_element(*names_, c, "si"))
                items_.push_back(c);
    }

    OoxmlPackage& package_;
    std::string part_;
    pugi::xml_document doc_;
    std::optional<XmlNames> names_;
    // Handles into doc_, valid as long as that document is neither reparsed nor destroyed.
    std::vector<pugi::xml_node> items_;
    // Texts as the caller gave them. Escaping waits until save, so text() returns an added string
    // unescaped.
    std::vector<std::string> added_;
};

// One worksheet open for edits: its rows by number, and a row's cells by
// column once the row is touched.
class Sheet {
public:
    // Parses the part and indexes its rows, but leaves the cells of each row for cell() to index
    // when the row is first touched. Throws OoxmlError when the root isn't a worksheet.
    Sheet(OoxmlPackage& package, const std::string& part) : part_(part)
    {
        package.read_xml(part, doc_);
        names_.emplace(doc_);
        root_ = doc_.document_element();
        if (!is_sml_element(*names_, root_, "worksheet"))
            throw OoxmlError(part + ": not a worksheet");
        prefix_ = prefix_of(root_);
        data_ = sml_child(*names_, root_, "sheetData");
        if (!data_) {
            // Its place in the sheet's sequence: after the elements that
            // come before it, else first.
            pugi::xml_node after;
            // The names are listed in the order the worksheet schema gives them, so the last one
            // present is the nearest predecessor. With sheetPr and cols in the part, sheetData
            // goes after cols.
            for (const char* local : {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"})
                if (const pugi::xml_node n = sml_child(*names_, root_, local))
                    after = n;
            data_ = after ? root_.insert_child_after((prefix_ + "sheetData").c_str(), after)
                          : root_.prepend_child((prefix_ + "sheetData").c_str());
        }
        std::int64_t last = 0;
        for (pugi::xml_node r = data_.first_child(); r; r = r.next_sibling()) {
            if (!is_sml_element(*names_, r, "row"))
                continue;
            std::int64_t number = r.attribute("r").as_llong(0);
            // A row may leave out its number and then follows the previous one: after row 5 it is
            // row 6. The number is written into the element because a row inserted before it later
            // would otherwise change what its position implies.
            if (number <= 0) {
                number = last + 1;
                r.remove_attribute("r");
                r.append_attribute("r") = static_cast<long long>(number);
            }
            last = number;
            rows_.emplace(number, Row{r, {}, false});
        }
    }

    const XmlNames& names() const { return *names_; }
    const std::string& prefix() const { return prefix_; }

    // The cell at (row, col), made when missing.
    pugi::xml_node cell(std::int64_t row, std::int64_t col)
    {
        // Rows and cells must stay in ascending order in the XML, so a missing one is inserted
        // before its next higher neighbour or appended when there is none. With rows 1 and 5
        // present, row 3 is placed before row 5.
        auto it = rows_.find(row);
        if (it == rows_.end()) {
            const auto next = rows_.upper_bound(row);
            pugi::xml_node node = next == rows_.end()
                                      ? data_.append_child((prefix_ + "row").c_str())
                                      : data_.insert_child_before((prefix_ + "row").c_str(), next->second.node);
            node.append_attribute("r") = static_cast<long long>(row);
            // A new row has no cells to scan, so it counts as indexed from the start.
            it = rows_.emplace(row, Row{node, {}, true}).first;
        }
        Row& r = it->second;
        // Indexing on first touch means that a large sheet with a few edited rows doesn't pay for
        // a map over all its cells.
        if (!r.indexed) {
            std::int64_t last = 0;
            for (pugi::xml_node c = r.node.first_child(); c; c = c.next_sibling()) {
                if (!is_sml_element(*names_, c, "c"))
                    continue;
                const auto [cr, cc] = xlsx::split_ref(c.attribute("r").value());
                // A cell without a usable reference takes the column after the previous cell: one
                // that follows B is column 3.
                const std::int64_t number = cc > 0 ? cc : last + 1;
                last = number;
                r.cells.emplace(number, c);
            }
            r.indexed = true;
            // The row's span hint would no longer hold.
            r.node.remove_attribute("spans");
        }
        if (const auto found = r.cells.find(col); found != r.cells.end())
            return found->second;
        const auto next = r.cells.upper_bound(col);
        pugi::xml_node c = next == r.cells.end() ? r.node.append_child((prefix_ + "c").c_str())
                                                 : r.node.insert_child_before((prefix_ + "c").c_str(), next->second);
        // The reference joins column letters and row number: row 7, column 28 gives "AB7".
        c.append_attribute("r") = (xlsx::column_letters(col) + std::to_string(row)).c_str();
        r.cells.emplace(col, c);
        return c;
    }

    // Grows the bounding box of the edited cells. The limits start at the largest integer and at
    // 0, so the first call sets both ends, and max_row_ still being 0 tells widen_dimension that
    // nothing was set.
    void touched(std::int64_t row, std::int64_t col)
    {
        min_row_ = std::min(min_row_, row);
        max_row_ = std::max(max_row_, row);
        min_col_ = std::min(min_col_, col);
        max_col_ = std::max(max_col_, col);
    }

    // The sheet's extent, widened to the cells set.
    void widen_dimension()
    {
        pugi::xml_node dim = sml_child(*names_, root_, "dimension");
        // A sheet without a dimension element isn't given one.
        if (!dim || max_row_ == 0)
            return;
        const std::string_view ref = dim.attribute("ref").value();
        const auto colon = ref.find(':');
        // With no colon, substr takes the whole text and both corners are the same cell. "B2:D10"
        // is read as row 2, column 2 and row 10, column 4.
        auto [r1, c1] = xlsx::split_ref(ref.substr(0, colon));
        auto [r2, c2] = colon == std::string_view::npos ? std::pair{r1, c1} : xlsx::split_ref(ref.substr(colon + 1));
        // If either corner can't be read the old extent is discarded, and the new one comes from
        // the edited cells alone.
        if (r1 == 0 || r2 == 0)
            r1 = r2 = c1 = c2 = 0;
        const auto lo_r = r1 == 0 ? min_row_ : std::min(r1, min_row_);
        const auto lo_c = c1 == 0 ? min_col_ : std::min(c1, min_col_);
        // The extent only grows: "A1:C10" with E12 set becomes "A1:E12", while setting B2 leaves
        // it as it was. Clearing a cell doesn't shrink it either.
        const auto hi_r = std::max(r2, max_row_);
        const auto hi_c = std::max(c2, max_col_);
        const std::string a = xlsx::column_letters(lo_c) + std::to_string(lo_r);
        const std::string b = xlsx::column_letters(hi_c) + std::to_string(hi_r);
        dim.remove_attribute("ref");
        dim.append_attribute("ref") = (a == b ? a : a + ":" + b).c_str();
    }

    std::string save() { return save_xml(doc_); }
    pugi::xml_document& doc() { return doc_; }

    // A shared formula whose leading cell is about to change: every cell of
    // its group is given its own formula, the leader's moved to its place,
    // so that none is left naming a leader that is gone.
    void unshare(pugi::xml_node leader)
    {
        // Must run before the leader is cleared, because the leader's text is the base from which
        // the formulas of the whole group are derived.
        const XmlNames& names = *names_;
        const pugi::xml_node f = sml_child(names, leader, "f");
        const std::string si = f.attribute("si").value();
        const std::string text = f.text().get();
        const auto [lead_row, lead_col] = xlsx::split_ref(leader.attribute("r").value());
        // Without a group index, a formula text or a readable position there is nothing to
        // translate from, and the sheet is left untouched.
        if (si.empty() || text.empty() || lead_row == 0)
            return;
        for (pugi::xml_node r = data_.first_child(); r; r = r.next_sibling()) {
            if (!is_sml_element(names, r, "row"))
                continue;
            for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
                if (!is_sml_element(names, c, "c"))
                    continue;
                pugi::xml_node g = sml_child(names, c, "f");
                if (!g || std::string_view(g.attribute("t").value()) != "shared" ||
                    std::string_view(g.attribute("si").value()) != si)
                    continue;
                const auto [row, col] = xlsx::split_ref(c.attribute("r").value());
                if (row == 0)
                    continue;
                // Each member's formula is the leader's, moved by the distance between the two
                // cells. For a leader in C2 and a member in C5 the offset is 3 rows and 0 columns.
                // The leader already holds its own text.
                if (c != leader)
                    g.text().set(xlsx_translate_formula(text, row - lead_row, col - lead_col).c_str());
                // Without these attributes the element is an ordinary formula that depends on no
                // group.
                g.remove_attribute("t");
                g.remove_attribute("si");
                g.remove_attribute("ref");
            }
        }
    }

private:
    // cells is keyed by column number and complete only while indexed is true; before that an
    // absent column doesn't mean an absent cell. The ordered map is what lets cell() find the next
    // higher neighbour.
    struct Row {
        pugi::xml_node node;
        std::map<std::int64_t, pugi::xml_node> cells;
        bool indexed = false;
    };

    std::string part_;
    pugi::xml_document doc_;
    std::optional<XmlNames> names_;
    pugi::xml_node root_;
    pugi::xml_node data_;
    std::string prefix_;
    // Keyed by row number. When a number occurs twice in the part, emplace keeps the first row.
    std::map<std::int64_t, Row> rows_;
    std::int64_t min_row_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_row_ = 0;
    std::int64_t min_col_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_col_ = 0;
};

// Drops the stored result of every formula cell of the parsed sheet, and
// those of the cells an array formula fills; true when one was dropped.
bool drop_formula_results(const XmlNames& names, pugi::xml_node root)
{
    // Works in two passes: the first clears cells that hold a formula and collects the ranges of
    // array formulas, the second clears cells inside those ranges, which carry a value but no
    // formula of their own. Without sheetData the node is null and both loops end at once.
    const pugi::xml_node data = sml_child(names, root, "sheetData");
    struct Range {
        std::int64_t r1, c1, r2, c2;
    };
    std::vector<Range> arrays;
    bool changed = false;
    // The type attribute describes the stored value, so it goes together with it. A cell without a
    // value is left alone and doesn't count as a change, which makes visiting a cell in both
    // passes harmless.
    const auto drop = [&](pugi::xml_node c) {
        if (const pugi::xml_node v = sml_child(names, c, "v")) {
            c.remove_child(v);
            c.remove_attribute("t");
            changed = true;
        }
    };
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
        if (!is_sml_element(names, r, "row"))
            continue;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (!is_sml_element(names, c, "c"))
                continue;
            const pugi::xml_node f = sml_child(names, c, "f");
            if (!f)
                continue;
            drop(c);
            if (std::string_view(f.attribute("t").value()) == "array") {
                const std::string_view ref = f.attribute("ref").value();
                const auto colon = ref.find(':');
                const auto [r1, c1] = xlsx::split_ref(ref.substr(0, colon));
                const auto [r2, c2] = colon == std::string_view::npos ? std::pair{r1, c1} : xlsx::split_ref(ref.substr(colon + 1));
                // A one-cell array was already handled by the drop above and needs no second pass.
                // The corners are sorted, so "C5:A1" is kept as rows 1 to 5 and columns 1 to 3.
                if (r1 > 0 && r2 > 0 && (r1 != r2 || c1 != c2))
                    arrays.push_back({std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)});
            }
        }
    }
    if (arrays.empty())
        return changed;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
        if (!is_sml_element(names, r, "row"))
            continue;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (!is_sml_element(names, c, "c"))
                continue;
            const auto [row, col] = xlsx::split_ref(c.attribute("r").value());
            for (const Range& a : arrays)
                if (row >= a.r1 && row <= a.r2 && col >= a.c1 && col <= a.c2) {
                    drop(c);
                    break;
                }
        }
    }
    return changed;
}

// A sheet part's text may hold a formula: an <f> element, of any prefix.
bool may_hold_formula(std::string_view text)
{
    // A cheap scan that spares save() from parsing sheets without formulas. A tag named "f" or
    // "x:f" passes and one named "font" doesn't. Ordinary text that happens to contain ":f "
    // passes as well, which costs a parse and changes no result.
    for (std::size_t at = text.find("f"); at != std::string_view::npos; at = text.find('f', at + 1)) {
        if (at == 0 || at + 1 >= text.size())
            continue;
        const char before = text[at - 1];
        const char after = text[at + 1];
        if ((before == '<' || before == ':') && (after == '>' || after == ' ' || after == '/'))
            return true;
    }
    return false;
}

// The whole edit of one workbook.
class WorkbookEdit {
public:
    explicit WorkbookEdit(std::string_view data) : package_(data)
    {
        // The workbook has to be read first, since it supplies the name of the shared strings
        // part.
        book_ = xlsx::read_workbook(package_, workbook_doc_);
        strings_.emplace(package_, book_.shared_strings_part);
    }

    const xlsx::Workbook& book() const { return book_; }
    OoxmlPackage& package() { return package_; }

    // The index must be valid for book().sheets. This has to run before sheet() or save(), both of
    // which use sheet_ without checking that it is set.
    void open_sheet(std::size_t index)
    {
        sheet_index_ = index;
        sheet_.emplace(package_, book_.sheets[index].part);
    }
    Sheet& sheet() { return *sheet_; }
    SharedStrings& strings() { return *strings_; }

    /// After save(): a formula's stored result was dropped, in any sheet.
    [[nodiscard]] bool results_dropped() const noexcept { return results_dropped_; }

    // Collects the changed parts and hands them to the package in one write. Meant to be called
    // once, after the last edit, because it also alters the documents it serialises.
    std::string save()
    {
        // A deque doesn't move its elements when it grows at the end. In a vector, reallocation
        // would move the strings, and views of short ones stored inside the string object would
        // dangle.
        std::deque<std::string> texts; // the changes' bytes, which the changes borrow
        std::vector<OoxmlChange> changes;
        const auto change = [&](std::string name, std::string text) {
            texts.push_back(std::move(text));
            changes.push_back({std::move(name), std::string_view(texts.back())});
        };
        // The dimension and the dropped results must both be settled before the sheet is
        // serialised below.
        sheet_->widen_dimension();
        {
            const XmlNames& names = sheet_->names();
            results_dropped_ = drop_formula_results(names, sheet_->doc().document_element());
        }
        change(book_.sheets[sheet_index_].part, sheet_->save());
        // Formulas on other sheets may refer to the edited cells, so their stored results can be
        // out of date too. Each sheet's document lives for one round of the loop, so the parsed
        // trees don't pile up in memory.
        for (std::size_t i = 0; i < book_.sheets.size(); ++i) {
            const auto& entry = book_.sheets[i];
            if (i == sheet_index_ || entry.chart)
                continue;
            const std::string text = package_.read(entry.part);
            if (!may_hold_formula(text))
                continue;
            pugi::xml_document doc;
            parse_xml_part(entry.part, text, doc);
            const XmlNames names(doc);
            // A sheet in which nothing was dropped isn't added to the changes.
            if (drop_formula_results(names, doc.document_element())) {
                results_dropped_ = true;
                change(entry.part, save_xml(doc));
            }
        }
        // Has to come before the workbook document is serialised in the next statement.
        mark_full_recalculation();
        change(std::string(xlsx::WORKBOOK_PART), save_xml(workbook_doc_));
        // New strings in an existing table only change that part. A table that didn't exist before
        // must also be registered in the relationships and content types, or readers wouldn't find
        // it.
        const bool new_strings = strings_->grew() && strings_->is_new_part();
        if (strings_->grew())
            change(strings_->part(), strings_->save());
        // The calculation chain lists formula cells and could now name cells without a formula. It
        // is optional, and spreadsheet applications rebuild it. If the workbook names none, the
        // conventional path is tried.
        std::string chain = book_.calc_chain_part;
        if (chain.empty() && package_.contains("xl/calcChain.xml"))
            chain = "xl/calcChain.xml";
        if (!chain.empty() && package_.contains(chain))
            changes.push_back({chain, std::nullopt});
        // Depends on the chain being named rather than on its part being present, so a
        // relationship to an absent chain is removed as well.
        if (new_strings || !chain.empty()) {
            change(workbook_rels_part(), relationships_without(chain, new_strings));
            change(std::string(TYPES_PART), content_types_without(chain, new_strings ? strings_->part() : ""));
        }
        return package_.write(changes);
    }

private:
    static std::string workbook_rels_part() { return "xl/_rels/workbook.xml.rels"; }

    // The workbook's calculation settings ask for a full recalculation when
    // it is next opened.
    void mark_full_recalculation()
    {
        const XmlNames names(workbook_doc_);
        pugi::xml_node root = workbook_doc_.document_element();
        if (!is_sml_element(names, root, "workbook"))
            return;
        pugi::xml_node calc = sml_child(names, root, "calcPr");
        if (!calc) {
            // As with sheetData, the names follow the schema's order, so calcPr lands after the
            // last predecessor present.
            pugi::xml_node after;
            for (const char* local : {"fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews",
                                      "sheets", "functionGroups", "externalReferences", "definedNames"})
                if (const pugi::xml_node n = sml_child(names, root, local))
                    after = n;
            const std::string name = prefix_of(root) + "calcPr";
            calc = after ? root.insert_child_after(name.c_str(), after) : root.prepend_child(name.c_str());
        }
        // Removing first avoids a duplicate attribute and replaces whatever value was there.
        calc.remove_attribute("fullCalcOnLoad");
        calc.append_attribute("fullCalcOnLoad") = "1";
    }

    // The workbook's relationships without the one to `removed`, with one to
    // the new shared strings part when `add_strings`.
    std::string relationships_without(const std::string& removed, bool add_strings)
    {
        pugi::xml_document doc;
        const std::string part = workbook_rels_part();
        // A workbook without a relationships part starts from an empty root in the package
        // relationships namespace.
        if (package_.contains(part))
            package_.read_xml(part, doc);
        else
            parse_xml_part(part, "<Relationships xmlns=\"" + std::string(ooxml_ns::PKG_RELS) + "\"/>", doc);
        pugi::xml_node root = doc.document_element();
        const std::vector<OoxmlRelationship> rels = package_.relationships(xlsx::WORKBOOK_PART);
        std::vector<std::string> ids;
        for (const auto& rel : rels) {
            // The id of a removed relationship is kept in this list as well, so the new one can't
            // take it over.
            ids.push_back(rel.id);
            // The match is made on the resolved part name, then carried to the XML by id, because
            // a Target in the document may be written relative to the workbook.
            if (!removed.empty() && rel.part == removed)
                for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling())
                    if (std::string_view(n.attribute("Id").value()) == rel.id) {
                        root.remove_child(n);
                        break;
                    }
        }
        if (add_strings) {
            std::string id;
            for (int k = 1;; ++k) {
                // Starts above the number of relationships and counts up until an id is free: with
                // 5 of them it tries rId6, then rId7 if that is taken.
                id = "rId" + std::to_string(rels.size() + static_cast<std::size_t>(k));
                if (std::find(ids.begin(), ids.end(), id) == ids.end())
                    break;
            }
            pugi::xml_node rel = root.append_child((prefix_of(root) + "Relationship").c_str());
            rel.append_attribute("Id") = id.c_str();
            rel.append_attribute("Type") = std::string(SHARED_STRINGS_REL).c_str();
            // Relative to the workbook part's folder, so it resolves to xl/sharedStrings.xml.
            rel.append_attribute("Target") = "sharedStrings.xml";
        }
        return save_xml(doc);
    }

    std::string content_types_without(const std::string& removed, const std::string& added)
    {
        pugi::xml_document doc;
        package_.read_xml(TYPES_PART, doc);
        pugi::xml_node root = doc.document_element();
        // Part names in an Open Packaging package are equivalent regardless of ASCII case, so an
        // exact comparison could leave an entry for a removed part behind.
        const auto same_part = [](std::string_view a, std::string_view b) {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                    return false;
            return true;
        };
        for (pugi::xml_node n = root.first_child(); n;) {
            // The successor is fetched before a possible removal, since a removed node can no
            // longer lead to it.
            const pugi::xml_node next = n.next_sibling();
            // Content types name parts with a leading slash, while the package paths used here
            // have none.
            if (!removed.empty() && XmlNames::local_of(n) == "Override" &&
                same_part(n.attribute("PartName").value(), "/" + removed))
                root.remove_child(n);
            n = next;
        }
        if (!added.empty()) {
            pugi::xml_node o = root.append_child((prefix_of(root) + "Override").c_str());
            o.append_attribute("PartName") = ("/" + added).c_str();
            o.append_attribute("ContentType") = std::string(SHARED_STRINGS_TYPE).c_str();
        }
        return save_xml(doc);
    }

    // strings_ keeps a reference to this member, so it is declared first and destroyed last.
    OoxmlPackage package_;
    pugi::xml_document workbook_doc_;
    xlsx::Workbook book_;
    std::optional<SharedStrings> strings_;
    // Empty until open_sheet succeeds.
    std::optional<Sheet> sheet_;
    std::size_t sheet_index_ = 0;
    bool results_dropped_ = false;
};

// A number as a cell stores it: integers exactly, other numbers in their
// shortest round-trip form.
std::string number_text(const json::value& v)
{
    // Both integer kinds are written without going through double, which can't hold every integer
    // beyond 2 to the power of 53.
    if (v.is_int64())
        return std::to_string(v.get_int64());
    if (v.is_uint64())
        return std::to_string(v.get_uint64());
    const double d = v.get_double();
    char buf[64];
    // The comparison turns negative zero into plain "0". The shortest form of 0.1 is "0.1", and
    // that of 1e21 is "1e+21"; 64 bytes hold any such result.
    const auto r = std::to_chars(buf, buf + sizeof buf, d == 0 ? 0.0 : d);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Empties the cell's value, keeping its style and its place.
void clear_cell(const XmlNames& names, pugi::xml_node c)
{
    for (pugi::xml_node n = c.first_child(); n;) {
        const pugi::xml_node next = n.next_sibling();
        if (is_sml_element(names, n, "f") || is_sml_element(names, n, "v") || is_sml_element(names, n, "is"))
            c.remove_child(n);
        n = next;
    }
    // A leftover type would misdescribe the next value: a number under "s" would be taken as a
    // shared string index. The other two point to metadata that belonged to the old value.
    c.remove_attribute("t");
    c.remove_attribute("vm");
    c.remove_attribute("cm");
}

// Rejects arrays and objects before touching the cell, then releases a shared formula group,
// clears the cell and writes the new content. ref serves the error message only.
void set_cell(WorkbookEdit& edit, pugi::xml_node c, const json::value& value, std::string_view ref)
{
    Sheet& sheet = edit.sheet();
    const XmlNames& names = sheet.names();
    if (value.is_array() || value.is_object())
        throw std::runtime_error("cannot set " + common::py_repr(ref) + " to " + json::serialize(value) +
                                 ": a cell holds a number, a text, a boolean or nothing");
    // In a shared group the leader is the cell that carries the text. Overwriting a member with an
    // empty formula element affects no other cell, so the group is left as it is.
    if (const pugi::xml_node f = sml_child(names, c, "f");
        f && std::string_view(f.attribute("t").value()) == "shared" && *f.text().get() != '\0')
        sheet.unshare(c);
    clear_cell(names, c);
    const std::string& p = sheet.prefix();
    // A cell's value and formula stand before its extension list.
    const pugi::xml_node ext = sml_child(names, c, "extLst");
    // New children go before the extension list when there is one, otherwise to the end.
    const auto add = [&](const char* local) {
        const std::string name = p + local;
        return ext ? c.insert_child_before(name.c_str(), ext) : c.append_child(name.c_str());
    };
    // A JSON null ends here: the cell stays, emptied but with its style, and the caller still
    // counts it as applied.
    if (value.is_null())
        return;
    if (value.is_bool()) {
        c.append_attribute("t") = "b";
        add("v").text().set(value.get_bool() ? "1" : "0");
    } else if (value.is_number()) {
        add("v").text().set(number_text(value).c_str());
    } else {
        const std::string_view text = value.get_string();
        // "=A1+1" is stored as the formula "A1+1" with no value, leaving the result to the
        // application. A lone "=" has nothing behind it and is stored as text.
        if (text.size() > 1 && text.front() == '=') {
            add("f").text().set(formula_text(text.substr(1)).c_str());
        } else {
            const std::uint64_t index = edit.strings().add(std::string(text));
            c.append_attribute("t") = "s";
            add("v").text().set(std::to_string(index).c_str());
        }
    }
}

} // namespace xlsx_edit
} // namespace

// Accepts optional "$" signs, letters in either case and digits, with surrounding whitespace
// stripped. "$AB$12" gives column 1 * 26 + 2 = 28 and the pair {12, 28}, row first. Ranges and
// sheet-qualified references throw, because the scan must reach the end of the text.
std::pair<std::int64_t, std::int64_t> parse_a1(std::string_view ref)
{
    const std::string trimmed = common::strip(ref);
    const auto invalid = [&] { return XlsxSetError("Invalid A1 reference: " + common::py_repr(ref)); };
    std::size_t i = 0;
    if (i < trimmed.size() && trimmed[i] == '$')
        ++i;
    const std::size_t letters = i;
    std::int64_t col = 0;
    // Dividing by 32 leaves room for one more step of times 26 plus 26, or times 10 plus 9,
    // without overflow. An overlong reference sticks at a huge number that the caller's row and
    // column limits then reject.
    constexpr std::int64_t SATURATED = std::numeric_limits<std::int64_t>::max() / 32;
    for (; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            break;
        col = std::min(col * 26 + (c - 'A' + 1), SATURATED);
    }
    if (i == letters)
        throw invalid();
    if (i < trimmed.size() && trimmed[i] == '$')
        ++i;
    const std::size_t digits = i;
    std::int64_t row = 0;
    for (; i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9'; ++i)
        row = std::min(row * 10 + (trimmed[i] - '0'), SATURATED);
    if (i == digits || i != trimmed.size() || row < 1 || col < 1)
        throw invalid();
    return {row, col};
}

namespace {
namespace xlsx_edit {

// _cell_has_formula: the cell holds a formula, or a text beginning with "=".
bool _cell_has_formula(WorkbookEdit& edit, pugi::xml_node c)
{
    if (!c)
        return false;
    const XmlNames& names = edit.sheet().names();
    // Checked first because it holds whatever the cell's type is. A cell that Sheet::cell has just
    // made has neither a formula nor a type and ends as false.
    if (sml_child(names, c, "f"))
        return true;
    const std::string_view type = c.attribute("t").value();
    std::string text;
    if (type == "s") {
        const pugi::xml_node v = sml_child(names, c, "v");
        if (!v)
            return false;
        const std::string_view index = v.text().get();
        std::uint64_t i = 0;
        // The whole text must be consumed as digits; "12x" isn't an index, and the cell then
        // counts as having no formula.
        if (std::from_chars(index.data(), index.data() + index.size(), i).ptr != index.data() + index.size())
            return false;
        text = edit.strings().text(i);
    } else if (type == "inlineStr") {
        if (const pugi::xml_node is = sml_child(names, c, "is"))
            text = item_text(names, is);
    } else if (type == "str") {
        text = sml_child(names, c, "v").text().get();
    }
    return text.starts_with('=');
}

} // namespace xlsx_edit
} // namespace

// Works on bytes alone and touches no file. An empty sheet name selects the active sheet. Without
// force, a single formula among the targets makes the whole call throw, and no package is
// produced.
XlsxCellsWrite set_xlsx_cells_bytes(std::string_view data, const json::object& cells, std::string_view sheet,
                                    bool force)
{
    using namespace xlsx_edit;
    std::optional<WorkbookEdit> edit;
    try {
        edit.emplace(data);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so it isn't reported as a workbook
        // that can't be opened.
        throw;
    } catch (const std::exception& e) {
        throw XlsxSetError(std::string("Failed to open workbook: ") + e.what());
    }
    const xlsx::Workbook& book = edit->book();
    std::size_t index = book.active;
    if (!sheet.empty()) {
        // The size of the list serves as the "not found" mark. Names are compared exactly,
        // including case.
        index = book.sheets.size();
        for (std::size_t i = 0; i < book.sheets.size(); ++i)
            if (book.sheets[i].name == sheet) {
                index = i;
                break;
            }
        if (index == book.sheets.size()) {
            std::string names = "[";
            for (std::size_t i = 0; i < book.sheets.size(); ++i)
                names += (i > 0 ? ", " : "") + common::py_repr(book.sheets[i].name);
            throw XlsxSetError("sheet " + common::py_repr(sheet) + " not found; available: " + names + "]");
        }
    }
    // Reached with an empty list when no sheet name was given; it has to stand before the indexing
    // below.
    if (book.sheets.empty())
        throw std::runtime_error("the workbook has no sheet to set cells on");
    if (book.sheets[index].chart)
        throw std::runtime_error("the sheet " + common::py_repr(book.sheets[index].name) +
                                 " is a chart sheet and holds no cells");
    try {
        edit->open_sheet(index);
    } catch (const OoxmlError& e) {
        throw XlsxSetError(std::string("Failed to open workbook: ") + e.what());
    }
    std::vector<std::string> blocked;
    std::int64_t applied = 0;
    // Keys such as "A1", "a1" and "$A$1" are distinct but name the same cell. They are applied in
    // turn, the last one wins and each adds to applied. If the first sets a formula, the next is
    // blocked unless force is set.
    for (const auto& entry : cells) {
        const std::string_view ref = entry.key();
        const auto [row, col] = parse_a1(ref);
        if (row > xlsx::MAX_ROW)
            throw std::runtime_error("cell " + common::py_repr(ref) + " lies past the sheet's last row (" +
                                     std::to_string(xlsx::MAX_ROW) + ")");
        if (col > xlsx::MAX_COL)
            throw std::runtime_error("cell " + common::py_repr(ref) + " lies past the sheet's last column (XFD)");
        const pugi::xml_node c = edit->sheet().cell(row, col);
        if (_cell_has_formula(*edit, c) && !force) {
            // Carries on after a refusal so that the error can list all blocked cells at once, not
            // just the first.
            blocked.emplace_back(ref);
            continue;
        }
        set_cell(*edit, c, entry.value(), ref);
        edit->sheet().touched(row, col);
        ++applied;
    }
    // Other cells may already be changed in memory by now. Throwing before save discards them
    // along with edit.
    if (!blocked.empty()) {
        std::string list;
        for (std::size_t i = 0; i < blocked.size(); ++i)
            list += (i > 0 ? ", " : "") + blocked[i];
        throw XlsxSetError("Refusing to overwrite formula cells without force=true: " + list);
    }
    XlsxCellsWrite out;
    out.sheet = book.sheets[index].name;
    out.applied = applied;
    out.package = edit->save();
    // Has a meaningful value only after save(), which is what drops the results.
    out.formula_results_cleared = edit->results_dropped();
    return out;
}

// Runs the checks that need no file contents first, then reads, edits and saves. The document is
// written back after the edit has succeeded, so an error before that leaves the file as it was.
json::object set_xlsx_cells(const std::filesystem::path& path, const json::object& cells, std::string_view sheet,
                            bool force)
{
    using namespace xlsx_edit;
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    std::string ext;
    // "Report.XLSX" gives ".xlsx". A name whose only dot comes first, such as ".xlsx", or one that
    // ends in a dot has no extension here and is refused below.
    if (dot != std::string::npos && dot != 0 && dot + 1 != name.size())
        for (const char c : std::string_view(name).substr(dot))
            ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".xlsm")
        throw XlsxSetError(std::string(XLSM_REFUSAL));
    if (ext != ".xlsx")
        throw XlsxSetError("XlsxSetCells only supports .xlsx files");
    if (cells.empty())
        throw XlsxSetError("cells must be a non-empty object of A1 \u2192 value");
    if (static_cast<std::int64_t>(cells.size()) > XLSX_SET_CELLS_MAX)
        throw XlsxSetError("cells exceeds cap of " + std::to_string(XLSX_SET_CELLS_MAX) + " per call");
    try {
        (void)libzip_api();
    } catch (const std::runtime_error& e) {
        throw XlsxSetError(std::string("XLSX workbook writer is not installed (") + e.what() + ")");
    }
    // Declared before data, so it is released after the bytes are, and it covers the edit and the
    // save as well as the read.
    DocMemoryHold hold;
    std::string data;
    try {
        data = read_workspace_document(path, &hold);
    } catch (const std::exception& e) {
        throw XlsxSetError(std::string("Failed to open workbook: ") + e.what());
    }
    // Under the backend's XML budget, else in the office worker
    // (office_worker.hpp).
    const XlsxCellsWrite done =
        within_xml_budget_or(data.size(), [&] { return set_xlsx_cells_bytes(data, cells, sheet, force); },
                             [&] { return set_xlsx_cells_in_worker(data, cells, sheet, force); },
                             xml_part_past_in_process_budget(data, "xl/worksheets/"));
    save_workspace_document(path, done.package);
    json::object result;
    result["ok"] = true;
    result["sheet"] = done.sheet;
    result["applied"] = done.applied;
    result["force"] = force;
    // Read shows a formula whose stored result is gone as its formula; the
    // agent is told, so that it does not take the formulas for the data.
    if (done.formula_results_cleared)
        result["note"] = FORMULA_RESULTS_NOTE;
    return result;
}

} // namespace quorv_ai_agent_vyn::mcp_os
