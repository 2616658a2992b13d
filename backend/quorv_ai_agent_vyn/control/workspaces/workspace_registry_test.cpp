/*
 * Exercises the registry's public functions against a throwaway data directory, comparing results
 * with exact ids, messages and JSON text. Rows enter by four routes: a document saved whole, a
 * legacy JSON file, a list sent by the UI, and single add calls for local folders or SSH
 * connections. The results are then read back through loaded documents, queries and the public
 * snapshot. The registry outlives a single call and is shared by the whole process, so the fixture
 * resets it around each test. The last test runs readers on several threads against a writer.
 */
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;

json::array registry_rows(std::string_view text) { return vc::loads(text).as_array(); }

// Reduces a document to its ids in row order, with "-" after a disabled one, so a single
// comparison covers membership, order and state. Rows a (enabled), s1 (disabled) and b give {"a",
// "s1-", "b"}.
std::vector<std::string> ids(const ctl::RegistryDocument& doc)
{
    std::vector<std::string> out;
    for (const auto& r : doc.workspaces)
        out.push_back(r.id + (r.enabled ? "" : "-"));
    return out;
}

// Catches RegistryError alone: another exception type escapes and fails the test. A call that does
// not throw gives "<no error>", which then shows up in the failed comparison.
std::string error_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ctl::RegistryError& e) {
        return e.what();
    }
    return "<no error>";
}

// The folders a, b and c exist in every test, because a local row whose folder is missing is
// dropped by the seed and the sync. The state directory is not created here, so tests can check
// what the registry itself creates.
struct RegistryTest : ::testing::Test {
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from it.
    process_test::TempDir tmp;
    fs::path state = tmp.path() / "state";
    fs::path a = tmp.path() / "a";
    fs::path b = tmp.path() / "b";
    fs::path c = tmp.path() / "c";

    // Clears both override variables so that neither the caller's environment nor an earlier test
    // can redirect the registry path. The reset comes after the environment is in place.
    void SetUp() override
    {
        ::setenv("PLIMO_DATA_DIR", state.c_str(), 1);
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        ::unsetenv("VYN_WORKSPACE_REGISTRY");
        for (const auto& d : {a, b, c})
            fs::create_directories(d);
        ctl::reset_registry();
    }
    void TearDown() override { ctl::reset_registry(); }

    // A local row for the UI's list.
    std::string local(const std::string& id, const fs::path& p, bool enabled = true) const
    {
        // The id and path are pasted in without JSON escaping, so pass only values free of quotes
        // and backslashes.
        return R"({"id": ")" + id + R"(", "path": ")" + p.string() + R"(", "enabled": )" +
               (enabled ? "true" : "false") + "}";
    }
    void write_legacy(const std::string& text) const
    {
        // An ofstream does not create parent directories and would fail silently, leaving the test
        // without its file.
        fs::create_directories(state);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the registry reads it.
        std::ofstream(state / "workspaces.json") << text;
    }
};

TEST_F(RegistryTest, NewRegistryIsEmptyAndCollapsed)
{
    auto doc = ctl::load_registry();
    EXPECT_EQ(doc.version, 1);
    EXPECT_EQ(doc.focused_id, "");
    EXPECT_TRUE(doc.collapsed);
    EXPECT_TRUE(doc.workspaces.empty());
    EXPECT_EQ(ctl::focused_id(), "");
    EXPECT_TRUE(ctl::is_collapsed());
    EXPECT_EQ(ctl::get_workspace("x"), std::nullopt);
    EXPECT_EQ(ctl::find_by_path(a), std::nullopt);
    // Compares the serialised text, so key order and spacing are part of what is checked.
    EXPECT_EQ(vc::dumps(ctl::public_snapshot()),
              R"({"type": "workspaces", "focused_id": "", "collapsed": true, "workspaces": []})");
    EXPECT_EQ(ctl::registry_dir(), state);
    EXPECT_EQ(ctl::registry_path(), state / "workspaces.json");
    ::setenv("VYN_WORKSPACE_REGISTRY", " /x/reg.json ", 1);
    // The override is trimmed and takes effect at once, although the default path was already
    // asked for two lines earlier: the path is worked out per call, not remembered.
    EXPECT_EQ(ctl::registry_path(), fs::path("/x/reg.json"));
}

