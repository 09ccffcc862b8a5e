// The document and side-file commands through the command table: arguments, replies, round trips.
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/drafts.hpp"
#include "desktop/src/records/side_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "desktop/tests/support/headless_shell.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::DocsEnv;
using testing::read_text;
using testing::write_text;

// Drives the document and side-file commands by name through the command table with JSON payloads,
// then checks the reply, the refusal text and the bytes left on disk. The fixture copies a small
// bilingual document into a test environment and sends calls through one App, so a later call in a
// test sees the files an earlier one wrote. Most tests go through helpers that hand back a reply
// or a refusal; one sends a batch without waiting, to check that calls naming the same file take
// effect in call order. The last test repeats the round trip on files from a configured directory
// and is skipped when there is none.
const fs::path kCommandFixtures = LINVO_FIXTURES_DIR;

// Member order matters: app is built from env.config and doc from env.docs, so env has to come
// first. It is also destroyed last, after the App that was built on it.
class DocCommands : public ::testing::Test {
 protected:
  DocsEnv env;
  shell::App app{env.config, 1, 1};
  const shell::CommandTable& table = command_table();
  fs::path doc = env.docs / "patent.sdlxliff";

  // Googletest builds a new fixture object for each test, so edits made by one test do not reach
  // the next through these members. copy_file without an overwrite option fails on an existing
  // target, so env.docs must not hold a patent.sdlxliff yet.
  void SetUp() override { fs::copy_file(kCommandFixtures / "locked_crlf.sdlxliff", doc); }

  // Gives the reply as JSON. A command with nothing to return answers null, which is why saves are
  // compared with a default shell::Json().
  shell::Json ok(const std::string& name, shell::Json payload) { return testing::call_ok(app, table, name, std::move(payload)); }
  // Gives the refusal's message as plain text. Where the tail of a message is not fixed, the tests
  // use rfind(prefix, 0) == 0, which holds when the text starts with the prefix.
  std::string rejected(const std::string& name, shell::Json payload) {
    return testing::call_rejected(app, table, name, std::move(payload));
  }
};

// The window of these tests: the events the page would hear, in order. The commands run on the
// calling thread, so no lock is needed.
struct PageEvents final : testing::HeadlessShell {
  // The payload arrives as text and is parsed on arrival, so an event whose payload is not JSON
  // fails at the emit and not at a later comparison.
  void emit(std::string name, std::string payload) override { events.emplace_back(std::move(name), shell::Json::parse(payload)); }
  // Lets one comparison check the number, the names and the order of the events together.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<std::pair<std::string, shell::Json>> events;
};

TEST_F(DocCommands, SideFileSavedOverAnUnreadableOneAnswersNullAndTellsThePageWhereItWent) {
  // The variable shares its name with the namespace. A name in front of :: is looked up without
  // regard to variables, so shell::Json below still means the namespace.
  PageEvents shell;
  app.attach_shell(&shell);
  // One save command, the suffix of its side file, and its arguments without the path, which the
  // loop adds.
  struct Case {
    const char* command;
    const char* suffix;
    shell::Json args;
  };
  // The commands name their argument differently: data, fingerprints or file. The values are small
  // ones the command accepts, since the subject is the old file and not the new content.
  for (const Case& c : {Case{"save_queries", ".queries.json", {{"data", {{"queries", shell::Json::array()}}}}},
                        Case{"save_rule_drafts", ".ruledrafts.json", {{"data", nullptr}}},
                        Case{"save_correction_groups", ".correctiongroups.json", {{"data", shell::Json::array()}}},
                        Case{"save_mech_ignore", ".mechignore.json", {{"fingerprints", {"f1"}}}},
                        Case{"save_section_override", ".sectionoverride.json", {{"file", {{"overrides", shell::Json::object()}}}}}}) {
    SCOPED_TRACE(c.command);
    // The suffix is added to the whole file name, extension included: patent.sdlxliff becomes
    // patent.sdlxliff.queries.json.
    const std::string side = doc.string() + c.suffix;
    // A string that is never closed, so the existing side file cannot be parsed as JSON.
    write_text(side, "{\"cut short");
    shell::Json payload = c.args;
    payload["path"] = doc.string();
    // The recorder is shared by all the cases, so events of the previous one must go before the
    // exact comparison below.
    shell.events.clear();
    // Finding an unreadable file is not a failure of the save: the reply is the usual null, and
    // the event alone carries the news.
    EXPECT_EQ(ok(c.command, payload), shell::Json());
    // Exactly one event is expected. This is an ASSERT because events[0] is read next.
    ASSERT_EQ(shell.names(), std::vector<std::string>{"side-file-kept-aside"});
    const shell::Json& told = shell.events[0].second;
    EXPECT_EQ(told["path"], doc.string());
    EXPECT_EQ(told["sideFile"], side);
    // The old bytes must survive unchanged at the path the event names, or the user would lose
    // what was in the damaged file.
    EXPECT_EQ(read_text(told["keptAs"].get<std::string>()), "{\"cut short");
    // The file written reads: the next save moves nothing and says nothing.
    shell.events.clear();
    EXPECT_EQ(ok(c.command, payload), shell::Json());
    EXPECT_TRUE(shell.names().empty());
  }
  // The recorder is a local of this test while app belongs to the fixture and outlives it, so the
  // App must let go of the pointer before the recorder is destroyed.
  app.attach_shell(nullptr);
}

