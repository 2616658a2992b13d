// The file API on an SSH workspace: the fixture sshd on 127.0.0.1 is the
// host, and its files are this machine's, so the tests set them up directly.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/web/testing/ssh_workspace.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/bound_call.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The fixture keeps two folders on one machine: the inherited `remote`, which plays the host's
// workspace, and `stub_`, the local path of that workspace. Tests write files under `remote` and
// reach the API in two ways: `answer` sends a query string through a route handler, and `bound`
// calls an API function directly.
class FsApiSshIntegration : public ssh_test::ConnectedSsh {
protected:
    void SetUp() override
    {
        // The base must be set up first, because the next two lines already use its `sshd` and
        // `remote`.
        ConnectedSsh::SetUp();
        stub_ = sshd.dir() / "stub";
        binding_ = testing::ssh_workspace(stub_, remote);
    }

    // What the handler answers for `query` with the SSH workspace bound.
    Response answer(testing::RouteHandler handler, std::string query)
    {
        return testing::call_bound(binding_, handler, std::move(query));
    }

    template <class F>
    auto bound(F&& f)
    {
        // The scope lives until `f` has returned. Since the return type is plain `auto`, the
        // caller gets a value and not a reference into something that ended with the scope.
        const mcp_os::WorkspaceBindingScope scope(binding_);
        return f();
    }

    fs::path stub_;
    mcp_os::WorkspaceBinding binding_;
};

TEST_F(FsApiSshIntegration, TreePreviewAndRawOverTheHost)
{
    ssh_test::spit(remote / "README.md", "hello");
    ssh_test::spit(remote / "src/b.txt", "bb");
    ssh_test::spit(remote / ".plimo/meta/m.json", "{}");
    fs::create_directories(remote / "Docs");
    // The link's target is the relative text "Docs", four characters long, which is where the
    // listing's size 4 for docs-link comes from.
    fs::create_symlink("Docs", remote / "docs-link");
    ssh_test::spit(remote / "pic.PNG", "png");
    ssh_test::spit(remote / ".py", "x = 1");
    ssh_test::spit(remote / "say \"hi\".txt", "q");

    const json::object top = bound([] { return list_tree(".", false); });
    // Folders come first, then files, each group ordered without regard to case. `.plimo` and
    // `.py` are left out because hidden entries are off. Over SSH the link to a folder is listed
    // as a file, whereas the local tests expect such a link as a folder.
    EXPECT_EQ(json::serialize(top),
              R"({"path":".","entries":[{"name":"Docs","path":"Docs","type":"dir"},)"
              R"({"name":"src","path":"src","type":"dir"},)"
              R"({"name":"docs-link","path":"docs-link","type":"file","size":4},)"
              R"({"name":"pic.PNG","path":"pic.PNG","type":"file","size":3},)"
              R"({"name":"README.md","path":"README.md","type":"file","size":5},)"
              R"({"name":"say \"hi\".txt","path":"say \"hi\".txt","type":"file","size":1}]})");

    struct Case {
        asio::awaitable<Response> (*handler)(Request&);
        std::string query;
        int status;
        std::string body; // a part of it
    };
    // A name missing from the listing may still be opened: `.py` answers 200, while `.plimo` is
    // refused by a separate rule. `..%2Fx` shows that the query is decoded before the path is
    // checked, as the error text already reads `../x`.
    const Case cases[] = {
        {handle_tree, "path=src", 200, R"("path":"src/b.txt")"},
        {handle_tree, "path=README.md", 404, R"({"error":"README.md"})"},
        {handle_tree, "path=..%2Fx", 403, "path outside workspace: ../x"},
        {handle_tree, "path=.plimo", 403, "protected path: .plimo"},
        {handle_file, "path=.py", 200, R"("language":"python")"},
        {handle_file, "path=Docs", 404, R"({"error":"Docs"})"},
        {handle_file, "path=.plimo%2Fmeta%2Fm.json", 403, "protected path: .plimo/meta/m.json"},
        {handle_raw, "path=missing.txt", 404, R"({"error":"not found"})"},
        {handle_raw, "path=README.md", 200, "hello"},
    };
    for (const Case& c : cases) {
        const Response r = answer(c.handler, c.query);
        EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
        EXPECT_NE(r.body.find(c.body), std::string::npos) << c.query << " " << r.body;
    }

    // An image needs the status query only.
    const std::size_t sftp_before = sshd.client_call_count("sftp");
    // The file holds just the three letters "png", so the image kind comes from the suffix,
    // matched without regard to case.
    EXPECT_EQ(json::serialize(bound([] { return read_file("pic.PNG"); })),
              R"({"path":"pic.PNG","kind":"image","mime":"image/png"})");
    EXPECT_EQ(sshd.client_call_count("sftp"), sftp_before);

    // A quote in the name would end a quoted `filename="..."` early, so the header must use the
    // percent-encoded form instead.
    const Response quoted = answer(handle_raw, "path=say%20%22hi%22.txt&download=1");
    EXPECT_EQ(quoted.status, 200);
    EXPECT_EQ(find_header(quoted.headers, "Content-Disposition").value_or(""),
              "attachment; filename*=utf-8''say%20%22hi%22.txt");
    EXPECT_EQ(find_header(quoted.headers, "Content-Security-Policy").value_or(""), "sandbox");
    // `%0A` decodes to a line feed. No such file was created, so 400 instead of 404 shows that the
    // name itself is refused.
    const Response feed = answer(handle_raw, "path=line%0Afeed.txt&download=1");
    EXPECT_EQ(feed.status, 400) << feed.body;
}