// Ids and paths are trimmed, but a given name is kept verbatim. A missing name comes from the last
// path component, so "/w/proj/" gives "proj"; "/" has none, so the first eight characters of the
// id serve. A missing enabled means true, while null means false. The type is trimmed and
// lowercased, and connection keys survive only on SSH rows, where a null port is kept and an
// absent key stays absent.
TEST_F(RegistryTest, CleaningKeepsTheKnownKeys)
{
    // The tail shared by rows that came without time stamps: both keys are written out as empty
    // strings.
    const char* base = R"(, "added_at": "", "last_focused_at": "")";
    struct Case {
        std::string in;
        std::string out;  // "null": rejected
    } cases[] = {
        {R"({"id": " a1 ", "path": " /w/proj/ "})",
         std::string(R"({"id": "a1", "path": "/w/proj/", "name": "proj", "enabled": true)") + base + "}"},
        {R"({"id": "a1b2c3d4e5f6", "path": "/"})",
         std::string(R"({"id": "a1b2c3d4e5f6", "path": "/", "name": "a1b2c3d4", "enabled": true)") + base + "}"},
        {R"({"id": "x", "path": "/p/.", "enabled": null, "name": " N ", "extra": 1, "added_at": "t"})",
         R"({"id": "x", "path": "/p/.", "name": " N ", "enabled": false, "added_at": "t", "last_focused_at": ""})"},
        {R"({"id": "x", "path": "/p", "type": " SSH ", "host": "h", "port": null, "user": ""})",
         std::string(R"({"id": "x", "path": "/p", "name": "p", "enabled": true)") + base +
             R"(, "type": "ssh", "host": "h", "port": null, "user": ""})"},
        {R"({"id": "x", "path": "/p", "type": "Docker", "host": "h", "remote_path": "/r"})",
         std::string(R"({"id": "x", "path": "/p", "name": "p", "enabled": true)") + base + R"(, "type": "docker"})"},
        {R"({"id": "x", "type": "ssh", "host": "h"})", "null"},  // an SSH row needs a path too
        {R"({"id": "  ", "path": "/p"})", "null"},
        {R"({"id": "x", "path": false})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto row = ctl::clean_row(vc::loads(c.in).as_object());
        // A rejected row has no value to serialise, so the word "null" stands in for it and both
        // outcomes fit one comparison.
        EXPECT_EQ(row ? vc::dumps(ctl::to_json(*row)) : "null", c.out);
    }
}

TEST_F(RegistryTest, StoreIsReplacedWholeAndSnapshotsAreCopies)
{
    ctl::RegistryDocument doc;
    doc.version = 5;
    doc.workspaces.push_back({.id = "w", .path = a.string(), .name = "a"});
    ctl::save_registry(doc);
    auto snap = ctl::load_registry();
    // The version is not the caller's to choose: 5 was saved and 1 comes back.
    EXPECT_EQ(snap.version, 1);
    // Both edits touch the loaded copy only. If a load handed out shared storage, the next loads
    // would show two rows and the name "changed".
    snap.workspaces.push_back({.id = "v", .path = b.string()});
    snap.workspaces.front().name = "changed";
    EXPECT_EQ(ctl::load_registry().workspaces.size(), 1u);
    EXPECT_EQ(ctl::load_registry().workspaces.front().name, "a");
}

TEST_F(RegistryTest, LegacySeedRefusesUnusableFilesAndKeepsThem)
{
    // With no legacy file there is nothing to seed, which is reported like a refusal and not as an
    // exception.
    EXPECT_FALSE(ctl::load_legacy_file());
    // In turn: a top level that is no object, broken JSON, workspaces that is no array, workspaces
    // missing, and a byte that is not valid UTF-8.
    for (std::string text : {"[1]", "{not json", R"({"workspaces": {}})", R"({"focused_id": "x"})", "\xff"}) {
        SCOPED_TRACE(text);
        write_legacy(text);
        EXPECT_FALSE(ctl::load_legacy_file());
        EXPECT_TRUE(fs::exists(state / "workspaces.json"));
    }
    EXPECT_TRUE(ctl::load_registry().workspaces.empty());
}

TEST_F(RegistryTest, LegacySeedAdmitsRowsTakesOverAndDeletesTheFile)
{
    // Filling the registry first shows that the seed replaces and does not merge: "old" is absent
    // from the ids below.
    ctl::save_registry({.focused_id = "old", .workspaces = {{.id = "old", .path = c.string()}}});
    // Of these rows only a, s1 and b qualify. "gone" has no folder, three entries are no objects,
    // "a/b" and ".." cannot serve as one directory name below ssh-roots, and "http" is no port
    // number.
    write_legacy(R"({"version": 9, "collapsed": false, "focused_id": "s1", "workspaces": [
        )" + local("a", a) + R"(,
        )" + local("gone", tmp.path() / "gone") + R"(,
        "not a row", 7, null,
        {"id": "s1", "path": "/elsewhere/stub", "type": "ssh", "host": "dev", "port": 2222, "enabled": false},
        {"id": "a/b", "path": "/x", "type": "ssh"},
        {"id": "..", "path": "/x", "type": "ssh"},
        {"id": "badport", "path": "/x", "type": "ssh", "port": "http"},
        )" + local("b", b) + "]}");
    EXPECT_TRUE(ctl::load_legacy_file());
    EXPECT_FALSE(fs::exists(state / "workspaces.json"));
    auto doc = ctl::load_registry();
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"a", "s1-", "b"}));
    // The focused row is disabled: the first enabled row takes the focus.
    EXPECT_EQ(doc.focused_id, "a");
    EXPECT_FALSE(doc.collapsed);
    // The path in an SSH row belongs to whichever machine wrote it, so "/elsewhere/stub" gives way
    // to a directory under this state directory, named after the id.
    EXPECT_EQ(doc.workspaces[1].path, (state / "ssh-roots/s1").string());
    EXPECT_TRUE(fs::is_directory(state / "ssh-roots/s1"));
    EXPECT_EQ(*doc.workspaces[1].port, json::value(2222));
    // A row refused for its port leaves no stub directory behind.
    EXPECT_FALSE(fs::exists(state / "ssh-roots/badport"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::exists(state / "x"));
}

