/*
 * Checks the lenient JSON member readers against one shared message that holds a member of each
 * kind. Most tests walk a table of keys and expected readings, with the key printed on failure.
 * Readers that return a pointer or reference are also checked by address, which works because
 * message() returns the same object on each call. Values that JSON text cannot carry, such as NaN
 * and infinity, are put into objects built in the test itself.
 */
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

// One message with a member of every kind the readers meet; "missing" is
// never in it.
const json::object& message()
{
    // Static, so the text is parsed once and the addresses of the members stay the same between
    // calls. "huge" is the largest unsigned 64-bit value, too big for a signed one, and "big" is a
    // text of digits beyond both.
    static const json::object msg = json::parse(R"({
        "null": null, "false": false, "true": true, "zero": 0, "zero_f": 0.0, "empty": "", "list0": [], "obj0": {},
        "s": "x", "padded": "  x y  ", "spaces": "   ", "n": 7, "f": 2.9, "neg": -2.9, "digits": " -12 ",
        "word": "approve", "big": "99999999999999999999", "text_zero": "0", "text_false": "false",
        "list": [1, "a", null], "obj": {"k": "v", "n": [1, null], "t": true}, "huge": 18446744073709551615
    })")
                                        .as_object();
    return msg;
}

TEST(MemberText, EmptyMembersReadAsNoTextAndOthersByTheirTextForm)
{
    struct Case {
        const char* key;
        std::string text;
    };
    // The number 0 reads as "", but the text "0" is not empty and stays "0". Values inside a list
    // or object keep Python's spelling, so null appears as None and true as True.
    for (const Case& c : {Case{"missing", ""}, Case{"null", ""}, Case{"false", ""}, Case{"zero", ""},
                          Case{"zero_f", ""}, Case{"empty", ""}, Case{"list0", ""}, Case{"obj0", ""},
                          Case{"s", "x"}, Case{"padded", "  x y  "}, Case{"n", "7"}, Case{"f", "2.9"},
                          Case{"true", "True"}, Case{"text_zero", "0"}, Case{"list", "[1, 'a', None]"},
                          Case{"obj", "{'k': 'v', 'n': [1, None], 't': True}"}})
        EXPECT_EQ(vc::member_text(message(), c.key), c.text) << c.key;
}

TEST(MemberText, StripTrimsTheTextAndFallbackStandsForNone)
{
    struct Case {
        const char* key;
        vc::TextRead how;
        std::string text;
    };
    // "spaces" shows that the order matters: untrimmed it counts as text and wins over the
    // fallback, trimmed it is empty and the fallback is used.
    for (const Case& c : {Case{"padded", {.blank = vc::Blank::strip}, "x y"},
                          Case{"spaces", {.blank = vc::Blank::strip}, ""},
                          Case{"spaces", {.blank = vc::Blank::keep}, "   "},
                          Case{"digits", {.blank = vc::Blank::strip}, "-12"},
                          Case{"missing", {.fallback = "replace"}, "replace"},
                          Case{"empty", {.fallback = "replace"}, "replace"},
                          Case{"zero", {.fallback = "replace"}, "replace"},
                          Case{"s", {.fallback = "replace"}, "x"},
                          Case{"spaces", {.fallback = "replace"}, "   "},
                          Case{"spaces", {.blank = vc::Blank::strip, .fallback = "replace"}, "replace"}})
        EXPECT_EQ(vc::member_text(message(), c.key, c.how), c.text) << c.key;
}

TEST(MemberText, JsonFormWritesValuesOtherThanStringsAsJson)
{
    const vc::TextRead json_form{.form = vc::TextForm::json};
    struct Case {
        const char* key;
        std::string text;
    };
    // Empty members read as "" in this form too: null does not become "null" and an empty list
    // does not become "[]". A string is given without JSON quotes.
    for (const Case& c : {Case{"missing", ""}, Case{"null", ""}, Case{"false", ""}, Case{"zero", ""},
                          Case{"empty", ""}, Case{"list0", ""}, Case{"obj0", ""}, Case{"s", "x"},
                          Case{"padded", "  x y  "}, Case{"n", "7"}, Case{"f", "2.9"}, Case{"true", "true"},
                          Case{"list", R"([1, "a", null])"}, Case{"obj", R"({"k": "v", "n": [1, null], "t": true})"}})
        EXPECT_EQ(vc::member_text(message(), c.key, json_form), c.text) << c.key;
    EXPECT_EQ(vc::member_text(message(), "missing", {.fallback = "?", .form = vc::TextForm::json}), "?");
}

