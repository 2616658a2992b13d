// Test helper: table-driven golden cases of the history replay, read from
// JSON fixture files. A fixture file is {"cases": [case, ...]}; each case has
// "name", "op", "input", optional "args", and either "expect" (the result as
// JSON, compared as text so key order counts) or "error" (a part of the
// message of the TranscriptRowError the call must throw). "same" lists pairs
// [output index, input index] whose rows must be the very same records.
//
// Inside a fixture, {"$repeat": "ab", "times": 3} stands for "ababab" and
// {"$concat": [part, ...]} for its parts joined, so texts of thousands of
// characters stay readable. In "input" rows, an entry
// that is not an object becomes a null row (the list's "not an object").
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace control_test {

namespace ctl = quorv_ai_agent_vyn::control;
namespace bj = boost::json;

inline bj::value expand_fixture(const bj::value& v)
{
    if (const auto* obj = v.if_object()) {
        if (obj->size() == 2 && obj->contains("$repeat") && obj->contains("times")) {
            std::string unit(obj->at("$repeat").as_string());
            std::string out;
            for (std::int64_t i = 0, n = obj->at("times").to_number<std::int64_t>(); i < n; ++i)
                out += unit;
            return bj::value(std::move(out));
        }
        if (obj->size() == 1 && obj->contains("$concat")) {
            std::string out;
            for (const auto& part : obj->at("$concat").as_array())
                out += expand_fixture(part).as_string();
            return bj::value(std::move(out));
        }
        bj::object out;
        for (const auto& kv : *obj)
            out.emplace(kv.key(), expand_fixture(kv.value()));
        return out;
    }
    if (const auto* arr = v.if_array()) {
        bj::array out;
        for (const auto& e : *arr)
            out.push_back(expand_fixture(e));
        return out;
    }
    return v;
}

inline ctl::Rows rows_from_json(const bj::value& v)
{
    ctl::Rows rows;
    for (const auto& e : v.as_array())
        rows.push_back(e.is_object() ? ctl::make_row(e.get_object()) : nullptr);
    return rows;
}

inline bj::value rows_to_json(const ctl::Rows& rows)
{
    bj::array out;
    for (const auto& r : rows)
        out.push_back(r ? bj::value(*r) : bj::value(nullptr));
    return out;
}

inline std::string dump(const bj::value& v)
{
    return quorv_ai_agent_vyn::common::dumps(v, {.ensure_ascii = false});
}

/// A replayed row, short: a bubble row as its row keys plus what its bubble
/// shows (answer, segment texts, thinking texts, tool ids with status,
/// pending permission ids); any other row as it is.
inline bj::value turn_summary(const ctl::Row& row)
{
    if (ctl::row_kind(row) != "bubble")
        return row;
    bj::object out;
    for (std::string_view key : {"id", "kind", "run_id", "seq", "ts"})
        if (const auto* v = row.if_contains(key))
            out[key] = *v;
    const auto& b = row.at("bubble").as_object();
    out["content"] = b.contains("content") ? b.at("content") : bj::value("");
    auto texts = [&](std::string_view list, std::initializer_list<std::string_view> keys) {
        bj::array texts;
        if (const auto* v = b.if_contains(list); v && v->is_array())
            for (const auto& e : v->get_array()) {
                bj::array picked;
                for (auto k : keys)
                    picked.push_back(e.as_object().contains(k) ? e.at(k) : bj::value(nullptr));
                texts.push_back(picked.size() == 1 ? picked[0] : bj::value(picked));
            }
        return texts;
    };
    out["segments"] = texts("contentSegments", {"text"});
    out["thinking"] = texts("thinking", {"content"});
    out["tools"] = texts("toolCalls", {"toolCallId", "status"});
    out["pending"] = texts("pendingPermissions", {"permissionRequestId"});
    return out;
}

inline bj::value turns_json(const ctl::Rows& rows, const bj::object& args)
{
    const auto* view = args.if_contains("view");
    if (view == nullptr || view->as_string() != "summary")
        return rows_to_json(rows);
    bj::array out;
    for (const auto& r : rows)
        out.push_back(turn_summary(*r));
    return out;
}

struct GoldenCase {
    std::string file;
    std::string name;
    /// The case as written, inside its file's parsed document: every process
    /// of the test binary registers (and copies, and at its exit frees) every
    /// case and runs one, so the "$repeat" and "$concat" are expanded when
    /// the case runs and a copy only counts a reference.
    std::shared_ptr<const bj::object> raw;
    friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.file << ": " << c.name; }
};