// The seed moves a focus that names no enabled row to the first enabled one, and clears it if
// there is none. It leaves an empty focus empty, whereas a sync picks a row in that case.
TEST_F(RegistryTest, LegacySeedFocusRule)
{
    struct Case {
        std::string focused;
        std::string rows;
        std::string want;
    } cases[] = {
        {"nobody", local("a", a, false), ""},        // no enabled row to move to
        {"", local("a", a), ""},                      // an empty focus stays empty
        {"b", local("a", a) + "," + local("b", b), "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focused);
        write_legacy(R"({"focused_id": ")" + c.focused + R"(", "workspaces": [)" + c.rows + "]}");
        // Stops the test on failure, since the checks below would otherwise read the previous
        // case's registry.
        ASSERT_TRUE(ctl::load_legacy_file());
        EXPECT_EQ(ctl::focused_id(), c.want);
        EXPECT_TRUE(ctl::is_collapsed());
    }
    // An empty list in the file does replace a filled registry, unlike an empty sync. The number 0
    // counts as false for collapsed, while a missing key means true, as the loop above shows.
    write_legacy(R"({"workspaces": [], "collapsed": 0})");
    ctl::save_registry({.workspaces = {{.id = "x", .path = "/x"}}});
    EXPECT_TRUE(ctl::load_legacy_file());
    EXPECT_TRUE(ctl::load_registry().workspaces.empty());
    EXPECT_FALSE(ctl::is_collapsed());
}

// An empty list carries no change and leaves the rows alone. A list whose rows are all dropped
// does count as one: with only "gone" in it, the registry ends up empty.
TEST_F(RegistryTest, EmptySyncNeverWipesAFilledRegistry)
{
    ctl::sync_workspaces(registry_rows("[" + local("a", a) + "]"));
    auto kept = ctl::sync_workspaces(json::array());
    EXPECT_EQ(ids(kept), std::vector<std::string>{"a"});
    EXPECT_EQ(ids(ctl::load_registry()), std::vector<std::string>{"a"});

    // Missing folders are a real change: the registry becomes empty.
    auto emptied = ctl::sync_workspaces(registry_rows("[" + local("gone", tmp.path() / "gone") + "]"));
    EXPECT_TRUE(emptied.workspaces.empty());
    EXPECT_EQ(emptied.focused_id, "");

    ctl::set_collapsed(false);
    auto again = ctl::sync_workspaces(json::array());
    EXPECT_TRUE(again.workspaces.empty());
    EXPECT_FALSE(again.collapsed);
    // No SSH row was synced, so the stub area was never created.
    EXPECT_FALSE(fs::exists(state / "ssh-roots"));
}

// The focus stays if its id is in the new list, even disabled. Otherwise it goes to the first
// enabled row, or failing that to the first row: with a and b both disabled, "gone" becomes "a".
TEST_F(RegistryTest, SyncFocusRule)
{
    struct Case {
        std::string focused;
        std::string rows;
        std::string want;
    } cases[] = {
        {"a", local("a", a, false) + "," + local("b", b), "a"},   // still present, though disabled
        {"gone", local("a", a, false) + "," + local("b", b), "b"},
        {"gone", local("a", a, false) + "," + local("b", b, false), "a"},
        {"", local("a", a, false) + "," + local("b", b), "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        // The saved document has a focus but no rows, so the outcome depends on the earlier focus
        // id and the incoming list alone. The collapsed flag is not part of that list and has to
        // survive the sync.
        ctl::save_registry({.focused_id = c.focused, .collapsed = false});
        auto doc = ctl::sync_workspaces(registry_rows("[" + c.rows + "]"));
        EXPECT_EQ(doc.focused_id, c.want);
        EXPECT_EQ(ctl::focused_id(), c.want);
        EXPECT_FALSE(doc.collapsed);
        EXPECT_EQ(doc.version, 1);
    }
}

TEST_F(RegistryTest, SyncAdmitsSshRowsWithThisMachinesStub)
{
    auto doc = ctl::sync_workspaces(registry_rows(R"([
        {"id": "s1", "path": "/Users/other/stub", "type": " SSH ", "host": "dev", "port": "2222", "user": null,
         "remote_path": "/srv/app"},
        "text", 3,
        {"id": "a/b", "path": "/p", "type": "ssh"},
        {"id": ".", "path": "/p", "type": "ssh"},
        {"id": "s2", "path": "/p", "type": "ssh", "port": 1.5},
        {"id": "s3", "path": "/p", "type": "ssh", "port": [22]},
        {"id": "s4", "path": "/p", "type": "ssh", "port": 70000},
        )" + local("a", a) + "," + local("a", a) + "]"));
    // Duplicates are kept: a was sent twice and appears twice. The ports 1.5, [22] and 70000 cost
    // their rows the admission, while the string "2222" is accepted.
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"s1", "a", "a"}));
    const auto& s1 = doc.workspaces[0];
    EXPECT_EQ(s1.type, "ssh");
    EXPECT_EQ(s1.path, (state / "ssh-roots/s1").string());
    // The stored row keeps the port and user as they were sent, a string and a null. The snapshot
    // below turns them into the number 2222 and an empty string.
    EXPECT_EQ(*s1.port, json::value("2222"));
    EXPECT_EQ(*s1.user, json::value(nullptr));
    EXPECT_EQ(*s1.remote_path, json::value("/srv/app"));
    EXPECT_EQ(doc.focused_id, "s1");
    // The name "stub" comes from the path that was sent, "/Users/other/stub", and not from the
    // local one ending in s1, so the name must be derived before the path is replaced.
    EXPECT_EQ(vc::dumps(ctl::public_snapshot().at("workspaces").at(0)),
              R"({"id": "s1", "path": ")" + s1.path +
                  R"(", "name": "stub", "enabled": true, "type": "ssh", "remote_path": "/srv/app", "host": "dev", "user": "", "port": 2222})");
}