TEST_F(FsApiSshIntegration, DocxPreviewOfTheHostsFile)
{
    // Outline level 0 on the first paragraph is what becomes the `# ` heading in the expected
    // Markdown.
    const std::string memo = ooxml_test::docx_of(
        "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Memo</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>Text.</w:t></w:r></w:p>");
    ssh_test::spit(remote / "docs/memo.docx", memo);
    ssh_test::spit(remote / "docs/empty.docx", "");
    EXPECT_EQ(json::serialize(bound([] { return read_file("docs/memo.docx"); })),
              R"j({"path":"docs/memo.docx","kind":"docx","content":"# Memo\n\nText.","truncated":false,"size":)j" +
                  std::to_string(memo.size()) + R"j(,"limit":52428800})j");
    EXPECT_EQ(bound([] { return read_file("docs/empty.docx"); }).at("error").as_string(), "DOCX file is empty");
    EXPECT_FALSE(fs::exists(stub_ / "docs")); // the document was read on the host, not found locally
}

TEST_F(FsApiSshIntegration, LargeFilesAreNotFetchedWhole)
{
    // 5 GB, sparse: text at the start, then zeros.
    const fs::path huge = remote / "huge.log";
    // The 100 letters beyond the limit put the cut inside the text, so the preview must be exactly
    // `MAX_TEXT_BYTES` letters with no zero from the sparse part.
    ssh_test::spit(huge, std::string(MAX_TEXT_BYTES + 100, 'a'));
    // 5 << 30 is 5368709120, which does not fit 32 bits. The shift is done in a 64-bit type here,
    // and the size must come back unshortened below.
    fs::resize_file(huge, std::uintmax_t{5} << 30);
    const fs::path doc = remote / "big.docx";
    ssh_test::spit(doc, "PK");
    // One byte over the limit: 50 * 1024 * 1024 + 1 = 52428801, the size reported in the error
    // below.
    fs::resize_file(doc, static_cast<std::uintmax_t>(MAX_OFFICE_BYTES + 1));

    const json::object preview = bound([] { return read_file("huge.log"); });
    EXPECT_EQ(preview.at("kind").as_string(), "text");
    EXPECT_EQ(preview.at("truncated").as_bool(), true);
    EXPECT_EQ(preview.at("size").as_int64(), std::int64_t{5} << 30);
    EXPECT_EQ(preview.at("content").as_string(), std::string(MAX_TEXT_BYTES, 'a'));

    const std::size_t sftp_before = sshd.client_call_count("sftp");
    EXPECT_EQ(json::serialize(bound([] { return read_file("big.docx"); })),
              R"j({"path":"big.docx","kind":"docx","error":"DOCX exceeds preview limit (50 MB)","size":52428801})j");
    // An unchanged count means the file was turned down by its size alone, without starting a
    // transfer.
    EXPECT_EQ(sshd.client_call_count("sftp"), sftp_before);
}

