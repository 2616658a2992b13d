// The package layer of every office reader and writer: DOCX, XLSX and PPTX
// files are ZIP packages of XML parts, related by relationship parts and
// typed by "[Content_Types].xml".
//
// A package is opened from memory once and listed; members are read whole
// or streamed, and every read counts what it inflates, whatever the ZIP
// directory claims: a part stops at OOXML_MAX_PART_BYTES, the package at
// OOXML_MAX_PACKAGE_BYTES, so a ZIP bomb costs a bounded amount of memory.
// Every failure is an OoxmlError whose text names the part.
//
// XML parts are parsed by pugixml, which expands no entity beyond the five
// predefined ones and numeric references; a part that carries a DOCTYPE is
// refused before the parser sees it. Elements and attributes are matched by
// namespace and local name (XmlNames), never by prefix, since any prefix may
// be bound to any namespace. Walks over parsed parts are iterative or depth
// bounded: a part may nest elements a hundred thousand deep.
//
// Memory: under an XmlMemoryBudget every pugixml allocation of the thread
// (the texts read for parsing and the parsed trees) is counted, and one that
// would pass the budget is refused; the parse that meets the refusal fails
// with an OoxmlError "<part>: too large to read", and the budget reports
// that it was met, so a caller can tell a document too large for the budget
// from a damaged one whatever its reader made of the failure.
//
// Threads: a package belongs to the thread that uses it; separate packages
// may be used at once on different threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"

struct zip;

namespace quorv_ai_agent_vyn::mcp_os {

inline constexpr std::uint64_t OOXML_MAX_PART_BYTES = std::uint64_t{256} << 20;
inline constexpr std::uint64_t OOXML_MAX_PACKAGE_BYTES = std::uint64_t{1} << 30;

/// The XML memory an office read or edit may hold in the backend itself
/// (texts and trees together) whatever its size: a document past it is
/// read in the office worker instead (office_worker.hpp).
/// A report of 2,000 pages with tables holds about 38 MB at its peak.
inline constexpr std::size_t OOXML_IN_PROCESS_XML_BUDGET = std::size_t{48} << 20;
/// A large document may hold this much XML memory per byte of its own
/// size (a 30 MB workbook's sheet tree takes a few hundred MB), up to
/// OOXML_IN_PROCESS_XML_BUDGET_MAX, and always within what the process's
/// document memory (doc_memory.hpp) has left beside the other calls in
/// flight: that budget, not the file's size, bounds the backend.
inline constexpr std::size_t OOXML_IN_PROCESS_XML_PER_BYTE = 16;
inline constexpr std::size_t OOXML_IN_PROCESS_XML_BUDGET_MAX = DOC_MEMORY_BUDGET;

/// The in-process XML budget of one call on a document of `size` bytes:
/// the fixed budget, or OOXML_IN_PROCESS_XML_PER_BYTE times the size when
/// that is larger, at most OOXML_IN_PROCESS_XML_BUDGET_MAX.
[[nodiscard]] constexpr std::size_t in_process_xml_budget(std::size_t size) noexcept
{
    const std::size_t scaled =
        size > OOXML_IN_PROCESS_XML_BUDGET_MAX / OOXML_IN_PROCESS_XML_PER_BYTE
            ? OOXML_IN_PROCESS_XML_BUDGET_MAX
            : size * OOXML_IN_PROCESS_XML_PER_BYTE;
    return scaled > OOXML_IN_PROCESS_XML_BUDGET ? scaled : OOXML_IN_PROCESS_XML_BUDGET;
}

/// For the scope's life, this thread's pugixml allocations count against
/// `limit` bytes, and against `shared_limit` together with what every other
/// budget's scope and every document reservation (doc_memory.hpp) hold at
/// that moment; OoxmlPackage::read refuses a part
/// larger than what is left. Memory allocated before the scope, or on
/// another thread, is not counted in it. Scopes nest (the inner one counts
/// alone until it ends).
class [[nodiscard]] XmlMemoryBudget {
public:
    explicit XmlMemoryBudget(std::size_t limit, std::size_t shared_limit = SIZE_MAX) noexcept;
    ~XmlMemoryBudget();
    XmlMemoryBudget(const XmlMemoryBudget&) = delete;
    XmlMemoryBudget& operator=(const XmlMemoryBudget&) = delete;