TEST_F(RegistryTest, SyncThatCannotExamineAFolderChangesNothing)
{
    ctl::sync_workspaces(registry_rows("[" + local("a", a) + "]"));
    // A home directory that cannot be looked up is an error, not a missing folder. Dropping the
    // row instead would empty the registry, as a list of missing folders does.
    EXPECT_THROW(ctl::sync_workspaces(registry_rows(R"([{"id": "u", "path": "~no-such-user-plimo/x"}])")),
                 std::runtime_error);
    EXPECT_EQ(ids(ctl::load_registry()), std::vector<std::string>{"a"});
}

TEST_F(RegistryTest, QueriesFindRowsByIdAndByResolvedPath)
{
    fs::create_directories(a / "sub");
    fs::create_directory_symlink(a, tmp.path() / "link-a");
    ctl::sync_workspaces(registry_rows("[" + local("a", a) + "," + local("b", b, false) + "," + local("a2", a) + "," +
                                       R"({"id": "s", "path": "x", "type": "ssh"}])"));
    EXPECT_EQ(ctl::get_workspace("  b ")->id, "b");  // disabled rows are found too
    // Wraps the filtered rows in a document only so that ids() can format them.
    EXPECT_EQ(ids({.workspaces = ctl::list_workspaces(ctl::RowFilter::EnabledOnly)}),
              (std::vector<std::string>{"a", "a2", "s"}));
    EXPECT_EQ(ctl::list_workspaces().size(), 4u);
    EXPECT_EQ(ctl::get_workspace(""), std::nullopt);

    // Both sides are resolved before comparing, so a symbolic link or ".." still finds the row.
    // The match is exact: the subfolder of a, tried below, finds nothing.
    EXPECT_EQ(ctl::find_by_path(tmp.path() / "link-a")->id, "a");  // the earlier of two rows
    EXPECT_EQ(ctl::find_by_path(b / ".." / "a" / ".")->id, "a");
    EXPECT_EQ(ctl::find_by_path(a / "sub"), std::nullopt);
    EXPECT_EQ(ctl::find_by_path(state / "ssh-roots/s")->id, "s");
}

