// The office package layer on any bytes: opening, listing, reading every
// member under its bounds, relationships, content types, XML parsing (from
// a copy and in place) and writing a changed package. Failures are
// OoxmlError; nothing reads outside the bytes given, and a written package
// opens again with the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        vm::OoxmlPackage package(bytes);
        for (const auto& name : package.names()) {
            try {
                const std::string member = package.read(name);
                if (name.ends_with(".xml") || name.ends_with(".rels")) {
                    pugi::xml_document doc;
                    vm::parse_xml_part(name, member, doc);
                    const vm::XmlNames names(doc);
                    (void)names.ns_of(doc.document_element());
                    // Parsed in place with texts in their elements, the
                    // part saves to the same text.
                    pugi::xml_document in_place;
                    package.read_xml(name, in_place, vm::XmlTexts::InElements);
                    std::ostringstream a;
                    std::ostringstream b;
                    doc.save(a, "", pugi::format_raw);
                    in_place.save(b, "", pugi::format_raw);
                    if (a.str() != b.str())
                        std::abort();
                }
                (void)package.relationships(name);
                (void)package.content_type(name);
            } catch (const vm::OoxmlError&) {
            }
        }
        const std::string written = package.write({{"word/document.xml", std::string_view("<w:document/>")}});
        vm::OoxmlPackage again(written);
        if (!again.contains("word/document.xml"))
            std::abort();
    } catch (const vm::OoxmlError&) {
    }
    return 0;
}
