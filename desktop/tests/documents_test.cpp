// Opening, checking, saving and exporting documents, at the level of the command bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/documents/backups.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/records.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "desktop/tests/save_windows.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/src/well_formed.hpp"
#include "engine/tests/generated_document.hpp"
#include "engine/tests/parallel_read_support.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::DocsEnv;
using testing::RewriteAsReadRoad;
using testing::SaveWindowBytes;
using testing::read_text;
using testing::write_text;

const fs::path kDocumentFixtures = LINVO_FIXTURES_DIR;

std::string target_of(const std::vector<engine::ExtractedSegment>& segs, const std::string& mid) {
  for (const auto& s : segs)
    if (s.mid == mid) return s.tgt;
  return "<no such mid>";
}

std::string compact(const nlohmann::ordered_json& v) { return base::to_json_text(v, base::JsonStyle::compact); }

TEST(DocumentRecords, SegmentKeysAndOmissions) {
  engine::ExtractedSegment s;
  s.mid = "1";
  s.src = "a<g id=\"1\">b</g>";
  s.plain = "ab";
  s.tag = true;
  EXPECT_EQ(compact(engine::to_json(s)),
            R"({"mid":"1","locked":false,"conf":null,"tag":true,"src":"a<g id=\"1\">b</g>",)"
            R"("plain":"ab","tgt":"","tgt_plain":""})");
  s.conf = "Translated";
  s.origin = "tm";
  s.origin_system = "Sys";
  s.percent = 100;
  s.struct_match = true;
  s.text_match = "SourceAndTarget";
  EXPECT_EQ(compact(engine::to_json(s)),
            R"({"mid":"1","locked":false,"conf":"Translated","tag":true,"src":"a<g id=\"1\">b</g>",)"
            R"("plain":"ab","tgt":"","tgt_plain":"","origin":"tm","origin_system":"Sys",)"
            R"("percent":100,"struct_match":true,"text_match":"SourceAndTarget"})");
  EXPECT_EQ(compact(engine::segments_to_json({})), "[]");

  documents::OpenedSdlxliff d;
  d.source_language = "zh-CN";
  EXPECT_EQ(base::to_json_text(documents::opened_document_to_value(d)), R"({"segments":[],"sourceLanguage":"zh-CN","targetLanguage":null})");
}

TEST(DocumentRecords, SectionsVerifyAndFixes) {
  engine::SectionReport det;
  det.verdicts.push_back({"3", "dependency-chain", /*in_description=*/false, /*suspect=*/false});
  det.claimsCount = 1;
  det.mode = "builtin";
  det.anomalyCodes = {"weakOnly"};
  EXPECT_EQ(base::to_compact(det),
            R"({"verdicts":[{"mid":"3","section":"claims","confidence":"high","reason":"dependency-chain"}],)"
            R"("claimsCount":1,"specCount":0,"mode":"builtin","available":true,)"
            R"("anomalyCodes":["weakOnly"],"hasTitleEvidence":false})");

  documents::ApplyFixesResult r;
  r.applied = {"1", "2"};
  r.dropped_stale = {"9"};
  r.verify.passed = true;
  r.verify.wellFormed = true;
  r.verify.revIntegrityOk = true;
  r.verify.lockedChanged = {"4"};
  EXPECT_EQ(base::to_compact(r),
            R"({"applied":["1","2"],"skipped":[],"already":[],"droppedLocked":[],"droppedStale":["9"],)"
            R"("verify":{"passed":true,"wellFormed":true,"revIntegrityOk":true,"tagMismatch":[],)"
            R"("lockedChanged":["4"]}})");
  // A tag finding is written as its mid.
  r.verify.tagMismatch.push_back({"7", {"1"}, {}});
  EXPECT_NE(base::to_compact(r).find(R"("tagMismatch":["7"])"), std::string::npos);
  EXPECT_EQ(base::to_value(r.verify)["tagMismatch"], Json::array({"7"}));
}

class Documents : public ::testing::Test {
 protected:
  DocsEnv env;
  fs::path doc = env.docs / "patent.sdlxliff";
  std::string original;
  void SetUp() override {
    fs::copy_file(kDocumentFixtures / "locked_crlf.sdlxliff", doc);
    original = read_text(doc);
  }
  base::Result<void> save(const Json& trans, std::optional<Json> conf = std::nullopt,
                          std::optional<std::vector<std::string>> unlock = std::nullopt) {
    return documents::save_plain(env.config, doc.string(), trans, conf, unlock);
  }
  std::vector<engine::ExtractedSegment> segments() {
    auto s = documents::open_sdlxliff(env.config, doc.string());
    EXPECT_OK(s);
    return s ? *s : std::vector<engine::ExtractedSegment>{};
  }
};

TEST_F(Documents, OpenGivesSegmentsAndLanguages) {
  auto d = documents::open_sdlxliff_document(env.config, doc.string());
  ASSERT_OK(d);
  ASSERT_EQ(d->segments.size(), 3u);
  EXPECT_TRUE(d->segments[1].locked);
  EXPECT_EQ(d->source_language, "zh-CN");
  EXPECT_EQ(d->target_language, "en-US");
  std::string missing = (env.docs / "none.sdlxliff").string();
  EXPECT_EQ(documents::open_sdlxliff(env.config, missing).error(), "file not found: " + missing);
  EXPECT_EQ(documents::open_sdlxliff_document(env.config, missing).error().rfind("读取失败: ", 0), 0u);
  fs::copy_file(doc, env.app_data() / "inside.sdlxliff");
  EXPECT_EQ(documents::open_sdlxliff(env.config, (env.app_data() / "inside.sdlxliff").string()).error().rfind("HOST_PATH_IN_LINVO_TREE:", 0), 0u);
}

// The open says whether the save would refuse the document, in the record and in the reply's
// text alike; a writable document's reply is left as it always was.
TEST_F(Documents, OpenTellsAReadOnlyDocument) {
  const struct {
    fs::perms perms;
    bool read_only;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, false},
      {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_only ? "read-only" : "writable");
    fs::permissions(doc, c.perms);
    auto d = documents::open_sdlxliff_document(env.config, doc.string());
    ASSERT_OK(d);
    EXPECT_EQ(d->read_only, c.read_only);
    auto text = documents::open_sdlxliff_document_json(env.config, doc.string());
    ASSERT_OK(text);
    EXPECT_TRUE(text->ends_with(c.read_only ? ",\"targetLanguage\":\"en-US\",\"readOnly\":true}"
                                            : ",\"targetLanguage\":\"en-US\"}"));
    auto want = shell::reply_json(documents::opened_document_to_value(*d));
    ASSERT_OK(want);
    EXPECT_EQ(*text, *want);
  }
}

