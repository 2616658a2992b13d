/*
 * Turns the workbook part and its relationships into a sheet list with the places of the styles,
 * strings and calculation chain, converts cell references, and runs expat over one part at a time.
 * The workbook is small enough to be held as a pugixml tree, whose nodes the sheet entries keep,
 * while XmlStream parses a part chunk by chunk as the package inflates it. Its handlers cannot
 * return an error through expat, so they set a flag and halt the parser; run() then turns the flag
 * into an exception or a quiet end.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_workbook.hpp"

#include <expat.h>

#include <new>

namespace quorv_ai_agent_vyn::mcp_os::xlsx {

namespace {

// Expat's namespace-aware names: the URI, this separator, the local name.
constexpr char NS_SEPARATOR = '\x01';

// Both views point into expat's own name, so they last no longer than the callback. A name without
// the separator belongs to no namespace and comes back with an empty first half.
std::pair<std::string_view, std::string_view> split_name(const char* name)
{
    const std::string_view n(name);
    const auto at = n.find(NS_SEPARATOR);
    if (at == std::string_view::npos)
        return {{}, n};
    return {n.substr(0, at), n.substr(at + 1)};
}

// An absent attribute reads as an empty string and so counts as false.
bool is_true(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

// The pugixml element of the spreadsheet namespace and `local` among
// `parent`'s children.
pugi::xml_node sml_child(const XmlNames& names, pugi::xml_node parent, std::string_view local)
{
    // Looks at direct children and returns the first match; an element with the same local name in
    // a foreign namespace is passed over.
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && XmlNames::local_of(c) == local && is_sml(names.ns_of(c)))
            return c;
    return {};
}

// Thrown by run() to itself, to unwind out of package.stream() after stop(). It never leaves
// run().
struct StopPass {};

} // namespace

std::int64_t column_number(std::string_view letters) noexcept
{
    // XFD, the last column, has three letters, so longer input is no column and the sum below
    // cannot overflow.
    if (letters.empty() || letters.size() > 3)
        return 0;
    std::int64_t col = 0;
    for (const char c : letters) {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (u < 'A' || u > 'Z')
            return 0;
        // Base 26 with digits 1 to 26 and no zero: "AB" gives 1 * 26 + 2 = 28.
        col = col * 26 + (u - 'A' + 1);
    }
    // Three letters can still pass the last column: "XFE" comes to 16385 and yields 0.
    return col <= MAX_COL ? col : 0;
}

std::string column_letters(std::int64_t col)
{
    std::string out;
    while (col > 0) {
        // The digits run from 1 to 26, so one is taken off before dividing. For 28, 27 % 26 = 1
        // gives B and 27 / 26 = 1 leaves A, hence "AB"; 26 gives Z and stops. Zero or less gives
        // an empty string.
        const std::int64_t rem = (col - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        col = (col - 1) / 26;
    }
    return out;
}

// Accepts a dollar sign before either half, so "$B$3" and "b3" both give (3, 2). Anything after
// the digits, such as the colon of a range, makes the whole reference invalid.
std::pair<std::int64_t, std::int64_t> split_ref(std::string_view ref) noexcept
{
    std::size_t i = 0;
    if (i < ref.size() && ref[i] == '$')
        ++i;
    const std::size_t letters = i;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')))
        ++i;
    const std::int64_t col = column_number(ref.substr(letters, i - letters));
    if (i < ref.size() && ref[i] == '$')
        ++i;
    if (col == 0 || i == ref.size())
        return {0, 0};
    std::int64_t row = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9')
            return {0, 0};
        row = row * 10 + (ref[i] - '0');
        // Tested after each digit, so a long run of digits is refused before the number can
        // overflow.
        if (row > MAX_ROW)
            return {0, 0};
    }
    if (row < 1)
        return {0, 0};
    return {row, col};
}

// The sheet entries hold nodes of `doc`, so the document must outlive the returned Workbook and
// must not be loaded again while they are in use.
Workbook read_workbook(OoxmlPackage& package, pugi::xml_document& doc)
{
    const std::string part(WORKBOOK_PART);
    package.read_xml(WORKBOOK_PART, doc);
    const XmlNames names(doc);
    Workbook book;
    std::unordered_map<std::string, OoxmlRelationship> rels;
    for (auto& rel : package.relationships(WORKBOOK_PART)) {
        const std::string_view type = rel.type;
        // The first usable relationship of each kind wins. Matching the end of the type accepts
        // both the transitional and the strict URIs.
        if (!rel.external && !rel.part.empty() && package.contains(rel.part)) {
            if (type.ends_with("/styles") && book.styles_part.empty())
                book.styles_part = rel.part;
            else if (type.ends_with("/sharedStrings") && book.shared_strings_part.empty())
                book.shared_strings_part = rel.part;
            else if (type.ends_with("/calcChain") && book.calc_chain_part.empty())
                book.calc_chain_part = rel.part;
        }
        // External and dangling relationships are kept too, so that a sheet using one is refused
        // below. The move comes last because `type` views a string inside `rel`.
        rels.emplace(rel.id, std::move(rel));
    }
    const pugi::xml_node root = doc.document_element();
    // A workbook element of no spreadsheet namespace lists no sheets.
    if (!(XmlNames::local_of(root) == "workbook" && is_sml(names.ns_of(root))))
        return book;
    if (const pugi::xml_node pr = sml_child(names, root, "workbookPr"))
        book.date1904 = is_true(pr.attribute("date1904").value());
    std::size_t active_tab = 0;
    if (const pugi::xml_node views = sml_child(names, root, "bookViews"))
        if (const pugi::xml_node view = sml_child(names, views, "workbookView"))
            active_tab = static_cast<std::size_t>(view.attribute("activeTab").as_ullong(0));
    // Counts every listed sheet, the skipped kinds included, because activeTab does too. With a
    // dialog sheet, A and B and activeTab 2, B is reached when one sheet has been kept, so
    // `active` becomes 1.
    std::size_t listed = 0;
    if (const pugi::xml_node sheets = sml_child(names, root, "sheets")) {
        for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
            if (s.type() != pugi::node_element || XmlNames::local_of(s) != "sheet" || !is_sml(names.ns_of(s)))
                continue;
            const std::string name = s.attribute("name").value();
            const pugi::xml_attribute id = names.attr(s, ooxml_ns::R, "id");
            const auto rel = rels.find(id.value());
            // Checked before the kind of sheet, so even a sheet that would be skipped must name an
            // existing part.
            if (rel == rels.end() || rel->second.external || rel->second.part.empty() ||
                !package.contains(rel->second.part))
                throw OoxmlError(part + ": the sheet '" + name + "' names no part of the package");
            const std::string_view type = rel->second.type;
            const bool chart = type.ends_with("/chartsheet");
            if (listed++ == active_tab)
                book.active = book.sheets.size();
            // Dialog and macro sheets hold no grid of this reader's kind.
            if (!chart && !type.ends_with("/worksheet"))
                continue;
            book.sheets.push_back({name, rel->second.part, chart, s});
        }
    }
    // Reached when activeTab is past the list or when no kept sheet follows a skipped active one.
    // In a book without sheets 0 names no entry, so callers must test for that.
    if (book.active >= book.sheets.size())
        book.active = 0;
    // The styles and strings parts where a producer left no relationship.
    if (book.styles_part.empty() && package.contains("xl/styles.xml"))
        book.styles_part = "xl/styles.xml";
    if (book.shared_strings_part.empty() && package.contains("xl/sharedStrings.xml"))
        book.shared_strings_part = "xl/sharedStrings.xml";
    return book;
}

// --- The expat pass ------------------------------------------------------------------

struct XmlStream::Callbacks {
    static void start(void* self, const XML_Char* name, const XML_Char** attrs)
    {
        auto* s = static_cast<XmlStream*>(self);
        const auto [ns, local] = split_name(name);
        s->on_start(ns, local, attrs);
    }
    static void end(void* self, const XML_Char* name)
    {
        auto* s = static_cast<XmlStream*>(self);
        const auto [ns, local] = split_name(name);
        s->on_end(ns, local);
    }
    static void text(void* self, const XML_Char* data, int len)
    {
        // Expat may deliver one run of text in several calls, so a handler has to append the
        // pieces. The data has no terminating null.
        static_cast<XmlStream*>(self)->on_text(std::string_view(data, static_cast<std::size_t>(len)));
    }
    static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        auto* s = static_cast<XmlStream*>(self);
        s->doctype_ = true;
        // XML_FALSE makes the halt final: the parse call returns an error, and check() reads the
        // flag to learn why.
        XML_StopParser(static_cast<XML_Parser>(s->parser_), XML_FALSE);
    }
    static void entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*)
    {
        doctype(self, nullptr, nullptr, nullptr, 0);
    }
};

// Expat may still deliver a callback after this, such as the end of an empty element halted at its
// start, so handlers must tolerate one.
void XmlStream::stop()
{
    stopped_ = true;
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void XmlStream::fail(std::string message)
{
    // The first message is kept, since later ones may merely follow from it.
    if (failure_.empty())
        failure_ = std::move(message);
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

// Gives an empty view for a missing attribute as for an empty one. An attribute with a prefix
// arrives as URI, separator and local name, so a plain `name` matches unprefixed ones.
std::string_view XmlStream::attr(const char** attrs, std::string_view name) noexcept
{
    for (; attrs != nullptr && attrs[0] != nullptr; attrs += 2)
        if (name == attrs[0])
            return attrs[1];
    return {};
}

void XmlStream::run(OoxmlPackage& package, std::string_view part)
{
    XML_Parser parser = XML_ParserCreateNS(nullptr, NS_SEPARATOR);
    if (parser == nullptr)
        throw std::bad_alloc();
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } free_parser{parser};
    parser_ = parser;
    // Cleared on each run, so that one object can go through several parts; state of a derived
    // class is not touched.
    stopped_ = false;
    doctype_ = false;
    failure_.clear();
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Callbacks::start, &Callbacks::end);
    XML_SetCharacterDataHandler(parser, &Callbacks::text);
    XML_SetStartDoctypeDeclHandler(parser, &Callbacks::doctype);
    XML_SetEntityDeclHandler(parser, &Callbacks::entity);
    const std::string name(part);
    // The order matters: a deliberate halt also looks like an error to expat, so the flags are
    // read before its error code. A DOCTYPE or a failure outranks stop().
    const auto check = [&](XML_Status status) {
        if (status == XML_STATUS_OK)
            return;
        if (doctype_)
            throw OoxmlError(name + ": a DOCTYPE is not allowed");
        if (!failure_.empty())
            throw OoxmlError(name + ": " + failure_);
        if (stopped_)
            throw StopPass{};
        if (XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY)
            throw std::bad_alloc();
        throw OoxmlError(name + ": " + XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(parser)));
    };
    try {
        package.stream(part, [&](std::string_view chunk) {
            check(XML_Parse(parser, chunk.data(), static_cast<int>(chunk.size()), XML_FALSE));
        });
        // Tells expat that the input has ended; an empty part or an element left open is reported
        // here.
        check(XML_Parse(parser, nullptr, 0, XML_TRUE));
    } catch (const StopPass&) {
        // Left early on purpose: the rest of the part is never inflated.
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os::xlsx
