#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_mutate.hpp"

#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {
namespace docx_edit {

using ooxml_ns::W;

constexpr std::string_view DOCUMENT_PART = "word/document.xml";
constexpr std::string_view NOT_FOUND =
    "old_string not found in any paragraph (matched on concatenated runs; cross-run OK)";
// Content controls inside content controls, fields inside links: deeper
// than this a paragraph's runs are not looked for.
constexpr int MAX_DEPTH = 48;

class Document {
public:
    Document(pugi::xml_document& doc, std::size_t size_hint)
        : doc_(doc), names_(doc), size_hint_(size_hint)
    {
    }

    const XmlNames& names() const { return names_; }

    pugi::xml_node body() const
    {
        const pugi::xml_node root = doc_.document_element();
        return names_.is(root, W, "document") ? names_.child(root, W, "body") : pugi::xml_node{};
    }

    // `local` children of `parent`, and those of the content controls that
    // wrap them, in document order.
    void children(pugi::xml_node parent, std::string_view local, int depth, std::vector<pugi::xml_node>& out) const
    {
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (names_.is(c, W, local)) {
                out.push_back(c);
            } else if (names_.is(c, W, "sdt") && depth < MAX_DEPTH) {
                if (const pugi::xml_node content = names_.child(c, W, "sdtContent"))
                    children(content, local, depth + 1, out);
            }
        }
    }