    /// True once an allocation or a read was refused in this scope.
    [[nodiscard]] bool exceeded() const noexcept;
    /// The most the scope held at once.
    [[nodiscard]] std::size_t peak() const noexcept;

private:
    struct Saved {
        std::uint64_t scope = 0;
        std::size_t limit = 0;
        std::size_t shared_limit = 0;
        std::size_t used = 0;
        std::size_t peak = 0;
        bool exceeded = false;
    };
    Saved previous_;
};

/// The text of the refusal of a part the budget cannot hold.
inline constexpr std::string_view OOXML_TOO_LARGE = "too large to read";

/// A package or one of its parts that cannot be used. what() names the part
/// first where there is one: "word/document.xml: inflates past 256 MiB".
class OoxmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Namespaces of the parts (transitional form; XmlNames maps the strict
/// forms onto these).
namespace ooxml_ns {
inline constexpr std::string_view W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
inline constexpr std::string_view PIC = "http://schemas.openxmlformats.org/drawingml/2006/picture";
inline constexpr std::string_view C = "http://schemas.openxmlformats.org/drawingml/2006/chart";
inline constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr std::string_view MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";
inline constexpr std::string_view V = "urn:schemas-microsoft-com:vml";
inline constexpr std::string_view O = "urn:schemas-microsoft-com:office:office";
inline constexpr std::string_view PKG_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view PKG_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view XML = "http://www.w3.org/XML/1998/namespace";
} // namespace ooxml_ns

struct OoxmlRelationship {
    std::string id;
    std::string type;
    std::string target; ///< as written
    bool external = false;
    /// The member the target names, resolved against the source part's
    /// folder; empty for an external target (never opened) or one that
    /// climbs out of the package.
    std::string part;
};

/// One change of OoxmlPackage::write: `data` replaces or adds the member
/// `name`; no data removes it.
struct OoxmlChange {
    std::string name;
    std::optional<std::string_view> data;
};

/// How a parsed part holds its texts.
enum class XmlTexts {
    Nodes,      ///< each text a node of its own (first_child().value() reads it)
    /// A text that is an element's first child stored as the element's
    /// value: a node fewer per text. xml_text and child_value read and set
    /// it as before, and the part is saved the same; only a walk over the
    /// text nodes themselves no longer meets it.
    InElements,
};

/// Where a part's text declares namespaces, as far as a look at the text
/// tells: OnRoot when every "xmlns" in it stands inside the root element's
/// start tag, so no other element can bind a prefix; else Anywhere.
enum class XmlDeclared { Anywhere, OnRoot };

/// A package as written, in order: spans of the source package's bytes
/// (untouched members, as they stand) and bytes made anew (changed members,
/// the directory). It borrows the source's bytes, which must outlive it, so
/// a large package is stored without a second copy of its members.
struct OoxmlWritten {
    OoxmlWritten() = default;
    OoxmlWritten(OoxmlWritten&&) = default;
    OoxmlWritten& operator=(OoxmlWritten&&) = default;
    OoxmlWritten(const OoxmlWritten&) = delete; // the pieces view `owned`
    OoxmlWritten& operator=(const OoxmlWritten&) = delete;

    std::vector<std::string_view> pieces;
    std::deque<std::string> owned; ///< the bytes made anew (a deque keeps them in place)

    [[nodiscard]] std::size_t size() const noexcept;
    /// The pieces joined: the whole package.
    [[nodiscard]] std::string joined() const;
};

class OoxmlPackage {
public:
    /// Opens and lists the package held in `data`, which is borrowed and
    /// must outlive the package. Refuses (OoxmlError) bytes that are no
    /// consistent ZIP archive, duplicate member names and encrypted members.
    /// Throws std::runtime_error when the ZIP library cannot be loaded and
    /// std::bad_alloc when memory runs out.
    explicit OoxmlPackage(std::string_view data);
    /// A temporary string would be gone before the first read: the bytes
    /// are borrowed, never copied.
    explicit OoxmlPackage(std::string&&) = delete;
    ~OoxmlPackage();
    OoxmlPackage(const OoxmlPackage&) = delete;
    OoxmlPackage& operator=(const OoxmlPackage&) = delete;

    /// Member names in the archive's order.
    [[nodiscard]] const std::vector<std::string>& names() const;
    [[nodiscard]] bool contains(std::string_view name) const;

    /// The whole inflated member (OoxmlError when missing, damaged, or past
    /// a bound).
    [[nodiscard]] std::string read(std::string_view name);
    /// The member in chunks of at most 64 KiB, under the same bounds.
    void stream(std::string_view name, const std::function<void(std::string_view chunk)>& sink);
    /// The member's inflated size as its directory entry gives it, refused
    /// (OoxmlError) when that alone is past a bound.
    [[nodiscard]] std::uint64_t claimed_size(std::string_view name) const;
    /// The member parsed as XML into `doc` (parse_xml_part's rules), in
    /// place: `doc` owns the inflated text, which is never copied. Answers
    /// where the text declares namespaces, for XmlNames.
    XmlDeclared read_xml(std::string_view name, pugi::xml_document& doc, XmlTexts texts = XmlTexts::Nodes);

    /// The relationships of `part` (its "_rels/<name>.rels"; "" for the
    /// package's own), in their order; none when that member is absent.
    [[nodiscard]] std::vector<OoxmlRelationship> relationships(std::string_view part);
    /// The content type of a member: its Override, else its extension's
    /// Default (both compared without regard to ASCII case); none when
    /// neither exists.
    [[nodiscard]] std::optional<std::string> content_type(std::string_view name);

    /// The bytes of a package that holds this one's members with `changes`
    /// applied; untouched members keep their stored (compressed) bytes and
    /// their order, added ones go last. Throws OoxmlError.
    [[nodiscard]] std::string write(const std::vector<OoxmlChange>& changes) const;
    /// The same package as pieces (OoxmlWritten), borrowing this package's
    /// bytes for its untouched members.
    [[nodiscard]] OoxmlWritten write_pieces(const std::vector<OoxmlChange>& changes) const;

private:
    /// Where a member's stored bytes lie and what they inflate to, as this
    /// package's own directory reader found them.
    struct Member {
        std::string_view name; ///< in the directory's bytes
        std::size_t data = 0; ///< offset of the stored bytes
        std::uint64_t stored = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        bool deflated = false;
    };

    [[nodiscard]] std::uint64_t index_of(std::string_view name) const;
    /// Lists a plainly consistent archive without libzip; false (nothing
    /// kept) for anything else, which libzip then opens and judges.
    bool list_directly();
    void open_with_libzip();
    /// The whole member inflated straight from the bytes into `out`
    /// (`claimed` bytes): false when the stored bytes do not inflate to
    /// exactly that with the directory's checksum, which libzip then reads
    /// and reports.
    bool inflate_directly(std::uint64_t index, char* out, std::size_t claimed) const;
    void stream_with_libzip(std::string_view name, std::uint64_t skip,
                            const std::function<void(std::string_view chunk)>& sink);

    [[nodiscard]] std::string write_through_libzip(const std::vector<OoxmlChange>& changes) const;

    std::string_view data_;
    ::zip* archive_ = nullptr; ///< opened only when a read needs libzip's judgement
    std::vector<Member> members_; ///< empty when libzip listed the package
    /// Made on the first call of names() when this package listed the
    /// archive itself: most readers only look members up.
    mutable std::vector<std::string> names_;
    /// Each name's member; the keys view the archive's own bytes or names_.
    std::unordered_map<std::string_view, std::uint64_t> index_;
    std::uint64_t inflated_ = 0; ///< over every read of this package
};

/// Parses the XML part `name` (its text `text`) into `doc`, keeping the
/// declaration and white space text where it is an element's only content
/// (`<w:t> </w:t>`); white space between elements, which no part gives a
/// meaning to, makes no nodes. Refuses invalid UTF-8, a DOCTYPE and
/// malformed XML with an OoxmlError naming the part and the parser's text.
void parse_xml_part(std::string_view name, std::string_view text, pugi::xml_document& doc);

/// The namespaces of a parsed part: which namespace each element's or
/// attribute's prefix is bound to where it stands. Built in one iterative
/// pass; a lookup climbs from the element to the nearest declaration, so
/// callers look up the elements their depth-bounded walks reach.
class XmlNames {
public:
    /// `declared` OnRoot (as read_xml found it) spares the pass: only the
    /// root element's declarations are read, and a lookup only makes sure
    /// the element belongs to this document beneath that root.
    explicit XmlNames(const pugi::xml_document& doc, XmlDeclared declared = XmlDeclared::Anywhere);

    /// The element's namespace ("" when none), strict forms mapped onto the
    /// transitional ones.
    [[nodiscard]] std::string_view ns_of(pugi::xml_node element) const;
    /// The namespace of `child`, an element of `parent`, whose namespace is
    /// `parent_ns`: the parent's when both are written with one prefix and
    /// the child declares none of its own, without climbing to the
    /// declaration; else as ns_of finds it. A walk over many children of
    /// one element resolves each for the price of a name comparison.
    [[nodiscard]] std::string_view ns_of_child(pugi::xml_node child, pugi::xml_node parent,
                                               std::string_view parent_ns) const;
    /// The element's name after its prefix.
    [[nodiscard]] static std::string_view local_of(pugi::xml_node element) noexcept;
    [[nodiscard]] bool is(pugi::xml_node element, std::string_view ns, std::string_view local) const;
    /// The first child element of that name, or an empty node.
    [[nodiscard]] pugi::xml_node child(pugi::xml_node element, std::string_view ns, std::string_view local) const;
    /// The attribute of that namespace and local name (an unprefixed
    /// attribute has no namespace), or an empty attribute.
    [[nodiscard]] pugi::xml_attribute attr(pugi::xml_node element, std::string_view ns, std::string_view local) const;

private:
    [[nodiscard]] std::string_view resolve(pugi::xml_node element, std::string_view prefix) const;

    using Bindings = std::vector<std::pair<std::string_view, std::string_view>>;
    std::unordered_map<const void*, Bindings> declared_;
    pugi::xml_node document_; ///< with OnRoot: the document node
    pugi::xml_node root_;  ///< with OnRoot: the one element that declares
    Bindings root_bindings_;
    bool on_root_ = false;
};

} // namespace quorv_ai_agent_vyn::mcp_os
