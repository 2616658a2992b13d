/*
 * Checks that an office document read or edited through the worker program gives what the same
 * call gives in this process, failures included. The first tests cover the memory accounting that
 * decides between the two: the budget of one scope, the limit shared between threads, and the
 * reservations that draw on the same total. The others build small packages in memory, run the
 * local and the remote call on the same bytes and compare the outcomes as text or bytes.
 * Reservations and worker settings act beyond the object that makes them, so they are held in
 * scopes that end with the test or the case.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;

// Constructed during static initialisation and kept until the program ends, so tests that set no
// worker of their own run the one from this build.
const ScopedDocWorkerForTest worker_of_the_build({.office_program = std::filesystem::path(VYN_OFFICE_WORKER_PATH)});

// `zip` with the modification time and date of every entry zeroed, in its
// central directory and in its local headers: a package writer stamps the
// entries it writes with the moment, so two packages made a moment apart
// differ there alone when a two-second step of the format's clock falls
// between them.
std::string without_entry_times(std::string zip)
{
    // Reads two bytes, low byte first: 34 12 gives 0x1234. The casts to unsigned char keep a byte
    // of 0x80 or more from turning negative and filling the upper bits. Past the end of the text
    // it gives 0.
    auto u16 = [&zip](std::size_t at) {
        return at + 2 <= zip.size() ? static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                                                static_cast<unsigned char>(zip[at + 1]) << 8)
                                    : 0;
    };
    // The shift binds tighter than the |, so the bytes 78 56 34 12 give 0x12345678.
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Overwrites four bytes with four, so the length stays the same and the offsets read from the
    // directory remain valid.
    auto zero4 = [&zip](std::size_t at) {
        if (at + 4 <= zip.size())
            zip.replace(at, 4, 4, '\0');
    };
    // Searched from the back, because the end record closes the archive while the same four bytes
    // could also occur within an entry's data.
    const std::size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string::npos)
        return zip;
    // In the end record the number of entries stands at offset 10 and the start of the directory
    // at offset 16.
    std::size_t at = u32(end + 16);  // the central directory
    // Walks as many headers as the end record counts, and stops early at a place that lacks the
    // directory header's signature.
    for (std::size_t n = u16(end + 10); n > 0 && zip.compare(at, 4, "PK\x01\x02", 4) == 0; --n) {
        // Time and date are four bytes in a row, at offset 12 of a directory header and at offset
        // 10 of a local one. The directory header gives the place of its local header at offset
        // 42.
        zero4(at + 12);
        const std::size_t local = u32(at + 42);
        if (zip.compare(local, 4, "PK\x03\x04", 4) == 0)
            zero4(local + 10);
        // A directory header has 46 fixed bytes, then the name, the extra field and the comment,
        // with their lengths at 28, 30 and 32. An entry named word/document.xml, 17 bytes, with
        // neither of the other two puts the next header 63 bytes further on.
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return zip;
}

// A part of `count` empty elements.
std::string part_of(std::size_t count)
{
    // part_of(2) gives <r><a/><a/></r>. The 20000 elements used below are 80007 bytes of text, and
    // the tree made of them takes several times that.
    std::string text = "<r>";
    for (std::size_t i = 0; i < count; ++i)
        text += "<a/>";
    return text + "</r>";
}

// A failure as "<type> <reason>: <message>", or "ok".
template <class F>
std::string failure_of(F&& call)
{
    // The type is part of the text, so comparing two of these strings compares type, reason and
    // message at once. The handler for std::runtime_error comes last and takes the errors not
    // named above it, DocEngineError among them. An exception of another kind leaves the function
    // and fails the test.
    try {
        (void)call();
        return "ok";
    } catch (const DocxExtractError& e) {
        return "docx " + e.reason() + ": " + e.what();
    } catch (const XlsxExtractError& e) {
        return "xlsx " + e.reason() + ": " + e.what();
    } catch (const PptxExtractError& e) {
        return "pptx " + e.reason() + ": " + e.what();
    } catch (const DocxReplaceError& e) {
        return std::string("DocxReplaceError: ") + e.what();
    } catch (const XlsxSetError& e) {
        return std::string("XlsxSetError: ") + e.what();
    } catch (const PptxEditError& e) {
        return std::string("PptxEditError: ") + e.what();
    } catch (const OoxmlError& e) {
        return std::string("OoxmlError: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

std::string xlsx_text(const XlsxSheets& book)
{
    std::string out = format_xlsx_sheets_text(book.sheets);
    for (const XlsxSheet& s : book.sheets)
        out += "|" + s.name.value_or("<none>") + " " + std::to_string(s.total_rows) + "x" +
               std::to_string(s.total_cols) + " shown " + std::to_string(s.shown_rows) + "x" +
               std::to_string(s.shown_cols) + (s.truncated ? " truncated" : "");
    for (const auto& note : book.notes)
        out += "|note " + note;
    return out;
}

// A slide without an index prints as "?", so an index that is lost or made up on the way changes
// the string.
std::string pptx_text(const PptxSlides& deck)
{
    std::string out = format_pptx_slides_text(deck.slides);
    for (const PptxSlide& s : deck.slides)
        out += "|" + (s.index ? std::to_string(*s.index) : std::string("?")) + (s.truncated ? " truncated" : "");
    for (const auto& note : deck.notes)
        out += "|note " + note;
    return out;
}

TEST(XmlMemoryBudget, CountsWhatTheScopeHoldsAndRefusesPastIt)
{
    const std::string part = part_of(20000); // a tree of some hundred KiB
    const struct {
        std::size_t limit;
        int parses; ///< one after another, each tree freed before the next
        bool met;
    } cases[] = {
        {std::size_t{64} << 20, 1, false},
        {std::size_t{64} << 20, 8, false}, // what is freed is given back
        {std::size_t{64} << 10, 1, true},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so that peak() and exceeded() speak of this case alone.
        const XmlMemoryBudget budget(c.limit);
        std::string failure;
        for (int i = 0; i < c.parses && failure.empty(); ++i) {
            // Declared within the loop, so each tree is freed at the end of its turn while the
            // budget outside the loop goes on counting.
            pugi::xml_document doc;
            try {
                parse_xml_part("x.xml", part, doc);
            } catch (const OoxmlError& e) {
                failure = e.what();
            }
        }
        EXPECT_EQ(budget.exceeded(), c.met) << c.limit;
        // The refusal begins with the name given to parse_xml_part, which is how a reader's
        // message tells which part was too large.
        EXPECT_EQ(failure, c.met ? "x.xml: too large to read" : "") << c.limit;
        // Holds for the refused case as well: memory that was turned down must not count as held.
        EXPECT_LE(budget.peak(), c.limit);
    }
    // No budget once the scopes ended.
    pugi::xml_document doc;
    parse_xml_part("x.xml", part, doc);
    // Counting the children shows that the tree is whole, not merely that no exception came.
    EXPECT_EQ(std::distance(doc.document_element().begin(), doc.document_element().end()), 20000);
}

TEST(XmlMemoryBudget, SharedLimitCountsWhatOtherThreadsHold)
{
    const std::string part = part_of(20000);
    std::size_t one_tree = 0;
    {
        // A limit of SIZE_MAX cannot be met, so this scope merely measures. The limits below are
        // derived from the measured peak and do not depend on how large a node happens to be.
        const XmlMemoryBudget probe(SIZE_MAX);
        pugi::xml_document doc;
        parse_xml_part("x.xml", part, doc);
        one_tree = probe.peak();
    }
    // A peak of 0 would mean that the parse was not counted, and the sizes derived from it would
    // prove nothing.
    ASSERT_GT(one_tree, 0u);
    // A second tree fits its own scope's limit, not the shared one while the
    // first is held on another thread.
    const std::size_t shared = one_tree + one_tree / 2;
    // If a tree takes 100 units the shared limit is 150: one tree fits, two would need 200. The
    // two promises fix the order of events. The first tells the main thread that the holder's tree
    // stands, and the second keeps the holder from freeing it until the other parse has been
    // tried.
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        const XmlMemoryBudget budget(shared, shared);
        pugi::xml_document doc;
        parse_xml_part("x.xml", part, doc);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    bool met = false;
    {
        const XmlMemoryBudget budget(shared, shared);
        pugi::xml_document doc;
        // A check that does not return on failure: leaving the test here would destroy a thread
        // that is still joinable and end the program.
        EXPECT_THROW(parse_xml_part("x.xml", part, doc), OoxmlError);
        // Copied out of the scope, so that it can be checked after the holder has been released
        // and joined.
        met = budget.exceeded();
    }
    done.set_value();
    holder.join();
    EXPECT_TRUE(met);
    // Given back once the first tree is freed.
    const XmlMemoryBudget budget(shared, shared);
    pugi::xml_document doc;
    parse_xml_part("x.xml", part, doc);
    EXPECT_FALSE(budget.exceeded());
}

// The process's document memory: reservations for files being loaded and
// the XML memory of parses here come from one budget, so that what calls
// at once hold together stays within it whatever their number.
TEST(DocMemory, ReservationsShareOneBudget)
{
    // The count is kept for the whole process, so a reservation left by an earlier test would
    // shift the figures below.
    ASSERT_EQ(doc_memory_held(), 0u);
    // Two edges matter here. A request one byte under DOC_MEMORY_HOLD_FROM reserves nothing, while
    // one of exactly that size is held in full. A request for three times the budget is cut down
    // to the budget, since it could otherwise never be granted.
    const struct {
        std::size_t asked;
        std::size_t held;
    } cases[] = {
        {0, 0},
        {DOC_MEMORY_HOLD_FROM - 1, 0},
        {DOC_MEMORY_HOLD_FROM, DOC_MEMORY_HOLD_FROM},
        {std::size_t{64} << 20, std::size_t{64} << 20},
        {DOC_MEMORY_BUDGET * 3, DOC_MEMORY_BUDGET},
    };
    for (const auto& c : cases) {
        {
            const DocMemoryHold hold = hold_doc_memory(c.asked);
            EXPECT_EQ(hold.bytes(), c.held) << c.asked;
            EXPECT_EQ(doc_memory_held(), c.held) << c.asked;
        }
        EXPECT_EQ(doc_memory_held(), 0u) << c.asked;
    }

    // A reservation that does not fit beside another waits for its end.
    std::optional<DocMemoryHold> first(hold_doc_memory(DOC_MEMORY_BUDGET / 2 + 1));
    // Each hold asks for half the budget and one byte, so the two together are over it and cannot
    // stand at once.
    std::atomic<bool> first_ended{false};
    std::atomic<bool> saw_first_ended{false};
    std::promise<void> about_to_hold;
    std::thread second([&] {
        about_to_hold.set_value();
        const DocMemoryHold hold = hold_doc_memory(DOC_MEMORY_BUDGET / 2 + 1);
        saw_first_ended = first_ended.load();
    });
    about_to_hold.get_future().wait();
    // The flag is set before the first hold ends. A second hold that waited must therefore find it
    // true; one that was granted too early could still read false.
    first_ended = true;
    first.reset();
    second.join();
    EXPECT_TRUE(saw_first_ended.load());
    EXPECT_EQ(doc_memory_held(), 0u);
}

TEST(DocMemory, ParsesHereTakeOnlyWhatReservationsLeave)
{
    const std::string part = part_of(20000);
    std::size_t one_tree = 0;
    {
        const XmlMemoryBudget probe(SIZE_MAX);
        pugi::xml_document doc;
        parse_xml_part("x.xml", part, doc);
        one_tree = probe.peak();
    }
    ASSERT_GT(one_tree, 0u);
    // Keeps the cases below meaningful: with a larger tree, DOC_MEMORY_BUDGET - one_tree * 2 could
    // fall below zero and wrap round to a huge unsigned number.
    ASSERT_LT(one_tree, DOC_MEMORY_BUDGET / 4);
    // The budget of this process's parses, with the room left as the case
    // says: the parse fits, or it is refused and its budget says so.
    const struct {
        std::size_t left;
        bool met;
    } cases[] = {
        {DOC_MEMORY_BUDGET, false},
        {one_tree * 2, false},
        {one_tree / 2, true},
        {0, true},
    };
    for (const auto& c : cases) {
        // Takes all but `left` out of the budget. With one_tree * 2 left the parse finds room for
        // two trees and passes; with one_tree / 2 it finds room for half of one and is refused.
        // The first case reserves 0 bytes.
        const DocMemoryHold others = hold_doc_memory(DOC_MEMORY_BUDGET - c.left);
        // The scope's own limit is out of reach, so a refusal can come from the shared budget
        // alone.
        const XmlMemoryBudget budget(SIZE_MAX, DOC_MEMORY_BUDGET);
        pugi::xml_document doc;
        bool threw = false;
        try {
            parse_xml_part("x.xml", part, doc);
        } catch (const OoxmlError&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.met) << c.left;
        EXPECT_EQ(budget.exceeded(), c.met) << c.left;
        // A refused parse must not push the process's total over the budget either.
        EXPECT_LE(doc_memory_held(), DOC_MEMORY_BUDGET) << c.left;
    }
    EXPECT_EQ(doc_memory_held(), 0u);
    // A worker's own scope (no shared limit) is not held to this process's
    // budget.
    const DocMemoryHold others = hold_doc_memory(DOC_MEMORY_BUDGET);
    const XmlMemoryBudget worker_scope(SIZE_MAX);
    pugi::xml_document doc;
    parse_xml_part("x.xml", part, doc);
    EXPECT_FALSE(worker_scope.exceeded());
}

// A document the calls in flight leave no room for is read in the office
// worker, with the same answer.
TEST(OfficeWorker, ReadWithoutRoomHereGoesToTheWorker)
{
    std::string body;
    for (int i = 0; i < 2000; ++i)
        body += "<w:p><w:r><w:t>line " + std::to_string(i) + "</w:t></w:r></w:p>";
    const std::string docx = ooxml_test::docx_of(body);
    // Goes through the seam and not to a reader directly, because the choice between this process
    // and the worker is made behind it.
    const std::shared_ptr<const DocSeam> seam = doc_seam();
    // Read while the budget is still free, to have an answer to compare with once it is taken.
    const DocxMarkdown alone = seam->extract_docx_markdown(docx);
    const DocMemoryHold others = hold_doc_memory(DOC_MEMORY_BUDGET);
    EXPECT_EQ(seam->extract_docx_markdown(docx).markdown, alone.markdown);
    // Proof that it was the worker: without one, the read is refused.
    const ScopedDocWorkerForTest missing({.office_program = std::filesystem::path("/nonexistent/vyn-office-worker")});
    // The whole budget is still held at this point and the worker's path leads nowhere, so neither
    // way of reading is open.
    const std::string refused = failure_of([&] { return seam->extract_docx_markdown(docx); });
    EXPECT_TRUE(refused.starts_with("docx corrupted: Failed to open DOCX: too large to read (in the backend; the "
                                    "office worker cannot start: "))
        << refused;
}

TEST(OfficeWorker, ReadersAnswerAsInProcess)
{
    const std::string docx = ooxml_test::docx_of(
        "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Memo</w:t></w:r></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">Text, </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r></w:p>"
        "<w:p><w:r><w:object/></w:r></w:p>");
    const DocxMarkdown local = extract_docx_markdown(docx);
    const DocxMarkdown remote = extract_docx_markdown_in_worker(docx);
    EXPECT_EQ(remote.markdown, local.markdown);
    EXPECT_EQ(remote.warnings, local.warnings);
    // Compared with a fixed text and not with the local answer, so that two equally empty answers
    // would not pass.
    EXPECT_EQ(remote.not_shown, "1 embedded object");

    using namespace xlsx_test;
    // Brings in what the JSON has to carry unharmed: a number, text outside ASCII, a row whose
    // only cell stands in the third column, and a sheet without rows.
    const std::string xlsx = xlsx_of({.sheets = {{"One", sheet_data(sheet_row(1, inline_cell("A1", "a") +
                                                                                    num_cell("B1", "2.5")) +
                                                                     sheet_row(2, str_cell("A2", 0)) +
                                                                     sheet_row(3, inline_cell("C3", "\u00e9t\u00e9")))},
                                                {"Two", sheet_data(sheet_row(1, inline_cell("A1", "z")))},
                                                {"Three", sheet_data("")}},
                                     .strings = {"shared"}});
    // The second set of limits cuts in every direction: two of three sheets, two of three rows and
    // a single column. Cut sheets and their counts thus cross the worker too.
    for (const XlsxLimits& limits : {XlsxLimits{}, XlsxLimits{.max_sheets = 2, .max_rows = 2, .max_cols = 1}}) {
        const std::string local = xlsx_text(extract_xlsx_sheets(xlsx, limits));
        EXPECT_EQ(xlsx_text(extract_xlsx_sheets_in_worker(xlsx, limits)), local);
        EXPECT_NE(local.find("One"), std::string::npos);
    }

    using namespace pptx_test;
    // Four slides, so that the second set of limits below leaves one out, and one of 300 letters,
    // so that it runs over the 100 characters allowed a slide.
    const std::string pptx = pptx_of({.slides = {deck_sp(deck_para({"Title"}), "type=\"title\""),
                                                 deck_sp(deck_para({std::string(300, 'x')})), deck_sp(deck_para({""})),
                                                 deck_sp(deck_para({"four"}))}});
    for (const PptxLimits limits :
         {PptxLimits{}, PptxLimits{.max_slides = 3, .max_chars_per_slide = 100, .max_total_chars = 150}}) {
        const std::string local = pptx_text(extract_pptx_slides(pptx, limits));
        EXPECT_EQ(pptx_text(extract_pptx_slides_in_worker(pptx, limits)), local);
        // Rules out that both sides agree on an empty text.
        EXPECT_NE(local.find("Title"), std::string::npos);
    }
}

TEST(OfficeWorker, WritersMakeTheSamePackages)
{
    const std::string docx = ooxml_test::docx_of("<w:p><w:r><w:t>one two one</w:t></w:r></w:p>");
    const DocxReplacement local_docx = replace_docx_text_bytes(docx, "one", "three", true);
    const DocxReplacement remote_docx = replace_docx_text_in_worker(docx, "one", "three", true);
    // "one two one" holds the word twice. The fixed number catches a count that is wrong in the
    // same way on both sides.
    EXPECT_EQ(remote_docx.replacements, 2);
    EXPECT_EQ(remote_docx.replacements, local_docx.replacements);
    EXPECT_EQ(without_entry_times(remote_docx.package), without_entry_times(local_docx.package));

    using namespace xlsx_test;
    const std::string xlsx = one_sheet(sheet_data(sheet_row(1, formula_cell("A1", "1+1", "2"))));
    // Takes a fraction, a text, a boolean and a whole number too long for 32 bits. Their kinds
    // have to survive the JSON params, or the two packages would differ.
    const json::object cells{{"B2", 1.5}, {"C3", "text"}, {"D4", true}, {"E5", 12345678901234}};
    const XlsxCellsWrite local_xlsx = set_xlsx_cells_bytes(xlsx, cells, "Sheet1", false);
    const XlsxCellsWrite remote_xlsx = set_xlsx_cells_in_worker(xlsx, cells, "Sheet1", false);
    EXPECT_EQ(without_entry_times(remote_xlsx.package), without_entry_times(local_xlsx.package));
    EXPECT_EQ(remote_xlsx.sheet, "Sheet1");
    EXPECT_EQ(remote_xlsx.applied, local_xlsx.applied);
    // A1 holds a formula with a stored result. The check is for true because a false could also
    // come from a flag that nobody set.
    EXPECT_TRUE(remote_xlsx.formula_results_cleared);

    using namespace pptx_test;
    const std::string pptx = pptx_of({.slides = {deck_sp(deck_para({"Title"}), "type=\"title\"")}});
    // The bullets mix a text with a number, since the array crosses as it is and the writer has to
    // see the same kinds. The last edit names no slide, unlike the first two.
    for (const PptxEditParams& params :
         {PptxEditParams{.mode = "replace_text", .slide = 1, .placeholder_idx = 0, .text = "New"},
          PptxEditParams{.mode = "set_bullets", .slide = 1, .placeholder_idx = 0, .bullets = json::array{"a", 2}},
          PptxEditParams{.mode = "add_slide", .text = "Added"}}) {
        const PptxEdited local = edit_pptx_bytes(pptx, params);
        const PptxEdited remote = edit_pptx_in_worker(pptx, params);
        EXPECT_EQ(without_entry_times(remote.package), without_entry_times(local.package)) << params.mode;
        // A JSON object serialises in the order its keys were inserted, so equal texts mean equal
        // keys, values and order.
        EXPECT_EQ(json::serialize(remote.result), json::serialize(local.result)) << params.mode;
    }
}

TEST(OfficeWorker, FailuresKeepTheirTypeAndReason)
{
    // Serves twice: as a sound document for the replacement that finds nothing, and as a package
    // of the wrong kind for the XLSX reader.
    const std::string docx = ooxml_test::docx_of("<w:p><w:r><w:t>one</w:t></w:r></w:p>");
    // The XML breaks off with two elements open, so the package opens but its main part does not
    // parse.
    const std::string bad_docx = ooxml_test::zip_of({{"word/document.xml", "<w:document><w:body>"}});
    const std::string xlsx = xlsx_test::one_sheet(xlsx_test::sheet_data(""));
    const std::string pptx = pptx_test::pptx_of({.slides = {pptx_test::deck_sp(pptx_test::deck_para({"t"}))}});
    const struct {
        std::function<void()> local;
        std::function<void()> remote;
        std::string_view starts;
    } cases[] = {
        {[&] { (void)extract_docx_markdown(bad_docx); }, [&] { (void)extract_docx_markdown_in_worker(bad_docx); },
         "docx corrupted: Failed to open DOCX: word/document.xml: "},
        {[&] { (void)extract_xlsx_sheets(docx, {}); }, [&] { (void)extract_xlsx_sheets_in_worker(docx, {}); },
         "xlsx corrupted: File is not a valid XLSX"},
        {[&] { (void)extract_pptx_slides("", {}); }, [&] { (void)extract_pptx_slides_in_worker("", {}); },
         "pptx empty: PPTX file is empty"},
        {[&] { (void)replace_docx_text_bytes(docx, "absent", "x", false); },
         [&] { (void)replace_docx_text_in_worker(docx, "absent", "x", false); }, "DocxReplaceError: "},
        {[&] { (void)set_xlsx_cells_bytes(xlsx, {{"A1", 1}}, "Nope", false); },
         [&] { (void)set_xlsx_cells_in_worker(xlsx, {{"A1", 1}}, "Nope", false); }, "XlsxSetError: sheet 'Nope'"},
        // A value no cell can take is the writer's plain runtime error.
        {[&] { (void)set_xlsx_cells_bytes(xlsx, {{"A1", json::array{}}}, "", false); },
         [&] { (void)set_xlsx_cells_in_worker(xlsx, {{"A1", json::array{}}}, "", false); }, "runtime_error: "},
        {[&] { (void)edit_pptx_bytes(pptx, {.mode = "delete_slide", .slide = 5}); },
         [&] { (void)edit_pptx_in_worker(pptx, {.mode = "delete_slide", .slide = 5}); },
         "PptxEditError: slide 5 out of range"},
    };
    // The local failure is first checked against the expected start, then the remote one has to
    // equal it to the last character. Without the first check two equal but wrong failures would
    // pass.
    for (const auto& c : cases) {
        const std::string local = failure_of([&] { c.local(); return 0; });
        EXPECT_TRUE(local.starts_with(c.starts)) << local;
        EXPECT_EQ(failure_of([&] { c.remote(); return 0; }), local);
    }
}

TEST(OfficeWorker, DocumentPastTheBudgetReadsInTheWorker)
{
    // About 20 MB of XML: small enough to be tried here, and a tree past
    // the budget of a call here.
    std::string body;
    std::string expected;
    // A paragraph is 38 characters of markup and "line " plus up to six digits, about 44 in all,
    // which gives some 20 MB for the 450000. The expected text grows alongside, with a blank line
    // between paragraphs.
    for (int i = 0; i < 450000; ++i) {
        body += "<w:p><w:r><w:t>line " + std::to_string(i) + "</w:t></w:r></w:p>";
        expected += (i > 0 ? "\n\nline " : "line ") + std::to_string(i);
    }
    const std::string docx = ooxml_test::docx_of(body);
    body.clear();
    // Guards the premise of the test: the package itself is small against the budget, and what
    // does not fit is the tree made from it.
    ASSERT_LT(docx.size(), OOXML_IN_PROCESS_XML_BUDGET / 2);
    const std::shared_ptr<const DocSeam> seam = doc_seam();
    const DocxMarkdown read = seam->extract_docx_markdown(docx);
    EXPECT_EQ(read.markdown.size(), expected.size());
    // Compared as a boolean so that a mismatch does not print megabytes of text; the sizes checked
    // just before give a readable hint.
    EXPECT_TRUE(read.markdown == expected);
    EXPECT_EQ(read.warnings, "");

    // The backend itself never answers it: without a worker, a refusal.
    const ScopedDocWorkerForTest missing({.office_program = std::filesystem::path("/nonexistent/vyn-office-worker")});
    const std::string refused = failure_of([&] { return seam->extract_docx_markdown(docx); });
    EXPECT_TRUE(refused.starts_with("docx corrupted: Failed to open DOCX: too large to read (")) << refused;
}

TEST(OfficeWorker, StoppedWorkerIsARefusal)
{
    // A plain document that would be read without trouble, so a failure below comes from the fault
    // that was set.
    const std::string docx = ooxml_test::docx_of("<w:p><w:r><w:t>one</w:t></w:r></w:p>");
    const struct {
        DocWorkerTestSettings settings;
        std::string_view why;
    } cases[] = {
        {{.fault = std::string(doc_worker_protocol::FAULT_SEGV)}, "signal 11 (SIGSEGV)"},
        {{.timeout = std::chrono::milliseconds(300), .fault = std::string(doc_worker_protocol::FAULT_HANG)},
         "time-out after 300 ms"},
    };
    // Said as what happened to the worker, not as a verdict on a document
    // it never finished.
    for (const auto& c : cases) {
        // Set for one turn of the loop; it ends with the turn, before the next fault is put in
        // place.
        const ScopedDocWorkerForTest fault(c.settings);
        // The whole message is compared. A read carries the reason "corrupted" and speaks of the
        // reader, while the replacement below has no reason and speaks of the writer, though both
        // share the prefix for a DOCX.
        EXPECT_EQ(failure_of([&] { return extract_docx_markdown_in_worker(docx); }),
                  "docx corrupted: Failed to open DOCX: the office reader stopped before it answered (" +
                      std::string(c.why) + ")");
        EXPECT_EQ(failure_of([&] { return replace_docx_text_in_worker(docx, "one", "two", false); }),
                  "DocxReplaceError: Failed to open DOCX: the office writer stopped before it answered (" +
                      std::string(c.why) + ")");
        // An empty sheet is enough here, as the worker stops before it gives an answer.
        EXPECT_EQ(failure_of([&] { return extract_xlsx_sheets_in_worker(xlsx_test::xlsx_of({.sheets = {{"S", ""}}}), {}); }),
                  "xlsx corrupted: Failed to open XLSX: the office reader stopped before it answered (" +
                      std::string(c.why) + ")");
    }
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