TEST(MemberText, AnotherMemberAsTheFallback)
{
    const auto either = [](const char* key, const char* other) {
        // The fallback is a view into the temporary string of the inner call. That temporary lives
        // until the whole return expression is evaluated, and member_text returns a string of its
        // own, so nothing refers to it afterwards.
        return vc::member_text(message(), key, {.fallback = vc::member_text(message(), other)});
    };
    EXPECT_EQ(either("empty", "s"), "x");
    EXPECT_EQ(either("zero", "n"), "7");
    // The first member has a value, so the other one is read but not used.
    EXPECT_EQ(either("n", "s"), "7");
    EXPECT_EQ(either("missing", "null"), "");
}

TEST(MemberInt, EmptyMembersTakeTheFallbackAndOthersTheirIntegerValue)
{
    struct Case {
        const char* key;
        std::int64_t value;
    };
    // A fallback of 5 rather than 0 makes it visible that a member given as 0 takes the fallback,
    // while the text "0" is read as the integer 0. Fractions are cut toward zero, so 2.9 gives 2
    // and -2.9 gives -2, and the blanks around " -12 " are ignored.
    for (const Case& c : {Case{"missing", 5}, Case{"null", 5}, Case{"false", 5}, Case{"zero", 5},
                          Case{"zero_f", 5}, Case{"empty", 5}, Case{"list0", 5}, Case{"obj0", 5}, Case{"n", 7},
                          Case{"f", 2}, Case{"neg", -2}, Case{"true", 1}, Case{"digits", -12},
                          Case{"text_zero", 0}})
        EXPECT_EQ(vc::member_int(message(), c.key, {.fallback = 5}), c.value) << c.key;
    // Without options the fallback is 0.
    EXPECT_EQ(vc::member_int(message(), "missing"), 0);
}