// A file without segments that names no language says as it opens whether it is SDLXLIFF at
// all, whatever its size, in the record and in the reply's text alike; a file that is SDLXLIFF,
// or names a language, or holds segments, opens as it always did.
TEST(DocumentOpenReply, NamesAFileThatIsNotSdlxliff) {
  DocsEnv env;
  const std::string notes(std::size_t{5} << 20, 'n');  // past any size a second read would take
  const struct {
    const char* what;
    std::string text;
    const char* kind;  // nullptr: no member
  } cases[] = {
      {"an empty SDLXLIFF file", "\xEF\xBB\xBF<?xml version=\"1.0\"?><xliff version=\"1.2\"><file><body/></file></xliff>", nullptr},
      {"an XLIFF 1.2 file", "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\"><file><body/></file></xliff>", nullptr},
      {"plain text", "just some notes\nsecond line", "text"},
      {"an empty file", "", "text"},
      {"large plain text", notes, "text"},
      {"XML of another root", "\xEF\xBB\xBF  <?xml version=\"1.0\"?><root><item>a</item></root>", "xml"},
      {"XML after other white space", "\xE3\x80\x80\r\n<root/>", "xml"},
      {"large XML of another root", "<root>" + notes + "</root>", "xml"},
      {"an XLIFF 2 file by its namespace",
       "<?xml version=\"1.0\"?>\n<xliff xmlns=\"urn:oasis:names:tc:xliff:document:2.0\" srcLang=\"zh\"><file id=\"f\"><unit id=\"1\"/></file></xliff>",
       "xliff2"},
      {"an XLIFF 2 file by its version", "<xliff\n  version = '2.1'><file/></xliff>", "xliff2"},
      {"a large XLIFF 2 file", "<xliff version=\"2.0\"><file id=\"f\">" + notes + "</file></xliff>", "xliff2"},
      // Only the root's own tag tells the version, and only a tag named xliff is one.
      {"a version past the root tag", "<xliff><file version=\"2.0\"/></xliff>", nullptr},
      {"a longer name", "<xliffs version=\"2.0\"/>", "xml"},
      {"a root tag that does not end", "<xliff version=\"2.0\"", nullptr},
      {"a file that names its languages", "<xliff version=\"2.0\"><file source-language=\"zh-CN\"/></xliff>", nullptr},
      {"a file with segments", engine::test_support::make_document(2), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path doc = env.docs / "file.sdlxliff";
    write_text(doc, c.text);
    auto d = documents::open_sdlxliff_document(env.config, doc.string());
    ASSERT_OK(d);
    EXPECT_EQ(d->not_sdlxliff, c.kind ? std::optional<std::string>(c.kind) : std::nullopt);
    auto text = documents::open_sdlxliff_document_json(env.config, doc.string());
    ASSERT_OK(text);
    const std::string member = c.kind ? std::string(",\"notSdlxliff\":\"") + c.kind + "\"}" : "";
    EXPECT_EQ(text->ends_with(member), true) << text->substr(text->size() - std::min<std::size_t>(text->size(), 80));
    if (!c.kind) EXPECT_EQ(text->find("notSdlxliff"), std::string::npos);
    auto want = shell::reply_json(documents::opened_document_to_value(*d));
    ASSERT_OK(want);
    EXPECT_EQ(*text, *want);
  }
}

// Segments whose mid the open cannot read (missing, or not decimal digits) are counted in the
// record and in the reply's text alike, so that the page can say the list is not the whole file;
// a document without such segments has its reply as it always was.
TEST_F(Documents, OpenCountsSegmentsItCannotRead) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;  // each first occurrence replaced
    std::size_t segments;
    std::size_t unread;
  } cases[] = {
      {"every mid digits", {}, 3, 0},
      {"one mid with a letter", {{"<mrk mtype=\"seg\" mid=\"2\">", "<mrk mtype=\"seg\" mid=\"2r1\">"}}, 2, 1},
      {"one lettered, one without a mid",
       {{"<mrk mtype=\"seg\" mid=\"1\">", "<mrk mtype=\"seg\" mid=\"1a\">"},
        {"<mrk mtype=\"seg\" mid=\"3\">", "<mrk mtype=\"seg\">"}},
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = original;
    for (const auto& [from, to] : c.edits) text.replace(text.find(from), from.size(), to);
    write_text(doc, text);
    auto d = documents::open_sdlxliff_document(env.config, doc.string());
    ASSERT_OK(d);
    EXPECT_EQ(d->segments.size(), c.segments);
    EXPECT_EQ(d->unread_segments, c.unread);
    auto reply = documents::open_sdlxliff_document_json(env.config, doc.string());
    ASSERT_OK(reply);
    const std::string member = ",\"unreadSegments\":" + std::to_string(c.unread) + ",\"sourceLanguage\":";
    EXPECT_EQ(reply->find(member) != std::string::npos, c.unread > 0) << *reply;
    if (c.unread == 0) EXPECT_EQ(reply->find("unreadSegments"), std::string::npos);
    auto want = shell::reply_json(documents::opened_document_to_value(*d));
    ASSERT_OK(want);
    EXPECT_EQ(*reply, *want);
  }
}

// The open command writes its reply straight from the segment views; its text must be the one
// the record writers give for the opened document, byte for byte, on one piece and on several.
TEST(DocumentOpenReply, SameTextAsTheRecordWriters) {
  DocsEnv env;
  std::vector<fs::path> docs;
  auto add = [&](const std::string& name, const std::string& text) {
    docs.push_back(env.docs / name);
    write_text(docs.back(), text);
  };
  add("generated.sdlxliff", engine::test_support::make_document(200));
  add("varied.sdlxliff", engine::test_support::make_varied_document(300));
  add("no-languages.sdlxliff", "<xliff><file><body></body></file></xliff>");
  add("invalid.sdlxliff", "<xliff>\xff</xliff>");
  for (const fs::path& dir : {kDocumentFixtures, fs::path(LINVO_SOURCE_DIR) / "engine/tests/fixtures",
                             fs::path("/work/shared/realworld")}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".sdlxliff") docs.push_back(e.path());
  }
  for (std::size_t min_piece : {std::size_t(1) << 30, std::size_t(512)}) {
    engine::test_support::MinPieceBytes pieces(min_piece);
    for (const fs::path& doc : docs) {
      SCOPED_TRACE(doc.string() + (min_piece < 1024 ? " in pieces" : " whole"));
      auto opened = documents::open_sdlxliff_document(env.config, doc.string());
      auto text = documents::open_sdlxliff_document_json(env.config, doc.string());
      ASSERT_EQ(text.ok(), opened.ok());
      if (!opened) {
        EXPECT_EQ(text.error(), opened.error());
        continue;
      }
      auto want = shell::reply_json(documents::opened_document_to_value(*opened));
      ASSERT_OK(want);
      EXPECT_EQ(*text, *want);
    }
  }
  const std::string missing = (env.docs / "none.sdlxliff").string();
  EXPECT_EQ(documents::open_sdlxliff_document_json(env.config, missing).error().rfind("读取失败: ", 0), 0u);
}

// The plain save as it was made before its passes were joined: two copies of the texts without
// their targets compared, unlock, write and levels in turn, then the revision definitions and the
// well-formedness check. Gives the bytes the save must write, or its error.
bool former_same_outside_targets(std::string_view copy, std::string_view document) {
  auto cut = [](std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (const engine::ElementSpan& t : engine::find_target_elements(text, base::Utf8::trusted)) {
      out.append(text.substr(at, t.content_start - at));
      at = t.content_end;
    }
    out.append(text.substr(at));
    return out;
  };
  return cut(copy) == cut(document);
}

