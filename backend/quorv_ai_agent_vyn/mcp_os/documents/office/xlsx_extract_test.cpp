/*
 * Builds small workbooks in memory, runs them through the reader with its default limits, and
 * compares the records, notes and error texts that come back with exact expected values. The short
 * helpers at the top turn bytes into a record list, a single sheet or a failure string, so most
 * tests are tables of input and expected result. The value formatters, the formula translator and
 * the text layout are also called directly. One test sends random numbers through python3 and
 * compares line by line, and another reads two workbooks stored as files. The tests share only
 * constant data, so they can run in any order.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_workbook.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
using namespace xlsx_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// With no limits given, the defaults of XlsxLimits apply. The expected values below rest on them:
// 30 sheets, 200 rows and 40 columns, so changing a default changes what many tests must expect.
vm::XlsxSheets read(const std::string& data, vm::XlsxLimits limits = {}) { return vm::extract_xlsx_sheets(data, limits); }

// The one sheet of a workbook.
vm::XlsxSheet sheet_of(const std::string& data) { return read(data).sheets.at(0); }

// Joins the reason and the message as "reason: message", so one string comparison checks both.
// Only XlsxExtractError is caught; another exception type leaves the helper and fails the test by
// itself.
std::string failure(const std::string& data)
{
    try {
        (void)read(data);
    } catch (const vm::XlsxExtractError& e) {
        return e.reason() + ": " + e.what();
    }
    // Reached when the read succeeds. The text begins like none of the expected failures, so a
    // case that wrongly succeeds shows up as a mismatch.
    return "no failure";
}

// Gives n consecutive rows, numbered from 1, each with one numeric cell in column A. There is no
// sheetData around them, so a caller can append further rows before wrapping the lot.
std::string rows_of(int n, const std::string& cell = "1")
{
    std::string out;
    for (int r = 1; r <= n; ++r)
        out += sheet_row(r, num_cell("A" + std::to_string(r), cell));
    return out;
}

// The styles of the value cases: 1 a date, 2 a time, 3 a duration, 4 a
// custom date format, 5 a plain number with a quoted "d" and colour.
const std::string STYLES = "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"[h]:mm:ss\"/>"
                           "<numFmt numFmtId=\"165\" formatCode=\"yyyy\\-mm\\-dd hh:mm\"/>"
                           "<numFmt numFmtId=\"166\" formatCode=\"[Red]0.00&quot; d&quot;\"/></numFmts>"
                           "<cellXfs count=\"6\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"21\"/>"
                           "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"166\"/></cellXfs>";

} // namespace

// The cases follow the reader's path: no bytes, not a package, no workbook part, then faults
// inside the workbook, a sheet and the shared strings. Each message after "Failed to open XLSX: "
// must name the part at fault. For example, string index 7 against a table of one entry is blamed
// on xl/sharedStrings.xml, although the cell naming it stands in the sheet.
TEST(XlsxExtract, FailuresInTheirOrder)
{
    using ooxml_test::zip_of;
    const struct {
        std::string what;
        std::string data;
        std::string expected;
    } cases[] = {
        {"no bytes", "", "empty: XLSX file is empty"},
        {"text", "just text", "corrupted: File is not a valid XLSX (expected OOXML zip)"},
        {"a package without the workbook", zip_of({{"word/document.xml", "<w/>"}}),
         "corrupted: File is not a valid XLSX (expected OOXML zip)"},
        {"a malformed workbook", zip_of({{"xl/workbook.xml", "<workbook"}}),
         "corrupted: Failed to open XLSX: xl/workbook.xml: "},
        {"a sheet with a DOCTYPE",
         zip_of({{"xl/workbook.xml", std::string("<workbook xmlns=\"") + SML_NS + "\" xmlns:r=\"" + REL_NS +
                                         "\"><sheets><sheet name=\"S\" r:id=\"a\"/></sheets></workbook>"},
                 {"xl/_rels/workbook.xml.rels",
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                  "Id=\"a\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                  "Target=\"s.xml\"/></Relationships>"},
                 {"xl/s.xml", "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><worksheet xmlns=\"" + std::string(SML_NS) +
                                  "\"><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>&a;</t></is></c></row></sheetData></worksheet>"}}),
         "corrupted: Failed to open XLSX: xl/s.xml: a DOCTYPE is not allowed"},
        {"a sheet naming no part",
         zip_of({{"xl/workbook.xml", std::string("<workbook xmlns=\"") + SML_NS + "\" xmlns:r=\"" + REL_NS +
                                         "\"><sheets><sheet name=\"S\" r:id=\"a\"/></sheets></workbook>"}}),
         "corrupted: Failed to open XLSX: xl/workbook.xml: the sheet 'S' names no part of the package"},
        {"a shared string past the table", one_sheet(sheet_data(sheet_row(1, str_cell("A1", 0) + str_cell("B1", 7))), {"<t>x</t>"}),
         "corrupted: Failed to open XLSX: xl/sharedStrings.xml: a cell names string 7 of a table of 1"},
        {"a cell past XFD", one_sheet(sheet_data(sheet_row(1, num_cell("XFE1", "1")))),
         "corrupted: Failed to open XLSX: xl/worksheets/sheet1.xml: invalid cell reference 'XFE1'"},
    };
    for (const auto& c : cases) {
        const std::string got = failure(c.data);
        // Only the start of the message is compared, because the malformed workbook case ends in
        // the XML parser's own wording, which is not pinned here. The full text is printed when a
        // case fails.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
    }
}

TEST(XlsxExtract, SheetCapAndItsNote)
{
    // 30 is the last count that fits and 31 the first that does not. Only the second may add a
    // note.
    for (const int count : {30, 31}) {
        BookSpec spec;
        // Cell A1 of sheet i holds i, so finding "30" in the last record shows that the first
        // sheets were kept, in order, and that names and contents stayed paired.
        for (int i = 1; i <= count; ++i)
            spec.sheets.push_back({"S" + std::to_string(i), sheet_data(sheet_row(1, num_cell("A1", std::to_string(i))))});
        const vm::XlsxSheets got = read(xlsx_of(spec));
        ASSERT_EQ(got.sheets.size(), 30U) << count;
        EXPECT_EQ(got.sheets.back().name, "S30");
        EXPECT_EQ(got.sheets.back().rows, (Rows{{"30"}}));
        EXPECT_EQ(got.notes, count == 31 ? std::vector<std::string>{"showing first 30 of 31 sheets"}
                                         : std::vector<std::string>{});
    }
}

// Each case is the XML of one cell and the text it must become. The number format decides only the
// kind of value, not its layout: style 4 has no seconds in its code, yet 45356.604166666664 reads
// "2024-03-05 14:30:00". In style 5 the "d" of "[Red]" and the quoted one must both be ignored, or
// 2.5 would turn into a date.
TEST(XlsxExtract, CellValuesAsTexts)
{
    // The low serials pin the 1900 system. Counting from 30 December 1899 puts 60 on 28 February
    // and 61 on 1 March, but would put 1 on 31 December, so serials before the phantom day need
    // one day more to give 1 January 1900. In a duration, 1.085462962962963 days is 93784 seconds:
    // one day and 7384 seconds, or 2:03:04.
    const struct {
        std::string cell;
        std::string text;
        // Defaulted, so that only the one case for the 1904 system has to name it; there serial 0
        // is 1 January 1904 and serial 1 the day after.
        bool date1904 = false;
    } cases[] = {
        {num_cell("A1", "3.0"), "3"},
        {num_cell("A1", "2.5"), "2.5"},
        {num_cell("A1", "0.00001"), "1e-05"},
        {num_cell("A1", "-0"), "0"},
        {num_cell("A1", "-0.0"), "0"},
        {num_cell("A1", "1E+22"), "10000000000000000000000"},
        {num_cell("A1", "0042"), "42"},
        {num_cell("A1", "123456789012345678901234567890"), "123456789012345678901234567890"},
        {"<c r=\"A1\" t=\"b\"><v>1</v></c>", "TRUE"},
        {"<c r=\"A1\" t=\"b\"><v>0</v></c>", "FALSE"},
        {"<c r=\"A1\" t=\"e\"><v>#DIV/0!</v></c>", "#DIV/0!"},
        {formula_cell("A1", "6*7", "42"), "42"},
        {formula_cell("A1", "SUM(A1:A3)"), "=SUM(A1:A3)"},
        {"<c r=\"A1\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>", "ab"},
        {num_cell("A1", "45356", 1), "2024-03-05 00:00:00"},
        {num_cell("A1", "45356.604166666664", 4), "2024-03-05 14:30:00"},
        {num_cell("A1", "0.6041666666666666", 2), "14:30:00"},
        {num_cell("A1", "1.085462962962963", 3), "1 day, 2:03:04"},
        {num_cell("A1", "2.5", 3), "2 days, 12:00:00"},
        {num_cell("A1", "60", 1), "1900-02-28 00:00:00"},
        {num_cell("A1", "61", 1), "1900-03-01 00:00:00"},
        {num_cell("A1", "1", 1), "1900-01-01 00:00:00"},
        {num_cell("A1", "1", 1), "1904-01-02 00:00:00", true},
        {num_cell("A1", "2.5", 5), "2.5"},
        {"<c r=\"A1\" t=\"d\"><v>2024-03-05T14:30:00</v></c>", "2024-03-05 14:30:00"},
        {inline_cell("A1", "a_x000D_b"), "a\rb"},
        {"<c r=\"A1\" t=\"inlineStr\"><is><r><t>ri</t></r><r><t>ch</t></r><rPh><t>x</t></rPh></is></c>", "rich"},
    };
    for (const auto& c : cases) {
        const std::string book =
            xlsx_of({.sheets = {{"S", sheet_data(sheet_row(1, c.cell))}}, .styles = STYLES, .date1904 = c.date1904});
        EXPECT_EQ(sheet_of(book).rows, (Rows{{c.text}})) << c.cell;
    }
}

TEST(XlsxExtract, SharedStringsAndSharedFormulas)
{
    // A1 names string 2 and B1 string 0, so entries must be found by index and not by order of
    // use. C1 holds the shared formula; C2 and C3 carry only its si number. C2 lies one row down,
    // so A1 becomes A2 while $B$1 stays. C3 has a stored result, and its 7 wins over the formula.
    // D3 makes the grid four columns wide, which is why the first two rows end in an empty text.
    const std::string body = sheet_data(sheet_row(1, str_cell("A1", 2) + str_cell("B1", 0) + "<c r=\"C1\"><f t=\"shared\" ref=\"C1:C3\" si=\"0\">A1&amp;$B$1</f></c>") +
                                  sheet_row(2, "<c r=\"C2\"><f t=\"shared\" si=\"0\"/></c>") +
                                  sheet_row(3, "<c r=\"C3\"><f t=\"shared\" si=\"0\"/><v>7</v></c>" +
                                             formula_cell("D3", "SUM(1:1)+SUM(A:B)+'My sheet'!A1+\"A1\"")));
    const std::string book = one_sheet(body, {"<t>first</t>", "<t>unused</t>", "<r><t>ri</t></r><r><t>ch</t></r><rPh><t>no</t></rPh>"});
    EXPECT_EQ(sheet_of(book).rows, (Rows{{"rich", "first", "=A1&$B$1", ""},
                                         {"", "", "=A2&$B$1", ""},
                                         {"", "", "7", "=SUM(1:1)+SUM(A:B)+'My sheet'!A1+\"A1\""}}));
    // Two rows down and one column right: A1 becomes B3, A$1 moves only its column and $A1 only
    // its row. LOG10 has the shape of a cell reference, column LOG and row 10, but must stay
    // because it is a function name.
    EXPECT_EQ(vm::xlsx_translate_formula("A1+$A$1+A$1+$A1+SUM(B2:C3)+LOG10(A1)", 2, 1),
              "B3+$A$1+B$1+$A3+SUM(C4:D5)+LOG10(B3)");
    // One row up from A1 would be row 0, which is off the sheet, so that reference alone becomes
    // #REF!. The "A1" inside the brackets is part of a column name and does not shift.
    EXPECT_EQ(vm::xlsx_translate_formula("A1+Sheet2!B2+Table1[Col A1]", -1, 0), "#REF!+Sheet2!B1+Table1[Col A1]");
}

TEST(XlsxExtract, RowsColumnsAndTrimming)
{
    // One row of 60 cells, 20 more than the column limit, so the total and the shown width must
    // differ.
    std::string wide;
    for (int c = 1; c <= 60; ++c)
        wide += num_cell(vm::xlsx::column_letters(c) + "1", std::to_string(c));
    // The counts are given in the order total rows, total columns, shown rows, shown columns, then
    // truncated. total_known is written out only where the reader stops without a usable total,
    // which makes total_rows a lower bound.
    struct Case {
        std::string what;
        std::string body;
        std::int64_t total_rows, total_cols, shown_rows, shown_cols;
        bool truncated;
        bool total_known = true;
    };
    // Without a dimension that covers the rows, the total is the number of the row where reading
    // stopped: 200 are shown, 201 is one past the limit, and 202 ends the read. A dimension larger
    // than the rows read is believed for the total, but 10 rows under a dimension of 50 are not
    // truncated, since nothing was held back. The row number of 40 digits fits no 64-bit integer
    // and must leave the counts at 3.
    const Case cases[] = {
        {"250 rows with a dimension", "<dimension ref=\"A1:A250\"/>" + sheet_data(rows_of(250)), 250, 1, 200, 1, true},
        {"a dimension wider than the rows shown", "<dimension ref=\"A1:J250\"/>" + sheet_data(rows_of(250)), 250, 10,
         200, 1, true},
        {"500 rows without one: at least the row the reader stopped at", sheet_data(rows_of(500)), 202, 1, 200, 1,
         true, false},
        {"a dimension short of the rows", "<dimension ref=\"A1:A20\"/>" + sheet_data(rows_of(500)), 202, 1, 200, 1,
         true, false},
        {"a row far past the rows shown", sheet_data(rows_of(3) + "<row r=\"5000\"/>"), 5000, 1, 3, 1, true, false},
        {"a dimension of 50 over 10 rows", "<dimension ref=\"A1:A50\"/>" + sheet_data(rows_of(10)), 50, 1, 10, 1, false},
        {"60 cells", sheet_data(sheet_row(1, wide)), 1, 60, 1, 40, true},
        {"an empty sheet", "<dimension ref=\"A1\"/><sheetData/>", 1, 0, 0, 0, false},
        {"no sheetData at all", "", 0, 0, 0, 0, false},
        {"a row of 40 digits", sheet_data(rows_of(3) + "<row r=\"1234567890123456789012345678901234567890\"/>"), 3, 1, 3, 1, false},
    };
    for (const auto& c : cases) {
        const vm::XlsxSheet s = sheet_of(one_sheet(c.body));
        EXPECT_EQ(s.total_rows, c.total_rows) << c.what;
        EXPECT_EQ(s.total_cols, c.total_cols) << c.what;
        EXPECT_EQ(s.shown_rows, c.shown_rows) << c.what;
        EXPECT_EQ(s.shown_cols, c.shown_cols) << c.what;
        EXPECT_EQ(s.truncated, c.truncated) << c.what;
        EXPECT_EQ(s.total_known, c.total_known) << c.what;
        // Ties the reported count to the grid itself, so the two cannot drift apart.
        EXPECT_EQ(static_cast<std::int64_t>(s.rows.size()), c.shown_rows) << c.what;
    }
    // The empty middle row stays, padded; the short row is padded; the last
    // row holding one blank is no empty row.
    const std::string body = sheet_data(sheet_row(1, num_cell("A1", "1") + num_cell("B1", "2") + num_cell("C1", "3")) +
                                  sheet_row(3, num_cell("A3", "1") + num_cell("E3", "5")) + sheet_row(4, inline_cell("B4", " ")) +
                                  sheet_row(5, "<c r=\"A5\" s=\"1\"/><c r=\"F5\" t=\"inlineStr\"/>"));
    // The width is five because E3 is the last column with a text. F5 is an inline cell without
    // content, so it does not widen the grid, and row 5, which has nothing else but a styled empty
    // cell, is dropped from the end.
    EXPECT_EQ(sheet_of(one_sheet(body)).rows,
              (Rows{{"1", "2", "3", "", ""}, {"", "", "", "", ""}, {"1", "", "", "", "5"}, {"", " ", "", "", ""}}));
    // Cells out of order and a cell without a reference take their places.
    const std::string shuffled = sheet_data(sheet_row(1, num_cell("C1", "3") + num_cell("A1", "1") + "<c><v>2</v></c>"));
    // The cell without a reference follows A1 in the XML, so it belongs in B1, the column after
    // the previous cell. Counting on from the highest column seen would put it in D1.
    EXPECT_EQ(sheet_of(one_sheet(shuffled)).rows, (Rows{{"1", "2", "3"}}));
    // A chart sheet is a sheet without rows.
    const vm::XlsxSheets charts = read(xlsx_of({.sheets = {{"Data", sheet_data(rows_of(1))}, {"Chart", "<sheetView/>", true}}}));
    // The chart sheet keeps its place in the list and its name. Leaving it out would shift the
    // records of the sheets behind it.
    ASSERT_EQ(charts.sheets.size(), 2U);
    EXPECT_EQ(charts.sheets[1].name, "Chart");
    EXPECT_TRUE(charts.sheets[1].rows.empty());
}

TEST(XlsxExtract, AMillionRowsCostTheirFirstRows)
{
    // The cells carry no reference, so their column comes from their position alone. The sheet has
    // no dimension either, which leaves the reader nothing to learn the real row count from.
    std::string rows;
    rows.reserve(20'000'000);
    for (int r = 1; r <= 1'000'000; ++r)
        rows += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
    const vm::XlsxSheet s = sheet_of(one_sheet(sheet_data(rows)));
    // The total of 202 out of a million rows is what shows that reading stopped early; a full pass
    // would have reported 1000000.
    EXPECT_EQ(s.total_rows, 202);
    EXPECT_FALSE(s.total_known);
    EXPECT_EQ(s.shown_rows, 200);
    EXPECT_EQ(s.rows.back(), (std::vector<std::string>{"200"}));
}

TEST(XlsxExtract, HundredMegabytesOfSharedStringsAreLeftAfterTheLastOneNamed)
{
    // Only index 0 is named by a cell. The other 100000 entries, about 1000 characters each, stand
    // behind it in the table, so the reader has what it needs after the first one.
    std::vector<std::string> strings{"<t>first</t>"};
    const std::string filler = "<t>" + std::string(1000, 'x') + "</t>";
    strings.reserve(100'001);
    for (int i = 0; i < 100'000; ++i)
        strings.push_back(filler);
    const vm::XlsxSheet s = sheet_of(one_sheet(sheet_data(sheet_row(1, str_cell("A1", 0))), std::move(strings)));
    EXPECT_EQ(s.rows, (Rows{{"first"}}));
}

TEST(XlsxExtract, TextLayoutByteForByte)
{
    // The numbers in the truncation line come from the record's fields, not from its grid: this
    // one says 200 rows while holding two. The tab and the line feed inside cells pass through
    // unescaped, so the text cannot always be split back into the same cells.
    vm::XlsxSheet a{.name = "Data", .rows = {{"a", "b\tc"}, {"", "line\nbreak"}}, .truncated = true,
                    .total_rows = 100000, .total_cols = 45, .shown_rows = 200, .shown_cols = 40};
    // A record with no name and one with an empty name both get the heading "Sheet".
    vm::XlsxSheet unnamed{.name = std::nullopt};
    vm::XlsxSheet empty_name{.name = ""};
    // With total_known false the line says "of at least 202 rows" and gives no total for the
    // columns.
    vm::XlsxSheet open_ended{.name = "Log", .rows = {{"1"}}, .truncated = true, .total_rows = 202, .total_cols = 1,
                             .total_known = false, .shown_rows = 1, .shown_cols = 1};
    EXPECT_EQ(vm::format_xlsx_sheets_text({}), "");
    EXPECT_EQ(vm::format_xlsx_sheets_text({a, unnamed, empty_name, open_ended}),
              "=== sheet: Data ===\na\tb\tc\n\tline\nbreak\n"
              "[truncated: showing 200 rows \u00d7 40 cols of 100000 rows \u00d7 45 cols]\n\n"
              "=== sheet: Sheet ===\n\n=== sheet: Sheet ===\n\n"
              "=== sheet: Log ===\n1\n[truncated: showing 1 rows \u00d7 1 cols of at least 202 rows]");
}

TEST(XlsxExtract, CellTextsAgreeWithPython)
{
    // Random doubles of every magnitude, durations and date-times; python3's
    // repr, str_cell(timedelta) and str_cell(datetime) give the texts to match.
    std::mt19937_64 rng(20240305);
    // The two lists run in parallel: entry i of one is the input sent to Python, entry i of the
    // other our text for the same number. Every push to one needs a push to the other.
    std::vector<std::string> cases;
    std::vector<std::string> ours;
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 300; ++i) {
        const double d = unit(rng) * std::pow(10.0, exponent(rng));
        char buf[64];
        // Hexadecimal notation carries every bit of the double, so both sides format the same
        // number. A rounded decimal could make the shortest forms differ for no fault of the
        // formatter.
        std::snprintf(buf, sizeof buf, "%a", d);
        cases.push_back(std::string("f ") + buf);
        ours.push_back(vm::_cell_to_str(d));
    }
    // Chosen borders: 1e-4 is the smallest power of ten still written without an exponent, while
    // 1e16 and 1e300 are whole and must be written out as integers, the latter far beyond 64 bits.
    for (const double d : {0.1, 1e-4, 1.5e-7, 1e16, 123.0, -5.0, 0.5, 1e300, 2.0 / 3}) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a", d);
        cases.push_back(std::string("f ") + buf);
        ours.push_back(vm::_cell_to_str(d));
    }
    // The range includes negative spans, whose days go below zero while the time of day stays
    // positive: minus half a day reads "-1 day, 12:00:00".
    std::uniform_real_distribution<double> days(-3.0, 40.0);
    for (int i = 0; i < 100; ++i) {
        const double d = days(rng);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a", d);
        cases.push_back(std::string("d ") + buf);
        ours.push_back(vm::_cell_to_str(vm::xlsx_serial_to_duration(d)));
    }
    // Starts at 61 because the script counts plainly from 30 December 1899, which agrees with the
    // 1900 system only after its phantom day.
    std::uniform_real_distribution<double> serials(61.0, 80000.0);
    for (int i = 0; i < 100; ++i) {
        const double d = serials(rng);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a", d);
        cases.push_back(std::string("t ") + buf);
        ours.push_back(vm::_cell_to_str(vm::xlsx_serial_to_datetime(d, false)));
    }
    // Reads one hex-encoded case per line and writes one line for each, which keeps the answers in
    // step with the inputs. Durations and times are rounded to the millisecond, as the reader's
    // are expected to be. For a duration the whole seconds are floored, because timedelta keeps
    // its microseconds positive: minus half a second is -1 second plus 500000 microseconds.
    static constexpr const char* SCRIPT = R"(
import sys, datetime
def whole_or_repr(x):
    return str(int(x)) if x == int(x) else repr(x)
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        kind, h = bytes.fromhex(line.strip()).decode().split(" ")
        x = float.fromhex(h)
        if kind == "f":
            out.write(whole_or_repr(x) + "\n")
        elif kind == "d":
            td = datetime.timedelta(days=x)
            if td.microseconds:
                td = datetime.timedelta(seconds=td.total_seconds() // 1, microseconds=round(td.microseconds, -3))
            out.write(str(td) + "\n")
        else:
            day, frac = divmod(x, 1)
            diff = datetime.timedelta(milliseconds=round(frac * 86400 * 1000))
            out.write(str(datetime.datetime(1899, 12, 30) + datetime.timedelta(days=day) + diff) + "\n")
)";
    const std::vector<std::string> theirs = quorv_ai_agent_vyn::common::testing::run_python_lines(SCRIPT, cases);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the length of
    // ours.
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], theirs[i]) << cases[i];
    // Infinities and NaN are checked here because the script's int(x) would raise an exception on
    // them.
    EXPECT_EQ(vm::_cell_to_str(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(vm::_cell_to_str(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(vm::_cell_to_str(std::nan("")), "nan");
    EXPECT_EQ(vm::_cell_to_str(vm::XlsxTime{14, 30, 0, 5}), "14:30:00.000005");
    EXPECT_EQ(vm::_cell_to_str(vm::XlsxDate{2024, 3, 5}), "2024-03-05");
}

TEST(XlsxExtract, FormulaDisplay)
{
    using V = vm::XlsxCellValue;
    // A stored result wins, and goes through the same formatting as a plain cell, so 42.0 gives
    // "42".
    EXPECT_EQ(vm::_formula_display(V{"=A1"}, V{42.0}), "42");
    EXPECT_EQ(vm::_formula_display(V{"=A1"}, V{}), "=A1");
    EXPECT_EQ(vm::_formula_display(V{}, V{}), "");
    // A formula value that is not a text is formatted first and then given its "=", while "=A1"
    // above must not get a second one.
    EXPECT_EQ(vm::_formula_display(V{2.5}, V{}), "=2.5");
    // An empty formula text counts as no formula; a lone "=" would otherwise appear in the grid.
    EXPECT_EQ(vm::_formula_display(V{std::string()}, V{}), "");
}

// Both files hold the same Sales table, which makes the two outputs a direct comparison: results
// where they are stored, formulas where they are not. The row of bare tabs is an empty row kept
// between filled ones, and the tabs after TRUE and FALSE are padding to the sheet's four columns.
TEST(XlsxExtract, CommittedWorkbooks)
{
    // Saved by the spreadsheet program: stored results, dates, a time, a
    // duration, an error; its chart is no sheet.
    EXPECT_EQ(vm::format_xlsx_sheets_text(read(ooxml_test::fixture_bytes("book-calc.xlsx")).sheets),
              "=== sheet: Sales ===\nRegion\tQ1\tQ2\tTotal\nNorth\t120\t95.5\t215.5\nSouth\t80\t101.25\t181.25\n"
              "East\t42\t1e-05\t42.00001\n\t\t\t\nSum\t242\t196.75001\t#DIV/0!\nTRUE\tFALSE\t\t\n\n"
              "=== sheet: Dates ===\n2024-03-05 00:00:00\n2024-03-05 14:30:00\n14:30:00\n1 day, 2:03:04");
    // Saved by python3-openpyxl: no stored results, so the formulas show.
    EXPECT_EQ(vm::format_xlsx_sheets_text(read(ooxml_test::fixture_bytes("book-python.xlsx")).sheets),
              "=== sheet: Sales ===\nRegion\tQ1\tQ2\tTotal\nNorth\t120\t95.5\t=B2+C2\nSouth\t80\t101.25\t=B3+C3\n"
              "East\t42\t1e-05\t=B4+C4\n\t\t\t\nSum\t=SUM(B2:B4)\t=SUM(C2:C4)\t=B6/0\nTRUE\tFALSE\t\t");
}

TEST(XlsxExtract, ASheetThatInflatesWithoutEndIsRefused)
{
    // White space, which an XML reader takes without complaint, past the
    // package layer's bound for one part.
    const auto [bomb, crc] = ooxml_test::deflated_run(' ', (std::size_t{256} << 20) + 1);
    // Workbook and relationships are well formed, so the read gets as far as the sheet part before
    // it fails. That part is given as a finished deflate stream with its inflated size and
    // checksum, 268435457 bytes in all, one more than 256 MiB.
    const std::string book = ooxml_test::zip_of(
        {{"xl/workbook.xml", std::string("<workbook xmlns=\"") + SML_NS + "\" xmlns:r=\"" + REL_NS +
                                 "\"><sheets><sheet name=\"S\" r:id=\"a\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
          "Id=\"a\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
          "Target=\"s.xml\"/></Relationships>"},
         {"xl/s.xml", "", true, static_cast<std::uint32_t>((256u << 20) + 1), 0, bomb, crc}});
    EXPECT_EQ(failure(book), "corrupted: Failed to open XLSX: xl/s.xml: inflates past 256 MiB");
}