TEST_F(RegistryTest, FocusEnableAndCollapse)
{
    ctl::sync_workspaces(registry_rows("[" + local("A", a) + "," + local("B", b, false) + "," + local("C", c) + "]"));
    ASSERT_EQ(ctl::focused_id(), "A");

    auto doc = ctl::set_focused(" C ");
    EXPECT_EQ(doc.focused_id, "C");
    const std::string stamp = ctl::get_workspace("C")->last_focused_at;
    // UTC in ISO form, with six digits of microseconds that may be absent.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));

    // A refused focus changes neither the current focus nor the row's stamp. The message carries
    // the trimmed id.
    EXPECT_EQ(error_of([] { ctl::set_focused("B"); }), "workspace not found or disabled: B");
    EXPECT_EQ(error_of([] { ctl::set_focused(" nope "); }), "workspace not found or disabled: nope");
    EXPECT_EQ(ctl::focused_id(), "C");
    EXPECT_EQ(ctl::get_workspace("B")->last_focused_at, "");
    // A blank id clears the focus here, whereas set_enabled below treats an empty id as not found.
    EXPECT_EQ(ctl::set_focused("  ").focused_id, "");

    ctl::set_focused("A");
    // B comes next in order but is disabled, so the focus passes over it to C.
    EXPECT_EQ(ctl::set_enabled("A", false).focused_id, "C");  // the next enabled row
    ctl::set_enabled("A", true);
    EXPECT_EQ(ctl::focused_id(), "C");  // enabling never moves the focus
    ctl::set_enabled("B", true);
    ctl::set_enabled("B", false);
    EXPECT_EQ(ctl::focused_id(), "C");
    ctl::set_enabled("A", false);
    EXPECT_EQ(ctl::set_enabled("C", false).focused_id, "");  // no enabled row left

    EXPECT_EQ(error_of([] { ctl::set_enabled("zz", true); }), "workspace not found: zz");
    EXPECT_EQ(error_of([] { ctl::set_enabled("", true); }), "workspace not found: ");

    EXPECT_FALSE(ctl::set_collapsed(false).collapsed);
    EXPECT_FALSE(ctl::is_collapsed());
}

TEST_F(RegistryTest, AddingAFolderAgainReenablesItInPlace)
{
    fs::create_directory_symlink(a, tmp.path() / "link-a");
    ctl::add_workspace(b, {.workspace_id = "wb", .focus = ctl::Focus::No});
    ctl::add_workspace(a, {.workspace_id = "wa"});
    const auto first = *ctl::get_workspace("wa");
    EXPECT_EQ(first.name, "a");
    EXPECT_EQ(first.path, a.string());
    // Adding with focus writes one and the same stamp to both fields; wb, added without focus, has
    // an empty last_focused_at.
    EXPECT_EQ(first.added_at, first.last_focused_at);
    EXPECT_EQ(ctl::focused_id(), "wa");
    EXPECT_EQ(ctl::get_workspace("wb")->last_focused_at, "");

    ctl::set_enabled("wa", false);
    // The link resolves to a, so the existing row is updated, not duplicated. It keeps its
    // position, path and added_at, takes the new name, and is enabled and focused again.
    ctl::add_workspace(tmp.path() / "link-a", {.workspace_id = " wa ", .name = "Named"});
    auto doc = ctl::load_registry();
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"wb", "wa"}));
    EXPECT_EQ(doc.workspaces[1].name, "Named");
    EXPECT_EQ(doc.workspaces[1].path, a.string());
    EXPECT_EQ(doc.workspaces[1].added_at, first.added_at);
    EXPECT_EQ(doc.focused_id, "wa");

    ctl::add_workspace(c, {.workspace_id = "wc", .name = "   ", .focus = ctl::Focus::No});
    // A name that was given but is blank becomes empty; the folder's name is used only when none
    // is given, as for wa above.
    EXPECT_EQ(ctl::get_workspace("wc")->name, "");
    EXPECT_EQ(ctl::focused_id(), "wa");
}

