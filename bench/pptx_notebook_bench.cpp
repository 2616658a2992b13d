// The presentation and notebook readers and writers, each figure beside its
// baseline from the same run (medians of interleaved runs):
//  - slide text of a 300-slide deck (the presentation program's deck, its
//    slides repeated) with the default caps against python3 doing the same
//    walk with zipfile and xml.etree, timed inside python3 (imports
//    excluded), the two taking turns in rounds; the floor, opening the
//    package and inflating those slide parts alone, beside it;
//  - NotebookEdit of one cell of a 50 MB notebook with large outputs against
//    python3's json.load + json.dump(indent=1, ensure_ascii=False) of it,
//    and the slim view against boost::json::parse of the same bytes;
//  - PptxEdit on a 100 MB deck with media against `cp` + `sync`.
//
// Usage: vyn_pptx_bench [slides] [notebook MB] [deck MB]   (300 50 100)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/notebook_edit.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace json = boost::json;
using vc::testing::slurp;
using vc::testing::spit;

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-34s %10.3f ms   %-22s %10.3f ms   ratio %6.3f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

// The deck with its slides repeated up to `count`, and `media_mb` of
// pictures (random bytes, which no compression shrinks) on the first slide.
std::string grown_deck(const std::string& base, int count, int media_mb)
{
    vm::OoxmlPackage package(base);
    std::string presentation = package.read("ppt/presentation.xml");
    std::string rels = package.read("ppt/_rels/presentation.xml.rels");
    std::string types = package.read("[Content_Types].xml");
    std::vector<std::string> slides, slide_rels;
    for (int i = 1; package.contains("ppt/slides/slide" + std::to_string(i) + ".xml"); ++i) {
        slides.push_back(package.read("ppt/slides/slide" + std::to_string(i) + ".xml"));
        slide_rels.push_back(package.read("ppt/slides/_rels/slide" + std::to_string(i) + ".xml.rels"));
    }
    std::vector<std::string> owned;
    owned.reserve(2 * static_cast<std::size_t>(count) + 16);
    std::vector<vm::OoxmlChange> changes;
    std::string ids, new_rels, overrides;
    for (int n = static_cast<int>(slides.size()) + 1; n <= count; ++n) {
        const std::string name = "ppt/slides/slide" + std::to_string(n) + ".xml";
        owned.push_back(slides[static_cast<std::size_t>(n) % slides.size()]);
        changes.push_back({name, owned.back()});
        owned.push_back(slide_rels[static_cast<std::size_t>(n) % slides.size()]);
        changes.push_back({"ppt/slides/_rels/slide" + std::to_string(n) + ".xml.rels", owned.back()});
        ids += "<p:sldId id=\"" + std::to_string(1000 + n) + "\" r:id=\"rIdB" + std::to_string(n) + "\"/>";
        new_rels += "<Relationship Id=\"rIdB" + std::to_string(n) +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
                    "Target=\"slides/slide" + std::to_string(n) + ".xml\"/>";
        overrides += "<Override PartName=\"/" + name +
                     "\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    }
    presentation.insert(presentation.find("</p:sldIdLst>"), ids);
    rels.insert(rels.find("</Relationships>"), new_rels);
    types.insert(types.find("</Types>"), overrides);
    std::mt19937_64 random(7);
    for (int i = 0; i < media_mb / 5; ++i) {
        std::string bytes(5u << 20, '\0');
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + at, &v, 8);
        }
        owned.push_back(std::move(bytes));
        changes.push_back({"ppt/media/photo" + std::to_string(i) + ".jpeg", owned.back()});
    }
    owned.push_back(presentation);
    changes.push_back({"ppt/presentation.xml", owned.back()});
    owned.push_back(rels);
    changes.push_back({"ppt/_rels/presentation.xml.rels", owned.back()});
    owned.push_back(types);
    changes.push_back({"[Content_Types].xml", owned.back()});
    return package.write(changes);
}

// The same walk in python3, timed inside: the slide list through the
// relationships, then per slide the shape tree's text frames, tables and
// groups, capped as the reader caps. Prints the median seconds of `runs`.
constexpr const char* PYTHON_WALK = R"PY(
import io, sys, time, zipfile, posixpath
import xml.etree.ElementTree as ET
P = "{http://schemas.openxmlformats.org/presentationml/2006/main}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
RP = "{http://schemas.openxmlformats.org/package/2006/relationships}"
data = open(sys.argv[1], "rb").read()
runs = int(sys.argv[2])
def para(p):
    out = []
    for c in p:
        if c.tag in (A + "r", A + "fld"):
            t = c.find(A + "t")
            out.append(t.text or "" if t is not None else "")
        elif c.tag == A + "br":
            out.append("\n")
    return "".join(out)
