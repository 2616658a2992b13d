#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/html_entities.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace wd = quorv_ai_agent_vyn::mcp_os::web_detail;
namespace vt = quorv_ai_agent_vyn::common::testing;

namespace {

struct Case {
    const char* name;
    std::string html;
    std::string base;
    std::string text;
};

TEST(HtmlToText, EdgeCases)
{
    const std::vector<Case> cases = {
        {"title then paragraph", "<html><head><title>T</title></head><body><p>P</p></body></html>", "", "T\nP"},
        {"space breaks the run of line feeds", "<p>a</p>\n  <p>b</p>", "", "a\n\n \nb"},
        {"four br give one empty line", "a<br><br><br><br>b", "", "a\n\nb"},
        {"unusable anchors give no marker",
         "<a href=''>e</a><a href='#x'>f</a><a href='javascript:x()'>j</a><a href='mailto:a@b'>m</a>", "", "efjm"},
        {"the prefix test is case-sensitive", "<a href='JAVASCRIPT:x'>j</a>", "http://h/", "[link href=JAVASCRIPT:x]\nj"},
        {"relative target", "<a href='../b'>x</a>", "http://h/x/y/z", "[link href=http://h/x/b]\nx"},
        {"self-closing svg skips nothing", "<svg/>after", "", "after"},
        {"open noscript drops the rest", "a<noscript>b<p>c", "", "a"},
        {"nested svg", "<svg><svg>x</svg>y</svg>z", "", "z"},
        {"pre keeps runs", "<pre>a  \t b<pre>c</pre></pre>", "", "a  \t b\nc"},
        {"images without usable source", "<img alt='x'><img src='data:image/png;base64,AA' alt='y'>", "", ""},
        {"anchor around an image", "<a href='/a'><img src='/i.png' alt=\"Tom's cat\"></a>", "http://h/",
         "[link href=http://h/a]\n\n[img alt=\"Tom's cat\" src=http://h/i.png]"},
        {"image alt quoted", "<img src=/logo.png alt='Company logo'>", "", "[img alt='Company logo' src=/logo.png]"},
        {"alt escapes", "<img src=x alt='a\tb&#10;c\\d&#xa0;e'>", "", "[img alt='a\\tb\\nc\\\\d\\xa0e' src=x]"},
        {"repeated attribute: last wins", "<a href=/one HREF=/two>x</a>", "", "[link href=/two]\nx"},
        {"stray end tags", "a</p>b</svg>c</pre>d", "", "a\nbcd"},
        {"script and style are raw text", "<script>if (a<b) { x = '</p>' }</script><style>p>a{}</style>t", "", "t"},
        {"references decoded", "&lt;a&gt; &amp;amp &notin; &notit; &#x41;&#66;&#0;", "", "<a> &amp ∉ ¬it; AB\uFFFD"},
        {"comments, doctype, processing instructions", "<!DOCTYPE html><!-- c --><?php x ?><![CDATA[y]]>t", "", "t"},
        {"spaces and tabs collapse, other white space stays", "a \t  b\u00a0\u00a0c\r\nd", "", "a b\u00a0\u00a0c\r\nd"},
        {"unterminated comment", "a<!-- b", "", "a"},
        {"unterminated script", "a<script>b", "", "a"},
        {"tag cut off", "a<div class='x", "", "a"},
        {"a lone < is text", "1 < 2 <3 <", "", "1 < 2 <3 <"},
        {"valueless attribute", "<a href>x</a><img src alt>", "http://h/", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vm::html_to_text(c.html, c.base), c.text) << c.name;
}

TEST(HtmlToText, UnresolvableTargetGivesTheFallbackWithItsLinks)
{
    std::string page = "<p>Intro &amp; more</p><a href=http://[x/>bad</a><img data-src=\"/lazy.png\">";
    for (int i = 0; i < 90; ++i)
        page += "<a href='/p" + std::to_string(i) + "'>l</a>";
    const std::string text = vm::html_to_text(page, "http://h/dir/");
    ASSERT_TRUE(text.starts_with("Intro &amp; more")) << text.substr(0, 200);
    const std::size_t links = text.find("\n\nLinks:\n");
    ASSERT_NE(links, std::string::npos);
    const std::string list = text.substr(links + 9);
    EXPECT_TRUE(list.starts_with("- http://h/lazy.png\n- http://h/p0\n")) << list.substr(0, 100);
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 79);
    EXPECT_TRUE(list.ends_with("- http://h/p78"));

    // Quoted, the same target meets the fallback again and is listed as
    // written instead of failing the page.
    const std::string quoted = vm::html_to_text("<a href=\"http://[x/\">bad</a>", "http://h/");
    EXPECT_EQ(quoted, "bad \n\nLinks:\n- http://[x/");
}

// Python's html.unescape and the generated tables must agree everywhere.
TEST(HtmlToText, ReferencesDecodeAsPythonDoes)
{
    std::vector<std::string> corpus = {"&amp", "&ampx", "&amp;", "&AMP", "&#x110000;", "&#0;", "&#128;", "&#x80",
                                       "&notit;", "&notin;", "&#xd800;", "&#65", "&#x;", "&#;", "&", "&&amp;",
                                       "&;", "&#1114111;", "&#99999999999999999999;", "&Eacute", "&eacuteé",
                                       "&" + std::string(40, 'a') + ";", "&#xFFFE;", "&#11;", "&#13;", "&lt&gt"};
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"&", "#", "x", "X", ";", "amp", "lt", "not", "in", "it", "1", "2", "9",
                                             "f", "A", " ", "é", "Eacute", "sup2", "frac12", "\t", "<"};
    for (int n = 0; n < 400; ++n) {
        std::string s = "&";
        const int len = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k)
            s += pieces[rng() % pieces.size()];
        corpus.push_back(s);
    }
    const auto expected = vt::run_python_lines(R"(import html, sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    out.write(html.unescape(s).encode('utf-8', 'surrogatepass').hex() + '\n')
)",
                                               corpus);
    ASSERT_EQ(expected.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i)
        EXPECT_EQ(vt::to_hex(wd::html_unescape(corpus[i])), expected[i]) << corpus[i];
}