base::Result<std::string> former_save(const std::string& base, const std::string& current, const Json& trans,
                                      const std::optional<Json>& conf, const std::vector<std::string>& unlocked_mids) {
  const bool from_backup = former_same_outside_targets(base, current);
  if (!from_backup && !documents::same_units_and_sources(base, current)) return base::Error{"BACKUP_MISMATCH"};
  const std::string& origin = from_backup ? base : current;
  std::set<std::string> unlock(unlocked_mids.begin(), unlocked_mids.end());
  auto now_locked = engine::extract_locked_mids(current, base::Utf8::trusted);
  for (auto& m : engine::extract_locked_mids(origin, base::Utf8::trusted))
    if (std::find(now_locked.begin(), now_locked.end(), m) == now_locked.end()) unlock.insert(m);
  std::string unlocked;
  if (!unlock.empty()) unlocked = engine::patch_unlock_segs(origin, unlock, base::Utf8::trusted);
  auto written = engine::patch_write_targets(unlock.empty() ? std::string_view(origin) : std::string_view(unlocked),
                                             trans, base::Utf8::trusted);
  if (!written) return written;
  std::string text = std::move(written).value();
  if (conf && conf->is_object() && !conf->empty()) text = engine::patch_set_seg_conf(text, *conf, base::Utf8::trusted);
  if (auto carried = engine::carry_rev_defs_into(text, current); !carried) return std::move(carried).take_error();
  if (auto wf = engine::xml_well_formed(text); !wf.ok && engine::xml_well_formed(origin, base::Utf8::trusted).ok)
    return base::Error{"SAVE_NOT_WELL_FORMED"};
  return text;
}


// Whether a save wrote the bytes it was to write; where they first differ when not.
::testing::AssertionResult same_bytes(const std::string& saved, const std::string& want) {
  if (saved == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "first difference at byte "
                                       << std::mismatch(saved.begin(), saved.end(), want.begin(), want.end()).first -
                                              saved.begin();
}

// The roads a save can take: the texts read in one piece or in many, whole or in windows.
const struct SaveRoad {
  std::size_t min_piece;
  std::size_t window;
  const char* what;
} kSaveRoads[] = {
    {std::size_t(1) << 30, 0, " whole"},
    {std::size_t(512), 0, " in pieces"},
    {std::size_t(1) << 30, 2048, " in windows"},
    {std::size_t(512), 2048, " in windows and pieces"},
    {std::size_t(512), std::size_t(1) << 30, " in one window, in pieces"},
};

// The save writes the bytes the former save wrote, on generated and varied documents (with CR LF
// and LF line ends), fixtures and real files, in one piece and in many, read and rewritten whole
// and in windows of a few units: a first save of every target with levels and unlocks, a second
// one from a document that now differs from its pristine copy outside the targets, one whose
// translations carry definition markup, and refused ones.
TEST(DocumentSaveBytes, SameBytesAsTheFormerSave) {
  DocsEnv env;
  std::vector<std::pair<std::string, std::string>> docs = {
      {"generated.sdlxliff", engine::test_support::make_document(200)},
      {"varied.sdlxliff", engine::test_support::make_varied_document(300)},
      {"varied-lf.sdlxliff", engine::normalize_newlines(engine::test_support::make_varied_document(300))},
  };
  // A document cut short after a unit, as a copy stopped midway: every save of it is let through
  // (it cannot be made worse), the windows leaving the verdict to the whole road.
  {
    const std::string whole = engine::test_support::make_document(200);
    docs.emplace_back("cut-short.sdlxliff", whole.substr(0, whole.rfind("</trans-unit>") + 13));
  }
  // Real files kept outside the repository; LINVO_REALWORLD_DIR in the environment names another
  // folder of them.
  const char* elsewhere = std::getenv("LINVO_REALWORLD_DIR");
  for (const fs::path& dir : {kDocumentFixtures, fs::path(LINVO_SOURCE_DIR) / "engine/tests/fixtures",
                             elsewhere ? fs::path(elsewhere) : fs::path(LINVO_REALWORLD_DIR)}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".sdlxliff" && e.path().filename().string().find(".saved.") == std::string::npos)
        docs.emplace_back(e.path().filename().string(), read_text(e.path()));
  }
  for (const auto& road : kSaveRoads) {
    engine::test_support::MinPieceBytes pieces(road.min_piece);
    SaveWindowBytes windows(road.window);
    for (const auto& [name, original] : docs) {
      SCOPED_TRACE(name + road.what);
      const fs::path doc = env.docs / name;
      std::error_code ec;
      fs::remove(doc.string() + ".orig.bak", ec);
      write_text(doc, original);
      std::vector<std::string> mids;
      for (const auto& s : engine::extract_segments_text(engine::normalize_newlines(original))) mids.push_back(s.mid);
      ASSERT_FALSE(mids.empty());
      struct Step {
        const char* what;
        Json trans;
        std::optional<Json> conf;
        std::vector<std::string> unlock;
      };
      std::vector<Step> steps(8);
      steps[0] = {"every target, levels and unlocks", Json::object(), Json::object(), {}};
      steps[1] = {"half the targets, from a document changed outside them", Json::object(), std::nullopt, {}};
      // Refused while no target holds definition markup (which the windows leave to the whole
      // road): the windows find the fault and the whole road words it.
      steps[2] = {"refused: an unclosed element in the last segment", Json{{mids.back(), "<g id=\"1\">x"}},
                  std::nullopt, {}};
      steps[3] = {"refused: a character XML forbids", Json{{mids[mids.size() / 2], "Word\x0B"}}, std::nullopt, {}};
      steps[4] = {"definition markup in a translation", Json::object(), Json{{mids[0], "Draft"}}, {}};
      steps[5] = {"refused: broken markup", Json{{mids[0], "a < b"}}, std::nullopt, {}};
      steps[6] = {"refused: broken markup in the last segment", Json{{mids.back(), "<b>x"}}, std::nullopt, {}};
      steps[7] = {"refused: a translation that is not a string", Json{{mids.back(), 5}}, std::nullopt, {}};
      const char* levels[] = {"Translated", "", "ApprovedSignOff", "Draft"};
      for (std::size_t i = 0; i < mids.size(); ++i) {
        steps[0].trans[mids[i]] = "Target " + mids[i] + " <g id=\"" + mids[i] + "\">x</g> 译";
        steps[0].conf->emplace(mids[i], levels[i % 4]);
        if (i % 3 == 1) steps[0].unlock.push_back(mids[i]);
        if (i % 2 == 0) steps[1].trans[mids[i]] = "Second " + mids[i];
        steps[4].trans[mids[i]] = i % 5 == 0 ? "See <sdl:seg id=\"" + mids[i] + "\"/>" : "Third " + mids[i];
      }
      for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        const std::string before = read_text(doc);
        const fs::path backup = doc.string() + ".orig.bak";
        const std::string base = engine::normalize_newlines(fs::exists(backup) ? read_text(backup) : before);
        auto want = former_save(base, engine::normalize_newlines(before), st.trans, st.conf, st.unlock);
        auto got = documents::save_plain(env.config, doc.string(), st.trans, st.conf, st.unlock);
        ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
        if (!want) {
          EXPECT_EQ(got.error().rfind(want.error(), 0), 0u) << got.error();
          EXPECT_EQ(read_text(doc), before);
          continue;
        }
        EXPECT_TRUE(same_bytes(read_text(doc), *want));
      }
    }
  }
}

