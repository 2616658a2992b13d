/*
 * Checks the suffix guard at two levels: that the suffix list and the hint table agree entry by
 * entry, and that sample paths give the expected suffix and refusal. Expected refusals are read
 * from the hint table itself, so rewording a hint leaves the path cases valid; the .xlsm text
 * alone is pinned word for word.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/structured_write.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/format_limits.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

namespace {

// A suffix missing from the table yields a text that names it, so the failed comparison shows
// which hint is absent.
std::string hint(std::string_view suffix)
{
    for (const auto& [key, text] : vm::STRUCTURED_WRITE_HINTS) {
        if (key == suffix)
            return std::string(text);
    }
    return "no hint for " + std::string(suffix);
}

TEST(StructuredWrite, EverySuffixHasAHintInTheSameOrder)
{
    // Asserted rather than expected, because the loop below indexes both tables with the same i.
    ASSERT_EQ(vm::STRUCTURED_WRITE_SUFFIXES.size(), vm::STRUCTURED_WRITE_HINTS.size());
    for (std::size_t i = 0; i < vm::STRUCTURED_WRITE_SUFFIXES.size(); ++i) {
        EXPECT_EQ(vm::STRUCTURED_WRITE_HINTS[i].first, vm::STRUCTURED_WRITE_SUFFIXES[i]);
        EXPECT_FALSE(vm::STRUCTURED_WRITE_HINTS[i].second.empty());
    }
    EXPECT_EQ(hint(".xlsm"), "Macro workbooks: Read is allowed; XlsxSetCells rejects .xlsm (xlsx_mutate save can "
                             "strip VBA). Export values to .xlsx first.");
}

TEST(StructuredWrite, JudgesTheLastComponentByNameAlone)
{
    struct Case {
        const char* path;
        const char* suffix;
        std::optional<std::string> refusal;
    };
    // The suffix and the refusal are separate outcomes: "a.xls" has the suffix ".xls" yet may be
    // written, since that suffix is not among the structured ones.
    const Case cases[] = {
        {"notes/Report.DOCX", ".docx", hint(".docx")}, // case ignored
        {"Book.XLSM", ".xlsm", hint(".xlsm")},
        {"data.xlsx", ".xlsx", hint(".xlsx")},
        {"deck.pptx", ".pptx", hint(".pptx")},
        {"nb.ipynb", ".ipynb", hint(".ipynb")},
        {"archive.tar.pdf", ".pdf", hint(".pdf")}, // only the last suffix counts
        {"doc.pdf.txt", ".txt", std::nullopt},
        {".docx", "", std::nullopt},   // a leading dot is no suffix
        {"report.", "", std::nullopt}, // nor a trailing one
        {"README", "", std::nullopt},
        {"x.docx/", ".docx", hint(".docx")},
        {"x.docx/.", ".docx", hint(".docx")},
        {"x.docx//./", ".docx", hint(".docx")},
        {"x.docx/..", "", std::nullopt}, // ".." is the last component
        {"/abs/dir.pdf/file", "", std::nullopt},
        {"", "", std::nullopt},
        {"/", "", std::nullopt},
        {".xls", "", std::nullopt},
        {"a.xls", ".xls", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the path in a failure, as all the cases share the same two checks.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vm::structured_suffix(c.path), c.suffix);
        EXPECT_EQ(vm::structured_write_error(c.path), c.refusal);
    }
}

} // namespace
