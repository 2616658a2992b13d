// What the XLSX reader and writer share of a workbook package: its sheet
// list from "xl/workbook.xml" and that part's relationships, its epoch, its
// active sheet, where its styles and shared strings are, and a streaming
// expat pass over one XML part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

namespace quorv_ai_agent_vyn::mcp_os::xlsx {

inline constexpr std::string_view WORKBOOK_PART = "xl/workbook.xml";
inline constexpr std::string_view SML = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view SML_STRICT = "http://purl.oclc.org/ooxml/spreadsheetml/main";
/// Excel's last row and column (XFD).
inline constexpr std::int64_t MAX_ROW = 1048576;
inline constexpr std::int64_t MAX_COL = 16384;

[[nodiscard]] inline bool is_sml(std::string_view ns) { return ns == SML || ns == SML_STRICT; }

struct SheetEntry {
    std::string name;
    std::string part; ///< the member holding the sheet
    bool chart = false;
    pugi::xml_node element; ///< its <sheet> in the workbook part
};

struct Workbook {
    std::vector<SheetEntry> sheets; ///< worksheets and chart sheets, in workbook order
    bool date1904 = false;
    std::size_t active = 0; ///< index into `sheets` of the sheet bookViews names
    std::string styles_part;         ///< "" when none
    std::string shared_strings_part; ///< "" when none
    std::string calc_chain_part;     ///< "" when none
};

/// Reads the workbook part into `doc` and what it says into the result.
/// Throws OoxmlError naming the part (missing, malformed, a sheet naming no
/// member).
[[nodiscard]] Workbook read_workbook(OoxmlPackage& package, pugi::xml_document& doc);

/// The column number of the letters `letters` (A = 1, XFD = 16384), 0 when
/// they are no column of a sheet.
[[nodiscard]] std::int64_t column_number(std::string_view letters) noexcept;
/// The letters of column `col` (1-based).
[[nodiscard]] std::string column_letters(std::int64_t col);
/// The cell reference "B3" split into (row, column), both 1-based; (0, 0)
/// when it is none within the sheet's bounds.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> split_ref(std::string_view ref) noexcept;

/// A streaming pass over one XML part with expat: elements arrive as their
/// namespace and local name, attributes as (name, value) pairs of C strings
/// ending in a null name. A part with a DOCTYPE is refused, so no entity is
/// ever declared or expanded. stop() ends the pass early without error.
class XmlStream {
public:
    virtual ~XmlStream() = default;
    /// Runs the pass over `part`; throws OoxmlError naming the part.
    void run(OoxmlPackage& package, std::string_view part);

protected:
    virtual void on_start(std::string_view ns, std::string_view local, const char** attrs) = 0;
    virtual void on_end(std::string_view ns, std::string_view local) = 0;
    virtual void on_text(std::string_view text) = 0;
    void stop();
    /// A failure of the part's content: ends the pass with that text.
    void fail(std::string message);

    [[nodiscard]] static std::string_view attr(const char** attrs, std::string_view name) noexcept;

private:
    struct Callbacks;
    void* parser_ = nullptr;
    bool stopped_ = false;
    bool doctype_ = false;
    std::string failure_;
};

} // namespace quorv_ai_agent_vyn::mcp_os::xlsx
