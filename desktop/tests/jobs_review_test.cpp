// The review job end to end against the fake provider and the fake local agent: units, batches,
// events, run-log entries, end rules, and the baseline that lets its fixes be applied afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>

#include "desktop/src/documents/documents.hpp"
#include "engine/src/accepted.hpp"
#include "desktop/src/jobs/review_job.hpp"
#include "desktop/tests/jobs_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::FakeReply;
using testing::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Replies are scripted, or a local agent is picked as the engine, before segments go through the
// job's start and run steps; the tests then compare the returned result, the events in the order
// sent, and the run-log entries stored under the job id. Findings come from `findings_for`, whose
// suggestions the last two tests hand to `documents::apply_fixes` to follow a fix into the
// document. The fixture works on a copied sample, while the real-files test builds a new
// environment for each file.
const fs::path kReviewFixtures = LINVO_FIXTURES_DIR;

// A JSON Lines reply with one finding per mid.
std::string findings_for(const std::vector<std::string>& mids) {
  // Each line ends in a newline, and an empty list gives an empty string: a reply that succeeds
  // and reports no findings.
  std::string out;
  for (const auto& m : mids)
    out += Json{{"mid", m}, {"severity", "error"}, {"rule", "术语"}, {"issue", "用词"}, {"suggestion", "Fixed " + m}}.dump() + "\n";
  return out;
}

// gtest builds a new fixture for each test, but cases looped inside one test share its events,
// registry and request counts.
class ReviewJobTest : public ::testing::Test {
 protected:
  // The job writes a backup beside the document, so it gets a copy and the fixture directory stays
  // unchanged.
  void SetUp() override {
    doc = jobs.env.docs / "claims.sdlxliff";
    fs::copy_file(kReviewFixtures / "two_segments.sdlxliff", doc);
  }
  jobs::ReviewJobInput input(std::vector<records::ReviewSeg> segs, std::uint64_t batch_size, llm::Engine engine = testing::jobs_api_engine()) {
    return testing::job_input<jobs::ReviewJobInput>("rev-1", doc.string(), std::move(segs), batch_size, std::move(engine));
  }
  base::Result<records::ReviewResult> run(jobs::ReviewJobInput in) {
    // Copied before `in` is moved into the start, because the preparer needs the engine
    // afterwards.
    const llm::Engine engine = in.engine;
    auto services = jobs.services();
    auto job = jobs::review_job_start(std::move(in), jobs.env.config, services);
    if (!job) return std::move(job).take_error();
    return jobs::review_job_run(std::move(*job), services, jobs.preparer(engine));
  }
  // Mids run from "1" to n and each source text differs, so no two of these segments merge and n
  // segments make n units.
  static std::vector<records::ReviewSeg> numbered(int n) {
    std::vector<records::ReviewSeg> out;
    for (int i = 1; i <= n; ++i) {
      const std::string s = std::to_string(i);
      out.push_back(records::ReviewSeg{s, "源" + s, "T" + s, "T" + s});
    }
    return out;
  }

  testing::JobsEnv jobs;
  FakeProvider provider;
  fs::path doc;
};

TEST_F(ReviewJobTest, DuplicatesAreReviewedOnceAndTheirFindingsReachEveryCopy) {
  provider.server().set_handler([](const testing::RecordedRequest&) { return FakeProvider::anthropic(findings_for({"1"})); });
  auto segs = numbered(3);
  // Differs from segment 1 only in surrounding blanks, so the four segments make three units: 1
  // (with 1b), 2 and 3. At batch size 2 that is two batches, {1, 2} and {3}.
  segs.insert(segs.begin() + 1, records::ReviewSeg{"1b", " 源1 ", "T1", "T1 "});
  auto r = run(input(segs, 2));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "done");
  // The handler names mid 1 in both replies, but batch two holds only unit 3, so its reply adds
  // nothing. The two findings are one for each copy.
  ASSERT_EQ(r->findings.size(), 2u);
  EXPECT_EQ(r->findings[0].mid, "1");
  EXPECT_EQ(r->findings[1].mid, "1b");

  // One opening progress event, then progress, findings, progress for each batch, then a closing
  // progress event: 1 + 2 * 3 + 1 = 8. Among the progress events alone, index 2 is therefore the
  // end of batch one.
  EXPECT_THAT(jobs.events.names(), ElementsAre("job-progress", "job-progress", "review-findings", "job-progress",
                                               "job-progress", "review-findings", "job-progress", "job-progress"));
  auto progress = jobs.events.of("job-progress");
  EXPECT_EQ(progress.front(), (Json{{"jobId", "rev-1"}, {"done", 0}, {"total", 3}, {"failed", 0}, {"phase", "starting"},
                                    {"currentBatch", 0}, {"totalBatches", 2}, {"findings", 0}}));
  // The page reads the keys in the record's order, not sorted.
  EXPECT_EQ(jobs.events.all().front().text,
            R"({"jobId":"rev-1","done":0,"total":3,"failed":0,"phase":"starting","currentBatch":0,"totalBatches":2,)"
            R"("findings":0})");
  // `done` counts units, not segments: batch one covered three segments but two units, while its
  // findings count both copies.
  EXPECT_EQ(progress[2]["done"], 2);
  EXPECT_EQ(progress[2]["findings"], 2);
  EXPECT_EQ(progress.back()["phase"], "summarizing");
  EXPECT_EQ(progress.back()["currentBatch"], 2);

  auto entries = jobs.runlog_entries("rev-1");
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e["kind"], "review");
    EXPECT_EQ(e["label"], "二审 " + std::to_string(std::stoull(e["id"].get<std::string>()) + 1));
    EXPECT_EQ(e["payload"]["prompt"]["user"]["text"], "");
  }
  const std::string logged = entries[0]["payload"]["prompt"]["system"]["text"];
  EXPECT_THAT(logged, HasSubstr("[1] zh: 源1"));
  EXPECT_EQ(logged.find("[1b]"), std::string::npos);
  EXPECT_FALSE(jobs.registry->contains("rev-1"));
}

