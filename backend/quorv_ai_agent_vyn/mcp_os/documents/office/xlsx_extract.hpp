// The XLSX reader: a workbook's sheets as capped, formula-aware grids of
// cell texts, and those grids laid out as text.
//
// The reader is this module's own code on the package layer: the workbook,
// its relationships and its styles are small parts parsed whole; each sheet
// is streamed with expat and left after its row max_rows + 1, so a sheet of
// a million rows costs no more than its first rows. One pass gives both
// views of a cell, since its formula and its stored result stand side by
// side. Shared strings are read after the sheets, once, keeping only the
// strings the visited rows use and stopping past the largest of them.
//
// Bytes in, records out; no state between calls. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the XLSX reader (reasons: "empty", "corrupted", "unavailable").
using XlsxExtractError = DocReadError<struct XlsxExtractErrorTag>;

/// True for a ZIP archive (starting "PK") that lists the member
/// "xl/workbook.xml", named exactly. Reads the member list only.
[[nodiscard]] bool is_xlsx_bytes(std::string_view data);
/// True when the lower-cased path ends in ".xlsx" or ".xlsm".
[[nodiscard]] bool is_xlsx_path(std::string_view path);

// --- Cell values -------------------------------------------------------------------

/// An integer of any size: decimal digits, a leading "-" when negative, no
/// leading zeros ("0" for zero).
struct XlsxInteger {
    std::string digits;
};
struct XlsxDate {
    int year = 1;
    int month = 1;
    int day = 1;
};
struct XlsxTime {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};
struct XlsxDateTime {
    XlsxDate date;
    XlsxTime time;
};
/// A span of time, normalised as days (any sign), seconds (0..86399) and
/// microseconds (0..999999).
struct XlsxDuration {
    std::int64_t days = 0;
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
};

/// One cell as read: absent (empty), a boolean, an integer, a floating-point
/// number, a text (error cells give their text, such as "#DIV/0!"), or a
/// date, time, date-time or duration (numbers in a date, time or duration
/// format).
using XlsxCellValue = std::variant<std::monostate, bool, XlsxInteger, double, std::string, XlsxDate, XlsxTime,
                                   XlsxDateTime, XlsxDuration>;

/// The text of one cell value: "" for absent, TRUE/FALSE, a whole double as
/// its exact integer, another double as its shortest round-trip form
/// (scientific below 0.0001: 1e-05), a date as 2024-03-05, a time as
/// 14:30:00, a date-time as both joined by a blank, a duration as
/// "1 day, 2:03:04"; a non-zero sub-second part adds ".ffffff".
[[nodiscard]] std::string _cell_to_str(const XlsxCellValue& value);
/// A formula cell's text: the stored result's when there is one, else the
/// formula (given "=" when it lacks one); absent both, "".
[[nodiscard]] std::string _formula_display(const XlsxCellValue& form_val, const XlsxCellValue& data_val);

/// The number a serial counts from the workbook's epoch, as the value a
/// cell in a date, time or duration format shows: 1900 system (with its
/// phantom 29 February 1900, serial 60) or 1904; a whole serial is a
/// date-time at midnight, one in [0, 1) a time. Keeps the number when the
/// date falls outside the years 1 to 9999.
[[nodiscard]] XlsxCellValue xlsx_serial_to_datetime(double serial, bool date1904);
[[nodiscard]] XlsxCellValue xlsx_serial_to_duration(double serial);

enum class XlsxNumberFormat { Plain, Date, Duration };
/// What a number format code makes of a number: a date or time (its first
/// section names a day, month, year, hour, minute or second outside quotes
/// and brackets), a duration ([h], [m] or [s]), or a plain number.
[[nodiscard]] XlsxNumberFormat xlsx_format_kind(std::string_view code);
[[nodiscard]] XlsxNumberFormat xlsx_builtin_format_kind(std::int64_t id);

/// The formula `formula` (without its "=") as it reads from a cell `rows`
/// down and `cols` right of the cell it was written for: relative references
/// shift, absolute ones ($A$1) stay, a reference shifted off the sheet
/// becomes #REF!. Texts, quoted sheet names and structured references are
/// left alone.
[[nodiscard]] std::string xlsx_translate_formula(std::string_view formula, std::int64_t rows, std::int64_t cols);

// --- The reader --------------------------------------------------------------------

struct XlsxSheet;
struct XlsxSheets;
struct XlsxLimits;

/// The workbook's first `max_sheets` sheets as records (doc_seam.hpp), with
/// the note "showing first N of M sheets" when it has more. Throws
/// XlsxExtractError: "empty" ("XLSX file is empty"), "corrupted" ("File is
/// not a valid XLSX (expected OOXML zip)", or "Failed to open XLSX: " and the
/// failure naming its part), "unavailable" (the ZIP reader cannot be loaded).
[[nodiscard]] XlsxSheets extract_xlsx_sheets(std::string_view data, const XlsxLimits& limits);

/// One block per record: "=== sheet: NAME ===", the rows' cells joined by
/// tabs, and "[truncated: showing R rows × C cols]" for a truncated record;
/// blocks joined by an empty line, no line feed at the end.
[[nodiscard]] std::string format_xlsx_sheets_text(const std::vector<XlsxSheet>& sheets);

} // namespace quorv_ai_agent_vyn::mcp_os