// A save after review fixes hands back targets with tracked changes whose definitions only the
// document's header holds: written in windows, it gives the former save's bytes, definitions
// included.
TEST(DocumentSaveBytes, SameBytesAfterReviewFixesInWindows) {
  DocsEnv env;
  SaveWindowBytes windows(64);  // a window for every unit
  const fs::path doc = env.docs / "reviewed.sdlxliff";
  write_text(doc, engine::normalize_newlines(read_text(kDocumentFixtures / "locked_crlf.sdlxliff")));
  ASSERT_OK(documents::save_plain(env.config, doc.string(), Json{{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}},
                                  std::nullopt, std::nullopt));
  auto roots = files::host_path_protected_roots(env.config);
  ASSERT_OK(roots);
  ASSERT_OK(documents::ensure_first_pass_baseline(*roots, doc.string()));
  ASSERT_OK(documents::apply_fixes(env.config, doc.string(), Json{{"1", "A better device."}}));
  const std::string before = read_text(doc);
  Json trans = Json::object();
  for (const auto& s : engine::extract_segments_text(before)) trans[s.mid] = s.tgt;
  ASSERT_NE(trans["1"].get<std::string>().find("x-sdl-added"), std::string::npos);
  trans["3"] = "Has <g id=\"5\">bold</g> words.";
  const Json conf{{"3", "Translated"}};
  auto want = former_save(engine::normalize_newlines(read_text(doc.string() + ".orig.bak")), before, trans, conf, {});
  ASSERT_OK(want);
  ASSERT_NE(want->find("x-sdl-added"), std::string::npos);
  ASSERT_OK(documents::save_plain(env.config, doc.string(), trans, conf, std::nullopt));
  EXPECT_EQ(read_text(doc), *want);
}

// A save that rewrites the text it rebuilds from as its first pass reads it (the pristine copy on
// the first save, the document once a level or an unlock is set there) writes the bytes of the
// save that reads that text again and of the former save, and refuses what they refuse, whether
// it guessed the side it rebuilds from or not: on a generated document and a varied one (tracked
// changes with their definitions, CR LF line ends), edits at the start, in the middle and at the
// end, of tags and of entities, a tracked change handed back, levels and unlocks, in windows of a
// few units and in one. Every file a save reports as written is well-formed to xmllint too.
TEST(DocumentSaveBytes, RewriteAsReadWritesTheSecondPassBytes) {
  const bool have_xmllint = std::system("command -v xmllint >/dev/null 2>&1") == 0;
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"generated.sdlxliff", engine::test_support::make_document(200)},
      {"varied.sdlxliff", engine::test_support::make_varied_document(300)},
  };
  for (const auto& road : kSaveRoads) {
    if (road.window == 0) continue;  // the whole road reads no windows
    engine::test_support::MinPieceBytes pieces(road.min_piece);
    SaveWindowBytes windows(road.window);
    for (const auto& [name, original] : docs) {
      SCOPED_TRACE(name + road.what);
      DocsEnv env;
      // The same saves on two files: one on each road.
      const fs::path on = env.docs / ("on-" + name), off = env.docs / ("off-" + name);
      write_text(on, original);
      write_text(off, original);
      const auto segs = engine::extract_segments_text(engine::normalize_newlines(original));
      ASSERT_GE(segs.size(), 3u);
      const std::string first = segs.front().mid, middle = segs[segs.size() / 2].mid, last = segs.back().mid;
      std::string tracked = middle;
      std::vector<std::string> locked;
      for (const auto& s : segs) {
        if (s.tgt.find("x-sdl-added") != std::string::npos && tracked == middle) tracked = s.mid;
        if (s.locked) locked.push_back(s.mid);
      }
      ASSERT_GE(locked.size(), 3u);
      struct Step {
        const char* what;
        std::map<std::string, std::string> edits;  // the rest of the targets sent back as they are
        std::optional<Json> conf;
        std::vector<std::string> unlock;
        bool second_pass;  // whether the save on the road on reads its text again
        bool put_back = false;  // the document first put back as its copy, as another program could
      };
      const std::vector<Step> steps = {
          {"the first save, an edit at the start", {{first, "Edited at the start"}}, std::nullopt, {}, false},
          {"tags in the middle", {{middle, "Edited <g id=\"" + middle + "\">bold</g> text<x id=\"e\"/>"}},
           std::nullopt, {}, false},
          {"entities at the end, with its level and an unlock", {{last, "A &amp; B &lt; C &#x4E2D; &quot;q&quot;"}},
           Json{{last, "Translated"}}, {locked[2]}, false},
          // The level and the unlock set before make the document differ from its copy outside the
          // targets: the save now rebuilds from the document.
          {"a tracked change handed back, and an unlock", {{tracked, "Kept <mrk mtype=\"x-sdl-comment\">c</mrk>"}},
           Json{{first, "Draft"}}, {locked[0]}, false},
          {"an edit at the start, from the document, and an unlock", {{first, "Edited again"}}, std::nullopt,
           {locked[1]}, false},
          {"refused: broken markup in the middle", {{middle, "a < b"}}, std::nullopt, {}, true},
          {"an edit at the end, from the document", {{last, "The last one"}}, Json{{last, "ApprovedSignOff"}}, {},
           false},
          // The save rebuilds from the copy again, which it guessed was the document.
          {"the document put back as its copy, an edit in the middle", {{middle, "Put back"}}, std::nullopt, {}, true,
           true},
          {"an edit at the end, from the copy again", {{last, "From the copy"}}, std::nullopt, {}, false},
      };
      for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.put_back)
          for (const fs::path& f : {on, off}) write_text(f, read_text(f.string() + ".orig.bak"));
        const std::string before = read_text(on);
        ASSERT_EQ(read_text(off), before);
        Json trans = Json::object();
        for (const auto& s : engine::extract_segments_text(engine::normalize_newlines(before))) trans[s.mid] = s.tgt;
        for (const auto& [mid, text] : st.edits) trans[mid] = text;
        const fs::path backup = on.string() + ".orig.bak";
        const std::string base = engine::normalize_newlines(fs::exists(backup) ? read_text(backup) : before);
        auto want = former_save(base, engine::normalize_newlines(before), trans, st.conf, st.unlock);
        base::Result<void> got_on = base::Error{"not run"}, got_off = base::Error{"not run"};
        std::size_t read_again = 0;  // by the save on the road on
        {
          RewriteAsReadRoad as_read(true);
          documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path&, std::size_t) {
            if (pass == "rewrite") ++read_again;
          });
          got_on = documents::save_plain(env.config, on.string(), trans, st.conf, st.unlock);
          documents::TEST_set_save_window_hook({});
        }
        {
          RewriteAsReadRoad as_read(false);
          got_off = documents::save_plain(env.config, off.string(), trans, st.conf, st.unlock);
        }
        ASSERT_EQ(got_on.ok(), want.ok()) << (got_on.ok() ? want.error() : got_on.error());
        ASSERT_EQ(got_off.ok(), want.ok()) << (got_off.ok() ? want.error() : got_off.error());
        // The road that was to be taken was taken.
        EXPECT_EQ(read_again > 0, st.second_pass);
        if (!want) {
          EXPECT_EQ(got_on.error(), got_off.error());
          EXPECT_EQ(got_on.error().rfind(want.error(), 0), 0u) << got_on.error();
          EXPECT_EQ(read_text(on), before);
          continue;
        }
        const std::string saved = read_text(on);
        EXPECT_TRUE(same_bytes(saved, *want));
        EXPECT_TRUE(read_text(off) == saved);
        if (have_xmllint) {
          EXPECT_EQ(std::system(("xmllint --noout '" + on.string() + "'").c_str()), 0);
        }
      }
      for (const auto& e : fs::directory_iterator(env.docs))
        EXPECT_EQ(e.path().filename().string().find(".linvo-save-"), std::string::npos) << e.path();
    }
  }
}