TEST_F(RegistryTest, RegistrationRefusals)
{
    ctl::add_workspace(a, {.workspace_id = "w1"});
    // The apostrophe makes the message quote this id with double quotes, where others get single
    // ones.
    ctl::add_workspace(b, {.workspace_id = "it's"});
    const fs::path file = tmp.path() / "f";
    std::ofstream(file) << "x";
    const std::string sa = a.string();
    const std::string sb = b.string();
    // The expected texts also fix the order of checks: a path that is no folder is reported even
    // when the id is empty, and for SSH the id comes before the host and the host before the
    // remote path. Paths appear resolved, so "x/../nothing" is shown as "nothing".
    struct Case {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { ctl::add_workspace(c, {.workspace_id = "w1"}); },
         "workspace id 'w1' is already registered at '" + sa + "'; each folder must have its own .plimo identity"},
        {[&] { ctl::add_workspace(a, {.workspace_id = "w2"}); },
         "workspace " + sa + " is already registered as 'w1' (different .plimo identity 'w2'); remove the old entry first"},
        {[&] { ctl::add_workspace(b, {.workspace_id = "w3"}); },
         "workspace " + sb + " is already registered as \"it's\" (different .plimo identity 'w3'); remove the old entry first"},
        {[&] { ctl::add_workspace(file, {.workspace_id = ""}); }, "not a directory: " + file.string()},
        {[&] { ctl::add_workspace(tmp.path() / "x/../nothing", {.workspace_id = "w"}); },
         "not a directory: " + (tmp.path() / "nothing").string()},
        {[&] { ctl::add_workspace(c, {.workspace_id = "  "}); }, "workspace_id required"},
        {[&] { ctl::add_workspace_ssh({.workspace_id = "", .host = "", .remote_path = ""}); }, "workspace_id required"},
        {[&] { ctl::add_workspace_ssh({.workspace_id = "s", .host = " ", .remote_path = ""}); }, "ssh host required"},
        {[&] { ctl::add_workspace_ssh({.workspace_id = "s", .host = "h", .remote_path = " "}); }, "remote path required"},
        {[&] { ctl::add_workspace_ssh({.workspace_id = "w1", .host = "h", .remote_path = "/r", .local_stub = c}); },
         "workspace id 'w1' is already registered"},
    };
    const auto before = vc::dumps(ctl::public_snapshot());
    // This c hides the fixture's folder of the same name inside the loop only; the calls above
    // captured the folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_of(c.call), c.message);
    }
    // The snapshot holds rows, focus and the collapsed flag, so equal text means that no refusal
    // left a partial change in them.
    EXPECT_EQ(vc::dumps(ctl::public_snapshot()), before);
}