def shape(s, out, depth=0):
    if s.tag == P + "sp":
        body = s.find(P + "txBody")
        if body is not None:
            for p in body.findall(A + "p"):
                t = para(p)
                if t.strip():
                    out.append(t)
    elif s.tag == P + "graphicFrame":
        tbl = s.find(A + "graphic/" + A + "graphicData/" + A + "tbl")
        if tbl is not None:
            for tr in tbl.findall(A + "tr"):
                cells = ["\n".join(para(p) for p in tc.findall(A + "txBody/" + A + "p")).strip()
                         for tc in tr.findall(A + "tc")]
                if any(cells):
                    out.append(" | ".join(cells))
    elif s.tag == P + "grpSp" and depth < 64:
        for m in s:
            shape(m, out, depth + 1)
def walk():
    z = zipfile.ZipFile(io.BytesIO(data))
    pres = ET.fromstring(z.read("ppt/presentation.xml"))
    rels = {r.get("Id"): posixpath.normpath(posixpath.join("ppt", r.get("Target")))
            for r in ET.fromstring(z.read("ppt/_rels/presentation.xml.rels")).iter(RP + "Relationship")}
    ids = pres.find(P + "sldIdLst")
    parts = [rels[e.get(R + "id")] for e in ids]
    budget, records = 200000, []
    for i, part in enumerate(parts):
        if i >= 50:
            break
        tree = ET.fromstring(z.read(part)).find(P + "cSld/" + P + "spTree")
        out = []
        for s in tree:
            shape(s, out)
        text = "\n".join(out).strip()
        if len(text) > 8000:
            text = text[:8000] + "\n\u2026[truncated]"
        if budget <= 0:
            break
        if len(text) > budget:
            text, budget = text[:budget] + "\n\u2026[truncated]", 0
        else:
            budget -= len(text)
        records.append(text)
    return records
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    walk()
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)PY";

constexpr const char* PYTHON_JSON = R"PY(
import json, sys, time
runs = int(sys.argv[2])
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    with open(sys.argv[1], encoding="utf-8") as f:
        v = json.load(f)
    v["cells"][1]["source"] = ["x = 2\n"]
    with open(sys.argv[1] + ".out", "w", encoding="utf-8") as f:
        json.dump(v, f, indent=1, ensure_ascii=False)
        f.write("\n")
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)PY";

double python_seconds(const char* script, const fs::path& file, int runs)
{
    const vc::RunResult r = vc::run({.argv = {"/usr/bin/python3", "-c", script, file.string(), std::to_string(runs)}},
                                    {.timeout = std::chrono::seconds(600)});
    if (r.returncode != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", r.err.c_str());
        std::exit(1);
    }
    return std::atof(r.out.c_str());
}

// A notebook of about `mb` MB: code cells with large outputs.
std::string large_notebook(int mb)
{
    json::array cells;
    std::size_t size = 0;
    const std::string line = "output line with some text, numbers 0123456789 and caf\u00e9 \u2014 done\n";
    for (int i = 0; size < static_cast<std::size_t>(mb) << 20; ++i) {
        json::array text;
        for (int k = 0; k < 400; ++k)
            text.push_back(json::value(line));
        size += 400 * line.size();
        cells.push_back(json::object{{"cell_type", "code"},
                                     {"execution_count", i},
                                     {"metadata", json::object{}},
                                     {"outputs", json::array{json::object{{"name", "stdout"},
                                                                          {"output_type", "stream"},
                                                                          {"text", std::move(text)}}}},
                                     {"source", json::array{"for i in range(400):\n", "    print(i)"}}});
    }
    return json::serialize(json::object{{"cells", std::move(cells)}, {"metadata", json::object{}},
                                        {"nbformat", 4}, {"nbformat_minor", 5}});
}

} // namespace