TEST_F(DocCommands, EveryDocumentCommandIsRegistered) {
  // A lookup by name without running anything. EXPECT lets the loop go on, so one run reports
  // every name in the list that is not found.
  for (const char* name : {"open_sdlxliff", "open_sdlxliff_document", "save_plain", "verify_file", "export_target",
                           "file_fingerprint", "detect_sections", "draft_fingerprint", "save_draft", "load_draft",
                           "clear_draft", "load_term_settings", "save_term_settings", "update_file_asset_settings",
                           "load_section_override", "save_section_override", "load_mech_ignore", "save_mech_ignore",
                           "load_rule_drafts", "save_rule_drafts", "load_queries", "save_queries",
                           "load_correction_groups", "save_correction_groups"})
    EXPECT_NE(table.find(name), nullptr) << name;
}

TEST_F(DocCommands, OpenSaveOpenExportVerify) {
  shell::Json segs = ok("open_sdlxliff", {{"path", doc.string()}});
  ASSERT_EQ(segs.size(), 3u);
  // Maps a segment's mid to its new target text. Locked segments are left out, so mid "3", if
  // unlocked, gets "New 3" and a locked one has no entry.
  shell::Json trans = shell::Json::object();
  for (const auto& s : segs)
    if (!s["locked"].get<bool>()) trans[s["mid"].get<std::string>()] = "New " + s["mid"].get<std::string>();
  EXPECT_EQ(ok("save_plain", {{"path", doc.string()}, {"trans", trans}}), shell::Json());
  shell::Json again = ok("open_sdlxliff_document", {{"path", doc.string()}});
  EXPECT_EQ(again["sourceLanguage"], "zh-CN");
  // The reply written straight from the document text holds the same segments.
  EXPECT_EQ(ok("open_sdlxliff", {{"path", doc.string()}}), again["segments"]);
  for (const auto& s : again["segments"]) {
    std::string mid = s["mid"];
    // A mid without an entry in trans is the locked segment, which must still hold the text it has
    // in the fixture. This shows that the save changed what it was given and nothing else.
    EXPECT_EQ(s["tgt"], trans.contains(mid) ? trans[mid] : shell::Json("Locked segment.")) << mid;
  }
  fs::path out = env.docs / "final.sdlxliff";
  EXPECT_EQ(ok("export_target", {{"path", doc.string()}, {"outPath", out.string()}}), shell::Json());
  // The export must equal the saved document's text in full, not merely hold the same segments.
  EXPECT_EQ(read_text(out), read_text(doc));
  shell::Json v = ok("verify_file", {{"path", doc.string()}});
  EXPECT_EQ(v["wellFormed"], true);
  EXPECT_EQ(v["tagMismatch"], shell::Json{"3"});  // the plain text dropped the source's tag
  EXPECT_EQ(v["lockedChanged"], shell::Json::array());
  EXPECT_EQ(ok("file_fingerprint", {{"path", doc.string()}}).get<std::string>().find(':') != std::string::npos, true);
}

