// The converter from tokenizer events to text, and the fallback for pages
// whose targets cannot be resolved.
#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"

#include <array>
#include <map>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace web_detail {

namespace {

constexpr std::size_t MAX_FALLBACK_LINKS = 80;

bool is_skipped(std::string_view tag)
{
    return tag == "script" || tag == "style" || tag == "noscript" || tag == "svg" || tag == "template";
}

bool is_block(std::string_view tag)
{
    static constexpr std::array<std::string_view, 10> BLOCKS = {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6"};
    for (std::string_view b : BLOCKS)
        if (tag == b)
            return true;
    return false;
}

class HtmlToText final : public HtmlEvents {
public:
    explicit HtmlToText(std::string_view base_url) : base_url_(common::strip(base_url)) {}

    void start_tag(std::string_view raw_name, const std::vector<HtmlAttribute>& attrs) override
    {
        const std::string tag = common::lower(raw_name);
        if (is_skipped(tag)) {
            ++skip_depth_;
            return;
        }
        if (skip_depth_ > 0)
            return;
        if (tag == "br" || tag == "hr" || tag == "section" || tag == "article" || is_block(tag)) {
            out_ += '\n';
            return;
        }
        if (tag == "pre") {
            ++in_pre_;
            out_ += '\n';
            return;
        }
        if (tag != "a" && tag != "img")
            return;
        std::map<std::string, std::string> attr;
        for (const HtmlAttribute& a : attrs)
            attr[common::lower(a.name)] = a.value;
        auto value = [&](const char* key) {
            const auto it = attr.find(key);
            return it == attr.end() ? std::string() : it->second;
        };
        if (tag == "a") {
            const std::string href = abs(value("href"));
            if (!href.empty())
                out_ += "\n[link href=" + href + "]\n";
            return;
        }
        const std::string src = abs(value("src"));
        const std::string alt = common::strip(value("alt"));
        if (src.empty())
            return;
        if (!alt.empty())
            out_ += "\n[img alt=" + common::py_repr(alt) + " src=" + src + "]\n";
        else
            out_ += "\n[img src=" + src + "]\n";
    }

    void end_tag(std::string_view raw_name) override
    {
        const std::string tag = common::lower(raw_name);
        if (is_skipped(tag) && skip_depth_ > 0) {
            --skip_depth_;
            return;
        }
        if (skip_depth_ > 0)
            return;
        if (tag == "pre" && in_pre_ > 0) {
            --in_pre_;
            out_ += '\n';
        } else if (is_block(tag)) {
            out_ += '\n';
        }
    }

    void data(std::string_view text) override
    {
        if (skip_depth_ > 0)
            return;
        if (in_pre_ > 0) {
            out_.append(text);
            return;
        }
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == ' ' || text[i] == '\t') {
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                    ++i;
                out_ += ' ';
            } else {
                out_ += text[i++];
            }
        }
    }

    std::string text() const
    {
        std::string collapsed;
        collapsed.reserve(out_.size());
        for (std::size_t i = 0; i < out_.size();) {
            if (out_[i] == '\n') {
                std::size_t j = i;
                while (j < out_.size() && out_[j] == '\n')
                    ++j;
                collapsed.append(std::min<std::size_t>(j - i, 2), '\n');
                i = j;
            } else {
                collapsed += out_[i++];
            }
        }
        return common::strip(collapsed);
    }

private:
    std::string abs(std::string_view href_in) const
    {
        const std::string href = common::strip(href_in);
        if (href.empty() || href.starts_with("#") || href.starts_with("javascript:") || href.starts_with("mailto:") ||
            href.starts_with("data:"))
            return {};
        if (base_url_.empty())
            return href;
        return url_join(base_url_, href); // UrlJoinError ends the normal path
    }

    std::string base_url_;
    std::string out_;
    std::size_t skip_depth_ = 0;
    std::size_t in_pre_ = 0;
};

