// The PPTX editor on presentations written as package parts: answers,
// refusals, the slides read back and the saved package's structure.
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_mutate.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/outside_readers_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace pptx_test;
using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

namespace {

// Runs edit_pptx on decks built in memory by pptx_of and on one committed deck. The fixture's
// run() writes a deck to a temporary directory, makes the edit and returns either the answer's
// JSON or the refusal's message, checking on the way that a saved package is sound and that a
// refusal left the bytes alone. The tests then read the saved bytes back, as text through
// slide_texts or as raw parts through OoxmlPackage. The expected strings depend on the names,
// order and ids that edit_layouts, edit_slide and pptx_of produce, so a change there has to be
// carried into the tables, starting with this list of layout names.
const std::string EDIT_LAYOUTS_NOTE = "['Title Slide', 'Title and Content', 'layout_2', 'Blank', 'Dup', 'Dup']";

// Layouts: a title slide, title and content (with date, footer and slide
// number), an unnamed body-only one, a blank one and two named alike.
std::vector<Layout> edit_layouts()
{
    // One empty run: the layout shapes get a text frame and a paragraph but no text of their own.
    // That is why a slide added without text reads back as an empty string.
    const std::string e = deck_para({""});
    return {
        {"Title Slide", deck_sp(e, "type=\"ctrTitle\"") + deck_sp(e, "type=\"subTitle\" idx=\"1\"", 3)},
        {"Title and Content", deck_sp(e, "type=\"title\"") + deck_sp(e, "idx=\"1\"", 3) +
                                  deck_sp(deck_para({"date"}), "type=\"dt\" idx=\"10\"", 4) +
                                  deck_sp(deck_para({"foot"}), "type=\"ftr\" idx=\"11\"", 5) +
                                  deck_sp(deck_para({"#"}), "type=\"sldNum\" idx=\"12\"", 6)},
        {"", deck_sp(e, "type=\"body\" idx=\"1\"")},
        {"Blank", ""},
        {"Dup", deck_sp(e, "type=\"title\"")},
        {"Dup", ""},
    };
}

// A slide holding a title (index 0), a body (1), a picture placeholder
// without a text frame (5), one with an unreadable index and a plain box.
std::string edit_slide(const std::string& title)
{
    // The title carries no idx attribute and is addressed as index 0. The shape with idx "abc" is
    // left out of the placeholders a refusal lists, which are [0, 1, 5], yet its text still reads
    // back as "odd". The body's first paragraph has a centred alignment and an end mark so that a
    // later test can see both survive a replacement.
    return deck_sp(deck_para({title}), "type=\"title\"") +
           deck_sp("<a:p><a:pPr algn=\"ctr\"/><a:r><a:t>old</a:t></a:r><a:endParaRPr lang=\"en-US\"/></a:p>" +
                       deck_para({"second"}),
                   "idx=\"1\"", 3) +
           deck_bare_sp("type=\"pic\" idx=\"5\"") + deck_sp(deck_para({"odd"}), "idx=\"abc\"", 8) +
           deck_sp(deck_para({"note box"}), {}, 10);
}

// Builds a deck whose slides are titled T1, T2 and so on, on top of whatever parts, notes or
// relationships the caller put in `extra`. The caller's per-slide lists are matched by position,
// so entry 1 of `notes` belongs to slide T2.
std::string edit_deck(int slides, Deck extra = {})
{
    // Replaces the layouts the caller passed, which keeps EDIT_LAYOUTS_NOTE true for decks built
    // here.
    extra.layouts = edit_layouts();
    // Counts from 1 so that the title matches both the 1-based slide number and the member name:
    // T2 is slide 2 in ppt/slides/slide2.xml.
    for (int i = 1; i <= slides; ++i)
        extra.slides.push_back(edit_slide("T" + std::to_string(i)));
    return pptx_of(extra);
}

// Arguments left out stay empty optionals, which is different from zero: edit("delete_slide", 0)
// is refused as out of range, while edit("delete_slide") is refused because a slide is required.
vm::PptxEditParams edit(std::string mode, std::optional<std::int64_t> slide = std::nullopt,
                        std::optional<std::int64_t> idx = std::nullopt, std::string text = {},
                        std::optional<json::array> bullets = std::nullopt, std::string layout = {})
{
    // Filled by position, so this list has to follow the field order of PptxEditParams. The
    // placeholder type is not among them; typed() sets it afterwards.
    return {std::move(mode), slide, idx, std::move(text), std::move(bullets), std::move(layout)};
}

// Adds a placeholder type to parameters made by edit(). It takes them by value, so the call can
// wrap edit() directly in a table row.
vm::PptxEditParams typed(vm::PptxEditParams params, std::string type)
{
    params.placeholder_type = std::move(type);
    return params;
}

// Reads a saved deck back through the extractor, one string per slide in presentation order.
// Comparing the whole vector also catches a slide that was lost, moved or changed although the
// edit was meant for another one.
std::vector<std::string> slide_texts(const std::string& data)
{
    std::vector<std::string> out;
    for (const auto& s : vm::extract_pptx_slides(data, {}).slides)
        out.push_back(s.text);
    return out;
}

// Gives each test its own temporary directory and makes it the workspace root for as long as the
// test lasts.
class PptxEdit : public testing::Test {
protected:
    PptxEdit() : scope(dir.path()) {}