TEST(HtmlToText, ResolverAgreesWithUrljoinAndFailsWhereItFails)
{
    const std::vector<std::string> bases = {"http://a/b/c/d;p?q", "https://h.example/", "http://h", "http://h/x/y/",
                                            "http://u@h:8080/p/q?x=1#f"};
    const std::vector<std::string> atoms = {"g", "..", ".", "g;x", "h%41", "ü", "a b", "x|y"};
    std::vector<std::string> refs = {"//other/p", "/abs/../x", "?y", "#s", "g?y#s", "https://x.test/a", "../../../g",
                                     "./", "../", "g/", ";x", "http://[::1]/p", "//[v1.x]/", "..g", "g..",
                                     "./g/.", "g/./h", "g/../h", "http://[x/", "//[x]/", "//a]b/", "http://[::1/"};
    std::mt19937 rng(11);
    for (int n = 0; n < 300; ++n) {
        std::string r;
        const int len = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < len; ++k)
            r += (k > 0 ? "/" : (rng() % 3 == 0 ? "/" : "")) + atoms[rng() % atoms.size()];
        if (rng() % 4 == 0)
            r += "?q=" + atoms[rng() % atoms.size()];
        if (rng() % 5 == 0)
            r += "#f";
        refs.push_back(r);
    }
    std::vector<std::string> cases;
    for (const auto& b : bases)
        for (const auto& r : refs)
            cases.push_back(b + '\n' + r);
    const auto expected = vt::run_python_lines(R"(import sys
from urllib.parse import urljoin
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    base, ref = bytes.fromhex(line.strip()).decode('utf-8').split('\n')
    try:
        out.write('=' + urljoin(base, ref).encode('utf-8').hex() + '\n')
    except ValueError:
        out.write('!\n')
)",
                                               cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t nl = cases[i].find('\n');
        const std::string base = cases[i].substr(0, nl);
        const std::string ref = cases[i].substr(nl + 1);
        std::string got;
        try {
            got = "=" + vt::to_hex(wd::url_join(base, ref));
        } catch (const wd::UrlJoinError&) {
            got = "!";
        }
        EXPECT_EQ(got, expected[i]) << base << " + " << ref;
    }
}