    // The paragraph's runs in order.
    void runs(pugi::xml_node parent, int depth, std::vector<pugi::xml_node>& out) const
    {
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || names_.ns_of(c) != W)
                continue;
            const std::string_view local = XmlNames::local_of(c);
            if (local == "r") {
                out.push_back(c);
            } else if (depth >= MAX_DEPTH) {
                continue;
            } else if (local == "hyperlink" || local == "ins" || local == "smartTag" || local == "fldSimple") {
                runs(c, depth + 1, out);
            } else if (local == "sdt") {
                if (const pugi::xml_node content = names_.child(c, W, "sdtContent"))
                    runs(content, depth + 1, out);
            }
        }
    }

    // The run's text: its text elements, tabs, breaks and hyphens.
    std::string run_text(pugi::xml_node run) const
    {
        std::string out;
        for (pugi::xml_node c = run.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || names_.ns_of(c) != W)
                continue;
            const std::string_view local = XmlNames::local_of(c);
            if (local == "t")
                out += c.text().get();
            else if (local == "tab")
                out += '\t';
            else if (local == "br" || local == "cr")
                out += '\n';
            else if (local == "noBreakHyphen")
                out += '-';
        }
        return out;
    }

    // Gives the run `text` as its only text, where its text stood; its
    // properties and other content stay.
    void set_run_text(pugi::xml_node run, std::string_view text) const
    {
        pugi::xml_node anchor;
        for (pugi::xml_node c = run.first_child(); c;) {
            const pugi::xml_node next = c.next_sibling();
            if (c.type() == pugi::node_element && names_.ns_of(c) == W) {
                const std::string_view local = XmlNames::local_of(c);
                if (local == "t" || local == "tab" || local == "br" || local == "cr" || local == "noBreakHyphen") {
                    if (!anchor)
                        anchor = run.insert_child_before(pugi::node_pcdata, c);
                    run.remove_child(c);
                }
            }
            c = next;
        }
        // New elements take the run's own prefix, so they land in its namespace.
        const std::string_view name = run.name();
        const auto colon = name.find(':');
        const std::string prefix = colon == std::string_view::npos ? std::string{} : std::string(name.substr(0, colon + 1));
        const auto add = [&](const std::string& local) {
            return anchor ? run.insert_child_before((prefix + local).c_str(), anchor)
                          : run.append_child((prefix + local).c_str());
        };
        std::string piece;
        const auto flush = [&] {
            if (piece.empty())
                return;
            pugi::xml_node t = add("t");
            if (piece.front() == ' ' || piece.back() == ' ' || piece.find("  ") != std::string::npos)
                t.append_attribute("xml:space") = "preserve";
            t.text().set(piece.c_str());
            piece.clear();
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\t' || c == '\n' || c == '\r') {
                flush();
                add(c == '\t' ? "tab" : "br");
                if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                // XML 1.0 cannot hold the other control characters: a part
                // holding one would no longer open.
            } else {
                piece += c;
            }
        }
        flush();
        if (anchor)
            run.remove_child(anchor);
    }

    // The runs that show a field's result, each with the field's code: the
    // runs between a field's separator and its end (complex fields, which
    // may span paragraphs and nest), and those inside a simple field.
    // Word and LibreOffice compute that text again from the code when they
    // open the document, so an edit of it would not last.
    void find_field_results()
    {
        struct Open {
            std::string code;
            bool in_result = false;
        };
        std::vector<Open> open;
        // The attribute `local` of `element`, named with the element's prefix.
        const auto attribute = [](pugi::xml_node element, std::string_view local) {
            const std::string_view name = element.name();
            const auto colon = name.find(':');
            std::string full(colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon + 1));
            full += local;
            return std::string(element.attribute(full.c_str()).value());
        };
        // In document order, no deeper than the runs are looked for.
        const auto visit = [&](auto&& self, pugi::xml_node node, int depth, const std::string* simple) -> void {
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element || names_.ns_of(c) != W)
                    continue;
                const std::string_view local = XmlNames::local_of(c);
                if (local == "r") {
                    const std::string* code = simple;
                    for (auto it = open.rbegin(); code == nullptr && it != open.rend(); ++it)
                        if (it->in_result)
                            code = &it->code;
                    if (code != nullptr)
                        field_results_.emplace(c.hash_value(), *code);
                    for (pugi::xml_node part = c.first_child(); part; part = part.next_sibling()) {
                        if (names_.ns_of(part) != W)
                            continue;
                        const std::string_view kind = XmlNames::local_of(part);
                        if (kind == "fldChar") {
                            const std::string type = attribute(part, "fldCharType");
                            if (type == "begin")
                                open.push_back({});
                            else if (type == "separate" && !open.empty())
                                open.back().in_result = true;
                            else if (type == "end" && !open.empty())
                                open.pop_back();
                        } else if (kind == "instrText" && !open.empty() && !open.back().in_result) {
                            open.back().code += part.text().get();
                        }
                    }
                } else if (depth < MAX_DEPTH) {
                    if (local == "fldSimple") {
                        const std::string code = attribute(c, "instr");
                        self(self, c, depth + 1, &code);
                    } else {
                        self(self, c, depth + 1, simple);
                    }
                }
            }
        };
        if (const pugi::xml_node b = body())
            visit(visit, b, 0, nullptr);
    }

    // The code of the field whose result `run` shows; none for other runs.
    const std::string* field_of(pugi::xml_node run) const
    {
        const auto it = field_results_.find(run.hash_value());
        return it == field_results_.end() ? nullptr : &it->second;
    }

    std::string save() const
    {
        // The declaration is written as read; the text is UTF-8 now.
        for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling())
            if (n.type() == pugi::node_declaration && n.attribute("encoding"))
                n.attribute("encoding") = "UTF-8";
        // Written into one buffer sized by the part as read, which a
        // replacement seldom outgrows: no doubling copies of a large part.
        struct Appender : pugi::xml_writer {
            std::string text;
            void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
        } out;
        out.text.reserve(size_hint_ + size_hint_ / 16);
        doc_.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        return std::move(out.text);
    }

private:
    pugi::xml_document& doc_;
    XmlNames names_;
    std::size_t size_hint_;
    std::unordered_map<std::size_t, std::string> field_results_;
};

// The text of the paragraph: its runs' texts joined.
std::string paragraph_text(const Document& d, const std::vector<pugi::xml_node>& runs,
                           std::vector<std::string>& texts)
{
    std::string joined;
    texts.clear();
    for (const pugi::xml_node run : runs) {
        texts.push_back(d.run_text(run));
        joined += texts.back();
    }
    return joined;
}

// Replaces the occurrences at `starts` (each `old_size` long, ascending, not
// overlapping): the first run an occurrence touches takes `replacement` for
// its matched part, the later runs it touches lose theirs. Only runs whose
// text changes are rewritten.
void set_paragraph_text(const Document& d, const std::vector<pugi::xml_node>& runs,
                        const std::vector<std::string>& texts, const std::vector<std::size_t>& starts,
                        std::size_t old_size, std::string_view replacement)
{
    std::size_t run_start = 0;
    std::size_t next = 0; // the first occurrence that may touch this run
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::string& text = texts[r];
        const std::size_t run_end = run_start + text.size();
        std::string rewritten;
        std::size_t copied = run_start; // absolute offset copied up to
        bool changed = false;
        while (next < starts.size() && starts[next] + old_size <= run_start)
            ++next;
        for (std::size_t o = next; o < starts.size() && starts[o] < run_end; ++o) {
            const std::size_t from = std::max(starts[o], run_start);
            const std::size_t to = std::min(starts[o] + old_size, run_end);
            rewritten.append(text, copied - run_start, from - copied);
            if (starts[o] >= run_start)
                rewritten += replacement; // the occurrence begins in this run
            copied = to;
            changed = true;
        }
        if (changed) {
            rewritten.append(text, copied - run_start, std::string::npos);
            if (rewritten != text)
                d.set_run_text(runs[r], rewritten);
        }
        run_start = run_end;
    }
}

