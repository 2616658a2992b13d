#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/outside_readers_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace xlsx_test;
using vc::testing::slurp;
using vc::testing::spit;

namespace {

// Data (active, with A1 = 1 and B1 = A1*2 holding its old result 2, C1 a
// text "=not a formula") and Notes (with a formula of its own).
std::string book()
{
    return xlsx_of({.sheets = {{"Notes", sheet_data(sheet_row(1, formula_cell("A1", "Data!A1+1", "2")))},
                               {"Data", "<dimension ref=\"A1:C1\"/>" +
                                            sheet_data(sheet_row(1, num_cell("A1", "1") + formula_cell("B1", "A1*2", "2") +
                                                                        str_cell("C1", 0)))}},
                    .strings = {"<t>=not a formula</t>"},
                    .active = 1,
                    .calc_chain = true});
}

// What python3-openpyxl, an independent reader, finds in each workbook:
// per file its sheet names, its active sheet's title and the values of
// `refs` there (formulas as their text).
std::vector<json::object> openpyxl_read(const std::vector<fs::path>& files, const std::vector<std::string>& refs)
{
    static constexpr const char* SCRIPT = R"(
import json, sys, warnings
warnings.simplefilter("ignore")
import openpyxl
refs = sys.argv[1].split(",")
for name in sys.argv[2:]:
    wb = openpyxl.load_workbook(name)
    ws = wb.active
    print(json.dumps({"sheets": wb.sheetnames, "active": ws.title,
                      "cells": {r: ws[r].value for r in refs}}, default=str))
)";
    std::string joined;
    for (const auto& r : refs)
        joined += (joined.empty() ? "" : ",") + r;
    return ooxml_test::python_json_lines(SCRIPT, {joined}, files, "python3-openpyxl");
}

bool have_openpyxl()
{
    return vc::run({.argv = {"/usr/bin/python3", "-c", "import openpyxl"}}, {.timeout = std::chrono::seconds(30)})
               .returncode == 0;
}

class XlsxSetCells : public testing::Test {
protected:
    XlsxSetCells() : scope(dir.path()) {}

    // Runs the writer on `data` saved as `name`: the answer's JSON, the
    // refusal's message, or "failed: " and another failure's text.
    std::string run(const std::string& name, const std::string& data, const std::string& cells,
                    const std::string& sheet = {}, bool force = false)
    {
        const fs::path path = dir.path() / name;
        spit(path, data);
        try {
            // Read as the tool server reads a call: a lone surrogate kept.
            std::string got = json::serialize(vm::set_xlsx_cells(path, vc::loads(cells).as_object(), sheet, force));
            // Every workbook the writer saves has a sound package.
            EXPECT_EQ(ooxml_test::package_structure_faults(slurp(path)), std::vector<std::string>{}) << name;
            return got;
        } catch (const vm::XlsxSetError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }

    process_test::TempDir dir;
    vm::WorkspaceRootScope scope;
};

// The writer's answer; `cleared`: stored formula results were dropped (the
// test book holds some), which the answer's note says.
std::string answer(const std::string& sheet, int applied, bool force, bool cleared = true)
{
    return R"({"ok":true,"sheet":")" + sheet + R"(","applied":)" + std::to_string(applied) + R"(,"force":)" +
           (force ? "true" : "false") +
           (cleared ? R"(,"note":")" + std::string(vm::FORMULA_RESULTS_NOTE) + "\"" : std::string()) + "}";
}

std::string many_cells(int n)
{
    std::string cells = "{";
    for (int i = 1; i <= n; ++i)
        cells += (i > 1 ? "," : "") + std::string("\"D") + std::to_string(i) + "\":" + std::to_string(i);
    return cells + "}";
}

constexpr std::string_view XLSM =
    "XlsxSetCells rejects .xlsm: saving through xlsx_mutate can strip the macros (VBA). Export the values to .xlsx "
    "first, or edit the macros in the spreadsheet application.";

} // namespace

