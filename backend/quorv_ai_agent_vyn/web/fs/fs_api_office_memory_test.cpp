// Office documents built to cost memory (a part of 240 MiB of empty
// elements that deflates to a few hundred KB) read through the Read tool,
// previewed through the page's preview and edited through the writer tools,
// three at once: the backend's own memory stays bounded and every answer is
// a refusal or a bounded result. The documents are made here, at test time,
// by the project's test packages and python3's zipfile.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sanitizers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const mcp_os::ScopedDocWorkerForTest worker_of_the_build({.office_program = fs::path(VYN_OFFICE_WORKER_PATH)});

constexpr std::string_view FILL = "<!--FILL-->";
constexpr int HOSTILE_MIB = 240;
constexpr std::int64_t MIB = std::int64_t{1} << 20;

// Copies the package `from` to `to` with the marker FILL in `member`
// replaced by `mib` MiB of `element`, written through zipfile's deflate in
// pieces (the inflated part never exists whole).
void inflate_member(const fs::path& from, const fs::path& to, const std::string& member, const std::string& element,
                    int mib)
{
    const fs::path script = from.parent_path() / "fill.py";
    common::testing::spit(script, R"py(import sys, zipfile
src, dst, member, element, mib = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].encode(), int(sys.argv[5])
piece = element * ((1 << 20) // len(element))
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        data = zin.read(info.filename)
        if info.filename != member:
            zout.writestr(info.filename, data)
            continue
        head, tail = data.split(b"<!--FILL-->")
        with zout.open(info.filename, "w", force_zip64=True) as out:
            out.write(head)
            for _ in range(mib):
                out.write(piece)
            out.write(tail)
)py");
    const std::string command = "python3 '" + script.string() + "' '" + from.string() + "' '" + to.string() + "' '" +
                                member + "' '" + element + "' " + std::to_string(mib);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::int64_t status_kib(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::stoll(line.substr(key.size()));
    return -1;
}

// Runs the calls on threads of their own, all at once.
void all_at_once(const std::vector<std::function<void()>>& calls)
{
    std::vector<std::thread> threads;
    for (const auto& call : calls)
        threads.emplace_back([&call] { call(); });
    for (auto& t : threads)
        t.join();
}

class OfficeMemoryIntegration : public read_test::Workspace {
protected:
    struct Hostile {
        std::string name;
        std::string member;
        std::string element;
        std::string small; ///< the package before the fill
        std::string edit;  ///< the writer's tool call arguments
        std::string tool;
    };

    void SetUp() override
    {
        hostiles_ = {
            {"hostile.docx", "word/document.xml", "<w:p/>",
             ooxml_test::docx_of("<w:p><w:r><w:t>needle</w:t></w:r></w:p>" + std::string(FILL)),
             R"({"path":"hostile.docx","old_string":"needle","new_string":"pin"})", "DocxReplaceText"},
            {"hostile.xlsx", "xl/worksheets/sheet1.xml", "<row/>",
             xlsx_test::one_sheet(
                 xlsx_test::sheet_data(xlsx_test::sheet_row(1, xlsx_test::inline_cell("A1", "x")) + std::string(FILL))),
             R"({"path":"hostile.xlsx","cells":{"B2":7}})", "XlsxSetCells"},
            {"hostile.pptx", "ppt/slides/slide1.xml", "<p:sp/>",
             pptx_test::pptx_of({.slides = {pptx_test::deck_sp(pptx_test::deck_para({"t"}), "type=\"title\"") +
                                            std::string(FILL)}}),
             R"({"path":"hostile.pptx","mode":"replace_text","slide":1,"placeholder_idx":0,"text":"x"})", "PptxEdit"},
        };
        for (const Hostile& h : hostiles_) {
            const fs::path small = put("small-" + h.name, h.small);
            inflate_member(small, dir.path() / h.name, h.member, h.element, HOSTILE_MIB);
        }
    }

    // Every call on every hostile document, three at once: the reads, the
    // previews, the edits, then three reads of the DOCX. Each answer is a
    // refusal that says why or a bounded result; the DOCX and the PPTX are
    // too large for any of them.
    void run_round(const fs::path& root)
    {
        struct Call {
            std::string what;
            std::function<std::pair<bool, std::string>()> run;
            bool must_refuse;
        };
        std::vector<Call> calls;
        for (const Hostile& h : hostiles_) {
            const bool spreadsheet = h.name.ends_with(".xlsx");
            calls.push_back({"Read " + h.name, [&h] {
                                 const read_test::Answer a = read_test::call("Read", R"({"path":")" + h.name + R"("})");
                                 return std::pair(a.is_error, a.text);
                             },
                             !spreadsheet});
        }
        for (const Hostile& h : hostiles_) {
            const bool spreadsheet = h.name.ends_with(".xlsx");
            calls.push_back({"preview " + h.name, [&h] {
                                 const json::object preview = read_file(h.name);
                                 if (const json::value* error = preview.if_contains("error"))
                                     return std::pair(true, std::string(error->as_string()));
                                 return std::pair(false, json::serialize(preview));
                             },
                             !spreadsheet});
        }
        for (const Hostile& h : hostiles_)
            calls.push_back({h.tool + " " + h.name, [&h] {
                                 const read_test::Answer a = read_test::call(h.tool, h.edit);
                                 return std::pair(a.is_error, a.text);
                             },
                             true});
        for (int i = 0; i < 3; ++i)
            calls.push_back(calls.front());

        std::vector<std::pair<bool, std::string>> answers(calls.size());
        for (std::size_t first = 0; first < calls.size(); first += 3) {
            std::vector<std::function<void()>> batch;
            for (std::size_t i = first; i < first + 3; ++i)
                batch.emplace_back([&, i] {
                    const mcp_os::WorkspaceRootScope bound(root);
                    answers[i] = calls[i].run();
                });
            all_at_once(batch);
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& [is_error, text] = answers[i];
            if (calls[i].must_refuse)
                EXPECT_TRUE(is_error) << calls[i].what << ": " << text.substr(0, 300);
            if (is_error)
                EXPECT_NE(text.find("too large to read"), std::string::npos)
                    << calls[i].what << ": " << text.substr(0, 300);
            EXPECT_LT(text.size(), std::size_t{1} << 20) << calls[i].what;
        }
    }

    std::vector<Hostile> hostiles_;
};

TEST_F(OfficeMemoryIntegration, HostileDocumentsCostTheBackendLittle)
{
    for (const Hostile& h : hostiles_)
        ASSERT_LT(fs::file_size(dir.path() / h.name), std::uintmax_t{4} << 20) << h.name;
    // The same calls on the small documents first, on threads as the
    // measured ones run, so that what a first call sets up once (the ZIP
    // library, the loggers, the allocator's arenas of the threads) is not
    // counted.
    const fs::path root = dir.path();
    std::vector<std::function<void()>> warm_up;
    for (const Hostile& h : hostiles_) {
        put("warm-" + h.name, h.small);
        warm_up.emplace_back([&root, &h] {
            const mcp_os::WorkspaceRootScope bound(root);
            (void)read_test::call("Read", R"({"path":"warm-)" + h.name + R"("})");
            (void)read_file("warm-" + h.name);
            std::string args = h.edit;
            args.replace(args.find(h.name), h.name.size(), "warm-" + h.name);
            (void)read_test::call(h.tool, args);
        });
    }
    all_at_once(warm_up);

    const std::int64_t before_kib = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak counts from here
    const std::string docx_before = common::testing::slurp(dir.path() / "hostile.docx");
    run_round(root);
    // The first round also touches code the small documents did not (the
    // worker's road, the refusals) and settles the allocator's arenas of
    // the threads: a few MiB whatever the documents' size. The second one
    // must keep nothing of its own.
    const std::int64_t settled_kib = status_kib("VmRSS:");
    run_round(root);
    const std::int64_t peak_kib = status_kib("VmHWM:");
    const std::int64_t after_kib = status_kib("VmRSS:");

    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    RecordProperty("backend_peak_growth_kib", std::to_string(peak_kib - before_kib));
    RecordProperty("backend_after_growth_kib", std::to_string(after_kib - before_kib));
    RecordProperty("worker_peak_kib", std::to_string(children.ru_maxrss));

    EXPECT_EQ(common::testing::slurp(dir.path() / "hostile.docx"), docx_before);
    EXPECT_LT((peak_kib - before_kib) * 1024, 64 * MIB) << "peak " << peak_kib << " KiB, before " << before_kib;
    // AddressSanitizer keeps freed blocks in quarantine, so what the second
    // round leaves resident there says nothing about what the backend keeps.
    if (!common::testing::ADDRESS_SANITIZER)
        EXPECT_LE(after_kib, settled_kib + settled_kib / 10)
                << "after " << after_kib << " KiB, after the first round " << settled_kib << ", before " << before_kib;
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
