// The presentation's structure that the PPTX reader and editor share: the
// main part, its slide list in presentation order and the parts it names.
// Internal to the documents area (pptx_extract.cpp, pptx_mutate.cpp).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

namespace quorv_ai_agent_vyn::mcp_os::pptx_parts {

inline constexpr std::string_view P = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view REL_BASE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

/// A relationship type's last word ("slide", "slideLayout"): relationship
/// types differ only there between the transitional and strict forms.
[[nodiscard]] std::string_view rel_kind(std::string_view type) noexcept;

struct Slide {
    std::string rid;  ///< the presentation's relationship to it
    std::string part; ///< the member
    pugi::xml_node entry; ///< its p:sldId
};

/// An opened presentation: the main part parsed, its relationships read,
/// the slide list resolved. Every slide entry names a relationship to a
/// part of the package, else OoxmlError ("…: slide list names a missing
/// part"), so no later step meets a dangling slide.
struct Presentation {
    explicit Presentation(OoxmlPackage& package);

    std::string part; ///< "ppt/presentation.xml" as a rule
    pugi::xml_document doc;
    XmlNames names;
    std::vector<OoxmlRelationship> rels;
    std::vector<Slide> slides;

    [[nodiscard]] pugi::xml_node root() const { return doc.document_element(); }
    /// The relationship of that id (the first of that id), or null.
    [[nodiscard]] const OoxmlRelationship* rel(std::string_view id) const;

private:
    /// Each id's first relationship in `rels`, which stays as read: a deck of
    /// n slides resolves its list in n look-ups, not n * n comparisons.
    std::unordered_map<std::string_view, std::size_t> rel_index_;
};

/// The part `name` parsed, with its namespaces.
struct XmlPart {
    XmlPart(OoxmlPackage& package, std::string_view name);
    pugi::xml_document doc;
    XmlNames names;
};

/// The text of a DrawingML paragraph (a:p): its runs (a:r), fields (a:fld)
/// and breaks (a:br, a line feed) in order.
[[nodiscard]] std::string paragraph_text(const XmlNames& names, pugi::xml_node paragraph);

} // namespace quorv_ai_agent_vyn::mcp_os::pptx_parts