TEST_F(ReviewJobTest, ALocalAgentReviewsAtMostSixUnitsPerBatch) {
  // Eight units at a requested size of 20 would fit one batch; the cap of six splits them into 1
  // to 6 and 7 to 8.
  llm::Engine engine{llm::Engine::Acp{LINVO_FAKE_ACP_AGENT, {}, 10, true}};
  auto r = run(input(numbered(8), 20, engine));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "done");
  EXPECT_EQ(jobs.events.of("job-progress").front()["totalBatches"], 2);
  auto entries = jobs.runlog_entries("rev-1");
  ASSERT_EQ(entries.size(), 2u);
  // The unit lines are looked for in the response, so this relies on the fake agent giving back
  // the prompt it was sent.
  const std::string first = entries[0]["payload"]["response"]["text"]["text"];
  EXPECT_THAT(first, HasSubstr("[6] zh"));
  EXPECT_EQ(first.find("[7] zh"), std::string::npos);
  EXPECT_THAT(entries[1]["payload"]["response"]["text"]["text"].get<std::string>(), HasSubstr("[8] zh"));
}

TEST_F(ReviewJobTest, AReviewWhoseEveryBatchFailsRejects) {
  provider.server().set_handler([](const testing::RecordedRequest&) { return FakeReply::json(500, R"({"e":1})"); });
  // Three units at size 2 make two batches and both get the 500; the job then returns an error,
  // not a result with a status.
  auto r = run(input(numbered(3), 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "二审失败:批审校失败:anthropic 500 Internal Server Error: {\"e\":1}");
  EXPECT_TRUE(jobs.events.of("review-findings").empty());
  EXPECT_NE(jobs.events.of("job-progress").back()["phase"], "summarizing");
  EXPECT_FALSE(jobs.registry->contains("rev-1"));
}

TEST_F(ReviewJobTest, OneFailedBatchIsAWarningAndTheJobGoesOn) {
  std::atomic<int> n{0};
  provider.server().set_handler([&](const testing::RecordedRequest&) {
    // `n++` yields the old value, so only the second call fails. A retry would be the third call
    // and succeed, so the counts below also show that a batch is tried once.
    return n++ == 1 ? FakeReply::json(500, "{}") : FakeProvider::anthropic(findings_for({}));
  });
  auto r = run(input(numbered(3), 1));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "done");
  EXPECT_THAT(r->warnings, ::testing::Contains(HasSubstr("批审校失败:anthropic 500")));
  auto last = jobs.events.of("job-progress").back();
  // A failed batch still counts towards `done`: three units done, one of them failed.
  EXPECT_EQ(last["done"], 3);
  EXPECT_EQ(last["failed"], 1);
}

TEST_F(ReviewJobTest, ACancelledReviewReturnsTheFindingsSoFar) {
  // The cancel arrives while batch `at` (1-based, of `count`) is in flight: that call ends at
  // once (the server never answers it), and the review keeps what the earlier batches found. In
  // the last batch no batch start follows to see the cancel, and the review is still cancelled;
  // a cancelled only batch is no failed review.
  for (const auto& [count, at] : {std::pair{3, 2}, std::pair{3, 3}, std::pair{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << at << " of " << count);
    std::atomic<int> calls{0};
    provider.server().set_handler([&](const testing::RecordedRequest&) {
      // The cancel is sent from inside the handler, so the request has surely arrived and the
      // batch is in flight.
      if (++calls == at) {
        llm::cancel_job(*jobs.registry, "rev-1");
        FakeReply silent;
        silent.hang = true;
        return silent;
      }
      return FakeProvider::anthropic(findings_for({"1"}));
    });
    // The server counts requests across all three cases, so each case checks the difference.
    const std::size_t before = provider.server().request_count();
    auto r = run(input(numbered(count), 1));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "cancelled");
    // With `at` 1 no earlier batch finished; otherwise batch one's finding for mid 1 is kept. The
    // request count then equals `at`: for {3, 2} the third batch is not sent.
    EXPECT_EQ(r->findings.empty(), at == 1);
    EXPECT_EQ(provider.server().request_count() - before, static_cast<std::size_t>(at));
    EXPECT_NE(jobs.events.of("job-progress").back()["phase"], "summarizing");
  }
}

