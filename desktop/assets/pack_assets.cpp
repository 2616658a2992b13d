// Build tool: packs the built page folder into the C++ source of the
// desktop's asset table.
//
//   plimo-pack-assets --static DIR --version V --out FILE.cpp
//
// Every regular file of DIR becomes the entry "/static/<its path>"; the
// template DIR/index.html is also rendered for the desktop window (version
// filled in, desktop flag "1", the main scripts and style sheet stamped
// "?v=<version>") as the entry "/index.html". Each entry is Brotli-compressed.
// Every file that the pages and style sheets refer to must be in the table:
// a missing one fails the build here rather than as a blank window later.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/web/http/stamped_links.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size())
        out.append(text.substr(at, found - at)).append(to);
    out.append(text.substr(at));
    return out;
}

std::string render_desktop_page(std::string page, std::string_view version)
{
    const std::string stamp = "?v=" + std::string(version);
    for (std::string_view link : quorv_ai_agent_vyn::web::STAMPED_LINKS) page = replace_every(page, link, std::string(link) + stamp);
    page = replace_every(page, "__VYN_VERSION__", version);
    return replace_every(page, "__PLIMO_DESKTOP_FLAG__", "1");
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

// The quoted value of attribute `name` inside one tag's text, or "".
std::string attribute(std::string_view tag, std::string_view name)
{
    const std::string low = lower(tag);
    for (std::size_t at = 0; (at = low.find(name, at)) != std::string::npos; at += name.size()) {
        const bool starts_word = at > 0 && (low[at - 1] == ' ' || low[at - 1] == '\t' || low[at - 1] == '\n');
        std::size_t i = at + name.size();
        while (i < low.size() && low[i] == ' ') ++i;
        if (!starts_word || i >= low.size() || low[i] != '=') continue;
        ++i;
        while (i < low.size() && low[i] == ' ') ++i;
        if (i >= low.size() || (low[i] != '"' && low[i] != '\'')) continue;
        const std::size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos) return {};
        return std::string(tag.substr(i + 1, close - i - 1));
    }
    return {};
}

// The raw references of a page: script sources and link targets.
std::vector<std::string> html_references(std::string_view html)
{
    std::vector<std::string> out;
    const std::string low = lower(html);
    for (const auto& [open, attr] : {std::pair{"<script", "src"}, std::pair{"<link", "href"}}) {
        for (std::size_t at = 0; (at = low.find(open, at)) != std::string::npos;) {
            const std::size_t end = low.find('>', at);
            if (end == std::string::npos) break;
            if (std::string ref = attribute(html.substr(at, end - at), attr); !ref.empty()) out.push_back(ref);
            at = end;
        }
    }
    return out;
}