struct Edit {
    std::string_view old_string;
    std::string_view new_string;
    bool replace_all = false;
    std::int64_t count = 0;
    std::int64_t in_fields = 0; ///< occurrences left because a field's result holds them
    std::string field_code;     ///< the first such field's code
};

// One paragraph: true when it took a replacement.
bool paragraph_step(const Document& d, pugi::xml_node p, Edit& edit)
{
    std::vector<pugi::xml_node> runs;
    d.runs(p, 0, runs);
    std::vector<std::string> texts;
    const std::string text = paragraph_text(d, runs, texts);
    // Where each run's text begins in the paragraph's.
    std::vector<std::size_t> run_starts;
    for (std::size_t r = 0, at = 0; r < runs.size(); at += texts[r].size(), ++r)
        run_starts.push_back(at);
    // The field whose result the occurrence at `at` touches, if any.
    const auto field_at = [&](std::size_t at) -> const std::string* {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const std::size_t end = run_starts[r] + texts[r].size();
            if (end <= at || run_starts[r] >= at + edit.old_string.size() || texts[r].empty())
                continue;
            if (const std::string* code = d.field_of(runs[r]))
                return code;
        }
        return nullptr;
    };
    std::vector<std::size_t> starts;
    for (std::size_t at = text.find(edit.old_string); at != std::string::npos;
         at = text.find(edit.old_string, at + edit.old_string.size())) {
        if (const std::string* code = field_at(at)) {
            if (edit.in_fields++ == 0)
                edit.field_code = common::strip_view(*code);
            continue;
        }
        starts.push_back(at);
        if (!edit.replace_all)
            break;
    }
    if (starts.empty())
        return false;
    // A single replacement of a text by itself changes nothing and counts
    // for nothing; every occurrence counts under replace_all.
    const auto number =
        edit.replace_all ? static_cast<std::int64_t>(starts.size()) : (edit.old_string != edit.new_string ? 1 : 0);
    if (number == 0)
        return false;
    set_paragraph_text(d, runs, texts, starts, edit.old_string.size(), edit.new_string);
    edit.count += number;
    return true;
}

// The tables among `parent`'s children, and the tables inside their cells,
// each cell's paragraphs before its own tables. True when the edit is done.
bool replace_in_tables(const Document& d, pugi::xml_node parent, int depth, Edit& edit)
{
    std::vector<pugi::xml_node> tables;
    d.children(parent, "tbl", 0, tables);
    for (const pugi::xml_node table : tables) {
        std::vector<pugi::xml_node> rows;
        d.children(table, "tr", 0, rows);
        for (const pugi::xml_node row : rows) {
            // Each cell element once: a cell spanning columns or rows is one
            // element, and a second visit would replace inside its own
            // replacement.
            std::vector<pugi::xml_node> cells;
            d.children(row, "tc", 0, cells);
            for (const pugi::xml_node cell : cells) {
                std::vector<pugi::xml_node> cell_paragraphs;
                d.children(cell, "p", 0, cell_paragraphs);
                for (const pugi::xml_node p : cell_paragraphs)
                    if (paragraph_step(d, p, edit) && !edit.replace_all)
                        return true;
                if (depth < MAX_DEPTH && replace_in_tables(d, cell, depth + 1, edit))
                    return true;
            }
        }
    }
    return false;
}

void replace_in(const Document& d, Edit& edit)
{
    const pugi::xml_node body = d.body();
    if (!body)
        return;
    std::vector<pugi::xml_node> paragraphs;
    d.children(body, "p", 0, paragraphs);
    for (const pugi::xml_node p : paragraphs)
        if (paragraph_step(d, p, edit) && !edit.replace_all)
            return;
    if (edit.count > 0 && !edit.replace_all)
        return;
    replace_in_tables(d, body, 0, edit);
}

} // namespace docx_edit
} // namespace