TEST_F(FsApiSshIntegration, LostMasterAnswers409)
{
    ssh_test::spit(remote / "a.txt", "a");
    // The file stays in place and only the connection goes away, so the answers below cannot be
    // mistaken for a missing file.
    sshd.stop_master(conn.host_cfg().control_socket());
    using testing::RouteHandler;
    const std::pair<RouteHandler, std::string> cases[] = {
        {handle_tree, "path=."}, {handle_file, "path=a.txt"}, {handle_raw, "path=a.txt&download=1"}};
    for (const auto& [handler, query] : cases) {
        const Response r = answer(handler, query);
        EXPECT_EQ(r.status, 409) << query;
        EXPECT_EQ(r.body, "{\"error\":\"SSH master is not connected \u2014 re-open the login terminal\","
                          "\"ssh_master\":false}")
            << query;
    }
}

TEST_F(FsApiSshIntegration, RoutesServeTheWorkspaceTheRequestNames)
{
    ssh_test::spit(remote / "on-host.txt", "remote");
    const fs::path local = sshd.dir() / "local ws";
    ssh_test::spit(local / "here.txt", "local");
    // For an SSH row `path` is the local stub and `remote_path` the folder on the host. Swapping
    // them would make the listing look in the wrong place.
    control::WorkspaceRow ssh_row{.id = "ssh1", .path = stub_.string()};
    ssh_row.type = "ssh";
    ssh_row.host = json::value(ssh_test::SshdFixture::ALIAS);
    ssh_row.remote_path = json::value(remote.string());
    control::RegistryDocument doc;
    doc.workspaces = {ssh_row, control::WorkspaceRow{.id = "loc", .path = local.string()}};
    control::save_registry(doc);
    testing::AppServer server;

    struct Case {
        std::string query;
        int status;
        std::string body; // a part of it
    };
    // Both workspaces are served by one server and hold different file names, so an answer from
    // the wrong one fails on the body.
    const Case cases[] = {
        {"/api/fs/tree?workspace_id=ssh1", 200, R"("path":"on-host.txt")"},
        {"/api/fs/tree?workspace_id=loc", 200, R"("path":"here.txt")"},
        {"/api/fs/file?workspace_id=ssh1&path=on-host.txt", 200, R"("content":"remote")"},
        {"/api/fs/raw?workspace_id=loc&path=here.txt", 200, "local"},
        {"/api/fs/raw?workspace_id=ssh1&path=on-host.txt&download=1", 200, "remote"},
        {"/api/fs/search?workspace_id=loc&q=here", 200, R"("path":"here.txt")"},
    };
    for (const Case& c : cases) {
        const testing::Reply r = server.get(c.query);
        EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
        EXPECT_NE(r.body.find(c.body), std::string::npos) << c.query << " " << r.body;
    }
    // The server has already listed ssh1 successfully, so a 409 now shows that the lost connection
    // is noticed on a later request too.
    sshd.stop_master(conn.host_cfg().control_socket());
    const testing::Reply down = server.get("/api/fs/tree?workspace_id=ssh1");
    EXPECT_EQ(down.status, 409);
    EXPECT_NE(down.body.find(R"("ssh_master":false)"), std::string::npos) << down.body;
    control::reset_registry();
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