// The raw references of a style sheet: url() targets and @import.
std::vector<std::string> css_references(std::string_view css)
{
    std::string plain;
    for (std::size_t at = 0; at < css.size();) {
        const std::size_t open = css.find("/*", at);
        plain.append(css.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
        if (open == std::string_view::npos) break;
        const std::size_t close = css.find("*/", open + 2);
        at = close == std::string_view::npos ? css.size() : close + 2;
    }
    const auto unquote = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.remove_suffix(1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return std::string(v);
    };
    std::vector<std::string> out;
    const std::string low = lower(plain);
    for (std::size_t at = 0; (at = low.find("url(", at)) != std::string::npos;) {
        const std::size_t close = low.find(')', at);
        if (close == std::string::npos) break;
        out.push_back(unquote(std::string_view(plain).substr(at + 4, close - at - 4)));
        at = close;
    }
    for (std::size_t at = 0; (at = low.find("@import", at)) != std::string::npos; at += 7) {
        std::size_t i = at + 7;
        while (i < plain.size() && plain[i] == ' ') ++i;
        if (i < plain.size() && (plain[i] == '"' || plain[i] == '\'')) {
            const std::size_t close = plain.find(plain[i], i + 1);
            if (close != std::string::npos) out.push_back(plain.substr(i + 1, close - i - 1));
        }
    }
    return out;
}

// The table keys a page or style sheet at `base` (a table key) refers to.
// Data and fragment references and absolute addresses are not files of the
// table.
std::vector<std::string> references(const std::string& base, const std::string& text)
{
    std::vector<std::string> raw;
    if (base.ends_with(".html")) raw = html_references(text);
    else if (base.ends_with(".css")) raw = css_references(text);
    std::vector<std::string> out;
    for (std::string ref : raw) {
        if (ref.empty() || ref.starts_with("data:") || ref.starts_with("#") || ref.starts_with("blob:") ||
            ref.find("://") != std::string::npos || ref.starts_with("//"))
            continue;
        ref = ref.substr(0, ref.find_first_of("?#"));
        const std::string joined = ref.starts_with("/") ? ref : base.substr(0, base.rfind('/') + 1) + ref;
        // Resolve "." and ".." segments of the joined path.
        std::vector<std::string> parts;
        std::stringstream segments(joined);
        for (std::string seg; std::getline(segments, seg, '/');) {
            if (seg.empty() || seg == ".") continue;
            if (seg == "..") {
                if (!parts.empty()) parts.pop_back();
            } else {
                parts.push_back(seg);
            }
        }
        std::string path;
        for (const auto& p : parts) path += "/" + p;
        out.push_back(path.empty() ? "/" : path);
    }
    return out;
}

std::string compress(const std::string& data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// A C++ string literal of `bytes`, in lines of bounded length.
void write_literal(std::ostream& out, std::string_view bytes)
{
    out << '"';
    std::size_t line = 0;
    bool last_was_octal = false;
    for (unsigned char c : bytes) {
        if (line > 100) {
            out << "\"\n        \"";
            line = 0;
            last_was_octal = false;
        }
        const bool digit = c >= '0' && c <= '9';
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?' && !(digit && last_was_octal)) {
            out << static_cast<char>(c);
            line += 1;
            last_was_octal = false;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%o", c);
            out << buf;
            line += std::string_view(buf).size();
            last_was_octal = true;
        }
    }
    out << '"';
}

int run(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    if (!args.contains("--static") || !args.contains("--version") || !args.contains("--out")) {
        std::cerr << "usage: plimo-pack-assets --static DIR --version V --out FILE.cpp\n";
        return 2;
    }
    const fs::path dir = args["--static"];
    const std::string version = args["--version"];

    // Key -> served bytes, in key order so the table can be searched by halves.
    std::map<std::string, std::string> table;
    if (!fs::is_directory(dir)) throw std::runtime_error("no page folder at " + dir.string());
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        table["/static/" + fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
    const auto page = table.find("/static/index.html");
    if (page == table.end()) throw std::runtime_error("the page template " + (dir / "index.html").string() + " is missing");
    table["/index.html"] = render_desktop_page(page->second, version);

    std::vector<std::string> missing;
    for (const auto& [key, bytes] : table)
        for (const auto& ref : references(key, bytes))
            if (!table.contains(ref)) missing.push_back(key + " refers to " + ref + ", which is not in " + dir.string());
    if (!missing.empty()) {
        for (const auto& m : missing) std::cerr << "plimo-pack-assets: " << m << "\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by plimo-pack-assets from " << dir.generic_string() << "; do not edit.\n"
        << "#include \"desktop/assets/asset_table.hpp\"\n\n"
        << "namespace plimo::desktop {\n\nnamespace {\nusing namespace std::string_view_literals;\n"
        << "constexpr Asset ENTRIES[] = {\n";
    for (const auto& [key, bytes] : table) {
        out << "    {\"" << key << "\"sv,\n        ";
        write_literal(out, compress(bytes));
        out << "sv,\n        " << bytes.size() << "},\n";
    }
    out << "};\n} // namespace\n\nstd::span<const Asset> asset_table() { return ENTRIES; }\n\n"
        << "} // namespace plimo::desktop\n";

    // Written only when it changed, so an unchanged page does not recompile.
    const fs::path target = args["--out"];
    if (fs::exists(target) && read_file(target) == out.str()) return 0;
    fs::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + target.string());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "plimo-pack-assets: " << e.what() << "\n";
        return 1;
    }
}