namespace {
namespace docx_edit {

struct Replaced {
    OoxmlWritten package; ///< borrows the bytes it was made from
    std::int64_t count = 0;
    std::string note; ///< occurrences left in fields' results, when some were
};

std::string fields_text(const Edit& edit)
{
    return std::to_string(edit.in_fields) + (edit.in_fields == 1 ? " occurrence lies" : " occurrences lie") +
           " in the result of a field (" + (edit.field_code.empty() ? std::string("a field") : edit.field_code) +
           "), which Word and LibreOffice compute again when they open the document";
}

Replaced replace_in_package(std::string_view data, std::string_view old_string, std::string_view new_string,
                    bool replace_all)
{
    if (old_string.empty())
        throw DocxReplaceError("old_string must be non-empty");
    try {
        (void)libzip_api();
    } catch (const std::runtime_error& e) {
        std::throw_with_nested(
            DocxReplaceError(std::string("DOCX document library is not installed (") + e.what() + ")"));
    }
    std::optional<OoxmlPackage> package;
    pugi::xml_document doc;
    std::size_t size_hint = 0;
    try {
        package.emplace(data);
        package->read_xml(DOCUMENT_PART, doc, XmlTexts::InElements);
        size_hint = package->claimed_size(DOCUMENT_PART);
    } catch (const std::exception& e) {
        std::throw_with_nested(DocxReplaceError(std::string("Failed to open DOCX: ") + e.what()));
    }
    Document document(doc, size_hint);
    document.find_field_results();
    Edit edit{old_string, new_string, replace_all};
    replace_in(document, edit);
    if (edit.count == 0 && edit.in_fields > 0)
        throw DocxReplaceError("old_string is text a field shows: " + fields_text(edit) +
                               ", so a replacement would not last; nothing was changed. Edit the text the field "
                               "is computed from instead");
    if (edit.count == 0)
        throw DocxReplaceError(std::string(NOT_FOUND));
    const std::string xml = document.save();
    doc.reset(); // the tree is done with: freed before the part is compressed
    std::string note;
    if (edit.in_fields > 0)
        note = fields_text(edit) + ": left as they are";
    return Replaced{package->write_pieces({{std::string(DOCUMENT_PART), xml}}), edit.count, std::move(note)};
}

} // namespace docx_edit
} // namespace

DocxReplacement replace_docx_text_bytes(std::string_view data, std::string_view old_string,
                                        std::string_view new_string, bool replace_all)
{
    const docx_edit::Replaced done = docx_edit::replace_in_package(data, old_string, new_string, replace_all);
    return DocxReplacement{done.package.joined(), done.count, done.note};
}

boost::json::object replace_docx_text(const std::filesystem::path& path, std::string_view old_string,
                                      std::string_view new_string, bool replace_all)
{
    if (old_string.empty())
        throw DocxReplaceError("old_string must be non-empty");
    DocMemoryHold hold;
    std::string data;
    try {
        data = read_workspace_document(path, &hold);
    } catch (const std::exception& e) {
        std::throw_with_nested(DocxReplaceError(std::string("Failed to open DOCX: ") + e.what()));
    }
    // Stored straight from the pieces: the untouched members are written
    // from the bytes just read, never copied into a second package.
    // Under the backend's XML budget, else in the office worker
    // (office_worker.hpp), whose answer is the whole package.
    std::optional<docx_edit::Replaced> done;
    std::optional<DocxReplacement> remote;
    within_xml_budget_or(
        data.size(), [&] { done.emplace(docx_edit::replace_in_package(data, old_string, new_string, replace_all)); },
        [&] { remote.emplace(replace_docx_text_in_worker(data, old_string, new_string, replace_all)); },
        xml_part_past_in_process_budget(data, "word/document.xml"));
    if (remote)
        save_workspace_document(path, std::string_view(remote->package));
    else
        save_workspace_document(path, done->package.pieces);
    boost::json::object result;
    result["ok"] = true;
    result["replacements"] = remote ? remote->replacements : done->count;
    result["replace_all"] = replace_all;
    const std::string& note = remote ? remote->note : done->note;
    if (!note.empty())
        result["note"] = note;
    return result;
}

} // namespace quorv_ai_agent_vyn::mcp_os
