// The XLSX cell writer behind the XlsxSetCells tool: sets single cells of
// one worksheet in place.
//
// Numbers are stored as numbers (integers exactly), booleans as booleans,
// null empties a cell and keeps its style, a text beginning with "=" becomes
// a formula and any other text a shared string. A cell holding a formula is
// overwritten only with `force`; one such cell without it refuses the whole
// call. Every save drops the stored result of every formula of the workbook,
// marks the workbook for a full recalculation when it is next opened and
// removes the calculation chain, so no reader meets a stale result and no
// spreadsheet program a chain naming a cell that no longer holds a formula.
// Only the edited sheet, the sheets holding formulas, the workbook part, the
// shared strings when they grow, and the package's relationship and content
// type parts when a part comes or goes are rewritten; every other member
// (charts, images, drawings) keeps its stored bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// The reference "B3" (optionally "$"-anchored, white space around it
/// ignored) as (row, column), both 1-based; no upper bound (a row of forty
/// digits saturates). Throws XlsxSetError "Invalid A1 reference: " + the
/// reference as passed, quoted.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> parse_a1(std::string_view ref);

struct XlsxCellsWrite {
    std::string package; ///< the new workbook bytes
    std::string sheet;   ///< the edited sheet's title
    std::int64_t applied = 0;
    /// A formula's stored result was dropped (in any sheet): the workbook
    /// is recomputed when a spreadsheet application next opens it.
    bool formula_results_cleared = false;
};

/// The answer's "note" when formula results were dropped.
inline constexpr std::string_view FORMULA_RESULTS_NOTE =
    "formula results cleared; a spreadsheet application recomputes them on open, until then Read shows the formulas";

/// The edit on a workbook held in memory. Throws XlsxSetError for a
/// workbook that cannot be opened ("Failed to open workbook: "), a sheet not
/// found, an invalid reference and formula cells met without `force`;
/// std::runtime_error for a value or a place no cell can take (an array or
/// an object, a row past 1048576, a column past XFD).
[[nodiscard]] XlsxCellsWrite set_xlsx_cells_bytes(std::string_view data, const boost::json::object& cells,
                                                  std::string_view sheet, bool force);

/// Sets `cells` on the workspace workbook `path` (resolved by the caller, an
/// existing file): .xlsx only, 1 to XLSX_SET_CELLS_MAX entries, read and
/// stored beneath the workspace root (atomic_fs.hpp: synced, its mode kept).
/// Returns {"ok": true, "sheet", "applied", "force"}, and "note"
/// (FORMULA_RESULTS_NOTE) when formula results were dropped. Every refusal comes
/// before anything on disk changes; errors of the save pass unchanged.
/// Blocking; any thread with the call's workspace bound.
[[nodiscard]] boost::json::object set_xlsx_cells(const std::filesystem::path& path, const boost::json::object& cells,
                                                 std::string_view sheet, bool force);

} // namespace quorv_ai_agent_vyn::mcp_os