TEST_F(ReviewJobTest, ADocumentThePathGuardsRefuseRejectsBeforeAnything) {
  struct Case {
    std::string name;
    fs::path path;
  };
  const std::vector<Case> cases = {{"missing", jobs.env.docs / "gone.sdlxliff"},
                                   {"inside the app data", jobs.env.app_data() / "settings.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file must exist, or the second case would be only another missing document.
    std::ofstream(jobs.env.app_data() / "settings.json") << "{}";
    auto in = input(numbered(1), 1);
    in.path = c.path.string();
    auto r = run(in);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(jobs.events.all().empty());
    EXPECT_FALSE(jobs.registry->contains("rev-1"));
    EXPECT_EQ(provider.server().request_count(), 0u);
  }
}

TEST_F(ReviewJobTest, AReviewTakesTheFirstPassBaselineSoThatItsFixesCanBeApplied) {
  provider.server().set_handler([](const testing::RecordedRequest&) { return FakeProvider::anthropic(findings_for({"1"})); });
  const std::string original = testing::read_text(doc);
  auto r = run(input({records::ReviewSeg{"1", "一种紧固装置，包括底座。", "A fastening device, comprising a base.",
                                "A fastening device, comprising a base."}},
                     1));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testing::read_text(doc.string() + ".firstpass.bak"), original);
  ASSERT_EQ(r->findings.size(), 1u);
  auto fixed = documents::apply_fixes(jobs.env.config, doc.string(), Json{{"1", r->findings[0].suggestion}});
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  EXPECT_EQ(fixed->applied, std::vector<std::string>{"1"});
}

TEST(ReviewJobRealWorld, AReviewThenApplyFixesWorksOnRealFiles) {
  const fs::path dir = LINVO_REALWORLD_DIR;
  if (dir.empty() || !fs::is_directory(dir)) GTEST_SKIP() << "no real-world files";
  // Counted so that a directory holding no .sdlxliff file fails at the end instead of passing with
  // nothing tested.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".sdlxliff") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++files;
    testing::JobsEnv jobs;
    FakeProvider provider;
    const fs::path doc = jobs.env.docs / e.path().filename();
    fs::copy_file(e.path(), doc);
    // The copy can take over a read-only mode from its source, and the fix has to be written into
    // it.
    fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write);
    auto segments = documents::open_sdlxliff(jobs.env.config, doc.string());
    ASSERT_TRUE(segments.ok()) << segments.error();
    std::vector<records::ReviewSeg> segs;
    for (const auto& s : *segments) {
      // Locked segments and targets holding x-sdl- are left out, and at most four are kept; they
      // fit the batch size of 10, so each file needs one batch.
      if (s.locked || s.tgt.find("x-sdl-") != std::string::npos || segs.size() >= 4) continue;
      segs.push_back(records::ReviewSeg{s.mid, s.src, s.tgt, engine::accepted_plain_text(s.tgt)});
    }
    ASSERT_FALSE(segs.empty());
    provider.server().set_handler([&](const testing::RecordedRequest&) { return FakeProvider::anthropic(findings_for({segs[0].mid})); });
    auto in = testing::job_input<jobs::ReviewJobInput>("rev-real", doc.string(), segs, 10, testing::jobs_api_engine());
    auto services = jobs.services();
    auto job = jobs::review_job_start(in, jobs.env.config, services);
    ASSERT_TRUE(job.ok()) << job.error();
    auto r = jobs::review_job_run(std::move(*job), services, jobs.preparer(in.engine));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::exists(doc.string() + ".firstpass.bak"));
    ASSERT_FALSE(r->findings.empty());
    // A list whose one element is a pair led by a string becomes a JSON object, mid to suggestion,
    // not an array.
    Json fixes = {{r->findings[0].mid, r->findings[0].suggestion}};
    auto fixed = documents::apply_fixes(jobs.env.config, doc.string(), fixes);
    ASSERT_TRUE(fixed.ok()) << fixed.error();
    EXPECT_EQ(fixed->applied, std::vector<std::string>{segs[0].mid});
    EXPECT_TRUE(fixed->verify.passed);
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace linvo::app
