/*
 * Drives the editing tools through call_tool, from the JSON arguments to the result text. Most
 * tests swap the document seam: WriterRecorder keeps the parameters it was given, and a counting
 * writer measures overlap. One test runs the default writers, to pin their refusal texts as the
 * caller sees them. ScopedDocSeam holds the replacement for the length of a test, so whatever the
 * replacement refers to is declared before it and outlives it.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/tools_doc_edit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

using namespace read_test;

// Writers that record what they were given and answer a map.
struct WriterRecorder {
    // Guards the vectors, as a writer may be called from any thread of the dispatch.
    std::mutex mutex;
    std::vector<NotebookEditParams> notebook;
    std::vector<XlsxSetCellsParams> xlsx;
    std::vector<PptxEditParams> pptx;
    std::vector<std::filesystem::path> paths;

    // Starts from the default seam and replaces three writers, so DocxReplaceText keeps its
    // default one. The lambdas hold a pointer to this recorder, which therefore has to outlive the
    // seam.
    DocSeam seam()
    {
        DocSeam s = default_doc_seam();
        s.edit_notebook = [this](const std::filesystem::path& path, const NotebookEditParams& p) {
            std::lock_guard lock(mutex);
            notebook.push_back(p);
            paths.push_back(path);
            // Echoes two of the parameters, so a test can read in the result text what the writer
            // received; the cell count is a fixed 3.
            return json::object{{"ok", true}, {"mode", p.mode}, {"cell_count", 3}, {"keep_outputs", p.keep_outputs}};
        };
        s.set_xlsx_cells = [this](const std::filesystem::path& path, const XlsxSetCellsParams& p) {
            std::lock_guard lock(mutex);
            xlsx.push_back(p);
            paths.push_back(path);
            return json::object{{"ok", true}};
        };
        s.edit_pptx = [this](const std::filesystem::path& path, const PptxEditParams& p) {
            std::lock_guard lock(mutex);
            pptx.push_back(p);
            paths.push_back(path);
            return json::object{{"ok", true}};
        };
        return s;
    }
};

class DocEdit : public Workspace {};

TEST_F(DocEdit, PathRefusalsComeBeforeTheWriter)
{
    // Declared before the scope, hence destroyed after it.
    WriterRecorder recorder;
    ScopedDocSeam scope(recorder.seam());
    put(".plimo/meta/n.ipynb", "{}");
    put(".plimo/book.xlsx", "x");
    // A directory with a document's name: it exists, but fails the regular-file test and is
    // reported as not found.
    fs::create_directories(dir.path() / "folder.docx");
    put("book.xlsx", "x");
    const std::string tools[] = {"NotebookEdit", "XlsxSetCells", "DocxReplaceText", "PptxEdit"};
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {".plimo/meta/n.ipynb", "protected path: .plimo/meta"},
        {".plimo/book.xlsx", "protected path: .plimo/meta"},
        {"../x.docx", "path outside workspace: ../x.docx"},
        {"  ", "empty path"},
        {"missing.pptx", "file not found: " + (dir.path() / "missing.pptx").string()},
        {"folder.docx", "file not found: " + (dir.path() / "folder.docx").string()},
    };
    for (const auto& tool : tools) {
        for (const auto& c : cases) {
            // The empty "cells" object satisfies the XlsxSetCells argument check and is ignored by
            // the other tools, so one set of arguments serves all four.
            json::value args = json::object{{"path", c.path}, {"cells", json::object{}}};
            const Answer a = answer_of(call_tool(tool, args));
            EXPECT_EQ(a.text, c.text) << tool << " " << c.path;
            EXPECT_TRUE(a.is_error);
        }
    }
    // An array, null, a text and a number are each refused for not being an object. The workbook
    // has to exist, because the file test comes before this check.
    for (const char* cells : {R"([["A1", 1]])", "null", "\"A1=1\"", "7"}) {
        json::value args = json::object{{"path", "book.xlsx"}, {"cells", json::parse(cells)}};
        EXPECT_EQ(answer_of(call_tool("XlsxSetCells", args)).text, "cells must be an object of A1 \u2192 value");
    }
    EXPECT_TRUE(recorder.paths.empty()) << "no writer ran";
}

TEST_F(DocEdit, ArgumentsReachTheWriter)
{
    WriterRecorder recorder;
    ScopedDocSeam scope(recorder.seam());
    const fs::path nb = put("n.ipynb", "{}");
    put("deck.pptx", "x");
    put("book.xlsx", "x");

    // The index arrives as a text and becomes 3. The flag follows truthiness, not meaning: "no" is
    // a non-empty text and so counts as true.
    const Answer ok = call("NotebookEdit", R"({"path":"n.ipynb","mode":"replace","cell_index":"3","keep_outputs":"no"})");
    EXPECT_FALSE(ok.is_error);
    EXPECT_EQ(ok.text, R"({"ok": true, "mode": "replace", "cell_count": 3, "keep_outputs": true})");
    EXPECT_TRUE(ok.result.contains("structuredContent"));
    // 2.9 is cut to 2, not rounded to 3, and the source array arrives with its two elements
    // intact.
    EXPECT_FALSE(call("NotebookEdit", R"({"path":"n.ipynb","cell_index":2.9,"source":["a\n","b"]})").is_error);
    ASSERT_EQ(recorder.notebook.size(), 2u);
    EXPECT_EQ(recorder.notebook[0].cell_index, 3);
    EXPECT_EQ(recorder.notebook[0].cell_type, "code");
    EXPECT_TRUE(recorder.notebook[0].source.is_null());
    EXPECT_TRUE(recorder.notebook[0].keep_outputs);
    EXPECT_EQ(recorder.notebook[1].cell_index, 2);
    EXPECT_EQ(recorder.notebook[1].source, json::parse(R"(["a\n","b"])"));
    EXPECT_EQ(recorder.paths[0], nb);

    // The index fails to convert while the parameters are being built, so the error carries the
    // tool's name and the recorder still holds two calls.
    const Answer failed = call("NotebookEdit", R"({"path":"n.ipynb","cell_index":"three"})");
    EXPECT_TRUE(failed.is_error);
    EXPECT_TRUE(failed.text.starts_with("NotebookEdit failed: ")) << failed.text;
    EXPECT_EQ(recorder.notebook.size(), 2u);

    // A text in place of the bullets array does not fail the call; the writer just gets no
    // bullets.
    EXPECT_FALSE(call("PptxEdit", R"({"path":"deck.pptx","mode":"set_bullets","slide":"2","bullets":"one"})").is_error);
    EXPECT_FALSE(call("PptxEdit", R"({"path":"deck.pptx","bullets":["a","b"],"placeholder_idx":1.5})").is_error);
    ASSERT_EQ(recorder.pptx.size(), 2u);
    EXPECT_EQ(recorder.pptx[0].slide, 2);
    EXPECT_FALSE(recorder.pptx[0].bullets.has_value());
    EXPECT_EQ(recorder.pptx[1].bullets, json::parse(R"(["a","b"])").as_array());
    EXPECT_EQ(recorder.pptx[1].placeholder_idx, 1);
    EXPECT_FALSE(recorder.pptx[1].slide.has_value());

    // The recorder accepts an empty object, which shows that the tool lets it through; the default
    // writer refuses it, as the next test pins.
    EXPECT_FALSE(call("XlsxSetCells", R"({"path":"book.xlsx","cells":{},"force":0})").is_error);
    ASSERT_EQ(recorder.xlsx.size(), 1u);
    EXPECT_TRUE(recorder.xlsx[0].cells.empty());
    EXPECT_FALSE(recorder.xlsx[0].force);
}

TEST_F(DocEdit, WritersOfThisBuildRefuseVerbatim)
{
    // No seam is installed here, so the default writers run. The one-letter contents pass the
    // regular-file test but are no ZIP archives.
    put("a.docx", "x");
    // This notebook lists no cells, so the range in the refusal runs from 0 to one below the count
    // of 0, hence "(0..-1)".
    put("n.ipynb", "{}");
    put("b.xlsx", "x");
    // A real workbook is needed for the case of the bad cell value, as opening comes first and
    // would fail on the others.
    put("real.xlsx", xlsx_test::one_sheet(xlsx_test::sheet_data("")));
    put("c.pptx", "x");
    const struct {
        std::string tool;
        std::string args;
        std::string text;
    } cases[] = {
        {"DocxReplaceText", R"({"path":"a.docx","old_string":""})", "old_string must be non-empty"},
        {"DocxReplaceText", R"({"path":"a.docx","old_string":"x"})",
         "Failed to open DOCX: not a ZIP package (Not a zip archive)"},
        {"NotebookEdit", R"({"path":"n.ipynb"})", "mode must be replace|insert|delete, got ''"},
        {"NotebookEdit", R"({"path":"n.ipynb","mode":"delete","cell_index":0})", "cell_index 0 out of range (0..-1)"},
        {"XlsxSetCells", R"({"path":"b.xlsx","cells":{"A1":1}})",
         "Failed to open workbook: not a ZIP package (Not a zip archive)"},
        {"XlsxSetCells", R"({"path":"b.xlsx","cells":{}})", "cells must be a non-empty object of A1 \u2192 value"},
        {"XlsxSetCells", R"({"path":"real.xlsx","cells":{"A1":[1]}})",
         "XlsxSetCells failed: cannot set 'A1' to [1]: a cell holds a number, a text, a boolean or nothing"},
        {"PptxEdit", R"({"path":"c.pptx"})", "mode must be replace_text|set_bullets|add_slide|delete_slide"},
        {"PptxEdit", R"({"path":"c.pptx","mode":"add_slide"})",
         "Failed to open PPTX: not a ZIP package (Not a zip archive)"},
    };
    // Texts without a prefix are the writers' own errors. The one starting "XlsxSetCells failed:"
    // came through the general handler.
    for (const auto& c : cases) {
        const Answer a = call(c.tool, c.args);
        EXPECT_EQ(a.text, c.text) << c.tool;
        EXPECT_TRUE(a.is_error);
    }
}

TEST_F(DocEdit, SshWorkspaceEditsItsLocalStub)
{
    // Lies in the test's own root, not in the stub. Finding it would mean that the binding below
    // was ignored.
    put("n.ipynb", "{}");
    process_test::TempDir stub;
    WorkspaceBindingScope binding(WorkspaceBinding{
        stub.path(), std::make_shared<const SshHost>(SshHostFields{.host = "example-host", .remote_path = "/srv/p"})});
    // The path in the message proves where the tool looked: the stub directory, not the remote
    // path.
    EXPECT_EQ(call("NotebookEdit", R"({"path":"n.ipynb"})").text,
              "file not found: " + (stub.path() / "n.ipynb").string());
}

TEST_F(DocEdit, EditsOfOneDocumentRunOneAtATime)
{
    // inside counts the calls now in the writer, and most keeps the highest count seen.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    DocSeam seam = default_doc_seam();
    seam.replace_docx_text = [&](const std::filesystem::path&, const DocxReplaceParams&) {
        const int now = ++inside;
        int seen = most.load();
        // Raises most to now unless another thread has already stored as much. A failed exchange
        // reloads seen, so the condition is tested again with the fresh value.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps each call in the writer long enough for the other threads to arrive. Were the
        // edits not serialised, two would overlap and most would reach 2 or more.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        return json::object{{"ok", true}};
    };
    ScopedDocSeam scope(std::move(seam));
    put("a.docx", "x");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([root = dir.path()] {
            // Each thread binds the root itself, so that the relative path resolves to the same
            // document in all four.
            WorkspaceRootScope bound(root);
            json::value args = json::parse(R"({"path":"a.docx","old_string":"x"})");
            (void)call_tool("DocxReplaceText", args);
        });
    // Joined before the check, and before the seam and the counters its lambda refers to go out of
    // scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