// The code point at s[i] (a byte that is not valid UTF-8 stands for
// itself) and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len)
{
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80)
        return b;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > s.size())
        return 0xDC00 + b;
    char32_t c = b & (0x3F >> (need - 1));
    for (std::size_t k = 1; k < need; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80)
            return 0xDC00 + b;
        c = (c << 6) | (cont & 0x3F);
    }
    len = need;
    return c;
}

std::size_t skip_spaces(std::string_view s, std::size_t i)
{
    while (i < s.size()) {
        std::size_t len = 1;
        const char32_t c = code_point_at(s, i, len);
        if (!common::is_space(c))
            break;
        i += len;
    }
    return i;
}

// The length of "href" or "src" at s[i] under Unicode case folding (the
// long s folds to s), or 0.
std::size_t attr_keyword_at(std::string_view s, std::size_t i)
{
    auto ci = [&](std::size_t at, char lower) {
        return at < s.size() && (s[at] | 0x20) == lower && ((s[at] >= 'a' && s[at] <= 'z') || (s[at] >= 'A' && s[at] <= 'Z'));
    };
    if (ci(i, 'h') && ci(i + 1, 'r') && ci(i + 2, 'e') && ci(i + 3, 'f'))
        return 4;
    std::size_t s_len = 0;
    if (ci(i, 's'))
        s_len = 1;
    else if (s.substr(i).starts_with("\xC5\xBF"))
        s_len = 2;
    if (s_len != 0 && ci(i + s_len, 'r') && ci(i + s_len + 1, 'c'))
        return s_len + 2;
    return 0;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

} // namespace

std::vector<std::string> fallback_targets(std::string_view s)
{
    std::vector<std::string> out;
    // Once a scan for a closing quote reached the end, no later one can
    // find one: every attempt from then on fails at once.
    bool quotes_exhausted = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t kw = attr_keyword_at(s, i);
        if (kw == 0) {
            ++i;
            continue;
        }
        std::size_t p = skip_spaces(s, i + kw);
        if (p >= s.size() || s[p] != '=') {
            ++i;
            continue;
        }
        p = skip_spaces(s, p + 1);
        if (p >= s.size() || !is_quote(s[p]) || quotes_exhausted) {
            ++i;
            continue;
        }
        const std::size_t value = p + 1;
        const std::size_t close = s.find_first_of("\"'", value);
        if (close == std::string_view::npos) {
            quotes_exhausted = true;
            ++i;
            continue;
        }
        if (close == value) { // [^"']+ needs one character
            ++i;
            continue;
        }
        out.emplace_back(s.substr(value, close - value));
        i = close + 1;
    }
    return out;
}

std::string strip_tags(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    bool no_close_left = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos || no_close_left) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, lt - i));
        if (lt + 1 < s.size() && s[lt + 1] != '>') {
            const std::size_t gt = s.find('>', lt + 1);
            if (gt != std::string_view::npos) {
                out += ' ';
                i = gt + 1;
                continue;
            }
            no_close_left = true;
        }
        out += '<';
        i = lt + 1;
    }
    return out;
}

std::string html_fallback_text(std::string_view html, std::string_view base_url)
{
    const std::vector<std::string> targets = fallback_targets(html);
    std::string body = strip_tags(html);
    if (!targets.empty()) {
        const std::string base = common::strip(base_url);
        body += "\n\nLinks:\n";
        const std::size_t n = std::min(targets.size(), MAX_FALLBACK_LINKS);
        for (std::size_t k = 0; k < n; ++k) {
            std::string target = targets[k];
            if (!base.empty()) {
                // A target that cannot be resolved is listed as written.
                try {
                    target = url_join(base, target);
                } catch (const UrlJoinError&) {
                }
            }
            if (k > 0)
                body += '\n';
            body += "- " + target;
        }
    }
    return common::strip(body);
}

} // namespace web_detail

std::string html_to_text(std::string_view html, std::string_view base_url)
{
    try {
        web_detail::HtmlToText converter(base_url);
        web_detail::tokenize_html(html, converter);
        return converter.text();
    } catch (const web_detail::UrlJoinError&) {
        return web_detail::html_fallback_text(html, base_url);
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os