TEST_F(RegistryTest, SshRegistrationMatchesRowsByConnection)
{
    const fs::path stub = ctl::ssh_stub_dir("s1");
    ctl::add_workspace_ssh({.workspace_id = "s1", .host = " dev ", .remote_path = "/srv/app", .local_stub = stub});
    // A copy, so the original added_at is still at hand after the row has changed its id.
    auto row = *ctl::get_workspace("s1");
    // The host is trimmed, the port defaults to 22 and the name is the last component of the
    // remote path.
    EXPECT_EQ(vc::dumps(ctl::to_json(row)),
              R"({"id": "s1", "path": ")" + stub.string() + R"(", "name": "app", "enabled": true, "added_at": ")" +
                  row.added_at + R"(", "last_focused_at": ")" + row.added_at +
                  R"(", "type": "ssh", "host": "dev", "port": 22, "user": "", "remote_path": "/srv/app"})");
    // The stub's marker follows the registry id.
    EXPECT_EQ(vc::loads(ctl::read_file(stub / ".plimo/meta/workspace-id.json")).at("workspace_id"), "s1");

    // The same connection under a new id: the row takes the id.
    ctl::add_workspace_ssh({.workspace_id = "s2", .host = "dev", .remote_path = "/srv/app", .local_stub = stub,
                            .focus = ctl::Focus::No});
    EXPECT_EQ(ids(ctl::load_registry()), std::vector<std::string>{"s2"});
    // Focus::No leaves the stored focus untouched, so it still holds the id the row had before.
    EXPECT_EQ(ctl::focused_id(), "s1");
    EXPECT_EQ(ctl::get_workspace("s2")->added_at, row.added_at);

    // A trailing slash makes another connection with the same name.
    ctl::add_workspace_ssh({.workspace_id = "s3", .host = "dev", .remote_path = "/srv/app/", .local_stub = stub});
    // Remote paths are matched as text, so "/srv/app" and "/srv/app/" are two connections and the
    // second gets its own row.
    EXPECT_EQ(ids(ctl::load_registry()), (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(ctl::get_workspace("s3")->name, "app");
    // The id s3 already belongs to another connection here, yet the message is the one about the
    // port.
    EXPECT_EQ(error_of([&] {
                  ctl::add_workspace_ssh({.workspace_id = "s3", .host = "dev", .remote_path = "/srv/other",
                                          .local_stub = stub, .port = 70000});
              }),
              "ssh port out of range: 70000");
}

TEST_F(RegistryTest, SnapshotListsEveryRowInOrder)
{
    ctl::add_workspace(a, {.workspace_id = "wa"});
    ctl::add_workspace_ssh({.workspace_id = "s", .host = "dev", .remote_path = "/r/x", .local_stub = c,
                            .name = "Remote", .user = "me", .port = 2200});
    ctl::set_enabled("wa", false);
    // Disabled rows stay in the snapshot. Time stamps are left out, which keeps this text
    // predictable, and only the SSH row carries connection keys.
    EXPECT_EQ(vc::dumps(ctl::public_snapshot()),
              R"({"type": "workspaces", "focused_id": "s", "collapsed": true, "workspaces": [)"
              R"({"id": "wa", "path": ")" + a.string() + R"(", "name": "a", "enabled": false}, )"
              R"({"id": "s", "path": ")" + c.string() + R"(", "name": "Remote", "enabled": true, "type": "ssh", )"
              R"("remote_path": "/r/x", "host": "dev", "user": "me", "port": 2200}]})");
}

// Readers on worker threads see whole documents while syncs replace them.
TEST_F(RegistryTest, ReadersSeeWholeDocumentsWhileSyncsRun)
{
    // The two lists differ in length, order and the state of a, so a mixture of them matches
    // neither {"a", "b"} nor {"c", "a-", "b"}.
    const std::string list1 = "[" + local("a", a) + "," + local("b", b) + "]";
    const std::string list2 = "[" + local("c", c) + "," + local("a", a, false) + "," + local("b", b) + "]";
    // Has to happen before the readers start, or they would see the empty registry and count it as
    // torn.
    ctl::sync_workspaces(registry_rows(list1));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 2000 && !done.load(); ++i) {
                auto doc = ctl::load_registry();
                auto got = ids(doc);
                if (got != std::vector<std::string>{"a", "b"} && got != std::vector<std::string>{"c", "a-", "b"})
                    ++torn;
                // Offsetting by the thread number makes the readers call different queries at the
                // same time: at i = 0, thread 0 takes a snapshot while thread 1 looks up a path.
                // The results are discarded, since either list may be current.
                switch ((i + t) % 4) {
                case 0: (void)ctl::public_snapshot(); break;
                case 1: (void)ctl::find_by_path(b); break;
                case 2: (void)ctl::list_workspaces(ctl::RowFilter::EnabledOnly); break;
                default: (void)ctl::get_workspace("c"); break;
                }
            }
        });
    }
    // Even steps install list2 and odd ones list1, so every sync really changes the rows. Each
    // tenth step also writes the collapsed flag, true at 0 and false at 10, which must not disturb
    // them.
    for (int i = 0; i < 200; ++i) {
        ctl::sync_workspaces(registry_rows(i % 2 ? list1 : list2));
        if (i % 10 == 0)
            ctl::set_collapsed(i % 20 == 0);
    }
    done = true;
    // The readers hold references to locals of this function, so they must all end before it
    // returns. Joining also makes the count final before it is checked.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