inline std::vector<GoldenCase> load_golden_cases(const std::filesystem::path& dir, std::string_view prefix)
{
    std::vector<GoldenCase> cases;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json" && entry.path().filename().string().starts_with(prefix))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        auto doc = std::make_shared<const bj::value>(
            bj::parse(buffer.str(), bj::make_shared_resource<bj::monotonic_resource>()));
        for (const auto& c : doc->at("cases").as_array()) {
            std::shared_ptr<const bj::object> raw(doc, &c.as_object());
            std::string name(expand_fixture(raw->at("name")).as_string());
            cases.push_back({path.filename().string(), std::move(name), std::move(raw)});
        }
    }
    return cases;
}

/// Checks the "same" pairs of a case against the rows given and returned.
inline void expect_same_records(const bj::object& c, const ctl::Rows& input, const ctl::Rows& output)
{
    const auto* same = c.if_contains("same");
    if (same == nullptr)
        return;
    for (const auto& pair : same->as_array()) {
        auto out_i = static_cast<std::size_t>(pair.as_array().at(0).as_int64());
        auto in_i = static_cast<std::size_t>(pair.as_array().at(1).as_int64());
        ASSERT_LT(out_i, output.size());
        ASSERT_LT(in_i, input.size());
        EXPECT_EQ(output[out_i].get(), input[in_i].get()) << "output row " << out_i << " is not input row " << in_i;
    }
}

/// What one case's call returns, as JSON; `rows_out` gets the returned rows
/// for the identity checks.
using RowOp = std::function<bj::value(const ctl::Rows&, const bj::object& args, ctl::Rows& rows_out)>;
using TextOp = std::function<bj::value(const bj::value& input, const bj::object& args)>;
using RowOps = std::map<std::string, RowOp, std::less<>>;
using TextOps = std::map<std::string, TextOp, std::less<>>;

/// With PLIMO_GOLDEN_ACTUAL naming a file, every row case's result is
/// appended to it as one JSON line {"file", "name", "actual"}: the material
/// for reviewing a new case's expectation before it is written down.
inline void record_actual(const GoldenCase& gc, const bj::value& result)
{
    const char* path = std::getenv("PLIMO_GOLDEN_ACTUAL");
    if (path == nullptr || *path == '\0')
        return;
    std::ofstream out(path, std::ios::app);
    out << dump(bj::object{{"file", gc.file}, {"name", gc.name}, {"actual", result}}) << "\n";
}

/// Runs one case: text ops take "input" (or each pair of "table"), row ops
/// take "input" as rows; errors are TranscriptRowError or the
/// invalid-argument error of an empty merge.
inline void run_golden_case(const GoldenCase& gc, const RowOps& row_ops, const TextOps& text_ops)
{
    const bj::value expanded = expand_fixture(*gc.raw);
    const bj::object& c = expanded.as_object();
    std::string op(c.at("op").as_string());
    static const bj::object no_args;
    const bj::object& args = c.contains("args") ? c.at("args").as_object() : no_args;
    const bj::value& input = c.at("input");
    const std::string input_before = dump(input);

    if (auto it = text_ops.find(op); it != text_ops.end()) {
        // Text cases: input is one value; a list of [input, expected] pairs
        // under "table" is a compact form of many cases of one op.
        if (const auto* table = c.if_contains("table")) {
            for (const auto& row : table->as_array()) {
                const auto& pair = row.as_array();
                EXPECT_EQ(dump(it->second(pair.at(0), args)), dump(pair.at(1))) << gc.name << ": " << dump(pair.at(0));
            }
            return;
        }
        EXPECT_EQ(dump(it->second(input, args)), dump(c.at("expect"))) << gc.name;
        EXPECT_EQ(dump(input), input_before);
        return;
    }

    auto it = row_ops.find(op);
    ASSERT_NE(it, row_ops.end()) << "unknown op " << op;
    ctl::Rows rows = rows_from_json(input);
    ctl::Rows out;
    if (const auto* error = c.if_contains("error")) {
        try {
            (void)it->second(rows, args, out);
            ADD_FAILURE() << gc.name << ": no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(error->as_string().c_str()), std::string::npos) << e.what();
        }
    } else {
        bj::value result = it->second(rows, args, out);
        record_actual(gc, result);
        EXPECT_EQ(dump(result), dump(c.at("expect"))) << gc.name;
        expect_same_records(c, rows, out);
    }
    // The rows given are never changed.
    EXPECT_EQ(dump(rows_to_json(rows)), dump(rows_to_json(rows_from_json(input))));
}

inline std::string golden_case_label(const testing::TestParamInfo<GoldenCase>& info)
{
    std::string label = info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.name;
    for (char& ch : label)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return label;
}

} // namespace control_test