TEST(HtmlToText, FallbackScannersMatchPythonRe)
{
    std::vector<std::string> corpus = {"<a href='x'>", "<<b>>", "<>", "a<b", "HREF = \"q\"", "src='' src='y'",
                                       "\xc5\xbfrc='long s'", "href='a\"b'", "src=\u00a0'nbsp'", "data-src=\"/d\"",
                                       "href='unterminated", std::string(50, '<') + "x>", "<a\nb>"};
    std::mt19937 rng(5);
    const std::vector<std::string> pieces = {"<", ">", "a", "href", "SRC", "=", " ", "'", "\"", "\n", "x", "é", "\u2003"};
    for (int n = 0; n < 400; ++n) {
        std::string s;
        const int len = 1 + static_cast<int>(rng() % 14);
        for (int k = 0; k < len; ++k)
            s += pieces[rng() % pieces.size()];
        corpus.push_back(s);
    }
    const auto expected = vt::run_python_lines(R"(import re, sys
links = re.compile(r"(?:href|src)\s*=\s*[\"']([^\"']+)[\"']", re.I)
tags = re.compile(r"<[^>]+>")
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    found = '\x00'.join(links.findall(s))
    out.write(tags.sub(' ', s).encode().hex() + ' ' + found.encode().hex() + '\n')
)",
                                               corpus);
    ASSERT_EQ(expected.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto targets = wd::fallback_targets(corpus[i]);
        std::string joined;
        for (std::size_t k = 0; k < targets.size(); ++k)
            joined += (k > 0 ? std::string(1, '\0') : std::string()) + targets[k];
        EXPECT_EQ(vt::to_hex(wd::strip_tags(corpus[i])) + " " + vt::to_hex(joined), expected[i]) << corpus[i];
    }
}

TEST(HtmlToText, AltTextQuotesAsPythonRepr)
{
    const std::vector<std::string> alts = {"plain", "it's", "say \"hi\"", "both ' and \"", "tab\there", "back\\slash",
                                           "\u00a0nbsp", "zero\u200bwidth", "emoji \U0001F600", "\u2028sep", "ctl\x7f"};
    std::vector<std::string> cases;
    for (const auto& a : alts)
        cases.push_back("x" + a + "x");
    const auto expected = vt::run_python_lines(R"(import sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    out.write(repr(s).encode('utf-8').hex() + '\n')
)",
                                               cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string text = vm::html_to_text("<img src=s alt=\"" + cases[i] + "\">");
        const std::string want = "[img alt=" + vt::from_hex(expected[i]) + " src=s]";
        // The markup's own quote must be written as a reference.
        if (cases[i].find('"') != std::string::npos)
            continue;
        EXPECT_EQ(text, want) << cases[i];
    }
}

TEST(HtmlToText, HostileInputStaysBounded)
{
    const std::string lt(20 * 1024 * 1024, '<');
    EXPECT_EQ(vm::html_to_text(lt), lt);
    // With an unresolvable link the fallback scans the same 20 MB.
    const std::string with_link = "<a href=http://[x/>x</a>" + lt;
    const std::string fallback = vm::html_to_text(with_link, "http://h/");
    EXPECT_GT(fallback.size(), lt.size() - 10);
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "<div>";
    nested += "deep";
    EXPECT_EQ(vm::html_to_text(nested), "deep");
    EXPECT_EQ(vm::html_to_text("x<!--" + std::string(1 << 20, '-')), "x");
    EXPECT_EQ(vm::html_to_text("x<script>" + std::string(1 << 20, '<')), "x");
    EXPECT_EQ(vm::html_to_text(std::string("a\0b\xff", 4)), std::string("a\0b\xff", 4));
}

} // namespace