    // The answer's JSON or the refusal's message; the saved bytes in `after`.
    std::string run(const std::string& data, const vm::PptxEditParams& params, std::string* after = nullptr)
    {
        // The same name is used on each call, so a test that loops over cases overwrites the
        // previous deck. A caller that needs several saved decks has to keep the bytes it gets in
        // `after`.
        const fs::path path = dir.path() / "deck.pptx";
        spit(path, data);
        std::string got;
        try {
            // A PptxEditError is the one exception treated as an answer. Anything else thrown here
            // leaves run() and fails the test.
            got = json::serialize(vm::edit_pptx(path, params));
            // Every deck the writer saves has a sound package.
            EXPECT_EQ(ooxml_test::package_structure_faults(slurp(path)), std::vector<std::string>{}) << got;
        } catch (const vm::PptxEditError& e) {
            got = e.what();
            // Compares the bytes, not the text, so even a rewrite with equal content counts as a
            // change.
            EXPECT_EQ(slurp(path), data) << "a refusal changed the file: " << got;
        }
        // Checked after a success and after a refusal alike, because a failed edit must clean up
        // too.
        EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
        if (after != nullptr)
            *after = slurp(path);
        // After a refusal `after` holds the original bytes, so a caller that looks for an edit in
        // them will not find it.
        return got;
    }