// The whole-document reads and writes run off the caller's thread, queued in call order by the
// files their payload names.
TEST_F(DocCommands, DocumentReadsAndWritesAreOrderedByTheFilesTheyName) {
  struct Case {
    const char* name;
    bool writes;
    std::vector<std::string> keys;
  };
  // The keys are the payload members that hold file paths. export_target lists two, because a call
  // touching either its source or its output has to be ordered against it.
  const std::vector<Case> cases = {
      {"save_plain", true, {"path"}},           {"apply_fixes", true, {"path"}},
      {"export_target", true, {"path", "outPath"}}, {"open_sdlxliff", false, {"path"}},
      {"open_sdlxliff_document", false, {"path"}}, {"verify_file", false, {"path"}},
      {"file_fingerprint", false, {"path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const shell::CommandDefinition* def = table.find(c.name);
    // Both ASSERTs guard the dereferences after them: def is null for an unknown name, and files
    // is an optional that may be empty.
    ASSERT_NE(def, nullptr);
    ASSERT_TRUE(def->files.has_value());
    EXPECT_EQ(def->kind, shell::CommandKind::async);
    EXPECT_EQ(def->files->writes, c.writes);
    // Vectors compare in order, so for export_target path has to be declared before outPath.
    EXPECT_EQ(def->files->path_keys, c.keys);
  }
}

// Calls made one after another without waiting for their answers (as the window makes them): the
// second save wins, the open and the export after it see it, the export's copy is read whole, and
// the answers, a refusal included, are those of the bodies themselves.
TEST_F(DocCommands, CallsMadeWithoutWaitingSeeTheWritesCalledBeforeThem) {
  // A separate App with other numbers than the fixture's 1, 1. The segments are still read through
  // the fixture's app, before any call is sent to this one.
  shell::App many{env.config, 2, 4};
  shell::Json segs = ok("open_sdlxliff", {{"path", doc.string()}});
  // Builds the same map as a translator would send, with a prefix that tells the two saves apart:
  // "First 1" against "Second 1".
  auto targets = [&](const std::string& prefix) {
    shell::Json trans = shell::Json::object();
    for (const auto& s : segs)
      if (!s["locked"].get<bool>()) trans[s["mid"].get<std::string>()] = prefix + s["mid"].get<std::string>();
    return trans;
  };
  const fs::path out = env.docs / "final.sdlxliff";
  const fs::path missing = env.docs / "none.sdlxliff";
  // The default initialiser gives each entry its own Answer. Copying an entry into the vector
  // copies the shared pointer, so the call and the test still look at the same Answer.
  struct Sent {
    const char* name;
    shell::Json payload;
    std::shared_ptr<testing::Answer> answer = std::make_shared<testing::Answer>();
  };
  // The order of this list is what is tested: two saves of one document, reads of it, an export, a
  // read of the exported file, a save that must fail, and a read after that failure. The checks
  // below use these positions as indexes.
  std::vector<Sent> sent = {
      {"save_plain", {{"path", doc.string()}, {"trans", targets("First ")}}},
      {"save_plain", {{"path", doc.string()}, {"trans", targets("Second ")}}},
      {"open_sdlxliff", {{"path", doc.string()}}},
      {"file_fingerprint", {{"path", doc.string()}}},
      {"export_target", {{"path", doc.string()}, {"outPath", out.string()}}},
      {"open_sdlxliff", {{"path", out.string()}}},
      {"save_plain", {{"path", missing.string()}, {"trans", shell::Json::object()}}},
      {"verify_file", {{"path", doc.string()}}},
  };
  // Sending and waiting are separate loops on purpose. Waiting inside the first would finish each
  // call before the next began, and the order would hold without any queueing.
  for (auto& s : sent) shell::handle_invocation(many, table, testing::make_call(s.name, shell::Payload::json(s.payload), s.answer));
  for (auto& s : sent) ASSERT_TRUE(s.answer->wait()) << s.name;

  EXPECT_EQ(sent[0].answer->json, "null");
  EXPECT_EQ(sent[1].answer->json, "null");
  // The body is called directly for the expected text. Nothing after the second save changes the
  // document, so its state now is the one the queued open should have seen.
  auto reopened = documents::open_sdlxliff_json(env.config, doc.string());
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(sent[2].answer->json, *reopened);
  for (const auto& s : shell::Json::parse(sent[2].answer->json)) {
    const std::string mid = s["mid"];
    if (!s["locked"].get<bool>()) {
      EXPECT_EQ(s["tgt"], "Second " + mid);
    }
  }
  auto fingerprint = documents::file_fingerprint(env.config, doc.string());
  ASSERT_TRUE(fingerprint.ok());
  // The body returns a bare string while the answer is JSON text, so dump() adds the quotes and
  // escapes.
  EXPECT_EQ(sent[3].answer->json, shell::Json(*fingerprint).dump());
  EXPECT_EQ(sent[4].answer->json, "null");
  EXPECT_EQ(read_text(out), read_text(doc));
  // The open of the exported path matches the reply for the document itself, so it ran after the
  // export had written the whole file.
  EXPECT_EQ(sent[5].answer->json, *reopened);
  // The two empty optionals stand for arguments that the queued call's payload did not carry.
  auto refused = documents::save_plain(env.config, missing.string(), shell::Json::object(), std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(sent[6].answer->ok);
  EXPECT_EQ(sent[6].answer->json, testing::as_rejection(refused.error()));
  // The refused save just before must not stop or fail the calls behind it.
  EXPECT_TRUE(sent[7].answer->ok) << sent[7].answer->json;
  EXPECT_EQ(shell::Json::parse(sent[7].answer->json)["wellFormed"], true);
}

TEST_F(DocCommands, OpenedDocumentAndSideFilesAnswerInDeclaredOrder) {
  // The segments inside the opened document are written as open_sdlxliff writes them, not with
  // their keys sorted.
  auto segs = call(app, table, "open_sdlxliff", shell::Json{{"path", doc.string()}});
  auto opened = call(app, table, "open_sdlxliff_document", shell::Json{{"path", doc.string()}});
  ASSERT_TRUE(segs->ok && opened->ok) << opened->json;
  // The segments reply is spliced in as it stands, so any difference in order or spacing between
  // the two commands shows up.
  EXPECT_EQ(opened->json, R"({"segments":)" + segs->json + R"(,"sourceLanguage":"zh-CN","targetLanguage":"en-US"})");
  // Sent with overrides before fingerprint and without confirmed. The loaded reply puts
  // fingerprint first and fills in confirmed as false, so the order comes from the declared record
  // and not from the caller.
  ok("save_section_override", {{"path", doc.string()}, {"file", {{"overrides", {{"1", "claims"}}}, {"fingerprint", "fp"}}}});
  EXPECT_EQ(call(app, table, "load_section_override", shell::Json{{"path", doc.string()}})->json,
            R"({"fingerprint":"fp","overrides":{"1":"claims"},"confirmed":false})");
}

TEST_F(DocCommands, ArgumentErrorsTouchNothing) {
  const std::string before = read_text(doc);
  EXPECT_EQ(rejected("save_plain", {{"path", doc.string()}, {"trans", shell::Json::array()}}),
            "invalid args `trans` for command `save_plain`: invalid type: sequence, expected a map");
  EXPECT_EQ(read_text(doc), before);
  // A refused save must not leave a backup beside the document either.
  EXPECT_FALSE(fs::exists(doc.string() + ".orig.bak"));
  // A pair has two elements; the inner array here has three, and the message reports that length.
  EXPECT_EQ(rejected("draft_fingerprint", {{"pairs", shell::Json::array({shell::Json::array({"a", "b", "c"})})}}),
            "invalid args `pairs` for command `draft_fingerprint`: invalid length 3, expected fewer elements in array");
  // Both path and data are absent from the empty payload, and path is the one reported.
  EXPECT_EQ(rejected("save_queries", shell::Json::object()).rfind("invalid args `path`", 0), 0u);
  // The arguments are well formed here, so the refusal is about the file and has no "invalid args"
  // prefix.
  EXPECT_EQ(rejected("open_sdlxliff", {{"path", (env.docs / "none").string()}}),
            "file not found: " + (env.docs / "none").string());
}

TEST_F(DocCommands, SideFilesDefaultsAndOpaqueValues) {
  shell::Json p = {{"path", doc.string()}};
  // With no side file present the defaults differ by command: an object with empty members, an
  // empty array or null.
  EXPECT_EQ(ok("load_queries", p), (shell::Json{{"fileFingerprint", ""}, {"queries", shell::Json::array()}}));
  EXPECT_EQ(ok("load_rule_drafts", p), (shell::Json{{"drafts", shell::Json::array()}}));
  EXPECT_EQ(ok("load_correction_groups", p), shell::Json());
  EXPECT_EQ(ok("load_mech_ignore", p), shell::Json::array());
  EXPECT_EQ(ok("load_draft", p), shell::Json());
  // A null is stored as the text null and comes back as null, not as the default object above. A
  // stored null is thus distinct from having no file.
  ok("save_queries", {{"path", doc.string()}, {"data", nullptr}});
  EXPECT_EQ(read_text(doc.string() + ".queries.json"), "null");
  EXPECT_EQ(ok("load_queries", p), shell::Json());
  ok("save_rule_drafts", {{"path", doc.string()}, {"data", {1, "two"}}});
  EXPECT_EQ(ok("load_rule_drafts", p), (shell::Json{1, "two"}));
  ok("save_mech_ignore", {{"path", doc.string()}, {"fingerprints", {"f1", "f2"}}});
  EXPECT_EQ(read_text(doc.string() + ".mechignore.json"), "[\"f1\",\"f2\"]");
  EXPECT_EQ(ok("load_mech_ignore", p), (shell::Json{"f1", "f2"}));
  // Well-formed JSON of the wrong shape: an object where a list is expected loads as an empty
  // list, not as an error.
  write_text(doc.string() + ".mechignore.json", "{\"a\":1}");
  EXPECT_EQ(ok("load_mech_ignore", p), shell::Json::array());
  ok("save_section_override",
     {{"path", doc.string()}, {"file", {{"fingerprint", "fp"}, {"overrides", {{"1", "claims"}, {"2", "all"}}}}}});
  // Of the two overrides sent, "1": "claims" is kept and "2": "all" is dropped. confirmed was not
  // sent and reads as false.
  EXPECT_EQ(ok("load_section_override", p), (shell::Json{{"fingerprint", "fp"}, {"overrides", {{"1", "claims"}}}, {"confirmed", false}}));
  // A document inside a protected root: loads give defaults, saves are refused.
  fs::copy_file(doc, env.app_data() / "in.sdlxliff");
  shell::Json inside = {{"path", (env.app_data() / "in.sdlxliff").string()}};
  EXPECT_EQ(ok("load_queries", inside)["queries"], shell::Json::array());
  EXPECT_EQ(rejected("save_queries", {{"path", inside["path"]}, {"data", 1}}).rfind("HOST_PATH_IN_LINVO_TREE:", 0), 0u);
}

TEST_F(DocCommands, TermSettingsThroughTheCommands) {
  shell::Json p = {{"path", doc.string()}};
  shell::Json def = ok("load_term_settings", p);
  EXPECT_EQ(def["libraries"], shell::Json::array());
  // An unset tmEnabled is absent from the reply, which keeps "not set" apart from false.
  EXPECT_FALSE(def.contains("tmEnabled"));
  shell::Json merged = ok("update_file_asset_settings",
                   {{"path", doc.string()}, {"patch", {{"tmEnabled", true}, {"libraries", {"ok-1", "bad id", ""}}}}});
  EXPECT_EQ(merged["tmEnabled"], true);
  // Library ids are filtered one by one: "ok-1" stays, while "bad id" with its space and the empty
  // string are dropped without refusing the patch.
  EXPECT_EQ(merged["libraries"], (shell::Json{"ok-1"}));
  // save_term_settings carries only five fields: tmEnabled stays as stored.
  ok("save_term_settings", {{"path", doc.string()}, {"file", {{"fingerprint", "f"}, {"tmEnabled", false}}}});
  shell::Json now = ok("load_term_settings", p);
  EXPECT_EQ(now["tmEnabled"], true);
  EXPECT_EQ(now["fingerprint"], "f");
  // null clears a clearable member.
  EXPECT_FALSE(ok("update_file_asset_settings", {{"path", doc.string()}, {"patch", {{"tmEnabled", nullptr}}}}).contains("tmEnabled"));
  // A stored file that does not parse is never overwritten.
  write_text(doc.string() + ".termsettings.json", "[]");
  // An array is valid JSON but not a settings object, and it is refused even for an empty patch.
  // The rest of the message after the prefix is not compared.
  EXPECT_EQ(rejected("update_file_asset_settings", {{"path", doc.string()}, {"patch", shell::Json::object()}})
                .rfind("文件资产设置 JSON 解析失败,拒绝覆盖: ", 0),
            0u);
  EXPECT_EQ(read_text(doc.string() + ".termsettings.json"), "[]");
  // Loading is more lenient than updating: the same file that blocks an update gives the defaults
  // here.
  EXPECT_EQ(ok("load_term_settings", p)["libraries"], shell::Json::array());
}

TEST_F(DocCommands, DraftsThroughTheCommands) {
  shell::Json file = {{"fingerprint", "fp"}, {"drafts", {{{"mid", "1"}, {"target", "t"}, {"ts", 5}}}}, {"version", 1}, {"revision", 5}};
  ok("save_draft", {{"path", doc.string()}, {"file", file}});
  // Compares the bytes on disk: compact JSON with the members in a set order.
  EXPECT_EQ(read_text(doc.string() + ".draft.json"),
            R"({"fingerprint":"fp","drafts":[{"mid":"1","target":"t","ts":5}],"version":1,"revision":5})");
  EXPECT_EQ(ok("load_draft", {{"path", doc.string()}}), file);
  ok("clear_draft", {{"path", doc.string()}});
  // A cleared draft loads as null, the same reply as for a document that has had none.
  EXPECT_EQ(ok("load_draft", {{"path", doc.string()}}), shell::Json());
  // No pairs at all still gives a full 16-character value, not an empty string or an error.
  EXPECT_EQ(ok("draft_fingerprint", {{"pairs", shell::Json::array()}}), "cbf29ce484222325");
}

// A large job's draft past the bound: the window's thread hands it on and goes on, the body
// that serialises and measures it runs elsewhere, and the refusal writes neither copy. The side
// copy of an earlier save stays as it was.
TEST_F(DocCommands, ADraftPastTheBoundIsRefusedOffTheWindowsThreadAndWritesNothing) {
  shell::Json small = {{"fingerprint", "fp"}, {"drafts", {{{"mid", "1"}, {"target", "t"}, {"ts", 5}}}}, {"version", 1}, {"revision", 5}};
  ok("save_draft", {{"path", doc.string()}, {"file", small}});
  // The text of the accepted small draft, to be compared after the refusal.
  const std::string kept = read_text(doc.string() + ".draft.json");
  shell::Json drafts = shell::Json::array();
  const std::string target(4096, 'x');
  // 1300 targets of 4096 characters make 5,324,800 characters before any mid, timestamp or
  // punctuation is counted.
  for (int i = 1; i <= 1300; ++i) drafts.push_back({{"mid", std::to_string(i)}, {"target", target}, {"ts", 1735430400000}});
  shell::Json large = {{"fingerprint", "fp"}, {"drafts", std::move(drafts)}, {"version", 1}, {"revision", 6}};
  auto answer = call(app, table, "save_draft", {{"path", doc.string()}, {"file", large}});
  ASSERT_TRUE(answer->wait());
  // The answer records the thread it came from. It must differ from this one, which plays the
  // window's thread.
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_FALSE(answer->ok);
  // The size is measured with the same serialiser so that the expected message carries the exact
  // byte count. The ASSERT below keeps the test honest: if the bound were raised past this draft,
  // it would fail there.
  const std::size_t bytes = records::serialize_draft_file(*base::read_record<records::DraftFile>(large)).size();
  ASSERT_GT(bytes, records::kDraftMaxBytes);
  EXPECT_EQ(answer->json, testing::as_rejection(records::draft_too_large_message(bytes)));
  EXPECT_EQ(read_text(doc.string() + ".draft.json"), kept);
  EXPECT_FALSE(fs::exists(documents::draft_store_path(env.config, doc.string())));
}

TEST_F(DocCommands, SectionsAndFingerprintArguments) {
  // A null claimsSourceRegex means no custom pattern, and the report then gives its mode as
  // builtin. Two segments go in and two verdicts come out.
  shell::Json report = ok("detect_sections", {{"segs", {{{"mid", "1"}, {"src", "权利要求书"}}, {{"mid", "2"}, {"src", "1. 一种装置。"}}}},
                                       {"claimsSourceRegex", nullptr}});
  EXPECT_EQ(report["mode"], "builtin");
  EXPECT_EQ(report["verdicts"].size(), 2u);
  // The segment has no src, so the whole segs argument is refused rather than that one segment
  // being skipped.
  EXPECT_EQ(rejected("detect_sections", {{"segs", {{{"mid", "1"}}}}}).rfind("invalid args `segs` for command `detect_sections`: ", 0), 0u);
  EXPECT_EQ(ok("draft_fingerprint", {{"pairs", shell::Json::array({shell::Json::array({"a", "b"})})}}).get<std::string>().size(), 16u);
  EXPECT_EQ(ok("load_section_override", {{"path", doc.string()}}),
            (shell::Json{{"fingerprint", ""}, {"overrides", shell::Json::object()}, {"confirmed", false}}));
}

// Real CAT-tool files through the commands: open, translate every unlocked segment, save, open
// again with the same targets, export and verify.
TEST(DocCommandsRealWorld, RoundTrip) {
  fs::path dir = LINVO_REALWORLD_DIR;
  // Without the directory the test is reported as skipped and not as passed.
  if (dir.empty() || !fs::is_directory(dir)) GTEST_SKIP() << "no real-world files";
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".sdlxliff") continue;
    SCOPED_TRACE(e.path().filename().string());
    // Built anew inside the loop, so each file gets its own environment and App. env comes first
    // because the App is built from its config.
    DocsEnv env;
    shell::App app{env.config, 1, 1};
    // EXPECT cannot leave the test from inside a lambda that returns a value, so a failed call is
    // recorded and gives null. The checks on the reply then see that null.
    auto run = [&](const std::string& name, shell::Json payload) {
      auto a = call(app, command_table(), name, std::move(payload));
      EXPECT_TRUE(a->ok) << name << ": " << a->json;
      return a->ok ? shell::Json::parse(a->json) : shell::Json();
    };
    fs::path doc = env.docs / e.path().filename();
    fs::copy_file(e.path(), doc);
    // copy_file carries the source's permissions along, so a read-only original would give a copy
    // that cannot be saved over.
    fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write);
    shell::Json before = run("open_sdlxliff", {{"path", doc.string()}});
    ASSERT_TRUE(before.is_array());
    ASSERT_FALSE(before.empty());
    shell::Json trans = shell::Json::object();
    // The old target is kept behind a prefix, so every unlocked text changes and existing content
    // is written back too: mid "7" with "Foo" becomes "T7 Foo".
    for (const auto& s : before)
      if (!s["locked"].get<bool>()) trans[s["mid"].get<std::string>()] = "T" + s["mid"].get<std::string>() + " " + s["tgt"].get<std::string>();
    run("save_plain", {{"path", doc.string()}, {"trans", trans}});
    shell::Json after = run("open_sdlxliff_document", {{"path", doc.string()}})["segments"];
    // An ASSERT, because the loop below uses the indexes of before to read after.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      const std::string mid = before[i]["mid"];
      // Compared by position, which also checks that the save kept the segments in order. Locked
      // targets must equal what was read before the save.
      EXPECT_EQ(after[i]["tgt"], before[i]["locked"].get<bool>() ? before[i]["tgt"] : trans[mid]) << mid;
    }
    fs::path out = env.docs / "export.sdlxliff";
    run("export_target", {{"path", doc.string()}, {"outPath", out.string()}});
    EXPECT_EQ(read_text(out), read_text(doc));
    shell::Json v = run("verify_file", {{"path", doc.string()}});
    EXPECT_EQ(v["wellFormed"], true);
    EXPECT_EQ(v["lockedChanged"], shell::Json::array());
    ++files;
  }
  // A directory that exists but holds no .sdlxliff file fails here, so the test cannot pass
  // without having checked a document.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace linvo::app
