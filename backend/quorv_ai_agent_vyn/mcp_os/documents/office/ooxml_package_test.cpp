#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;
using ooxml_test::Member;

namespace {

// Each member's compressed bytes as the archive stores them, read by libzip
// itself rather than through the package layer.
std::map<std::string, std::string> stored_members(const std::string& data)
{
    const vm::LibzipApi& z = vm::libzip_api();
    zip_error_t error;
    z.error_init(&error);
    zip_source_t* source = z.source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* archive = z.open_from_source(source, ZIP_RDONLY, &error);
    z.error_fini(&error);
    std::map<std::string, std::string> out;
    if (archive == nullptr)
        return out;
    for (zip_int64_t i = 0; i < z.get_num_entries(archive, 0); ++i) {
        zip_file_t* f = z.fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
        std::string bytes;
        char buf[4096];
        for (zip_int64_t n; (n = z.fread(f, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<std::size_t>(n));
        z.fclose(f);
        out[z.get_name(archive, static_cast<zip_uint64_t>(i), 0)] = bytes;
    }
    z.discard(archive);
    return out;
}

std::string open_failure(const std::string& data, const std::string& member = {})
{
    try {
        vm::OoxmlPackage package(data);
        if (!member.empty()) {
            pugi::xml_document doc;
            package.read_xml(member, doc);
        }
    } catch (const vm::OoxmlError& e) {
        return e.what();
    }
    return "(opened)";
}

} // namespace

TEST(OoxmlFixtures, FilesMatchTheirManifest)
{
    std::ifstream manifest(ooxml_test::fixture("MANIFEST"));
    ASSERT_TRUE(manifest) << "no MANIFEST in " << VYN_DOC_TESTDATA;
    std::set<std::string> listed;
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream fields(line);
        std::string file, producer, sha;
        ASSERT_TRUE(std::getline(fields, file, '\t') && std::getline(fields, producer, '\t') &&
                    std::getline(fields, sha, '\t'))
            << line;
        EXPECT_FALSE(producer.empty()) << file;
        const std::string bytes = ooxml_test::fixture_bytes(file);
        EXPECT_EQ(quorv_ai_agent_vyn::common::sha256_hex(bytes), sha) << file << " changed since the MANIFEST";
        EXPECT_LT(bytes.size(), 64u * 1024) << file;
        listed.insert(file);
    }
    for (const auto& entry : fs::directory_iterator(VYN_DOC_TESTDATA))
        if (entry.path().extension() == ".docx")
            EXPECT_TRUE(listed.contains(entry.path().filename().string())) << entry.path() << " not in the MANIFEST";
    EXPECT_GE(listed.size(), 3u);
}

TEST(OoxmlPackage, ReplacingOneMemberKeepsEveryOtherStoredByte)
{
    const std::string memo = ooxml_test::fixture_bytes("memo-writer.docx");
    vm::OoxmlPackage package(memo);
    const std::string document = package.read("word/document.xml");
    const std::string changed = document + "<!-- changed -->";
    const std::string written =
        package.write({{"word/document.xml", changed}, {"docProps/extra.xml", std::string_view("<x/>")}});

    vm::OoxmlPackage reread(written);
    std::vector<std::string> expected_names = package.names();
    expected_names.push_back("docProps/extra.xml");
    EXPECT_EQ(reread.names(), expected_names);
    EXPECT_EQ(reread.read("word/document.xml"), changed);
    EXPECT_EQ(reread.read("docProps/extra.xml"), "<x/>");

    const auto before = stored_members(memo);
    const auto after = stored_members(written);
    ASSERT_FALSE(before.empty());
    for (const auto& [name, bytes] : before) {
        if (name != "word/document.xml")
            EXPECT_EQ(after.at(name), bytes) << name;
    }

    // Removal drops the member and keeps the rest.
    const std::string removed = reread.write({{"docProps/extra.xml", std::nullopt}});
    EXPECT_EQ(vm::OoxmlPackage(removed).names(), package.names());

    // As pieces, the untouched members are borrowed from the source, not
    // copied: only the changed member and the directory are bytes of their own.
    const vm::OoxmlWritten pieces = package.write_pieces({{"word/document.xml", changed}});
    std::size_t borrowed = 0;
    for (const std::string_view piece : pieces.pieces)
        if (piece.data() >= memo.data() && piece.data() < memo.data() + memo.size())
            borrowed += piece.size();
    std::size_t owned = 0;
    for (const auto& bytes : pieces.owned)
        owned += bytes.size();
    EXPECT_EQ(borrowed + owned, pieces.size());
    EXPECT_EQ(pieces.owned.size(), 2u); // the document part, the directory
    const std::string joined = pieces.joined();
    const auto rejoined = stored_members(joined);
    EXPECT_EQ(rejoined.size(), before.size());
    for (const auto& [name, bytes] : before)
        if (name != "word/document.xml")
            EXPECT_EQ(rejoined.at(name), bytes) << name;
    EXPECT_EQ(vm::OoxmlPackage(joined).read("word/document.xml"), changed);
}

TEST(OoxmlPackage, ReadsStreamAndResolvesRelationshipsAndTypes)
{
    const std::string bytes = ooxml_test::fixture_bytes("report-writer.docx");
    vm::OoxmlPackage report(bytes);
    std::string streamed;
    std::size_t chunks = 0;
    report.stream("word/document.xml", [&](std::string_view chunk) {
        EXPECT_LE(chunk.size(), 64u * 1024);
        streamed += chunk;
        ++chunks;
    });
    EXPECT_EQ(streamed, report.read("word/document.xml"));
    EXPECT_GE(chunks, 1u);
    EXPECT_EQ(report.content_type("word/document.xml"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
    EXPECT_EQ(report.content_type("no/such.zzz"), std::nullopt);

    bool styles = false;
    bool link = false;
    for (const auto& rel : report.relationships("word/document.xml")) {
        if (rel.type.ends_with("/styles")) {
            styles = true;
            EXPECT_EQ(rel.part, "word/styles.xml");
            EXPECT_FALSE(rel.external);
        }
        if (rel.type.ends_with("/hyperlink")) {
            link = true;
            EXPECT_TRUE(rel.external);
            EXPECT_EQ(rel.target, "https://example.com/report");
            EXPECT_EQ(rel.part, ""); // never resolved into the package
        }
    }
    EXPECT_TRUE(styles);
    EXPECT_TRUE(link);

    // Targets relative to the source's folder, absolute, and climbing out.
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"a\" Type=\"t\" Target=\"../media/x.png\"/>"
        "<Relationship Id=\"b\" Type=\"t\" Target=\"/word/./y.xml\"/>"
        "<Relationship Id=\"c\" Type=\"t\" Target=\"../../z.xml\"/>"
        "<Relationship Id=\"d\" Type=\"t\" Target=\"sub/w.xml\"/></Relationships>";
    const std::string built_bytes =
        ooxml_test::zip_of({{"word/document.xml", "<d/>"}, {"word/_rels/document.xml.rels", rels}});
    vm::OoxmlPackage built(built_bytes);
    std::vector<std::string> parts;
    for (const auto& rel : built.relationships("word/document.xml"))
        parts.push_back(rel.part);
    EXPECT_EQ(parts, (std::vector<std::string>{"media/x.png", "word/y.xml", "", "word/sub/w.xml"}));
    EXPECT_TRUE(built.relationships("").empty());
}

TEST(OoxmlPackage, RefusesBadPackagesNamingThePart)
{
    struct Case {
        const char* what;
        std::string data;
        std::string member; // read after opening
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a lying stored entry", ooxml_test::zip_of({{"word/document.xml", "<document/>", false, 5}}),
         "word/document.xml", "word/document.xml: "},
        {"duplicate names", ooxml_test::zip_of({{"word/document.xml", "<a/>"}, {"word/document.xml", "<b/>"}}), "",
         "word/document.xml: the part name occurs twice"},
        {"an encrypted entry", ooxml_test::zip_of({{"word/document.xml", "<a/>", false, {}, 1}}), "",
         "word/document.xml: the part is encrypted"},
        {"a DOCTYPE",
         ooxml_test::zip_of({{"word/document.xml",
                              "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;\">]><d>&b;</d>"}}),
         "word/document.xml", "word/document.xml: a DOCTYPE is not allowed"},
        {"invalid UTF-8", ooxml_test::zip_of({{"word/document.xml", "<d>\xC3\x28</d>"}}), "word/document.xml",
         "word/document.xml: invalid UTF-8"},
        {"malformed XML", ooxml_test::zip_of({{"word/document.xml", "<d><e></d>"}}), "word/document.xml",
         "word/document.xml: Start-end tags mismatch at offset"},
        {"a missing part", ooxml_test::zip_of({{"a.xml", "<d/>"}}), "word/document.xml",
         "word/document.xml: no such part"},
        {"no ZIP at all", "PK not really", "", "not a ZIP package ("},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(open_failure(c.data, c.member).starts_with(c.expected)) << c.what << ": " << open_failure(c.data, c.member);
}

namespace {

// What libzip itself makes of an archive, opened as the package layer
// opens it: its refusal, else each member's bytes as its reads deliver
// them and the error that ends them ("" when none).
struct LibzipReading {
    std::string refusal;
    std::vector<std::string> names;
    std::map<std::string, std::pair<std::string, std::string>> members;
};

LibzipReading libzip_reading(const std::string& data)
{
    const vm::LibzipApi& z = vm::libzip_api();
    LibzipReading out;
    zip_error_t error;
    z.error_init(&error);
    zip_source_t* source = z.source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* archive = z.open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        out.refusal = std::string("not a ZIP package (") + z.error_strerror(&error) + ")";
        z.source_free(source);
        z.error_fini(&error);
        return out;
    }
    z.error_fini(&error);
    for (zip_int64_t i = 0; i < z.get_num_entries(archive, 0); ++i) {
        const std::string name = z.get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        out.names.push_back(name);
        auto& [bytes, failure] = out.members[name];
        zip_file_t* f = z.fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        char buf[4096];
        zip_int64_t n = 0;
        while ((n = z.fread(f, buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
        if (n < 0)
            failure = z.error_strerror(z.file_get_error(f));
        z.fclose(f);
    }
    z.discard(archive);
    return out;
}

} // namespace

TEST(OoxmlPackage, ReadsEveryArchiveAsLibzipDoes)
{
    // Plain archives are listed and inflated by the package layer itself;
    // these cases hold every kind it hands to libzip as well, and each must
    // come out as libzip alone gives it: the same refusal, names, bytes
    // (streamed in chunks too, no byte given twice) and read errors.
    std::string large;
    for (int i = 0; large.size() < 300000; ++i)
        large += "<w:t>line " + std::to_string(i * 7919 % 10007) + "</w:t>\n";
    const auto wrong_crc = [&](bool deflate) {
        return ooxml_test::zip_of({{"a.xml", "<a/>", true}, {"word/document.xml", large, deflate, {}, 0, {}, 12345}});
    };
    std::string later_version = ooxml_test::zip_of({{"a.xml", "<a/>", true}});
    later_version[4] = 45; // the local header asks for a later version than the directory
    std::string other_method = ooxml_test::zip_of({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}});
    other_method[8] = 8; // the local header says deflated, the directory stored
    std::string flagged_local = ooxml_test::zip_of({{"a\xff.xml", "<a/>"}});
    flagged_local[7] = 0x08; // only the local header says the name is UTF-8
    std::string commented = ooxml_test::zip_of({{"a.xml", "<a/>", true}});
    commented[commented.size() - 2] = 8; // an archive comment holding a second end record
    commented += std::string("PK\x05\x06", 4) + "abcd";
    const struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"deflated and stored members", ooxml_test::zip_of({{"a.xml", "<a/>", true}, {"b/c.bin", large}, {"d.xml", large, true}})},
        {"the word processor's document (data descriptors)", quorv_ai_agent_vyn::common::testing::slurp(ooxml_test::fixture("memo-writer.docx"))},
        {"the presentation program's deck", quorv_ai_agent_vyn::common::testing::slurp(ooxml_test::fixture("deck-impress.pptx"))},
        {"a deflated member with a wrong checksum", wrong_crc(true)},
        {"a stored member with a wrong checksum", wrong_crc(false)},
        {"a stored entry that lies", ooxml_test::zip_of({{"word/document.xml", "<document/>", false, 5}})},
        {"an inflated size that lies", ooxml_test::zip_of({{"word/document.xml", large, true, 1000}})},
        {"a later version in the local header", later_version},
        {"local header and directory disagree on the method", other_method},
        {"a second end record in the comment", commented},
        {"a name flagged UTF-8 in the local header alone", flagged_local},
        {"no members", ooxml_test::zip_of({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LibzipReading truth = libzip_reading(c.data);
        std::optional<vm::OoxmlPackage> package;
        try {
            package.emplace(c.data);
        } catch (const vm::OoxmlError& e) {
            EXPECT_EQ(e.what(), truth.refusal);
            continue;
        }
        ASSERT_EQ(truth.refusal, "");
        EXPECT_EQ(package->names(), truth.names);
        for (const auto& [name, expected] : truth.members) {
            const auto& [bytes, failure] = expected;
            std::string streamed;
            std::string stream_failure;
            try {
                package->stream(name, [&](std::string_view chunk) { streamed += chunk; });
            } catch (const vm::OoxmlError& e) {
                stream_failure = e.what();
            }
            std::string read_failure;
            std::string read;
            try {
                read = package->read(name);
            } catch (const vm::OoxmlError& e) {
                read_failure = e.what();
            }
            if (failure.empty()) {
                // libzip's own reading has no bound on what a lying entry
                // holds; the package's stops at the claim.
                if (stream_failure.empty()) {
                    EXPECT_EQ(streamed, bytes) << name;
                    EXPECT_EQ(read, bytes) << name;
                }
                EXPECT_EQ(read_failure, stream_failure) << name;
            } else if (stream_failure == name + ": holds more than its directory entry says") {
                // The package's own bound, met before libzip's verdict.
                EXPECT_TRUE(bytes.starts_with(streamed)) << name;
                EXPECT_EQ(read_failure, stream_failure);
            } else {
                EXPECT_EQ(stream_failure, name + ": cannot be read (" + failure + ")");
                EXPECT_EQ(read_failure, stream_failure);
                EXPECT_EQ(streamed, bytes) << name << ": the bytes libzip gives before its error, once each";
            }
        }
    }
}

TEST(OoxmlPackage, InflationStopsAtTheBounds)
{
    // Streamed to a sink that keeps nothing, so the test holds no more than
    // the deflated bytes.
    const auto failure = [](vm::OoxmlPackage& package, const std::string& member) -> std::string {
        try {
            package.stream(member, [](std::string_view) {});
        } catch (const vm::OoxmlError& e) {
            return e.what();
        }
        return "(read)";
    };
    const auto [bomb, bomb_crc] = ooxml_test::deflated_run('\0', (std::size_t{256} << 20) + 1);
    const std::string honest = ooxml_test::zip_of(
        {{"word/document.xml", "", true, static_cast<std::uint32_t>((256u << 20) + 1), 0, bomb, bomb_crc}});
    const std::string lying = ooxml_test::zip_of({{"word/document.xml", "", true, 4, 0, bomb, bomb_crc}});
    vm::OoxmlPackage past_part(honest);
    EXPECT_EQ(failure(past_part, "word/document.xml"), "word/document.xml: inflates past 256 MiB");
    vm::OoxmlPackage understated(lying);
    EXPECT_EQ(failure(understated, "word/document.xml"), "word/document.xml: holds more than its directory entry says");

    // Five parts of 250 MiB: each within its own bound, the fifth past the
    // package's.
    const auto [part, part_crc] = ooxml_test::deflated_run('a', std::size_t{250} << 20);
    std::vector<Member> members;
    for (int i = 0; i < 5; ++i)
        members.push_back({"p" + std::to_string(i) + ".xml", "", true, 250u << 20, 0, part, part_crc});
    const std::string data = ooxml_test::zip_of(members);
    vm::OoxmlPackage package(data);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(failure(package, "p" + std::to_string(i) + ".xml"), "(read)");
    EXPECT_EQ(failure(package, "p4.xml"), "p4.xml: the package inflates past 1 GiB");
}

TEST(OoxmlXml, MatchesByNamespaceNotPrefixAndParsesDeepTrees)
{
    pugi::xml_document doc;
    vm::parse_xml_part("d.xml",
                       std::string("<x:document xmlns:x=\"") + ooxml_test::WORD_NS +
                           "\"><w:body xmlns:w=\"urn:other\" x:val=\"1\" w:val=\"2\"/>"
                           "<x:body xmlns:x=\"http://purl.oclc.org/ooxml/wordprocessingml/main\"/></x:document>",
                       doc);
    const vm::XmlNames names(doc);
    const pugi::xml_node root = doc.document_element();
    EXPECT_TRUE(names.is(root, vm::ooxml_ns::W, "document"));
    const pugi::xml_node other = root.first_child();
    EXPECT_FALSE(names.is(other, vm::ooxml_ns::W, "body"));
    EXPECT_TRUE(names.is(other, "urn:other", "body"));
    EXPECT_STREQ(names.attr(other, vm::ooxml_ns::W, "val").value(), "1");
    EXPECT_TRUE(names.is(other.next_sibling(), vm::ooxml_ns::W, "body")); // strict form
    EXPECT_EQ(names.child(root, vm::ooxml_ns::W, "body"), other.next_sibling());

    // White space text is kept where it is an element's whole content and
    // makes no node between elements; texts held in their elements read and
    // save as texts of their own do.
    const std::string pretty = ooxml_test::zip_of(
        {{"p.xml", "<a>\n  <t xml:space=\"preserve\"> </t>\n  <t>x&amp;y</t>\n  <t><![CDATA[c]]>d</t>\n</a>"}});
    vm::OoxmlPackage pretty_package(pretty);
    for (const auto texts : {vm::XmlTexts::Nodes, vm::XmlTexts::InElements}) {
        pugi::xml_document parsed;
        pretty_package.read_xml("p.xml", parsed, texts);
        std::vector<std::string> got;
        for (const pugi::xml_node c : parsed.document_element().children())
            got.push_back(std::string(c.name()) + "=" + c.text().get());
        EXPECT_EQ(got, (std::vector<std::string>{"t= ", "t=x&y", "t=c"}));
        parsed.document_element().first_child().text().set("new");
        std::ostringstream saved;
        parsed.save(saved, "", pugi::format_raw | pugi::format_no_declaration);
        EXPECT_EQ(saved.str(), "<a><t xml:space=\"preserve\">new</t><t>x&amp;y</t><t><![CDATA[c]]>d</t></a>");
    }

    // A hundred thousand levels: parsed, named and printed without recursion.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    pugi::xml_document tree;
    vm::parse_xml_part("deep.xml", deep, tree);
    const vm::XmlNames deep_names(tree);
    EXPECT_EQ(deep_names.ns_of(tree.document_element()), "");
    std::ostringstream printed;
    tree.save(printed, "", pugi::format_raw | pugi::format_no_declaration);
    EXPECT_EQ(printed.str().size(), 7u * 99999 + 4); // "<a>" + "</a>", the innermost as "<a/>"
}

TEST(OoxmlXml, DeclarationsOnTheRootAloneResolveAsTheFullPassDoes)
{
    // read_xml tells where a part declares namespaces; declared on its root
    // alone, XmlNames skips its pass. Every element (and each as a child of
    // its parent) must resolve as the pass resolves it, and a node of
    // another document to nothing.
    const std::string root_tag = "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\" data-x=\"1 > 0\">";
    const struct {
        const char* what;
        std::string text;
        vm::XmlDeclared expected;
    } cases[] = {
        {"on the root", root_tag + "<p:cSld><a:p><a:r><a:t>x</a:t></a:r><q:r/></a:p></p:cSld></p:sld>",
         vm::XmlDeclared::OnRoot},
        {"after a declaration, a comment and an instruction",
         "<?xml version=\"1.0\"?><!-- xmlns --><?pi xmlns?>" + root_tag + "<a:p/></p:sld>", vm::XmlDeclared::OnRoot},
        {"on an inner element", root_tag + "<a:p xmlns:a=\"urn:other\"><a:r/></a:p></p:sld>",
         vm::XmlDeclared::Anywhere},
        {"a default namespace inside", root_tag + "<x xmlns=\"urn:d\"><y/></x></p:sld>", vm::XmlDeclared::Anywhere},
        {"the word as text", root_tag + "<a:t>xmlns</a:t></p:sld>", vm::XmlDeclared::Anywhere},
    };
    pugi::xml_document foreign;
    foreign.append_child("a:p");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = ooxml_test::zip_of({{"s.xml", c.text, true}});
        vm::OoxmlPackage package(zip);
        pugi::xml_document doc;
        const vm::XmlDeclared declared = package.read_xml("s.xml", doc);
        EXPECT_EQ(declared, c.expected);
        const vm::XmlNames full(doc);
        const vm::XmlNames quick(doc, declared);
        std::vector<pugi::xml_node> elements;
        for (pugi::xml_node n = doc.document_element(); n;) {
            elements.push_back(n);
            if (n.first_child() && n.first_child().type() == pugi::node_element) {
                n = n.first_child();
                continue;
            }
            while (n && !n.next_sibling())
                n = n.parent();
            if (n)
                n = n.next_sibling();
        }
        for (const pugi::xml_node e : elements) {
            if (e.type() != pugi::node_element)
                continue;
            EXPECT_EQ(quick.ns_of(e), full.ns_of(e)) << e.name();
            if (e.parent().type() == pugi::node_element)
                EXPECT_EQ(quick.ns_of_child(e, e.parent(), full.ns_of(e.parent())), full.ns_of(e)) << e.name();
        }
        EXPECT_EQ(quick.ns_of(foreign.document_element()), full.ns_of(foreign.document_element()));
    }
}
