// The slide reader on presentations written as package parts.
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_test_support.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
using namespace pptx_test;

namespace {

// The mark counts against no cap: a text cut at 5 characters is those 5 followed by this whole
// mark, so an expected text can be longer than the limit that cut it.
constexpr std::string_view SLIDE_MARK = "\n\u2026[truncated]";

// One paragraph with a single run, the smallest shape that gives a slide a line of text. An empty
// string would still make a shape; the tests write a slide without shapes as "".
std::string slide_text_shape(const std::string& text, int id = 2) { return deck_sp(deck_para({text}), {}, id); }

// A pptx_test::group nested_groups `levels` deep around `inner`.
std::string nested_groups(int levels, const std::string& inner)
{
    // Wraps from the inside out, so `inner` ends up under exactly `levels` groups; with 0 levels
    // it comes back as it is.
    std::string out = inner;
    for (int i = 0; i < levels; ++i)
        out = deck_group(out);
    return out;
}

// What a read should give: `texts` and `truncated` run in parallel, one entry per slide record,
// while `notes` belongs to the whole deck.
struct SlideExpect {
    std::vector<std::string> texts;
    std::vector<bool> truncated;
    std::vector<std::string> notes;
};

// Flattens the records into plain vectors that compare with one EXPECT_EQ each. On the way it
// checks that record i carries index i + 1, so each test that reads through here also covers the
// numbering.
SlideExpect read_slides(const std::string& data, const vm::PptxLimits& limits = {})
{
    const vm::PptxSlides got = vm::extract_pptx_slides(data, limits);
    SlideExpect e;
    for (std::size_t i = 0; i < got.slides.size(); ++i) {
        EXPECT_EQ(got.slides[i].index, static_cast<std::int64_t>(i + 1));
        e.texts.push_back(got.slides[i].text);
        e.truncated.push_back(got.slides[i].truncated);
    }
    e.notes = got.notes;
    return e;
}

TEST(PptxSlides, TextOfShapesTablesAndGroups)
{
    const std::string three = pptx_of({.slides = {slide_text_shape("one"), slide_text_shape("two"), slide_text_shape("three")}});
    struct Case {
        const char* what;
        std::string data;
        vm::PptxLimits limits;
        std::vector<std::string> texts;
        std::vector<std::string> notes;
    };
    // The table case shows the row rules: cells "A", "" and " C " give "A |  | C", the empty cell
    // keeping its place; the row of " " and "" has no text and is dropped; the cell with
    // paragraphs x and y keeps its line feed, giving "x\ny | z". In the case with 70 levels the
    // group that is too deep is lost alone: m4, its later sibling, and the shape outside are still
    // read.
    const std::vector<Case> cases{
        {"3 slides, cap 2", three, {.max_slides = 2}, {"one", "two"}, {"showing first 2 of 3 slides"}},
        {"3 slides, cap 3", three, {.max_slides = 3}, {"one", "two", "three"}, {}},
        {"no slides", pptx_of({}), {}, {}, {}},
        {"an empty slide", pptx_of({.slides = {""}}), {}, {""}, {}},
        {"two leading spaces kept inside", pptx_of({.slides = {deck_sp(deck_para({" first"}) + deck_para({"  second "}))}}), {},
         {"first\n  second"}, {}},
        {"runs joined, blank paragraphs dropped, spaces kept",
         pptx_of({.slides = {deck_sp(deck_para({"a", "b "}) + deck_para({"  ", " "}) + deck_para({}) + deck_para({" c"}))}}), {},
         {"ab \n c"}, {}},
        {"a break between runs and a field",
         pptx_of({.slides = {deck_sp("<a:p><a:r><a:t>left</a:t></a:r><a:br/><a:r><a:t>right</a:t></a:r>"
                                "<a:fld id=\"{1}\" type=\"slidenum\"><a:t>7</a:t></a:fld></a:p>")}}),
         {}, {"left\nright7"}, {}},
        {"pptx_test::table rows", pptx_of({.slides = {deck_table({{{"A"}, {""}, {" C "}}, {{" "}, {""}}, {{"x", "y"}, {"z"}}})}}), {},
         {"A |  | C\nx\ny | z"}, {}},
        {"a nested_groups pptx_test::group in member order",
         pptx_of({.slides = {deck_group(slide_text_shape("box") + deck_group(deck_table({{{"t1"}, {"t2"}}}))) + slide_text_shape("after")}}), {},
         {"box\nt1 | t2\nafter"}, {}},
        {"a third member nested_groups past the bound",
         pptx_of({.slides = {deck_group(slide_text_shape("m1") + slide_text_shape("m2") + nested_groups(70, slide_text_shape("deep")) +
                                   slide_text_shape("m4")) + slide_text_shape("outside")}}),
         {}, {"m1\nm2\nm4\noutside"}, {}},
        {"notes and layouts give no text",
         pptx_of({.slides = {slide_text_shape("shown")}, .layouts = {{"L", slide_text_shape("layout text")}}, .notes = {"notes"}}),
         {}, {"shown"}, {}},
    };
    for (const auto& c : cases) {
        const SlideExpect got = read_slides(c.data, c.limits);
        EXPECT_EQ(got.texts, c.texts) << c.what;
        EXPECT_EQ(got.notes, c.notes) << c.what;
    }
}

TEST(PptxSlides, CapsAndBudgets)
{
    // Builds a deck with one slide per text; an empty text makes a slide without shapes, which the
    // budget cases use as a further slide that has nothing to cut.
    const auto deck = [](const std::vector<std::string>& texts) {
        Deck d;
        for (const auto& t : texts)
            d.slides.push_back(t.empty() ? "" : slide_text_shape(t));
        return pptx_of(d);
    };
    const std::string m(SLIDE_MARK);
    struct Case {
        const char* what;
        std::string data;
        vm::PptxLimits limits;
        SlideExpect expected;
    };
    // The cap applies first, then the budget, to the capped text with its mark. With cap 5 and
    // budget 8, "abcdefghij" becomes "abcde" plus the mark; 8 characters of that are the 5
    // letters, the line feed, the ellipsis and "[", and a second mark follows. The ellipsis counts
    // as one character though it takes three bytes. With budget 10, six letters leave four for the
    // second slide. The budget note appears when slides within `max_slides` remain unread, not
    // merely because a text was cut.
    const std::vector<Case> cases{
        {"cap 5: 8 characters cut, 5 whole", deck({"abcdefgh", "abcde"}), {.max_chars_per_slide = 5},
         {{"abcde" + m, "abcde"}, {true, false}, {}}},
        {"budget 10: the second cut, a third slide noted", deck({"aaaaaa", "bbbbbb", ""}), {.max_total_chars = 10},
         {{"aaaaaa", "bbbb" + m}, {false, true}, {"total text budget exhausted"}}},
        {"budget 10, two slides: no note", deck({"aaaaaa", "bbbbbb"}), {.max_total_chars = 10},
         {{"aaaaaa", "bbbb" + m}, {false, true}, {}}},
        {"cap 5 and budget 8: the cut enters the first marker", deck({"abcdefghij"}),
         {.max_chars_per_slide = 5, .max_total_chars = 8}, {{"abcde\n\u2026[" + m}, {true}, {}}},
        {"a zero budget", deck({"a"}), {.max_total_chars = 0}, {{}, {}, {"total text budget exhausted"}}},
        {"budget used up exactly on the last slide read_slides", deck({"aaa", "bbb", "ccc"}),
         {.max_slides = 2, .max_total_chars = 6}, {{"aaa", "bbb"}, {false, false}, {"showing first 2 of 3 slides"}}},
        {"budget used up exactly, a further slide", deck({"aaa", "bbb", "ccc"}), {.max_total_chars = 6},
         {{"aaa", "bbb"}, {false, false}, {"total text budget exhausted"}}},
    };
    for (const auto& c : cases) {
        const SlideExpect got = read_slides(c.data, c.limits);
        EXPECT_EQ(got.texts, c.expected.texts) << c.what;
        EXPECT_EQ(got.truncated, c.expected.truncated) << c.what;
        EXPECT_EQ(got.notes, c.expected.notes) << c.what;
    }
}

TEST(PptxSlides, FailuresCarryReasonAndMessage)
{
    // Only the start of each message is given, since what follows "Failed to open PPTX: " can be
    // the XML parser's own wording. The last case spells out the whole text, because there the
    // reader itself names the part and the relationship id.
    const struct {
        std::string data;
        std::string reason;
        std::string message_start;
    } cases[] = {
        {"", "empty", "PPTX file is empty"},
        {ooxml_test::docx_of("<w:p/>"), "corrupted", "File is not a valid PPTX (expected OOXML zip)"},
        // A deck behind other bytes: no PPTX, though the archive opens.
        {"junk" + pptx_of({.slides = {slide_text_shape("a")}}), "corrupted",
         "File is not a valid PPTX (expected OOXML zip)"},
        {ooxml_test::zip_of({{"ppt/presentation.xml", "<p:presentation"}}), "corrupted", "Failed to open PPTX: "},
        {ooxml_test::zip_of({{"ppt/presentation.xml", "<p:presentation " + NS +
                                                          "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId7\"/>"
                                                          "</p:sldIdLst></p:presentation>"}}),
         "corrupted", "Failed to open PPTX: ppt/presentation.xml: slide list names a missing part (rId7)"},
    };
    for (const auto& c : cases) {
        try {
            (void)vm::extract_pptx_slides(c.data, {});
            // Reached when the call returns without throwing. The loop goes on, so one run reports
            // each input that was wrongly accepted.
            ADD_FAILURE() << c.message_start;
        } catch (const vm::PptxExtractError& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
        }
    }
}

// The deck `deck` with its member `replaced.name` given as `replaced`.
std::string deck_with(const std::string& deck, const ooxml_test::Member& replaced)
{
    // Takes the archive apart and zips it again, reading each member's content and keeping the
    // order of the names. A `replaced.name` that the deck does not list changes nothing, so the
    // name must match exactly.
    vm::OoxmlPackage package(deck);
    std::vector<ooxml_test::Member> members;
    for (const std::string& name : package.names()) {
        if (name == replaced.name)
            members.push_back(replaced);
        else
            members.push_back({name, package.read(name), true});
    }
    return ooxml_test::zip_of(members);
}

// A damaged slide is a deck that does not open, as a damaged presentation
// part is: never an error of another kind.
TEST(PptxSlides, ADamagedSlideIsADeckThatDoesNotOpen)
{
    // The first slide stays sound and the second is the damaged one, so the cases show that one
    // bad slide fails the whole read instead of giving a shorter list.
    const std::string deck = pptx_of({.slides = {slide_text_shape("a"), slide_text_shape("b")}});
    const std::string slide = "ppt/slides/slide2.xml";
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    // The last case passes its length, 9, because the bytes begin with a NUL: built from the
    // literal alone the string would be empty and would test an empty member instead.
    const struct {
        const char* what;
        ooxml_test::Member member;
    } cases[] = {
        {"malformed XML", {slide, decl + "<p:sld " + NS + "><p:cSld><p:spTree>", true}},
        {"a DOCTYPE", {slide, decl + "<!DOCTYPE p:sld [<!ENTITY e \"x\">]><p:sld " + NS + "/>", true}},
        {"a lying entry", {slide, decl + "<p:sld " + NS + "/>", true, 0x7fffffffu}},
        {"not XML at all", {slide, std::string("\x00\x01 binary", 9), false}},
    };
    for (const auto& c : cases) {
        try {
            (void)vm::extract_pptx_slides(deck_with(deck, c.member), {});
            ADD_FAILURE() << c.what << ": read";
        } catch (const vm::PptxExtractError& e) {
            EXPECT_EQ(e.reason(), "corrupted") << c.what;
            EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open PPTX: ")) << c.what << ": " << e.what();
        } catch (const std::exception& e) {
            // Catches what is not a PptxExtractError and names it in the failure, so an error of
            // the wrong kind is reported for its own case and the remaining cases still run.
            ADD_FAILURE() << c.what << ": another error: " << e.what();
        }
    }
}

TEST(PptxSlides, DeeplyNestedGroupsEndTheGroupNotTheCall)
{
    // Ten thousand levels would put a strain on the stack of a reader that followed them all by
    // recursion. The expected result is a normal return with the shape beside the group, and
    // nothing from inside it.
    const std::string deep = pptx_of({.slides = {slide_text_shape("top") + nested_groups(10000, slide_text_shape("deep"))}});
    EXPECT_EQ(read_slides(deep).texts, std::vector<std::string>{"top"});
}

TEST(PptxSlides, LayoutOfTheRecords)
{
    // No slides give an empty string, not a heading without a body.
    EXPECT_EQ(vm::format_pptx_slides_text({}), "");
    EXPECT_EQ(vm::format_pptx_slides_text({{1, " a\nb ", false}, {std::nullopt, " \n", false}, {3, "c", true}}),
              "--- slide 1 ---\na\nb\n\n--- slide ? ---\n(empty slide)\n\n--- slide 3 ---\nc");
}

} // namespace
