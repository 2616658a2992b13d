/*
 * Checks FormData::parse and header_param against tables of literal bodies and header values. Most
 * multipart bodies are put together by part(), closed by hand with a final delimiter, parsed
 * through the Content-Type entry point, and flattened by dump() so that a whole form compares as
 * one vector of strings. Refused bodies are matched on the exact what() text, so rewording an
 * error in the parser breaks these tests. A parsed form views its body, so the tables must outlive
 * the forms made from them.
 */
#include "quorv_ai_agent_vyn/web/http/form_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv_ai_agent_vyn::web {
namespace {

// The fields of a form as "name=value" ("name@filename=value" for a file).
std::vector<std::string> dump(const FormData& form)
{
    // The order of fields is kept, so a form with the right fields in the wrong order does not
    // compare equal.
    std::vector<std::string> out;
    for (const FormField& f : form.fields())
        out.push_back(f.name + (f.filename ? "@" + *f.filename : std::string()) + "=" + std::string(f.value));
    return out;
}

// One part under the boundary "b": part("H", "v") gives "--b\r\nH\r\n\r\nv\r\n". The last CR LF
// belongs to the delimiter that follows, not to the content, so the caller must append another
// part or "--b--" to get a complete body.
std::string part(std::string_view headers, std::string_view content)
{
    return "--b\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(FormData, MultipartBodies)
{
    const std::string path = part(R"(Content-Disposition: form-data; name="path")", "docs/a.txt");
    // The content looks like a delimiter at "--c" and ends in its own CR LF. With the one part()
    // adds, two stand before the next delimiter, and only the second may be cut off.
    const std::string file = part("Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                                  "Content-Type: text/plain",
                                  "line\r\n--c not a delimiter\r\n");
    struct Case {
        std::string body;
        std::vector<std::string> fields;
    };
    // In the padding row, substr(5) drops the delimiter line "--b\r\n" that part() wrote, so the
    // padded one takes its place.
    const Case cases[] = {
        {path + file + "--b--\r\n", {"path=docs/a.txt", "file@a.txt=line\r\n--c not a delimiter\r\n"}},
        // Either order; a preamble and an epilogue are ignored.
        {"preamble\r\n" + file + path + "--b--epilogue", {"file@a.txt=line\r\n--c not a delimiter\r\n", "path=docs/a.txt"}},
        // An empty file name makes a text field; filename* is decoded.
        {part(R"(content-disposition: FORM-DATA; name="file"; filename="")", "x") + "--b--", {"file=x"}},
        {part(R"(Content-Disposition: form-data; name=file; filename*=UTF-8''%C3%A9t%C3%A9.txt)", "") + "--b--",
         {"file@\xC3\xA9t\xC3\xA9.txt="}},
        // Quoted names keep their escapes' characters and semicolons.
        {part(R"(Content-Disposition: form-data; name="a\"b;c")", "v") + "--b--", {"a\"b;c=v"}},
        // Padding after a delimiter; no parts at all.
        {"--b  \r\n" + part(R"(Content-Disposition: form-data; name="p")", "v").substr(5) + "--b--", {"p=v"}},
        {"--b--\r\n", {}},
    };
    for (const Case& c : cases) {
        // The form's values point into c.body, which stays alive in the table while dump() copies
        // them out.
        const FormData form = FormData::parse("multipart/form-data; boundary=b", c.body);
        EXPECT_EQ(dump(form), c.fields) << c.body;
    }
}

TEST(FormData, MalformedBodiesAreRefused)
{
    const std::string ok = part(R"(Content-Disposition: form-data; name="p")", "v");
    std::string many;
    // 10000 valid parts are ten times MAX_FORM_PARTS, and the closing delimiter added below leaves
    // the count as the only reason to refuse the body.
    for (int i = 0; i < 10000; ++i)
        many += ok;
    many += "--b--";
    struct Case {
        std::string content_type;
        std::string body;
        std::string error;
    };
    // Cutting two characters from ok removes its final CR LF, so the body ends right after the
    // content "v". A header text of "\r\n" puts the blank line straight after the delimiter, which
    // makes an empty header block. The 1 MiB header line is far above MAX_PART_HEADER_BYTES
    // (16384).
    const Case cases[] = {
        {"multipart/form-data", ok + "--b--", "multipart body without a boundary"},
        {"multipart/form-data; boundary=\"\"", ok + "--b--", "multipart body without a boundary"},
        {"multipart/form-data; boundary=b", "no delimiter at all", "no multipart delimiter"},
        {"multipart/form-data; boundary=b", "", "no multipart delimiter"},
        {"multipart/form-data; boundary=b", ok, "no closing delimiter"},
        {"multipart/form-data; boundary=b", ok.substr(0, ok.size() - 2), "no closing delimiter"},
        {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"p\"", "part header not terminated"},
        {"multipart/form-data; boundary=b", "--b\r\nX: " + std::string(1 << 20, 'h') + "\r\n\r\nv\r\n--b--",
         "part header too large"},
        {"multipart/form-data; boundary=b", part("Content-Type: text/plain", "v") + "--b--",
         "part without a content disposition"},
        {"multipart/form-data; boundary=b", part("\r\n", "v") + "--b--", "part without a content disposition"},
        {"multipart/form-data; boundary=b", part("Content-Disposition: form-data", "v") + "--b--", "part without a name"},
        {"multipart/form-data; boundary=b", part("Content-Disposition: attachment; name=\"p\"", "v") + "--b--",
         "part disposition is not form-data"},
        {"multipart/form-data; boundary=b", part("no colon here", "v") + "--b--", "malformed part header line"},
        {"multipart/form-data; boundary=b", "--bX\r\n" + ok + "--b--", "malformed delimiter line"},
        {"multipart/form-data; boundary=b", many, "too many parts"},
        {"multipart/form-data; boundary=" + std::string(300, 'b'), ok, "bad multipart boundary"},
    };
    for (const Case& c : cases) {
        try {
            (void)FormData::parse(c.content_type, c.body);
            // Reached only when parse returns normally. The failure is not fatal, so the remaining
            // rows still run, and the cut to 80 characters keeps the large bodies out of the log.
            ADD_FAILURE() << "parsed: " << c.body.substr(0, 80);
        } catch (const FormParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.body.substr(0, 80);
        }
    }
}

TEST(FormData, UrlEncodedAndOtherBodies)
{
    // "+" becomes a blank and "%2F" a slash, the empty piece between the two "&" yields no field,
    // and "flag" without "=" becomes a field with an empty value.
    FormData form = FormData::parse("application/x-www-form-urlencoded; charset=utf-8", "path=a+b%2Fc&file=x&&flag");
    EXPECT_EQ(dump(form), (std::vector<std::string>{"path=a b/c", "file=x", "flag="}));
    EXPECT_FALSE(form.find("file")->is_file());
    EXPECT_EQ(form.find("missing"), nullptr);
    // A moved form keeps its decoded values.
    FormData moved = std::move(form);
    // The decoded text sits in strings the form owns through pointers, so moving the form leaves
    // the text at its address and the views stay valid.
    EXPECT_EQ(moved.find("path")->value, "a b/c");
    EXPECT_TRUE(FormData::parse("application/json", R"({"path": "x"})").fields().empty());
    EXPECT_TRUE(FormData::parse("", "path=x").fields().empty());
}

TEST(FormData, HeaderParameters)
{
    struct Case {
        std::string value;
        std::string name;
        std::optional<std::string> expected;
    };
    // A parameter without "=" counts as absent, while a quoted value that never closes runs to the
    // end of the header. "filename*" is a name of its own and does not answer a lookup of
    // "filename".
    const Case cases[] = {
        {"multipart/form-data; boundary=----x", "boundary", "----x"},
        {"multipart/form-data;BOUNDARY=\"a b\"", "boundary", "a b"},
        {"form-data; name=\"n\"; filename=\"f.txt\"", "filename", "f.txt"},
        {"form-data; filename*=UTF-8''x", "filename", std::nullopt},
        {"form-data; name", "name", std::nullopt},
        {"form-data; name=\"unterminated", "name", "unterminated"},
        {"form-data", "name", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(header_param(c.value, c.name), c.expected) << c.value;
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
