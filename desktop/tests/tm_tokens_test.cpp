/*
 * Exercises the two-step maintenance of the translation memory, where a token is issued first and
 * spent by a later take or confirm. The fixture gives each test its own database, a state whose
 * clock moves by hand, and a separate connection for inserting rows and reading generations. The
 * first tests work on the tokens directly: their text, age, kind, generation, capacity and locks.
 * The last two run the clear commands end to end, once with a change in between and once against a
 * held pair lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/regex.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/maintenance.hpp"
#include "desktop/src/tm/tokens.hpp"
#include "desktop/tests/tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;
using namespace std::chrono_literals;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {

namespace {

// Time stands still until a test moves it. The time points sit behind shared pointers so that the
// lambdas given to the state and the test see the same value; plain members captured by copy would
// miss later changes.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> mono =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  // The token text contains this number digit for digit. A system clock coarser than nanoseconds
  // would not take it without a cast.
  std::shared_ptr<std::chrono::system_clock::time_point> wall =
      std::make_shared<std::chrono::system_clock::time_point>(
          std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(1765800000123456789LL));
  tm::TmClock clock() const {
    auto m = mono;
    auto w = wall;
    return tm::TmClock{[m] { return *m; }, [w] { return *w; }};
  }
};

class TmTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    state = tm::tm_state_new(t.db(), fake.clock());
    conn = open_tm(t.db());
  }
  // Generation 0 is the current one for a language pair that has not changed yet, so tests on a
  // fresh database can leave it out.
  std::string issue(tm::TmMaintenanceKind kind, std::int64_t generation = 0, std::string src = "zh",
                    std::string tgt = "en") {
    auto tok = tm::tm_maintenance_issue_token(*state, src, tgt, generation, kind);
    EXPECT_TRUE(tok.ok());
    return tok.ok() ? *tok : std::string();
  }
  // Folds both outcomes into one string so that tables can compare them. Calling it has an effect:
  // the token is spent even when it is refused.
  std::string take_error(const std::string& token, tm::TmMaintenanceKind kind) {
    auto r = tm::tm_maintenance_take_token(*state, token, kind, conn);
    return r.ok() ? std::string("<ok>") : r.error();
  }
  // Members are destroyed in reverse order, so the connection and the state are gone before the
  // folder object that holds their database.
  TmTempDir t;
  FakeClock fake;
  std::shared_ptr<tm::TmState> state;
  tm::TmConnection conn;
};

}  // namespace

TEST_F(TmTokens, TokenTextCarriesWallClockNanosAndSequence) {
  // The suffix counts issues of both kinds together, so two tokens issued at the same instant
  // still differ.
  EXPECT_EQ(issue(tm::TmMaintenanceKind::Clear), "tm-1765800000123456789-1");
  EXPECT_EQ(issue(tm::TmMaintenanceKind::Rebuild), "tm-1765800000123456789-2");
  *fake.wall = std::chrono::system_clock::time_point{} - 1s;
  // A time before the epoch has no non-negative nanosecond count, so the issue fails. With the two
  // tokens above, this attempt brings the counter to 3.
  auto before_epoch = tm::tm_maintenance_issue_token(*state, "zh", "en", 0, tm::TmMaintenanceKind::Clear);
  EXPECT_FALSE(before_epoch.ok());
  EXPECT_EQ(state->token_counter.load(), 3u);  // the counter moved all the same
}

TEST_F(TmTokens, TakeRefusals) {
  struct Case {
    const char* name;
    tm::TmMaintenanceKind issued, taken;
    std::chrono::milliseconds age;
    bool bump_generation;
    std::string_view expected;  // empty: accepted
  };
  // A token lives for less than 600 s by the steady clock: at 599.9 s it is accepted, at exactly
  // 600 s it is not.
  const Case cases[] = {
      {"fresh", tm::TmMaintenanceKind::Clear, tm::TmMaintenanceKind::Clear, 0s, false, ""},
      {"599 s old", tm::TmMaintenanceKind::Rebuild, tm::TmMaintenanceKind::Rebuild, 599s, false, ""},
      {"599.9 s old", tm::TmMaintenanceKind::Clear, tm::TmMaintenanceKind::Clear, 599900ms, false, ""},
      {"600 s old", tm::TmMaintenanceKind::Clear, tm::TmMaintenanceKind::Clear, 600s, false, tm::kTmTokenExpired},
      {"kind", tm::TmMaintenanceKind::Clear, tm::TmMaintenanceKind::Rebuild, 0s, false, tm::kTmTokenKindMismatch},
      {"kind reversed", tm::TmMaintenanceKind::Rebuild, tm::TmMaintenanceKind::Clear, 0s, false, tm::kTmTokenKindMismatch},
      {"changed", tm::TmMaintenanceKind::Clear, tm::TmMaintenanceKind::Clear, 0s, true, tm::kTmTokenStale},
  };
  for (const Case& k : cases) {
    // Read anew for each case, so that the token starts out current and a refusal comes from the
    // one condition the case changes.
    const std::int64_t g = *tm::tm_language_generation(conn, "zh", "en");
    const std::string tok = issue(k.issued, g);
    *fake.mono += k.age;
    if (k.bump_generation) {
      // Registering the source raises the generation of zh to en, so it no longer equals the g
      // stored with the token.
      ASSERT_TRUE(tm::tm_register_source(conn, "/d/x", "zh", "en", true));
    }
    EXPECT_EQ(take_error(tok, k.taken), k.expected.empty() ? "<ok>" : std::string(k.expected)) << k.name;
    // Whatever the outcome, the token is spent.
    EXPECT_EQ(take_error(tok, k.issued), tm::kTmTokenExpired) << k.name;
  }
  EXPECT_EQ(take_error("tm-never-issued", tm::TmMaintenanceKind::Clear), tm::kTmTokenExpired);
}

TEST_F(TmTokens, CapacityEvictsTheOldestBySequence) {
  std::vector<std::string> toks;
  // One issue more than the 128 the state keeps, so toks[0] alone is dropped. The steady clock
  // does not move, which leaves the tokens equally old and the sequence to decide.
  for (int i = 0; i < 129; ++i) {
    *fake.wall += 1ns;
    toks.push_back(issue(tm::TmMaintenanceKind::Clear));
  }
  EXPECT_EQ(state->tokens.size(), 128u);
  EXPECT_EQ(state->tokens.count(toks[0]), 0u);
  EXPECT_EQ(state->tokens.count(toks[1]), 1u);
  EXPECT_EQ(take_error(toks[0], tm::TmMaintenanceKind::Clear), tm::kTmTokenExpired);
  EXPECT_EQ(take_error(toks[128], tm::TmMaintenanceKind::Clear), "<ok>");
}

TEST_F(TmTokens, PairLockIsSharedPerLanguagePairAndKeepsTheToken) {
  const std::string a1 = issue(tm::TmMaintenanceKind::Clear);
  *fake.wall += 1ns;
  const std::string a2 = issue(tm::TmMaintenanceKind::Rebuild);
  const std::string b = issue(tm::TmMaintenanceKind::Clear, 0, "zh", "en-US");
  // Looking up the lock does not spend the token, so a confirm can take the lock first and use the
  // token while holding it.
  auto l1 = tm::tm_maintenance_pair_lock(*state, a1);
  auto l2 = tm::tm_maintenance_pair_lock(*state, a2);
  auto l3 = tm::tm_maintenance_pair_lock(*state, b);
  ASSERT_TRUE(l1.ok() && l2.ok() && l3.ok());
  // Compares the mutex objects themselves. The kind of token plays no part, while en and en-US
  // count as different languages.
  EXPECT_EQ(l1->get(), l2->get());
  EXPECT_NE(l1->get(), l3->get());
  EXPECT_EQ(state->tokens.size(), 3u);
  EXPECT_FALSE(tm::tm_maintenance_pair_lock(*state, "nope").ok());
  *fake.mono += 600s;
  auto gone = tm::tm_maintenance_pair_lock(*state, a1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), tm::kTmTokenExpired);
}

TEST_F(TmTokens, DamagedTokenLockRefusesForTheRestOfTheProcess) {
  // Issued while the lock is still good, so the refusals below cannot come from an unknown token.
  const std::string tok = issue(tm::TmMaintenanceKind::Clear);
  state->token_lock.damaged = true;
  EXPECT_EQ(tm::tm_maintenance_issue_token(*state, "zh", "en", 0, tm::TmMaintenanceKind::Clear).error(),
            tm::kTmTokenLockDamaged);
  EXPECT_EQ(tm::tm_maintenance_pair_lock(*state, tok).error(), tm::kTmTokenLockDamaged);
  EXPECT_EQ(take_error(tok, tm::TmMaintenanceKind::Clear), tm::kTmTokenLockDamaged);
  // The two locks have separate flags and errors. The first is cleared so that the next error can
  // come from the map lock alone.
  state->token_lock.damaged = false;
  state->pair_lock_map_lock.damaged = true;
  EXPECT_EQ(tm::tm_maintenance_pair_lock(*state, tok).error(), tm::kTmPairLockDamaged);
}

// The clear command end to end: preview, confirm, confirm again, and a change in between.
TEST_F(TmTokens, ClearPreviewAndConfirm) {
  insert_pair(conn, "zh", "en", "x", "X", 1);
  insert_pair(conn, "zh", "en", "y", "Y", 2);
  auto preview = tm::tm_clear_preview(*state, "zh", "en");
  ASSERT_OK(preview);
  EXPECT_EQ(preview->count, 2u);
  EXPECT_EQ(preview->source_lang, "zh");
  EXPECT_EQ(preview->target_lang, "en");
  auto done = tm::tm_clear_confirm(*state, preview->token);
  ASSERT_OK(done);
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(tm::tm_clear_confirm(*state, preview->token).error(), tm::kTmTokenExpired);

  // A second preview does not replace the first: both tokens stay known and later fail as stale,
  // not as expired.
  auto p2 = tm::tm_clear_preview(*state, "zh", "en");
  ASSERT_TRUE(tm::tm_delete_pair(*state, "zh", "en", 12345).ok());  // deletes nothing: no change
  auto p3 = tm::tm_clear_preview(*state, "zh", "en");
  insert_pair(conn, "zh", "en", "z", "Z", 3);
  ASSERT_TRUE(tm::tm_observe_source(*state, "zh", "en", "/d/doc", true).ok());
  EXPECT_EQ(tm::tm_clear_confirm(*state, p2->token).error(), tm::kTmTokenStale);
  EXPECT_EQ(tm::tm_clear_confirm(*state, p3->token).error(), tm::kTmTokenStale);
  // The row inserted after the successful clear is still there, so the refused confirms deleted
  // nothing.
  EXPECT_EQ(tm::tm_stats(*state)->count, 1u);
}

// Confirms of one language pair never overlap: each holds the pair lock for its whole run.
TEST_F(TmTokens, ConfirmsOfOnePairAreSerialised) {
  // This token just gives access to the mutex. The confirm below uses another token but meets the
  // same mutex, since both are for zh to en.
  auto lock = tm::tm_maintenance_pair_lock(*state, issue(tm::TmMaintenanceKind::Clear));
  ASSERT_TRUE(lock.ok());
  auto p = tm::tm_clear_preview(*state, "zh", "en");
  auto other = tm::tm_clear_preview(*state, "de", "fr");
  std::atomic<bool> finished{false};
  std::unique_lock<std::mutex> hold(**lock);
  // Signals that the thread is running, not that it has reached the lock.
  std::latch started(1);
  std::thread confirm([&] {
    started.count_down();
    auto r = tm::tm_clear_confirm(*state, p->token);
    EXPECT_TRUE(r.ok());
    finished = true;
  });
  // Another language pair is not held up.
  EXPECT_TRUE(tm::tm_clear_confirm(*state, other->token).ok());
  started.wait();
  // This cannot fail by chance, because the confirm needs the mutex held here. A slow thread could
  // at worst let a missing lock go unnoticed.
  EXPECT_FALSE(finished.load());
  hold.unlock();
  confirm.join();
  EXPECT_TRUE(finished.load());
}
}  // namespace
}  // namespace linvo::app