// A save whose write fails midway (the file size limit reached once the save has begun) reports
// the failure and leaves the document and its pristine copy as they were, with no temporary file
// behind, on every road: rewritten as the copy or the document is read, the copy read again, and
// the whole text; a save after it writes what it would have written.
TEST(DocumentSave, AWriteThatFailsMidwayLeavesTheDocumentWhole) {
  const std::string original = engine::test_support::make_document(200);
  const auto segs = engine::extract_segments_text(original);
  const struct {
    const char* what;
    std::size_t window;
    bool as_read;
    int saves_before;  // saves with a level before the failing one (none: it makes the copy)
  } cases[] = {
      {"the first save, rewritten as the copy is read", 2048, true, 0},
      {"rebuilt from the document, rewritten as it is read", 2048, true, 2},
      {"the copy read again to be rewritten", 2048, false, 0},
      {"the document read again to be rewritten", 2048, false, 2},
      {"the whole text", 0, true, 1},
  };
  struct sigaction ignore {}, former {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &former), 0);  // the write then fails with EFBIG
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SaveWindowBytes windows(c.window);
    RewriteAsReadRoad road(c.as_read);
    DocsEnv env;
    const fs::path doc = env.docs / "limited.sdlxliff";
    write_text(doc, original);
    for (int k = 0; k < c.saves_before; ++k)
      ASSERT_OK(documents::save_plain(env.config, doc.string(), Json{{segs[k].mid, "Earlier"}},
                                      Json{{segs[k].mid, "Translated"}}, std::nullopt));
    const std::string before = read_text(doc);
    const fs::path backup = doc.string() + ".orig.bak";
    const Json trans{{segs[1].mid, "Changed"}};
    auto want = former_save(engine::normalize_newlines(fs::exists(backup) ? read_text(backup) : before), before, trans,
                            std::nullopt, {});
    ASSERT_OK(want);
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    struct rlimit limited = unlimited;
    limited.rlim_cur = before.size() / 2;
    // Set once the save has begun (its pristine copy made); at once where no window is read.
    bool limit_set = false;
    auto limit = [&] {
      limit_set = true;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    };
    documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path&, std::size_t window) {
      if (!limit_set && pass == "read" && window == 1) limit();
    });
    if (c.window == 0) limit();
    const auto r = documents::save_plain(env.config, doc.string(), trans, std::nullopt, std::nullopt);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    documents::TEST_set_save_window_hook({});
    ASSERT_TRUE(limit_set);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::strerror(EFBIG));
    EXPECT_EQ(read_text(doc), before);
    EXPECT_EQ(read_text(backup), original);
    for (const auto& e : fs::directory_iterator(env.docs))
      EXPECT_EQ(e.path().filename().string().find(".linvo-save-"), std::string::npos) << e.path();
    ASSERT_OK(documents::save_plain(env.config, doc.string(), trans, std::nullopt, std::nullopt));
    EXPECT_EQ(read_text(doc), *want);
  }
  ASSERT_EQ(::sigaction(SIGXFSZ, &former, nullptr), 0);
}

// The comparison of a copy and a document outside their targets, made without copies, agrees
// with the comparison of the two texts with the targets' contents cut out.
TEST(DocumentSaveBytes, OutsideTargetsComparedWithoutCopies) {
  const std::string doc = engine::normalize_newlines(engine::test_support::make_varied_document(60));
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string t = doc;
    if (auto at = t.find(from); at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"the same text", doc},
      {"a target's content changed", edited("the first part</g> is connected", "another part</g>")},
      {"a target emptied", edited("A <mrk mtype=\"x-sdl-comment\"", "<mrk mtype=\"x-sdl-comment\"")},
      {"a definition changed", edited("conf=\"Draft\"", "conf=\"Translated\"")},
      {"a target's start tag changed", edited("<target>", "<target state=\"new\">")},
      {"a source changed", edited("第一部件", "第二部件")},
      {"text added at the end", doc + "\n"},
      {"text cut at the end", doc.substr(0, doc.size() - 1)},
      {"a target added where there was none", edited("</seg-source>\n<sdl:seg-defs>", "</seg-source>\n<target>x</target><sdl:seg-defs>")},
      {"empty", ""},
  };
  // The comparison in windows of a unit each (copies of the windows, let go once fed), the two
  // sides fed in step or one whole before the other.
  auto windows_of = [](std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t close = text.find("</trans-unit>", at);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 13;
      out.emplace_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  };
  using Side = documents::ComparisonInWindows::Side;
  auto in_windows = [&](std::string_view copy, std::string_view document, bool in_step) {
    documents::ComparisonInWindows c;
    const std::vector<std::string> a = windows_of(copy), b = windows_of(document);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      for (const auto& [side, ws] : {std::pair{Side::copy, &a}, std::pair{Side::document, &b}}) {
        if (!in_step && side == Side::document) continue;
        if (i < ws->size()) {
          std::string w = (*ws)[i];
          c.feed(side, w, documents::outline_of(w));
        }
      }
    }
    if (!in_step)
      for (std::string w : b) c.feed(Side::document, w, documents::outline_of(w));
    return std::pair{c.same_outside_targets(), c.same_units_and_sources()};
  };
  for (const auto& [what, other] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(documents::same_outside_targets(doc, other), former_same_outside_targets(doc, other));
    EXPECT_EQ(documents::same_outside_targets(other, doc), former_same_outside_targets(other, doc));
    for (bool in_step : {true, false}) {
      SCOPED_TRACE(in_step ? "in windows, in step" : "in windows, the copy first");
      for (const auto& [a, b] : {std::pair{std::string_view(doc), std::string_view(other)}, std::pair{std::string_view(other), std::string_view(doc)}}) {
        const auto [outside, units] = in_windows(a, b, in_step);
        EXPECT_EQ(outside, former_same_outside_targets(a, b));
        EXPECT_EQ(units, documents::same_units_and_sources(a, b));
      }
    }
  }
  EXPECT_TRUE(documents::same_outside_targets("", ""));
}