TEST_F(XlsxSetCells, EdgeCasesAsReadBackByAnIndependentReader)
{
    struct Case {
        std::string what;
        std::string name;
        std::string cells;
        std::string sheet;
        bool force;
        std::string answer;
        json::object values; ///< of A1, B1, C1, D1, E1 on the active sheet, as openpyxl reads them
    };
    const std::string only = "XlsxSetCells only supports .xlsx files";
    const std::string blocked = "Refusing to overwrite formula cells without force=true: ";
    const std::vector<Case> cases{
        {"upper-case extension", "Book.XLSX", R"({"A1":5,"D1":"text","E1":true})", "", false, answer("Data", 3, false),
         {{"A1", 5}, {"B1", "=A1*2"}, {"C1", "=not a formula"}, {"D1", "text"}, {"E1", true}}},
        {"macro workbook", "Book.XLSM", R"({"A1":5})", "", false, std::string(XLSM), {}},
        {"old format", "book.xls", R"({"A1":5})", "", false, only, {}},
        {"text table", "book.csv", R"({"A1":5})", "", false, only, {}},
        {"no extension", "book", R"({"A1":5})", "", false, only, {}},
        {"a backup", "book.xlsx.bak", R"({"A1":5})", "", false, only, {}},
        {"a dot file", ".xlsx", R"({"A1":5})", "", false, only, {}},
        {"no cells", "e.xlsx", "{}", "", false, "cells must be a non-empty object of A1 \u2192 value", {}},
        {"200 cells", "c200.xlsx", many_cells(200), "", false, answer("Data", 200, false), {{"D1", 1}}},
        {"201 cells", "c201.xlsx", many_cells(201), "", false, "cells exceeds cap of 200 per call", {}},
        {"a formula cell", "f.xlsx", R"({"A1":7,"B1":2})", "", false, blocked + "B1", {}},
        {"forced", "ff.xlsx", R"({"A1":7,"B1":2})", "", true, answer("Data", 2, true), {{"A1", 7}, {"B1", 2}}},
        {"keys as written", "lc.xlsx", R"({"b1":2,"c1":3,"A1":1})", "", false, blocked + "b1, c1", {}},
        {"a formula set earlier", "eq.xlsx", R"({"D1":"=A1+1","$D$1":5})", "", false, blocked + "$D$1", {}},
        {"one cell twice", "twice.xlsx", R"({"A1":1,"a1":9.5})", "", false, answer("Data", 2, false),
         {{"A1", 9.5}, {"B1", "=A1*2"}}},
        {"null empties", "null.xlsx", R"j({"A1":null,"D1":"=SUM(A1:A3)"})j", "", false, answer("Data", 2, false),
         {{"A1", nullptr}, {"D1", "=SUM(A1:A3)"}}},
        {"named sheet", "named.xlsx", R"({"B2":1})", "Notes", false, answer("Notes", 1, false), {{"A1", 1}}},
        {"empty sheet name", "empty.xlsx", R"({"A1":2})", "", false, answer("Data", 1, false), {{"A1", 2}}},
        {"case-different sheet", "case.xlsx", R"({"A1":2})", "data", false,
         "sheet 'data' not found; available: ['Notes', 'Data']", {}},
        {"invalid after valid", "inv.xlsx", R"({"A1":2,"A0":3})", "", false, "Invalid A1 reference: 'A0'", {}},
        {"an array value", "arr.xlsx", R"({"A1":[1,2]})", "", false,
         "failed: cannot set 'A1' to [1,2]: a cell holds a number, a text, a boolean or nothing", {}},
        {"past the last row", "row.xlsx", R"({"A1048577":1})", "", false,
         "failed: cell 'A1048577' lies past the sheet's last row (1048576)", {}},
        {"past XFD", "col.xlsx", R"({"XFE1":1})", "", false, "failed: cell 'XFE1' lies past the sheet's last column (XFD)",
         {}},
        {"forty digits", "big.xlsx", R"({"A1234567890123456789012345678901234567890":1})", "", false,
         "failed: cell 'A1234567890123456789012345678901234567890' lies past the sheet's last row (1048576)", {}},
        {"exact integers", "int.xlsx", R"({"A1":9007199254740993,"D1":-0.0,"E1":0.1})", "", false,
         answer("Data", 3, false), {{"A1", 9007199254740993}, {"D1", 0}, {"E1", 0.1}}},
    };
    const std::string original = book();
    std::vector<fs::path> saved;
    std::vector<const Case*> saved_cases;
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.name, original, c.cells, c.sheet, c.force), c.answer) << c.what;
        if (c.answer.starts_with("{")) {
            saved.push_back(dir.path() / c.name);
            saved_cases.push_back(&c);
        } else {
            EXPECT_EQ(slurp(dir.path() / c.name), original) << c.what << ": a refusal changed the file";
        }
    }
    EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
    // A text file named .xlsx.
    EXPECT_EQ(run("text.xlsx", "just text", R"({"A1":1})").substr(0, 25), "Failed to open workbook: ");

    if (!have_openpyxl())
        GTEST_SKIP() << "python3-openpyxl is not installed (scripts/install-deps.sh): the workbooks were not read back";
    const std::vector<json::object> read = openpyxl_read(saved, {"A1", "B1", "C1", "D1", "E1"});
    ASSERT_EQ(read.size(), saved.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(json::serialize(read[i].at("sheets")), R"(["Notes","Data"])");
        const auto& cells = read[i].at("cells").as_object();
        // The active sheet stays Data, whichever sheet was edited.
        EXPECT_EQ(read[i].at("active").as_string(), "Data") << saved_cases[i]->what;
        if (saved_cases[i]->sheet == "Notes")
            continue;
        for (const auto& [ref, value] : saved_cases[i]->values)
            EXPECT_EQ(json::serialize(cells.at(ref)), json::serialize(value)) << saved_cases[i]->what << " " << ref;
    }
}