int main(int argc, char** argv)
{
    // The office worker of this build, for the documents past the backend's
    // XML budget.
    const vm::ScopedDocWorkerForTest office_worker({.office_program = fs::path(VYN_OFFICE_WORKER_PATH)});
    const int slide_count = argc > 1 ? std::atoi(argv[1]) : 300;
    const int notebook_mb = argc > 2 ? std::atoi(argv[2]) : 50;
    const int deck_mb = argc > 3 ? std::atoi(argv[3]) : 100;
    process_test::TempDir dir;
    const fs::path root = dir.path() / "ws";
    fs::create_directories(root);
    const vm::WorkspaceRootScope scope(root);
    bench_timing::print_machine_load();
    const std::string base = slurp(fs::path(VYN_DOC_TESTDATA) / "deck-impress.pptx");

    // Slide text.
    const fs::path deck = root / "deck.pptx";
    spit(deck, grown_deck(base, slide_count, 0));
    const std::string deck_bytes = slurp(deck);
    std::printf("Slide text of a %d-slide deck (%.1f MB), default caps, against python3 zipfile + xml.etree\n",
                slide_count, static_cast<double>(deck_bytes.size()) / (1 << 20));
    // The two sides take turns, seven rounds of seven runs (python3 times its
    // own inside one process a round): a change in the machine's load then
    // weighs on both alike.
    std::vector<double> ours_rounds, python_rounds;
    for (int round = 0; round < 7; ++round) {
        ours_rounds.push_back(bench_timing::median_seconds([&] { (void)vm::extract_pptx_slides(deck_bytes, {}); }, 7));
        python_rounds.push_back(python_seconds(PYTHON_WALK, deck, 7));
    }
    std::sort(ours_rounds.begin(), ours_rounds.end());
    std::sort(python_rounds.begin(), python_rounds.end());
    const double ours = ours_rounds[ours_rounds.size() / 2];
    const double python = python_rounds[python_rounds.size() / 2];
    print("slide text", ours, "python3 walk", python);
    const double floor = bench_timing::median_seconds(
        [&] {
            vm::OoxmlPackage package(deck_bytes);
            for (int i = 1; i <= 50 && i <= slide_count; ++i)
                (void)package.read("ppt/slides/slide" + std::to_string(i) + ".xml");
        },
        21);
    print("  floor: inflating 50 slide parts", floor, "slide text", ours);
    {
        // The Read tool's road: through the seam, which reads a deck past
        // the backend's XML budget in the office worker.
        const double seam =
            bench_timing::median_seconds([&] { (void)vm::doc_seam()->extract_pptx_slides(deck_bytes, {}); }, 21);
        print("  the seam's road", seam, "slide text", ours);
    }

    // Notebooks.
    const fs::path notebook = root / "big.ipynb";
    spit(notebook, large_notebook(notebook_mb));
    const std::string notebook_bytes = slurp(notebook);
    std::printf("NotebookEdit of one cell of a %.1f MB notebook against python3 json.load + json.dump\n",
                static_cast<double>(notebook_bytes.size()) / (1 << 20));
    vm::NotebookEditParams params{"replace", 1, "code", json::value("x = 2\n"), true};
    const double edit = bench_timing::median_seconds([&] { (void)vm::edit_notebook(notebook, params); }, 5);
    const double python_edit = python_seconds(PYTHON_JSON, notebook, 5);
    print("replace one cell", edit, "python3 json", python_edit);
    const std::string edited = slurp(notebook);
    const auto slim = bench_timing::interleaved_median_seconds(
        {[&] { (void)vm::extract_ipynb_slim(edited, {}); }, [&] { (void)json::parse(edited); }}, 7);
    print("slim view", slim[0], "boost::json::parse", slim[1]);

    // PptxEdit on a large deck.
    const fs::path heavy = root / "heavy.pptx";
    spit(heavy, grown_deck(base, 20, deck_mb));
    std::printf("PptxEdit on a %.1f MB deck with media against cp + sync\n",
                static_cast<double>(fs::file_size(heavy)) / (1 << 20));
    bool forth = true;
    const auto times = bench_timing::interleaved_median_seconds(
        {[&] {
             (void)vm::edit_pptx(heavy, {"replace_text", 2, 0, forth ? "Agenda" : "Plan", std::nullopt, ""});
             forth = !forth;
         },
         [&] {
             bench_baseline::run_discarding_output({"cp", heavy.string(), (dir.path() / "copy.pptx").string()});
             bench_baseline::run_discarding_output({"sync", (dir.path() / "copy.pptx").string()});
         }},
        7);
    print("replace one placeholder", times[0], "cp + sync", times[1]);
    return 0;
}