// A file another program changes while a save reads it (truncated, grown, rewritten in place, or
// replaced by another file) is read through a descriptor, never mapped: the save is refused with
// an error, no signal, and writes nothing; the document stays as it was or as the other program
// left it, and no temporary file is left behind. The change is made between two windows of the
// first pass over both files, or of the second over the text the save rebuilds from; a change in
// place of a stretch already read is refused on both roads, also where the text rebuilt from is
// read once (rewritten as it is read), and on both sides rebuilt from.
TEST(DocumentSave, AFileChangedWhileSavingIsRefused) {
  DocsEnv env;
  SaveWindowBytes windows(2048);
  const std::string original = engine::test_support::make_document(200);
  const fs::path doc = env.docs / "changing.sdlxliff";
  const fs::path backup = doc.string() + ".orig.bak";
  std::vector<std::string> mids;
  for (const auto& s : engine::extract_segments_text(original)) mids.push_back(s.mid);
  auto truncate = [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); };
  auto grow = [](const fs::path& f) { write_text(f, read_text(f) + "<!-- more -->\n"); };
  // The same size, one byte other: the first source from `from` on changes.
  auto change_a_byte_in_place = [](const fs::path& f, std::size_t from) {
    std::string t = read_text(f);
    const std::size_t at = t.find("<seg-source>", from);
    ASSERT_NE(at, std::string::npos);
    t[at + 1] = 'S';
    FILE* out = std::fopen(f.c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(t.data(), 1, t.size(), out), t.size());
    std::fclose(out);
  };
  // The bytes of a window the save has read change.
  auto rewrite_in_place = [&](const fs::path& f) { change_a_byte_in_place(f, fs::file_size(f) / 4); };
  // The first unit changes, which the save has read: on a later tick of the file clock than the
  // file's last change, as a change after the save began is.
  auto rewrite_read_stretch_in_place = [&](const fs::path& f) {
    struct stat was {};
    ASSERT_EQ(::stat(f.c_str(), &was), 0);
    const fs::path probe = f.string() + ".clock";
    for (struct stat now {};;) {
      write_text(probe, "");
      ASSERT_EQ(::stat(probe.c_str(), &now), 0);
      if (std::pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) > std::pair(was.st_ctim.tv_sec, was.st_ctim.tv_nsec)) break;
    }
    fs::remove(probe);
    change_a_byte_in_place(f, 0);
  };
  auto replace = [](const fs::path& f) {
    const fs::path other = f.string() + ".other";
    write_text(other, read_text(f));
    fs::rename(other, f);
  };
  const struct {
    const char* what;
    bool document_changed_before;  // a level set by an earlier save: the document is rebuilt from
    std::string_view pass;
    bool the_document;  // else the pristine copy
    std::size_t window;
    std::function<void(const fs::path&)> change;
    // Whether the save rewrites the text it rebuilds from as its first pass reads it: a save reads
    // that text a second time only when it did not; with that road off, every save does.
    std::vector<bool> as_read;
  } cases[] = {
      {"the pristine copy truncated while both are read", false, "read", false, 2, truncate, {true}},
      {"the document truncated while both are read", false, "read", true, 2, truncate, {true}},
      {"the document grown while both are read", false, "read", true, 1, grow, {true}},
      {"the pristine copy truncated while it is rebuilt from", false, "rewrite", false, 2, truncate, {false}},
      {"the pristine copy rewritten in place before it is read again", false, "rewrite", false, 0, rewrite_in_place,
       {false}},
      {"the document truncated while it is rebuilt from", true, "rewrite", true, 2, truncate, {false}},
      {"the document rewritten in place before it is read again", true, "rewrite", true, 0, rewrite_in_place, {false}},
      {"the pristine copy rewritten in place where both were read", false, "read", false, 2,
       rewrite_read_stretch_in_place, {true, false}},
      {"the document rewritten in place where both were read, rebuilt from it", true, "read", true, 2,
       rewrite_read_stretch_in_place, {true, false}},
      {"the document replaced by another file while both are read", false, "read", true, 2, replace, {true, false}},
      {"the pristine copy replaced by another file while both are read", false, "read", false, 2, replace,
       {true, false}},
  };
  for (const auto& c : cases) for (const bool as_read : c.as_read) {
    SCOPED_TRACE(std::string(c.what) + (as_read ? ", rewritten as read" : ", read again"));
    RewriteAsReadRoad road(as_read);
    std::error_code ec;
    fs::remove(backup, ec);
    write_text(doc, original);
    if (c.document_changed_before)
      ASSERT_OK(documents::save_plain(env.config, doc.string(), Json{{mids[1], "Earlier"}}, Json{{mids[1], "Translated"}},
                                      std::nullopt));
    // The first save copies the document as its pristine copy before reading.
    const fs::path changed = c.the_document ? doc : backup;
    bool made = false;
    std::size_t read_again = 0;
    std::string document_then;
    documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path& file, std::size_t window) {
      if (pass == "rewrite") ++read_again;
      if (made || pass != c.pass || file != changed || window != c.window) return;
      made = true;
      c.change(file);
      document_then = read_text(doc);
    });
    const std::string before = read_text(doc);
    const auto r = documents::save_plain(env.config, doc.string(), Json{{mids[0], "Changed"}}, std::nullopt, std::nullopt);
    documents::TEST_set_save_window_hook({});
    ASSERT_TRUE(made);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("SAVE_FILE_CHANGED: 「" + changed.filename().string() + "」", 0), 0u) << r.error();
    // The road meant was taken: rewritten as read, the text is never read again.
    if (as_read) {
      EXPECT_EQ(read_again, 0u);
    }
    // Nothing written over the document: it holds what it held, or what the other program left.
    EXPECT_EQ(read_text(doc), c.the_document ? document_then : before);
    for (const auto& e : fs::directory_iterator(env.docs))
      EXPECT_EQ(e.path().filename().string().find(".linvo-save-"), std::string::npos) << e.path();
  }
}