TEST(MemberInt, UnreadableMembersRaiseOrTakeTheFallbackAsAsked)
{
    // The kind of error tells the cases apart: text without an integer value is a value error, a
    // list or object is a type error, and digits beyond 64 bits are an overflow. The fallback of 5
    // does not hide any of them, since raising is the default.
    EXPECT_THROW((void)vc::member_int(message(), "word", {.fallback = 5}), vc::PyValueError);
    EXPECT_THROW((void)vc::member_int(message(), "s", {.fallback = 5}), vc::PyValueError);
    EXPECT_THROW((void)vc::member_int(message(), "list", {.fallback = 5}), vc::PyTypeError);
    EXPECT_THROW((void)vc::member_int(message(), "obj", {.fallback = 5}), vc::PyTypeError);
    EXPECT_THROW((void)vc::member_int(message(), "big", {.fallback = 5}), vc::PyOverflowError);
    // NaN has no JSON spelling, so this object is built directly instead of being parsed.
    const json::object nan{{"nan", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW((void)vc::member_int(nan, "nan", {.fallback = 5}), vc::PyValueError);

    const vc::IntRead lenient{.fallback = 5, .unreadable = vc::Unreadable::fallback};
    for (const char* key : {"word", "s", "list", "obj", "big"})
        EXPECT_EQ(vc::member_int(message(), key, lenient), 5) << key;
    EXPECT_EQ(vc::member_int(nan, "nan", lenient), 5);
    // The lenient setting changes only what cannot be read: " -12 " still gives its value, and 0
    // still counts as empty.
    EXPECT_EQ(vc::member_int(message(), "digits", lenient), -12);
    EXPECT_EQ(vc::member_int(message(), "zero", lenient), 5);
}

TEST(MemberInt, BoundsClampTheValueAndTheFallback)
{
    // The members cover each way to leave the range: a small integer below it, texts and doubles
    // too large for 64 bits on both sides, and an unsigned integer above the signed maximum. The
    // blank before the minus in "tiny_text" checks that the sign is found after trimming.
    const json::object msg{{"n", 7},
                           {"low", -3},
                           {"huge_text", "99999999999999999999"},
                           {"tiny_text", " -99999999999999999999"},
                           {"huge", 1e300},
                           {"tiny", -1e300},
                           {"u", std::numeric_limits<std::uint64_t>::max()},
                           {"inf", std::numeric_limits<double>::infinity()},
                           {"word", "many"}};
    // The fallback lies outside the bounds on purpose: a missing member must give 10, not 50.
    const vc::IntRead held{.fallback = 50, .bounds = vc::IntBounds{.lo = 1, .hi = 10}};
    struct Case {
        const char* key;
        std::int64_t value;
    };
    // "low" is -3 and rises to 1. "huge_text", "huge" and "u" do not fit a signed 64-bit integer
    // and take the upper bound, while "tiny_text" and "tiny" take the lower one.
    for (const Case& c : {Case{"n", 7}, Case{"low", 1}, Case{"huge_text", 10}, Case{"tiny_text", 1},
                          Case{"huge", 10}, Case{"tiny", 1}, Case{"u", 10}, Case{"missing", 10}})
        EXPECT_EQ(vc::member_int(msg, c.key, held), c.value) << c.key;
    // Bounds do not make everything readable: an infinity and a word still raise.
    EXPECT_THROW((void)vc::member_int(msg, "inf", held), vc::PyOverflowError);
    EXPECT_THROW((void)vc::member_int(msg, "word", held), vc::PyValueError);

    vc::IntRead lenient = held;
    lenient.unreadable = vc::Unreadable::fallback;
    // The 10 for "inf" and "word" is the fallback 50 after clamping, whereas for "huge_text" it is
    // the upper bound itself.
    EXPECT_EQ(vc::member_int(msg, "inf", lenient), 10);
    EXPECT_EQ(vc::member_int(msg, "word", lenient), 10);
    EXPECT_EQ(vc::member_int(msg, "huge_text", lenient), 10);
    EXPECT_EQ(vc::member_int(msg, "n", lenient), 7);
}

TEST(MemberFlag, MembersReadByTheirTruthAndAbsenceAsAsked)
{
    struct Case {
        const char* key;
        bool when_false;
        bool when_true;
    };
    // when_false / when_true: the reading with Absent::is_false / is_true.
    for (const Case& c : {Case{"missing", false, true}, Case{"null", false, false}, Case{"false", false, false},
                          Case{"zero", false, false}, Case{"zero_f", false, false}, Case{"empty", false, false},
                          Case{"list0", false, false}, Case{"obj0", false, false}, Case{"true", true, true},
                          Case{"text_zero", true, true}, Case{"text_false", true, true}, Case{"word", true, true},
                          Case{"list", true, true}, Case{"obj", true, true}}) {
        // The first call leaves out the last argument, so it checks that the default is the same
        // as Absent::is_false. Only "missing" differs between the two settings; a null member is
        // false under both. The text "false" reads as true, because a string is judged by being
        // empty or not and not by its words.
        EXPECT_EQ(vc::member_flag(message(), c.key), c.when_false) << c.key;
        EXPECT_EQ(vc::member_flag(message(), c.key, vc::Absent::is_false), c.when_false) << c.key;
        EXPECT_EQ(vc::member_flag(message(), c.key, vc::Absent::is_true), c.when_true) << c.key;
    }
}

TEST(MemberString, OnlyAStringIsReadAsItIs)
{
    // The blanks stay: this reader does not trim.
    EXPECT_EQ(vc::member_string(message(), "padded"), "  x y  ");
    EXPECT_EQ(vc::member_string(message(), "text_zero"), "0");
    // No other kind is written as text, unlike member_text.
    for (const char* key : {"missing", "null", "true", "n", "f", "list", "obj", "empty"})
        EXPECT_EQ(vc::member_string(message(), key), "") << key;
}

TEST(MemberFilled, OnlyAMemberThatIsThereAndNotEmptyIsGiven)
{
    // Comparing addresses proves that the caller gets the member inside the message and not a
    // copy. "spaces" counts as filled, since blanks are not trimmed before the test.
    for (const char* key : {"true", "s", "spaces", "n", "f", "text_zero", "text_false", "list", "obj", "huge"})
        EXPECT_EQ(vc::member_filled(message(), key), &message().at(key)) << key;
    // Members that are there but empty give the same null pointer as the missing one.
    for (const char* key : {"missing", "null", "false", "zero", "zero_f", "empty", "list0", "obj0"})
        EXPECT_EQ(vc::member_filled(message(), key), nullptr) << key;
}

TEST(MemberOrNull, AMemberOfAnyKindIsGivenAndAMissingOneIsNull)
{
    // Empty members come back as themselves here, unlike with member_filled, so a caller can still
    // tell false, 0 and "" apart.
    for (const char* key : {"null", "false", "zero", "empty", "list0", "obj0", "s", "n", "list", "obj"})
        EXPECT_EQ(&vc::member_or_null(message(), key), &message().at(key)) << key;
    EXPECT_TRUE(vc::member_or_null(message(), "missing").is_null());
    // The object is a temporary, but the null that is returned does not belong to it.
    EXPECT_TRUE(vc::member_or_null(json::object(), "s").is_null());
}

TEST(MemberNumber, OnlyANumberIsReadAsADouble)
{
    struct Case {
        const char* key;
        std::optional<double> number;
    };
    // Zero is a number and gives 0.0, not an empty result. "huge" has more digits than a double
    // can hold, so both the member and the literal round to the same nearest double. Booleans and
    // texts of digits give nothing, although member_int would read them.
    for (const Case& c : {Case{"zero", 0.0}, Case{"zero_f", 0.0}, Case{"n", 7.0}, Case{"f", 2.9},
                          Case{"neg", -2.9}, Case{"huge", 18446744073709551615.0}, Case{"missing", std::nullopt},
                          Case{"null", std::nullopt}, Case{"false", std::nullopt}, Case{"true", std::nullopt},
                          Case{"digits", std::nullopt}, Case{"text_zero", std::nullopt},
                          Case{"list", std::nullopt}, Case{"obj", std::nullopt}})
        EXPECT_EQ(vc::member_number(message(), c.key), c.number) << c.key;
}

TEST(MemberObject, OnlyAnObjectIsRead)
{
    EXPECT_EQ(vc::member_object(message(), "obj"), &message().at("obj").get_object());
    // An empty object is still an object, so its address is given; the test is for kind, not for
    // truth.
    EXPECT_EQ(vc::member_object(message(), "obj0"), &message().at("obj0").get_object());
    EXPECT_EQ(&vc::member_object_or_empty(message(), "obj"), &message().at("obj").get_object());
    // A list is not taken for an object, even when it is empty. For these keys the pointer form
    // gives null and the reference form gives an object that can be walked without a check.
    for (const char* key : {"missing", "null", "false", "empty", "s", "list", "list0", "n"}) {
        EXPECT_EQ(vc::member_object(message(), key), nullptr) << key;
        EXPECT_TRUE(vc::member_object_or_empty(message(), key).empty()) << key;
    }
}

TEST(MemberList, OnlyAListIsRead)
{
    EXPECT_EQ(vc::member_list(message(), "list"), &message().at("list").get_array());
    // As with objects, an empty list is found and is not treated as missing.
    EXPECT_EQ(vc::member_list(message(), "list0"), &message().at("list0").get_array());
    EXPECT_EQ(&vc::member_list_or_empty(message(), "list"), &message().at("list").get_array());
    // Text is not read as a list of characters, nor an object as a list of its members.
    for (const char* key : {"missing", "null", "false", "empty", "s", "obj", "obj0", "n"}) {
        EXPECT_EQ(vc::member_list(message(), key), nullptr) << key;
        EXPECT_TRUE(vc::member_list_or_empty(message(), key).empty()) << key;
    }
}

} // namespace