    // Has to stay declared before `scope`. Members are built in declaration order and destroyed in
    // reverse, so the directory exists when the scope is given its path and outlives the scope at
    // the end.
    process_test::TempDir dir;
    vm::WorkspaceRootScope scope;
};

TEST_F(PptxEdit, RefusalsLeaveTheFileAsItWas)
{
    // Five slides give the range 1..5 in the messages; the deck without slides gives the empty
    // range 1..0, in which slide 1 is refused as well.
    const std::string five = edit_deck(5);
    const std::string none = edit_deck(0);
    const std::string layouts = EDIT_LAYOUTS_NOTE;
    // The rows also fix the order of the checks. A bad mode is reported although the data is no
    // ZIP at all, so the mode is judged before the file is opened. Layout names must match
    // exactly, in case and in spaces: "blank" and " Blank" do not find "Blank". "layout_3" is
    // refused because the layout at position 3 has a name of its own, and the positional name
    // stands in for a missing one. Placeholder 5 is found and listed, but has no text to replace.
    const struct {
        std::string data;
        vm::PptxEditParams p;
        std::string expected;
    } cases[] = {
        {"not a deck", edit(""), "mode must be replace_text|set_bullets|add_slide|delete_slide"},
        {"not a deck", edit("rename"), "mode must be replace_text|set_bullets|add_slide|delete_slide"},
        {"plain text\n", edit("add_slide"), "Failed to open PPTX: not a ZIP package (Not a zip archive)"},
        {five, edit("delete_slide", 0), "slide 0 out of range (1..5 at call time)"},
        {five, edit("replace_text", 6, 0), "slide 6 out of range (1..5 at call time)"},
        {none, edit("delete_slide", 1), "slide 1 out of range (1..0 at call time)"},
        {none, edit("replace_text", 1, 0), "slide 1 out of range (1..0 at call time)"},
        {none, edit("set_bullets", 1, 0), "slide 1 out of range (1..0 at call time)"},
        {five, edit("delete_slide"), "slide (1-based at call time) required for delete_slide"},
        {five, edit("replace_text"), "slide (1-based) required for replace_text"},
        {five, edit("set_bullets", 2), "placeholder_idx or placeholder_type required for set_bullets. available_layouts=" + layouts},
        {five, edit("add_slide", {}, {}, "", {}, "Agenda"), "layout 'Agenda' not found. available_layouts=" + layouts},
        {five, edit("add_slide", {}, {}, "", {}, "blank"), "layout 'blank' not found. available_layouts=" + layouts},
        {five, edit("add_slide", {}, {}, "", {}, " Blank"), "layout ' Blank' not found. available_layouts=" + layouts},
        {five, edit("add_slide", {}, {}, "", {}, "layout_3"),
         "layout 'layout_3' not found. available_layouts=" + layouts},
        {pptx_of({.layouts = {}}), edit("add_slide"), "No slide layouts available. available_layouts=[]"},
        {five, edit("replace_text", 1, 7),
         "placeholder_idx=7 not found on this slide. available_placeholders=[0, 1, 5]; available_layouts=" + layouts},
        {pptx_of({.slides = {deck_sp(deck_para({"x"}))}}), edit("set_bullets", 1, 0),
         "placeholder_idx=0 not found on this slide. available_placeholders=[]; available_layouts=['Title Slide']"},
        {five, edit("replace_text", 1, 5), "Target shape has no text frame"},
    };
    // run() adds the check that the file was not touched, so comparing the message is enough here.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.data, c.p), c.expected);
}

TEST_F(PptxEdit, EditsReadBackAndLeaveASoundPackage)
{
    const std::string three = edit_deck(3);
    // One edit with its whole expected outcome: the answer, the text of the slides afterwards and
    // the members that must have left the package.
    struct Case {
        const char* what;
        std::string data;
        vm::PptxEditParams p;
        std::string answer;
        // The text of the complete deck, not just of the edited slide, so a side effect on a
        // neighbour fails the case.
        std::vector<std::string> slides; // read back
        std::vector<std::string> gone = {};
    };
    // Replacing the body drops both old paragraphs, "old" and "second", and the line feed in the
    // new text reads back as a line feed.
    const std::string line_break = "T1\nfirst\nline\nodd\nnote box";
    // The modes with capitals and outer spaces show that the mode is trimmed and lower-cased, in
    // the answer too. In the four-line text "a\n\n   \n  b" the blank lines vanish while the
    // indent of "  b" stays. Given bullets win over the text, and 2 and true become "2" and
    // "True". Deleting slide 2 takes own.png, which that slide alone names, while shared.png,
    // which slide 3 names too, is not among the members expected to go. Without a layout the first
    // is used, and an unnamed one is answered as an empty string.
    const std::vector<Case> cases{
        {"replace_text", three, edit(" Replace_Text ", 1, 1, "first\nline"),
         R"({"ok":true,"mode":"replace_text","slide":1,"placeholder_idx":1,"slide_count":3})",
         {line_break, "T2\nold\nsecond\nodd\nnote box", "T3\nold\nsecond\nodd\nnote box"}},
        {"replace_text with an empty text", three, edit("replace_text", 2, 0),
         R"({"ok":true,"mode":"replace_text","slide":2,"placeholder_idx":0,"slide_count":3})",
         {"T1\nold\nsecond\nodd\nnote box", "old\nsecond\nodd\nnote box", "T3\nold\nsecond\nodd\nnote box"}},
        {"the four-line bullets text", three, edit(" Set_Bullets ", 3, 1, "a\n\n   \n  b"),
         R"({"ok":true,"mode":"set_bullets","slide":3,"placeholder_idx":1,"slide_count":3})",
         {"T1\nold\nsecond\nodd\nnote box", "T2\nold\nsecond\nodd\nnote box", "T3\na\n  b\nodd\nnote box"}},
        {"bullets over text", three, edit("set_bullets", 1, 1, "ignored", json::array{"x", 2, true}),
         R"({"ok":true,"mode":"set_bullets","slide":1,"placeholder_idx":1,"slide_count":3})",
         {"T1\nx\n2\nTrue\nodd\nnote box", "T2\nold\nsecond\nodd\nnote box", "T3\nold\nsecond\nodd\nnote box"}},
        {"no bullets, no text", three, edit("set_bullets", 1, 1, "", json::array{}),
         R"({"ok":true,"mode":"set_bullets","slide":1,"placeholder_idx":1,"slide_count":3})",
         {"T1\nodd\nnote box", "T2\nold\nsecond\nodd\nnote box", "T3\nold\nsecond\nodd\nnote box"}},
        {"delete 2 of 3", edit_deck(3, {.notes = {"", "speaker"}, .extra = {{"ppt/media/own.png", "png"},
                                                                         {"ppt/media/shared.png", "png"}},
                                        .slide_rels = {{}, {{"image", "../media/own.png"},
                                                            {"image", "../media/shared.png"}},
                                                       {{"image", "../media/shared.png"}}}}),
         edit("delete_slide", 2),
         R"({"ok":true,"mode":"delete_slide","slide_count":2,"note":"slide indices are 1-based at call time; renumber after delete"})",
         {"T1\nold\nsecond\nodd\nnote box", "T3\nold\nsecond\nodd\nnote box"},
         {"ppt/slides/slide2.xml", "ppt/slides/_rels/slide2.xml.rels", "ppt/notesSlides/notesSlide2.xml",
          "ppt/notesSlides/_rels/notesSlide2.xml.rels", "ppt/media/own.png"}},
        {"delete the only slide", edit_deck(1), edit("delete_slide", 1),
         R"({"ok":true,"mode":"delete_slide","slide_count":0,"note":"slide indices are 1-based at call time; renumber after delete"})",
         {}, {"ppt/slides/slide1.xml"}},
        {"add to a deck without slides", edit_deck(0), edit("add_slide"),
         R"({"ok":true,"mode":"add_slide","slide_count":1,"slide":1,"layout":"Title Slide"})", {""}},
        {"add with a title", edit_deck(1), edit("add_slide", {}, {}, "New\ntitle", {}, "Title and Content"),
         R"({"ok":true,"mode":"add_slide","slide_count":2,"slide":2,"layout":"Title and Content"})",
         {"T1\nold\nsecond\nodd\nnote box", "New\ntitle"}},
        {"add unnamed layout_2 with a text box", edit_deck(1), edit("add_slide", {}, {}, "boxed", {}, "layout_2"),
         R"({"ok":true,"mode":"add_slide","slide_count":2,"slide":2,"layout":"layout_2"})",
         {"T1\nold\nsecond\nodd\nnote box", "boxed"}},
        {"add blank without text", edit_deck(1), edit("add_slide", {}, {}, "", {}, "Blank"),
         R"({"ok":true,"mode":"add_slide","slide_count":2,"slide":2,"layout":"Blank"})",
         {"T1\nold\nsecond\nodd\nnote box", ""}},
        {"add of two alike takes the first", edit_deck(0), edit("add_slide", {}, {}, "D", {}, "Dup"),
         R"({"ok":true,"mode":"add_slide","slide_count":1,"slide":1,"layout":"Dup"})", {"D"}},
        {"add without layout, unnamed first", pptx_of({.layouts = {{"", ""}}}), edit("add_slide"),
         R"({"ok":true,"mode":"add_slide","slide_count":1,"slide":1,"layout":""})", {""}},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so no bytes of an earlier deck can be compared by accident.
        std::string saved;
        EXPECT_EQ(run(c.data, c.p, &saved), c.answer) << c.what;
        EXPECT_EQ(slide_texts(saved), c.slides) << c.what;
        // Adds to the structure check in run() that no slide id is used twice and that the members
        // in `gone` have left the package.
        EXPECT_EQ(package_faults(saved, c.gone), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(PptxEdit, AddedSlidesCloneTheLayoutsPlaceholders)
{
    // Reused by the four edits below; each run() overwrites it. The answers are dropped because
    // this test looks at the XML, which text read back could not show.
    std::string saved;
    (void)run(edit_deck(0), edit("add_slide", {}, {}, "", {}, "Title and Content"), &saved);
    vm::OoxmlPackage package(saved);
    // The deck had no slides, so the added one is the first and gets the member name slide1.xml.
    const std::string slide = package.read("ppt/slides/slide1.xml");
    EXPECT_NE(slide.find("type=\"title\""), std::string::npos);
    EXPECT_NE(slide.find("idx=\"1\""), std::string::npos);
    // The layout does hold these three placeholders, so their absence shows they were left out on
    // purpose of the clone, not that there was nothing to copy.
    for (const char* kind : {"dt", "ftr", "sldNum"})
        EXPECT_EQ(slide.find(std::string("type=\"") + kind + "\""), std::string::npos) << kind;
    // The text box of a layout without a title.
    (void)run(edit_deck(0), edit("add_slide", {}, {}, "box", {}, "Blank"), &saved);
    const std::string boxed = vm::OoxmlPackage(saved).read("ppt/slides/slide1.xml");
    // The lengths are in EMU, 914400 to the inch: the box starts half an inch from the left and
    // the top and is nine inches wide and one high. On the 9144000 wide slide of pptx_of that
    // leaves 9144000 - 457200 - 8229600 = 457200, the same half inch, on the right.
    EXPECT_NE(boxed.find("<a:off x=\"457200\" y=\"457200\"/><a:ext cx=\"8229600\" cy=\"914400\"/>"), std::string::npos);
    // Ids above every existing one, at least 256.
    (void)run(edit_deck(2), edit("add_slide"), &saved);
    // pptx_of numbers slides from 256, so the two slides hold 256 and 257 and the added one must
    // get 258.
    EXPECT_NE(vm::OoxmlPackage(saved).read("ppt/presentation.xml").find("<p:sldId id=\"258\""), std::string::npos);
    // The replaced paragraph keeps its properties; the end mark stays last.
    (void)run(edit_deck(1), edit("replace_text", 1, 1, "new"), &saved);
    // The search string spans the whole paragraph, so the order of properties, run and end mark is
    // checked together with the new text.
    EXPECT_NE(vm::OoxmlPackage(saved).read("ppt/slides/slide1.xml")
                  .find("<a:p><a:pPr algn=\"ctr\"/><a:r><a:t>new</a:t></a:r><a:endParaRPr lang=\"en-US\"/></a:p>"),
              std::string::npos);
}

TEST_F(PptxEdit, DeletedSlidesLeaveSectionsAndCustomShows)
{
    // Two lists outside the slide list also point at slides, in different ways: a custom show by
    // relationship id, a section by slide id. In a deck from pptx_of slide 2 is rId3 and 257,
    // since rId1 is the master and ids start at 256. A deletion has to clear both references.
    Deck extra;
    extra.after_slide_list = "<p:custShowLst><p:custShow name=\"Short\" id=\"0\"><p:sldLst><p:sld r:id=\"rId3\"/>"
                             "<p:sld r:id=\"rId4\"/></p:sldLst></p:custShow></p:custShowLst>";
    // The section holds slides 1 and 2 and leaves out the third, so one entry must go and one must
    // stay.
    extra.presentation_ext =
        "<p:ext uri=\"{521415D9-36F7-43E2-AB2F-B90AF26B5E84}\"><p14:sectionLst "
        "xmlns:p14=\"http://schemas.microsoft.com/office/powerpoint/2010/main\"><p14:section name=\"A\" "
        "id=\"{00000000-0000-0000-0000-000000000001}\"><p14:sldIdLst><p14:sldId id=\"256\"/><p14:sldId id=\"257\"/>"
        "</p14:sldIdLst></p14:section></p14:sectionLst></p:ext>";
    std::string saved;
    EXPECT_EQ(run(edit_deck(3, extra), edit("delete_slide", 2), &saved),
              R"({"ok":true,"mode":"delete_slide","slide_count":2,"note":"slide indices are 1-based at call time; renumber after delete"})");
    const std::string presentation = vm::OoxmlPackage(saved).read("ppt/presentation.xml");
    // The remaining entry is still rId4: the deletion does not renumber the relationships of the
    // slides that stay.
    EXPECT_NE(presentation.find("<p:sldLst><p:sld r:id=\"rId4\"/></p:sldLst>"), std::string::npos) << presentation;
    // Slide 1 stays in the section under its old id, and the section itself is kept.
    EXPECT_NE(presentation.find("<p14:sldIdLst><p14:sldId id=\"256\"/></p14:sldIdLst>"), std::string::npos)
        << presentation;
    EXPECT_EQ(package_faults(saved, {"ppt/slides/slide2.xml"}), std::vector<std::string>{});
}

// A deck larger than half the documents' memory (its pictures) has a
// one-slide edit made in the backend, within the file's reservation: the
// deck is saved from its own pieces, never copied whole.
TEST_F(PptxEdit, ALargeDeckIsEditedInTheBackend)
{
    Deck big;
    // The picture must reach the ZIP at nearly full size, or the assertion on the deck's size
    // below would not hold. The third member field, which pptx_of sets to true for its XML parts,
    // is left at its default here.
    big.extra.push_back({"ppt/media/photo.png", std::string(90'000'000, '\x5a')});
    const std::string deck = edit_deck(2, big);
    // edit_deck took its own copy, so the test's 90 MB can go before the edit starts.
    big.extra.clear();
    // A precondition of the test, not a result: if the budget grew, the deck would no longer be
    // over half of it and the test would prove nothing. ASSERT stops it there.
    ASSERT_GT(2 * deck.size(), vm::DOC_MEMORY_BUDGET);
    // Proof that it stayed here: without a worker, an edit sent there is refused.
    const vm::ScopedDocWorkerForTest missing({.office_program = fs::path("/nonexistent/vyn-office-worker")});
    std::string saved;
    const std::string answer = run(deck, edit("replace_text", 2, 0, "Renamed"), &saved);
    EXPECT_TRUE(answer.starts_with("{\"ok\":true")) << answer;
    // Slide 2 is at position 1. Just the seven characters of "Renamed" are compared, since the
    // slide's other text follows them.
    EXPECT_EQ(slide_texts(saved).at(1).substr(0, 7), "Renamed");
    EXPECT_EQ(vm::OoxmlPackage(saved).read("ppt/media/photo.png").size(), 90'000'000U);
    // The reservation must be given back in full once the edit and the read-backs are done; a
    // remainder would shrink the budget for later documents.
    EXPECT_EQ(vm::doc_memory_held(), 0U);
}

TEST_F(PptxEdit, TheFileKeepsItsMode)
{
    // Works on a file of its own instead of through run(), because the mode has to be set between
    // writing the file and editing it.
    const fs::path path = dir.path() / "shared.pptx";
    spit(path, edit_deck(1));
    // Set explicitly, since the mode of a newly created file depends on the umask of the process
    // running the test.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    (void)vm::edit_pptx(path, edit("add_slide"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // also carries.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The edits of every mode on the deck the presentation program saved.
struct DeckEdit {
    // Both the label in failure messages and the file name in the conversion test, where the decks
    // share one directory; the names must therefore differ and end in .pptx.
    const char* name;
    vm::PptxEditParams params;
    std::vector<std::string> slides; // read back
};

// Shared by the read-back test and the conversion test, so an edit added here is checked in both.
// The edits do not build on each other: the callers apply each to the untouched deck.
std::vector<DeckEdit> committed_deck_edits()
{
    // The table on slide 3 reads back row by row with " | " between cells. Asking for "body" on
    // slide 2 finds the content placeholder, which the refusals further down list as "obj", so a
    // type also covers its near equivalent. With index 0 added the title, also at index 0, is
    // still passed over because its type does not fit.
    return {
        {"title.pptx", edit("replace_text", 1, 0, "Annual review"), {"Annual review\nPlimo team", "Agenda\nResults\nPlans\nQuestions",
                                                                     "Figures\nRegion | Sales\nNorth | 120\nSouth | 95", "Our logo"}},
        // The program writes the content placeholder without an index: both
        // are index 0, and the first, the title, is the one found.
        {"bullets.pptx", edit("set_bullets", 2, 0, "", json::array{"One", "Two"}),
         {"Quarterly review\nPlimo team", "One\nTwo\nResults\nPlans\nQuestions", "Figures\nRegion | Sales\nNorth | 120\nSouth | 95",
          "Our logo"}},
        // By type the body is found, whatever index it shares with the
        // title; a type and an index choose among the placeholders of the
        // type.
        {"body.pptx", typed(edit("set_bullets", 2, {}, "", json::array{"One", "Two"}), "body"),
         {"Quarterly review\nPlimo team", "Agenda\nOne\nTwo", "Figures\nRegion | Sales\nNorth | 120\nSouth | 95",
          "Our logo"}},
        {"body-text.pptx", typed(edit("replace_text", 2, 0, "Results only"), "body"),
         {"Quarterly review\nPlimo team", "Agenda\nResults only", "Figures\nRegion | Sales\nNorth | 120\nSouth | 95",
          "Our logo"}},
        {"subtitle.pptx", typed(edit("replace_text", 1, {}, "Sales team"), "subTitle"),
         {"Quarterly review\nSales team", "Agenda\nResults\nPlans\nQuestions",
          "Figures\nRegion | Sales\nNorth | 120\nSouth | 95", "Our logo"}},
        {"added.pptx", edit("add_slide", {}, {}, "Closing", {}, "Title Slide"),
         {"Quarterly review\nPlimo team", "Agenda\nResults\nPlans\nQuestions",
          "Figures\nRegion | Sales\nNorth | 120\nSouth | 95", "Our logo", "Closing"}},
        {"deleted.pptx", edit("delete_slide", 3),
         {"Quarterly review\nPlimo team", "Agenda\nResults\nPlans\nQuestions", "Our logo"}},
    };
}

TEST_F(PptxEdit, TheCommittedDeckReadsAndEditsInEveryMode)
{
    const std::string deck = ooxml_test::fixture_bytes("deck-impress.pptx");
    // Fixes the starting point first, so that a later mismatch points to the edit and not to the
    // reader.
    EXPECT_EQ(slide_texts(deck), (std::vector<std::string>{"Quarterly review\nPlimo team",
                                                           "Agenda\nResults\nPlans\nQuestions",
                                                           "Figures\nRegion | Sales\nNorth | 120\nSouth | 95",
                                                           "Our logo"}));
    for (const auto& e : committed_deck_edits()) {
        std::string saved;
        const std::string answer = run(deck, e.params, &saved);
        EXPECT_TRUE(answer.starts_with("{\"ok\":true")) << e.name << ": " << answer;
        // The answer names the placeholder type when the request did.
        if (!e.params.placeholder_type.empty())
            EXPECT_NE(answer.find(",\"placeholder_type\":\"" + e.params.placeholder_type + "\""), std::string::npos)
                << e.name << ": " << answer;
        EXPECT_EQ(slide_texts(saved), e.slides) << e.name;
        EXPECT_EQ(package_faults(saved), std::vector<std::string>{}) << e.name;
    }
    // A type the slide does not hold, or no placeholder of the type at the
    // index, is refused with the slide's placeholders named.
    const struct {
        vm::PptxEditParams params;
        std::string expected;
    } refusals[] = {
        {typed(edit("replace_text", 2, {}, "x"), "pic"), "placeholder_type='pic' not found on this slide. "
                                                        "available_placeholder_types=['title (idx 0)', 'obj (idx 0)']; available_layouts="},
        {typed(edit("replace_text", 2, 1, "x"), "body"), "placeholder_type='body' with idx 1 not found on this slide. "
                                                        "available_placeholder_types=['title (idx 0)', 'obj (idx 0)']; available_layouts="},
    };
    for (const auto& r : refusals) {
        const std::string got = run(deck, r.params);
        // Compares the beginning alone, because the message goes on with the layouts of the
        // committed deck.
        EXPECT_TRUE(got.starts_with(r.expected)) << got;
    }
}

// The same fixture under another suite name, so the slow conversion can be selected or left out by
// a test filter.
class OfficeRoundTripDecks : public PptxEdit {};

TEST_F(OfficeRoundTripDecks, EditedDecksConvertToPdf)
{
    // The returned text is the reason for skipping. GTEST_SKIP leaves the test body, so nothing
    // below runs without the office program.
    if (const auto skipped = ooxml_test::office_round_trip_skipped())
        GTEST_SKIP() << *skipped;
    const std::string deck = ooxml_test::fixture_bytes("deck-impress.pptx");
    // Keeps the bytes of the saved decks, because run() writes each one to the same deck.pptx.
    std::vector<std::pair<std::string, std::string>> files; // name, bytes
    for (const auto& e : committed_deck_edits()) {
        std::string saved;
        (void)run(deck, e.params, &saved);
        files.emplace_back(e.name, saved);
    }
    // Decks written as parts: sections and custom shows after a deletion,
    // a slide added to a deck that had none, a text box.
    Deck shows;
    // The show names slide 2 alone (rId3), so the deletion below leaves it without any slide, and
    // the program has to open that as well.
    shows.after_slide_list = "<p:custShowLst><p:custShow name=\"S\" id=\"0\"><p:sldLst><p:sld r:id=\"rId3\"/>"
                             "</p:sldLst></p:custShow></p:custShowLst>";
    const std::vector<std::pair<std::string, vm::PptxEditParams>> built{
        {"shows.pptx", edit("delete_slide", 2)},
        {"first.pptx", edit("add_slide", {}, {}, "Only", {}, "Title and Content")},
        {"box.pptx", edit("add_slide", {}, {}, "Boxed", {}, "Blank")},
    };
    // Matched with `built` by position: the deck with the show loses slide 2, the empty deck gets
    // its first slide, and the last one gets a text box.
    const std::vector<std::string> sources{edit_deck(3, shows), edit_deck(0), edit_deck(1)};
    for (std::size_t i = 0; i < built.size(); ++i) {
        std::string saved;
        (void)run(sources[i], built[i].second, &saved);
        files.emplace_back(built[i].first, saved);
    }
    std::vector<fs::path> saved;
    for (const auto& [name, bytes] : files) {
        spit(dir.path() / name, bytes);
        saved.push_back(dir.path() / name);
    }
    // Converts the decks in one call under a single limit of 180 seconds. ASSERT, because the
    // checks below read the files it should have produced.
    ASSERT_TRUE(ooxml_test::office_convert(dir.path(), saved,
                                           {.to = "pdf", .ext = ".pdf", .limit = std::chrono::seconds(180)}));
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(slurp(ooxml_test::office_converted(dir.path(), name, ".pdf")).starts_with("%PDF-")) << name;
    // The placeholders found by type: the program draws the new text on
    // the slide's page.
    for (const auto& e : committed_deck_edits()) {
        // The other edits are covered by the %PDF- check above; this loop looks at those that
        // chose their placeholder by type.
        if (e.params.placeholder_type.empty())
            continue;
        const std::int64_t slide = e.params.slide.value_or(1);
        // Takes the slide number as the page number and asks for that one page, so first and last
        // are the same.
        const vm::PdfPageTexts pages =
            vm::extract_pdf_pages_text(slurp(ooxml_test::office_converted(dir.path(), e.name, ".pdf")), slide, slide);
        // Guards pages.front() below, which needs at least one page.
        ASSERT_EQ(pages.size(), 1U) << e.name;
        // The slide is 1-based and the vector 0-based. The expected text is searched line by line,
        // since the PDF may order or separate the lines in its own way: for body.pptx "Agenda",
        // "One" and "Two" must each appear on page 2.
        std::istringstream lines(e.slides[static_cast<std::size_t>(slide - 1)]);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(pages.front().second.find(line), std::string::npos) << e.name << ": " << line << " in\n"
                                                                          << pages.front().second;
        }
    }
}

} // namespace