// A document with a byte that is not UTF-8 anywhere (its header, a unit in the middle, the last
// unit; LF or CR LF line ends) is refused on every road, whichever window and piece holds the
// byte. Nothing is written.
TEST(DocumentSave, ADocumentNotUtf8IsRefusedOnEveryRoad) {
  DocsEnv env;
  const std::string lf = engine::normalize_newlines(engine::test_support::make_varied_document(120));
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto with_bad_byte = [](std::string text, std::size_t near) {
    const std::size_t at = text.find("<target>", near);
    text.insert(at == std::string::npos ? text.find("<xliff") + 1 : at + 8, "\xC3(");
    return text;
  };
  const struct {
    const char* what;
    std::string text;
  } docs[] = {
      {"in the header", [&] {
         std::string t = lf;
         t.insert(t.find("<file") + 1, "\xFF");
         return t;
       }()},
      {"in a unit in the middle", with_bad_byte(lf, lf.size() / 2)},
      {"in the last unit", with_bad_byte(lf, lf.rfind("<trans-unit"))},
      {"in a unit in the middle, CR LF", with_bad_byte(crlf, crlf.size() / 2)},
      {"in the last unit, CR LF", with_bad_byte(crlf, crlf.rfind("<trans-unit"))},
  };
  const fs::path doc = env.docs / "bytes.sdlxliff";
  for (const auto& road : kSaveRoads) {
    engine::test_support::MinPieceBytes pieces(road.min_piece);
    SaveWindowBytes windows(road.window);
    for (const auto& d : docs) {
      SCOPED_TRACE(std::string(d.what) + road.what);
      std::error_code ec;
      fs::remove(doc.string() + ".orig.bak", ec);
      write_text(doc, d.text);
      const auto r = documents::save_plain(env.config, doc.string(), Json{{"1", "Changed"}}, std::nullopt, std::nullopt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
      EXPECT_EQ(read_text(doc), d.text);
      for (const auto& e : fs::directory_iterator(env.docs))
        EXPECT_EQ(e.path().filename().string().find(".linvo-save-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(Documents, PlainSaveRebuildsFromThePristineCopy) {
  ASSERT_TRUE(save({{"3", "Text with <g id=\"5\">bold</g>."}, {"1", "One device."}}).ok());
  const fs::path backup = doc.string() + ".orig.bak";
  EXPECT_EQ(read_text(backup), original);
  auto segs = segments();
  EXPECT_EQ(target_of(segs, "1"), "One device.");
  EXPECT_EQ(target_of(segs, "3"), "Text with <g id=\"5\">bold</g>.");
  EXPECT_EQ(read_text(doc).find('\r'), std::string::npos);
  // A second save starts from the backup again: what it does not carry returns to the backup's.
  ASSERT_TRUE(save({{"3", "Only three."}}).ok());
  EXPECT_EQ(read_text(backup), original);
  segs = segments();
  EXPECT_EQ(target_of(segs, "1"), "A device.");
  EXPECT_EQ(target_of(segs, "3"), "Only three.");
  ASSERT_TRUE(save(Json::object()).ok());
  EXPECT_EQ(target_of(segments(), "3"), "");
}

TEST_F(Documents, UnlocksSurviveAndLevelsAreSet) {
  ASSERT_TRUE(save({{"2", "Unlocked now."}}, Json{{"1", "Translated"}}, std::vector<std::string>{"2"}).ok());
  auto segs = segments();
  EXPECT_FALSE(segs[1].locked);
  EXPECT_EQ(segs[1].tgt, "Unlocked now.");
  EXPECT_EQ(segs[0].conf, "Translated");
  ASSERT_TRUE(save({{"1", "x"}}).ok());
  segs = segments();
  EXPECT_FALSE(segs[1].locked);          // unlocked by the earlier save
  // The document's definitions differ from the backup's now, so the save works on the document
  // as it is: a level set earlier is not reverted.
  EXPECT_EQ(segs[0].conf, "Translated");
}

TEST_F(Documents, AFailedSaveLeavesTheDocumentAsItWas) {
  struct Case {
    Json trans;
    std::string error_prefix;
  } cases[] = {
      {{{"1", 5}}, "translation for mid 1 must be a string, got 5"},
      {{{"1", "a < b"}}, "SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(段 1,字节 "},
      {{{"3", "<g id=\"5\">open"}}, "SAVE_NOT_WELL_FORMED:"},
      {{{"1", "&nbsp;"}}, "SAVE_NOT_WELL_FORMED:"},
      // Characters an XML reader refuses: the refusal names the segment.
      {{{"3", "Word\x0B" "break"}}, "SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(段 3,字节 "},
      {{{"1", std::string("nul\0", 4)}}, "SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(段 1,"},
      {{{"1", "\xEF\xBF\xBE"}}, "SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(段 1,"},
      {{{"1", "a ]]> b"}}, "SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(段 1,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trans.dump());
    auto r = save(c.trans);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_EQ(read_text(doc), original);
  }
  for (const auto& e : fs::directory_iterator(env.docs))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Documents, SaveGuards) {
  const std::string side = doc.string() + ".orig.bak";
  EXPECT_EQ(documents::save_plain(env.config, side, Json::object(), std::nullopt, std::nullopt).error().rfind("HOST_PATH_IN_LINVO_TREE: 目标是灵沃随文数据(`.orig.bak`", 0), 0u);
  fs::create_symlink(doc, env.docs / "link.sdlxliff");
  EXPECT_EQ(documents::save_plain(env.config, (env.docs / "link.sdlxliff").string(), Json::object(), std::nullopt, std::nullopt).error(),
            "HOST_PATH_IN_LINVO_TREE: 目的地是软链(可能指向灵沃自管面),直写会写穿,拒绝");
  // A backup that is a link is refused too, and nothing is written.
  fs::create_symlink(env.docs / "elsewhere", side);
  EXPECT_EQ(save(Json::object()).error(), "HOST_PATH_IN_LINVO_TREE: 目的地是软链(可能指向灵沃自管面),直写会写穿,拒绝");
  EXPECT_EQ(read_text(doc), original);
}

TEST_F(Documents, VerifyAgainstTheBackupWhenThereIsOne) {
  // Segment 3 has a tag in its source and an empty target.
  auto alone = documents::verify_file(env.config, doc.string());
  ASSERT_OK(alone);
  EXPECT_FALSE(alone->passed);
  EXPECT_TRUE(alone->wellFormed);
  ASSERT_EQ(alone->tagMismatch.size(), 1u);
  EXPECT_EQ(alone->tagMismatch[0].mid, "3");
  EXPECT_TRUE(alone->lockedChanged.empty());
  ASSERT_TRUE(save({{"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  EXPECT_TRUE(documents::verify_file(env.config, doc.string())->passed);
  // Change the locked segment behind the workbench's back: only a verify with the backup sees it.
  std::string text = read_text(doc);
  auto pos = text.find("Locked segment.");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 15, "Tampered.");
  write_text(doc, text);
  auto with = documents::verify_file(env.config, doc.string());
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->lockedChanged, std::vector<std::string>{"2"});
  EXPECT_EQ(documents::verify_file(env.config, doc.string() + ".draft.json").error().rfind("HOST_PATH_IN_LINVO_TREE: 目标是灵沃随文数据(`.draft.json`", 0), 0u);
}

TEST_F(Documents, ExportCopiesTheSavedBytes) {
  ASSERT_TRUE(save({{"1", "Exported."}}).ok());
  fs::path out = env.docs / "out" / "final.sdlxliff";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(documents::export_target(env.config, doc.string(), out.string()).ok());
  EXPECT_EQ(read_text(out), read_text(doc));
  EXPECT_EQ(documents::export_target(env.config, doc.string(), (env.docs / "x.orig.bak").string()).error().rfind("HOST_PATH_IN_LINVO_TREE:", 0), 0u);
  EXPECT_EQ(documents::export_target(env.config, doc.string(), (env.docs / "nowhere" / "x").string()).error().rfind("HOST_PATH_PARENT_UNRESOLVED:", 0), 0u);
}

TEST_F(Documents, ExportKeepsTheTargetsModeAndRefusesAReadOnlyTarget) {
  ASSERT_TRUE(save({{"1", "Exported."}}).ok());
  const fs::path out = env.docs / "final.sdlxliff";
  write_text(out, "old");
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(documents::export_target(env.config, doc.string(), out.string()).ok());
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(out, fs::perms::owner_read);
  auto r = documents::export_target(env.config, doc.string(), out.string());
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Permission denied");
}

TEST_F(Documents, WhatIsNotARegularFileHasNoFingerprint) {
  const fs::path fifo = env.docs / "pipe.sdlxliff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = documents::file_fingerprint(env.config, fifo.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "不是常规文件");
  EXPECT_FALSE(documents::file_fingerprint(env.config, env.docs.string()).ok());  // a folder
}

TEST_F(Documents, AConfirmationLevelHoldingXmlCharactersIsRefused) {
  const std::string before = read_text(doc);
  for (const char* level : {"Translated\" locked=\"true", "A<B", "R&D"}) {
    SCOPED_TRACE(level);
    auto r = documents::save_plain(env.config, doc.string(), Json{{"1", "Saved."}}, Json{{"1", level}}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("SAVE_CONF_INVALID: 段 1 ", 0), 0u) << r.error();
    EXPECT_EQ(read_text(doc), before);
  }
}

TEST_F(Documents, FirstPassBaselineIsTakenOnce) {
  auto roots = files::host_path_protected_roots(env.config);
  ASSERT_TRUE(roots.ok());
  auto r = documents::ensure_first_pass_baseline(*roots, doc.string());
  ASSERT_OK(r);
  EXPECT_EQ(*r, doc.string());
  ASSERT_TRUE(save({{"1", "changed"}}).ok());
  ASSERT_TRUE(documents::ensure_first_pass_baseline(*roots, doc.string()).ok());
  EXPECT_EQ(read_text(doc.string() + ".firstpass.bak"), original);
}

TEST_F(Documents, ReviewFixesAreTrackedChanges) {
  auto none = documents::apply_fixes(env.config, doc.string(), Json{{"1", "x"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "缺少 first-pass 基线,请先运行二审");
  ASSERT_TRUE(save({{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  auto roots = files::host_path_protected_roots(env.config);
  ASSERT_TRUE(documents::ensure_first_pass_baseline(*roots, doc.string()).ok());

  Json fixes = {{"1", "A better device."},
                {"2", "not allowed"},
                {"3", {{"target", "Has <g id=\"5\">bold</g> words."}, {"baseTarget", "what the reviewer saw"}}},
                {"4", 7}};
  auto r = documents::apply_fixes(env.config, doc.string(), fixes);
  ASSERT_OK(r);
  EXPECT_EQ(r->applied, std::vector<std::string>{"1"});
  EXPECT_EQ(r->dropped_locked, std::vector<std::string>{"2"});
  EXPECT_EQ(r->dropped_stale, std::vector<std::string>{"3"});
  EXPECT_TRUE(r->verify.passed);
  std::string tracked = read_text(doc);
  EXPECT_NE(tracked.find("x-sdl-added"), std::string::npos);
  EXPECT_NE(tracked.find("灵沃二审"), std::string::npos);
  // Each run carries the whole set of accepted fixes: fewer fixes withdraw the earlier marks.
  ASSERT_TRUE(documents::apply_fixes(env.config, doc.string(), Json::object()).ok());
  EXPECT_EQ(read_text(doc).find("x-sdl-added"), std::string::npos);
  // A fix that would touch the source's tag is skipped, not written.
  auto touch = documents::apply_fixes(env.config, doc.string(), Json{{"3", "No tag any more."}});
  ASSERT_OK(touch);
  EXPECT_EQ(touch->skipped, std::vector<std::string>{"3"});
  // A result that fails verification leaves the document alone, and the refusal names the segment.
  const std::string before = read_text(doc);
  auto refused = documents::apply_fixes(env.config, doc.string(), Json{{"1", "Word\x0B" "break"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("应用后校验未通过,未写回:良构false 标签0 锁定0 修订true(段 1,字节 ", 0), 0u)
      << refused.error();
  EXPECT_EQ(read_text(doc), before);
  for (const auto& e : fs::directory_iterator(env.docs)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // Tracked changes of another author in the segment to fix are refused.
  std::string foreign = tracked;
  for (std::size_t p = foreign.find("author=\"灵沃二审\""); p != std::string::npos; p = foreign.find("author=\"灵沃二审\""))
    foreign.replace(p, std::string("author=\"灵沃二审\"").size(), "author=\"Other\"");
  write_text(doc, foreign);
  auto again = documents::apply_fixes(env.config, doc.string(), Json{{"1", "Again."}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "基线异常:这些段已含跟踪修订 [\"1\"]");
  EXPECT_EQ(read_text(doc), foreign);
}

TEST_F(Documents, Fingerprints) {
  EXPECT_EQ(documents::draft_fingerprint({}), "cbf29ce484222325");
  EXPECT_NE(documents::draft_fingerprint({{"ab", ""}}), documents::draft_fingerprint({{"a", "b"}}));
  EXPECT_EQ(documents::draft_fingerprint({{"a", "b"}}), documents::segments_fingerprint({{"a", "b"}}));
  EXPECT_EQ(documents::draft_fingerprint({{"a", "b"}}).size(), 16u);
  auto f1 = documents::file_fingerprint(env.config, doc.string());
  ASSERT_OK(f1);
  EXPECT_EQ(f1->substr(0, f1->find(':')), std::to_string(original.size()));
  // Same size, later time: a different fingerprint; time set back: the same one.
  auto t0 = fs::last_write_time(doc);
  std::string same_size = original;
  same_size[same_size.size() - 3] = 'X';
  write_text(doc, same_size);
  fs::last_write_time(doc, t0 + std::chrono::seconds(2));
  EXPECT_NE(*documents::file_fingerprint(env.config, doc.string()), *f1);
  fs::last_write_time(doc, t0);
  EXPECT_EQ(*documents::file_fingerprint(env.config, doc.string()), *f1);
}

// A large document so that a save takes long enough to be interrupted at many points.
std::string big_document(int units) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xliff xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\" "
      "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n<file source-language=\"zh-CN\" "
      "target-language=\"en-US\"><body>\n";
  for (int i = 1; i <= units; ++i) {
    std::string m = std::to_string(i);
    s += "<trans-unit id=\"" + m + "\"><seg-source><mrk mtype=\"seg\" mid=\"" + m + "\">源文本第" + m +
         "段，包括若干技术特征。</mrk></seg-source><target><mrk mtype=\"seg\" mid=\"" + m +
         "\"></mrk></target><sdl:seg-defs><sdl:seg id=\"" + m + "\"/></sdl:seg-defs></trans-unit>\n";
  }
  return s + "</body></file></xliff>\n";
}

Json all_targets(int units, const std::string& word) {
  Json t = Json::object();
  for (int i = 1; i <= units; ++i) t[std::to_string(i)] = word + " number " + std::to_string(i) + " with some length.";
  return t;
}

TEST_F(Documents, AKilledSaveLeavesTheOldOrTheNewDocument) {
  constexpr int kUnits = 600;
  const std::string fresh = big_document(kUnits);
  const Json ta = all_targets(kUnits, "Alpha"), tb = all_targets(kUnits, "Beta");
  write_text(doc, fresh);
  ASSERT_TRUE(save(ta).ok());
  const std::string text_a = read_text(doc);
  ASSERT_TRUE(save(tb).ok());
  const std::string text_b = read_text(doc);
  ASSERT_NE(text_a, text_b);
  const fs::path backup = doc.string() + ".orig.bak";

  // Kill points spread over about three saves' time, so that some runs complete a save or two.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(save(tb).ok());
  const int window_us = static_cast<int>(
      3 * std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  std::mt19937 rng(20260101);
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    bool first_save = run % 3 == 0;  // also interrupt the making of the pristine copy
    if (first_save) {
      fs::remove(backup);
      write_text(doc, fresh);
    }
    const std::string before = read_text(doc);
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      for (int i = 0;; ++i)
        if (!documents::save_plain(env.config, doc.string(), i % 2 ? tb : ta, std::nullopt, std::nullopt)) _exit(3);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, window_us)(rng)));
    ::kill(kid, SIGKILL);
    int status = 0;
    ::waitpid(kid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";
    std::string now = read_text(doc);
    EXPECT_TRUE(now == before || now == text_a || now == text_b) << "document of " << now.size() << " bytes; a " << text_a.size() << " b " << text_b.size() << " fresh " << fresh.size();
    if (fs::exists(backup)) {
      EXPECT_EQ(read_text(backup), fresh);
    }
  }
  // The temporary files of killed saves never stop a later save.
  ASSERT_TRUE(save(ta).ok());
  EXPECT_EQ(read_text(doc), text_a);
}

}  // namespace
}  // namespace linvo::app
