/*
 * Builds a vector of (extension, type) pairs from the embedded text, sorted by extension, on the
 * first lookup that needs it, and answers lookups by binary search in it. A lookup cuts the
 * extension from the name's last segment and lower-cases its own copy, so that it meets the
 * table's lower-case keys. The types handed out are views into the embedded text, not copies.
 */
#include "quorv_ai_agent_vyn/web/http/media_types.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/web/http/media_types_detail.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

using Table = std::vector<std::pair<std::string, std::string_view>>;

bool is_blank(char c) noexcept
{
    // A carriage return counts as blank, so a line ending in "\r\n" leaves nothing stuck to its
    // last extension.
    return c == ' ' || c == '\t' || c == '\r';
}

// The embedded table's lines: "type ext ext ...", "#" comments, blank
// lines. Types and extensions point into the embedded text.
Table parse_table(std::string_view text)
{
    Table table;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline `end` is npos, and npos + 1 would wrap to 0: nothing
        // would be removed and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        std::vector<std::string_view> words;
        while (!line.empty()) {
            while (!line.empty() && is_blank(line.front()))
                line.remove_prefix(1);
            std::size_t n = 0;
            while (n < line.size() && !is_blank(line[n]))
                ++n;
            if (n > 0)
                words.push_back(line.substr(0, n));
            line.remove_prefix(n);
        }
        // Word 0 is the type, so a line that gives a type alone adds no entry.
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string ext(words[i]);
            std::transform(ext.begin(), ext.end(), ext.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            table.emplace_back(std::move(ext), words[0]);
        }
    }
    // Stable: for an extension listed twice the first listing stays first,
    // and the lookup takes the first of equal keys.
    std::stable_sort(table.begin(), table.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return table;
}

const Table& table()
{
    // The static is initialised once, even when several threads make the first call together.
    static const Table t = parse_table(media_types_detail::mime_types_text());
    return t;
}

} // namespace

std::string_view name_extension(std::string_view name) noexcept
{
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

std::string_view media_type_for(std::string_view name)
{
    std::string ext(name_extension(name));
    if (ext.empty())
        return DEFAULT_MEDIA_TYPE;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const Table& t = table();
    const auto it = std::lower_bound(t.begin(), t.end(), ext,
                                     [](const auto& entry, const std::string& key) { return entry.first < key; });
    // The search stops at the first key not less than `ext`, which may be another extension, hence
    // the comparison.
    if (it == t.end() || it->first != ext)
        return DEFAULT_MEDIA_TYPE;
    return it->second;
}

} // namespace quorv_ai_agent_vyn::web