TEST_F(XlsxSetCells, NothingStaleIsReadBackAndThePackageStaysWhole)
{
    const fs::path path = dir.path() / "b.xlsx";
    ASSERT_EQ(run("b.xlsx", book(), R"({"A1":5,"C2":"new"})"), answer("Data", 2, false));
    const std::string saved = slurp(path);
    // Every formula of every sheet loses its stored result: the reader shows
    // the formulas, never the old 2.
    const vm::XlsxSheets sheets = vm::extract_xlsx_sheets(saved, {});
    ASSERT_EQ(sheets.sheets.size(), 2U);
    EXPECT_EQ(sheets.sheets[0].rows, (std::vector<std::vector<std::string>>{{"=Data!A1+1"}}));
    EXPECT_EQ(sheets.sheets[1].rows,
              (std::vector<std::vector<std::string>>{{"5", "=A1*2", "=not a formula"}, {"", "", "new"}}));
    EXPECT_EQ(sheets.sheets[1].total_rows, 2);
    // The package: no calculation chain, a full recalculation asked for
    // (its structure is checked at every save).
    vm::OoxmlPackage package(saved);
    EXPECT_FALSE(package.contains("xl/calcChain.xml"));
    EXPECT_NE(package.read("xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
    // The answer's note comes only where a stored result went: a workbook
    // without formulas, or whose formula holds no result, gets none.
    EXPECT_EQ(run("plain.xlsx", one_sheet(sheet_data(sheet_row(1, num_cell("A1", "1")))), R"({"B1":2})"),
              answer("Sheet1", 1, false, false));
    EXPECT_EQ(run("bare.xlsx", one_sheet(sheet_data(sheet_row(1, formula_cell("A1", "1+1")))), R"({"B1":2})"),
              answer("Sheet1", 1, false, false));
    // Forcing over the leading cell of a shared formula gives its followers
    // formulas of their own.
    const std::string shared = one_sheet(sheet_data(
        sheet_row(1, num_cell("A1", "1") + "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c>") +
        sheet_row(2, num_cell("A2", "2") + "<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c>") +
        sheet_row(3, num_cell("A3", "3") + "<c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c>")));
    ASSERT_EQ(run("shared.xlsx", shared, R"({"B1":0})", "", true), answer("Sheet1", 1, true));
    const std::string unshared = slurp(dir.path() / "shared.xlsx");
    EXPECT_EQ(vm::OoxmlPackage(unshared).read("xl/worksheets/sheet1.xml").find("shared"), std::string::npos);
    EXPECT_EQ(vm::extract_xlsx_sheets(unshared, {}).sheets[0].rows,
              (std::vector<std::vector<std::string>>{{"1", "0"}, {"2", "=A2*2"}, {"3", "=A3*2"}}));
    // The cells an array formula fills lose their stored results too; texts
    // holding what XML cannot carry (a control character, a lone surrogate
    // from JSON text) still give a workbook that reads.
    const std::string array = one_sheet(sheet_data(
        sheet_row(1, num_cell("A1", "1") + "<c r=\"B1\"><f t=\"array\" ref=\"B1:B2\">A1:A2*2</f><v>2</v></c>") +
        sheet_row(2, num_cell("A2", "2") + num_cell("B2", "4"))));
    ASSERT_EQ(run("array.xlsx", array, "{\"A2\":5,\"C1\":\"bell\\u0007 \\ud800 _x0041_\",\"C2\":\"=\\u0007A1\"}"),
              answer("Sheet1", 3, false));
    EXPECT_EQ(vm::extract_xlsx_sheets(slurp(dir.path() / "array.xlsx"), {}).sheets[0].rows,
              (std::vector<std::vector<std::string>>{{"1", "=A1:A2*2", "bell\a \xEF\xBF\xBD _x0041_"}, {"5", "", "=A1"}}));
    // A workbook without shared strings gains the part, related and typed.
    ASSERT_EQ(run("n.xlsx", one_sheet(sheet_data("")), R"({"B3":"hello"})"), answer("Sheet1", 1, false, false));
    const std::string grown = slurp(dir.path() / "n.xlsx");
    vm::OoxmlPackage p2(grown);
    EXPECT_EQ(p2.content_type("xl/sharedStrings.xml"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
    EXPECT_EQ(vm::extract_xlsx_sheets(grown, {}).sheets[0].rows,
              (std::vector<std::vector<std::string>>{{"", ""}, {"", ""}, {"", "hello"}}));
}

TEST_F(XlsxSetCells, AFailedSaveLeavesTheFileAsItWas)
{
    const std::string original = book();
    const fs::path path = dir.path() / "b.xlsx";
    spit(path, original);
    // Files may grow no further than a few bytes: the temporary file's
    // write fails with EFBIG (the signal ignored), as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    std::string failure;
    try {
        (void)vm::set_xlsx_cells(path, json::object{{"A1", 3}}, "", false);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(slurp(path), original);
    EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
}

TEST(XlsxParseA1, References)
{
    const struct {
        std::string ref;
        std::int64_t row, col;
    } good[] = {
        {"a1", 1, 1}, {"A1", 1, 1}, {"$B$2", 2, 2}, {"B$2", 2, 2}, {"$B2", 2, 2}, {" C3 ", 3, 3},
        {"XFD1048576", 1048576, 16384}, {"A01", 1, 1}, {"AZ1", 1, 52}, {"ZZ1", 1, 702}, {"AAA1", 1, 703},
    };
    for (const auto& c : good)
        EXPECT_EQ(vm::parse_a1(c.ref), std::make_pair(c.row, c.col)) << c.ref;
    const auto [row, col] = vm::parse_a1("A1234567890123456789012345678901234567890");
    EXPECT_GT(row, 1048576);
    EXPECT_EQ(col, 1);
    for (const std::string bad : {"A0", "A", "1", "1A", "A1:B2", "Sheet1!A1", "A 1", "R1C1", "", " A0 ", "it's"}) {
        try {
            (void)vm::parse_a1(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const vm::XlsxSetError& e) {
            EXPECT_EQ(e.what(), "Invalid A1 reference: " + vc::py_repr(bad));
        }
    }
    EXPECT_THROW((void)vm::parse_a1("R1C1"), vm::XlsxSetError);
    try {
        (void)vm::parse_a1(" A0 ");
    } catch (const vm::XlsxSetError& e) {
        EXPECT_STREQ(e.what(), "Invalid A1 reference: ' A0 '");
    }
}

TEST_F(XlsxSetCells, TheSpreadsheetProgramsWorkbookKeepsItsChartAndImage)
{
    const std::string original = ooxml_test::fixture_bytes("book-calc.xlsx");
    ASSERT_EQ(run("calc.xlsx", original, R"({"B2":1000,"A9":"note"})", "Sales"), answer("Sales", 2, false));
    const std::string saved = slurp(dir.path() / "calc.xlsx");
    vm::OoxmlPackage before(original);
    vm::OoxmlPackage after(saved);
    for (const std::string& name : before.names()) {
        if (name.starts_with("xl/charts/") || name.starts_with("xl/media/") || name.starts_with("xl/drawings/") ||
            name.starts_with("xl/worksheets/_rels/") || name == "xl/styles.xml")
            EXPECT_EQ(after.read(name), before.read(name)) << name;
    }
    // The total that depends on B2 no longer shows its old 215.5.
    const vm::XlsxSheets sheets = vm::extract_xlsx_sheets(saved, {});
    EXPECT_EQ(sheets.sheets.at(0).rows.at(1), (std::vector<std::string>{"North", "1000", "95.5", "=B2+C2"}));
    EXPECT_EQ(sheets.sheets.at(0).rows.at(8).at(0), "note");
    if (!have_openpyxl())
        GTEST_SKIP() << "python3-openpyxl is not installed (scripts/install-deps.sh)";
    const std::vector<json::object> read = openpyxl_read({dir.path() / "calc.xlsx"}, {"B2", "D2", "A9"});
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(json::serialize(read[0].at("cells")), R"({"B2":1000,"D2":"=B2+C2","A9":"note"})");
}

// The workbooks the writer saves, opened by the spreadsheet program itself.
// Its own ctest label ("office"): LibreOffice comes with `install-deps.sh
// --bench` only.
class OfficeRoundTripXlsx : public XlsxSetCells {};

TEST_F(OfficeRoundTripXlsx, SavedWorkbooksOpenInTheSpreadsheetProgram)
{
    if (const auto skipped = ooxml_test::office_round_trip_skipped())
        GTEST_SKIP() << *skipped;
    struct Case {
        std::string name;
        std::string data;
        std::string cells;
        std::string sheet;
        std::string expected; // a line of the converted text (of the first sheet)
    };
    // The third: the first sheet's formula over the other sheet's cell set
    // to 20 is computed anew (21), not read from the dropped result.
    const std::vector<Case> cases{
        {"calc.xlsx", ooxml_test::fixture_bytes("book-calc.xlsx"), R"({"B2":1000,"A5":"West"})", "Sales",
         "North,1000,95.5,1095.5"},
        {"python.xlsx", ooxml_test::fixture_bytes("book-python.xlsx"), R"({"C2":4.5,"A5":true})", "",
         "North,120,4.5,124.5"},
        {"parts.xlsx", book(), R"({"A1":20,"D1":"x y"})", "", "21"},
    };
    std::vector<fs::path> saved;
    for (const auto& c : cases) {
        ASSERT_TRUE(run(c.name, c.data, c.cells, c.sheet).starts_with("{\"ok\":true")) << c.name;
        saved.push_back(dir.path() / c.name);
    }
    ASSERT_TRUE(ooxml_test::office_convert(dir.path(), saved, {.to = "csv", .ext = ".csv"}));
    for (const auto& c : cases) {
        const std::string text = slurp(ooxml_test::office_converted(dir.path(), c.name, ".csv"));
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
    }
}
