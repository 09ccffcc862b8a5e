/*
 * Drives a draft through the writing of its commit plans, which are grouped in a cohort with one
 * slot per plan. `open` freezes an OPEN draft as COMMITTING and stores plans, cohort and slots
 * together; `settle` later compares the CONSUMED slots with the total and moves the draft to
 * COMMITTED or PARTIAL. From PARTIAL, `retry` fills the unwritten slots with new plans and
 * `abandon` archives the draft; with nothing consumed, `cancel` or `draft_reopen_stale_committing`
 * returns it to OPEN. The state lives in the database: functions given a connection work inside
 * the caller's transaction, those given a path open their own connections.
 */
#include "desktop/src/agent/cohort/cohort.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::cohort {

namespace {

using json = nlohmann::json;

const char kBusy[] = "COHORT_BUSY: 有执行中的写入操作,请等待其完成或对账后再操作";
const char kMissing[] = "COHORT_MISSING: 无提交 cohort";

// The actor is fixed to "system", also for moves that start from a user's cancel or abandon. The
// event has to be appended on the same connection as the state update, so that the log and the
// draft row change together.
store::AgentEventRecord draft_event(std::string_view conversation_id, std::string_view draft_id, std::string type,
                                    std::string from, std::string to) {
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = "system";
  ev.event_type = std::move(type);
  ev.aggregate_type = "draft";
  ev.aggregate_id = std::string(draft_id);
  ev.from_state = std::move(from);
  ev.to_state = std::move(to);
  return ev;
}

// The cohort's stored event details. nlohmann's strict writer writes them, keys ascending, as it
// always has: a library id that is not UTF-8 fails the step rather than being stored altered.
struct CountsDetail {
  // `m` is the number of slots and `n` the number of them that are CONSUMED. The members are
  // declared in key order, so a braced initialiser takes the total first.
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};
// The unnamed pointer only selects the overload by its type; its value is not read. The member
// table is built on the first call and shared afterwards.
const base::RecordMembers<CountsDetail>& record_members(const CountsDetail*) {
  static const auto members = base::RecordMembers<CountsDetail>("CountsDetail")
                                  .required("m", &CountsDetail::m)
                                  .required("n", &CountsDetail::n)
                                  .build();
  return members;
}

// The counts of one library inside the receipt of a committed draft. The member names are also the
// stored JSON keys, hence the camel case of `libraryId`; renaming one changes the stored format.
struct LibraryCounts {
  std::uint64_t consumed = 0;
  std::string libraryId;
  std::uint64_t total = 0;
};
const base::RecordMembers<LibraryCounts>& record_members(const LibraryCounts*) {
  using R = LibraryCounts;
  static const auto members = base::RecordMembers<R>("LibraryCounts")
                                  .required("consumed", &R::consumed)
                                  .required("libraryId", &R::libraryId)
                                  .required("total", &R::total)
                                  .build();
  return members;
}

// Detail of the DRAFT_COMMITTED receipt: the per-library counts plus the same `m` and `n` totals
// as in `CountsDetail`.
struct CommittedDetail {
  std::vector<LibraryCounts> libraries;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};
const base::RecordMembers<CommittedDetail>& record_members(const CommittedDetail*) {
  using R = CommittedDetail;
  static const auto members = base::RecordMembers<R>("CommittedDetail")
                                  .required("libraries", &R::libraries)
                                  .required("m", &R::m)
                                  .required("n", &R::n)
                                  .build();
  return members;
}

// Detail of a RETRY event. It is more than a log entry: `find_by_plan` reads `new_plan_id` from it
// to find the cohort of a replacement plan, so that key must keep its name.
struct RetryDetail {
  std::string new_plan_id;
  std::string old_plan_id;
  std::int64_t slot_no = 0;
};
const base::RecordMembers<RetryDetail>& record_members(const RetryDetail*) {
  using R = RetryDetail;
  static const auto members = base::RecordMembers<R>("RetryDetail")
                                  .required("new_plan_id", &R::new_plan_id)
                                  .required("old_plan_id", &R::old_plan_id)
                                  .required("slot_no", &R::slot_no)
                                  .build();
  return members;
}

// Takes the consumed count first, while `CountsDetail` is filled with the total first. For 1 of 3
// slots, `nm_detail(1, 3)` gives {"m":3,"n":1}.
std::string nm_detail(std::uint64_t n, std::uint64_t m) { return base::to_value(CountsDetail{m, n}).dump(); }

// A slot whose plan state is empty counts as not consumed, so it keeps the cohort from being
// complete.
std::uint64_t consumed_count(const std::vector<CohortSlotPlan>& slots) {
  return static_cast<std::uint64_t>(std::count_if(slots.begin(), slots.end(), [](const CohortSlotPlan& s) {
    return s.plan_state && *s.plan_state == "CONSUMED";
  }));
}

// The id and revision of the draft's latest cohort, with the absence of one turned into an error.
// Used by the operations that make no sense without a cohort; its connection is closed again on
// return, before the caller starts its transaction.
base::Result<std::pair<std::string, std::int64_t>> latest_or_missing(const std::filesystem::path& db_path,
                                                                     std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto latest, cohort_latest_for_draft(conn.sql(), draft_id));
  if (!latest) return base::Error{kMissing};
  return std::move(*latest);
}

}  // namespace

// Opens no transaction, so the event becomes durable only with the caller's commit and disappears
// with a step that fails later.
base::Result<void> event_insert(base::SqliteConnection& conn, std::string_view cohort_id, std::string_view kind,
                                       std::string_view detail) {
  LINVO_TRY(base::sql::exec(conn,
                            "INSERT INTO commit_cohort_event(cohort_id,kind,detail,created_at) VALUES(?1,?2,?3,?4)",
                            cohort_id, kind, detail, agent_now_unix_ms()));
  return base::ok_result();
}

// Creates one plan and one slot per input, or nothing at all: the draft's move, the plans, the
// cohort row and the slots share one transaction, and each error returns before its commit.
base::Result<std::vector<store::CommitPlanSummary>> open(const std::filesystem::path& db_path,
                                                                std::string_view conversation_id,
                                                                std::string_view draft_id,
                                                                std::int64_t frozen_revision,
                                                                std::vector<LibraryPlanInput> inputs) {
  // An empty cohort would freeze the draft with no plan that could ever move it on, so it is
  // refused before the database is touched.
  if (inputs.empty()) return base::Error{"NOTHING_TO_COMMIT: 没有可写入的部分"};
  // The bodies must come from the very revision that is being frozen. With a frozen revision of 4,
  // a body built from 5 is refused here; an edit made after the bodies were built is caught by the
  // update below.
  for (const auto& in : inputs)
    if (in.body.draft_revision != frozen_revision)
      return base::Error{"REVISION_MISMATCH: 计划本体 revision " + std::to_string(in.body.draft_revision) +
                         " 与冻结 revision " + std::to_string(frozen_revision) + " 不一致(并发编辑?请重试)"};
  // The slot order is the ascending order of the library ids, whatever order the caller used:
  // inputs for "b" and "a" become slot 0 for "a" and slot 1 for "b". The sort must come before the
  // plans are created, because the later loop pairs `inputs[k]` with `out[k]`.
  std::stable_sort(inputs.begin(), inputs.end(), [](const LibraryPlanInput& a, const LibraryPlanInput& b) {
    return a.target_library_id < b.target_library_id;
  });
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  // Compare-and-set on both state and revision. Of two concurrent calls only one finds the draft
  // OPEN, and a draft edited in the meantime no longer matches the revision.
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(c,
                                                     "UPDATE draft SET state='COMMITTING' WHERE id=?1 AND "
                                                     "state='OPEN' AND current_revision=?2",
                                                     draft_id, frozen_revision));
  if (moved != 1) {
    // Reads the row again only to say what was found instead, for example
    // "expected=OPEN@rev4,current=OPEN@rev5" after an edit. A draft that does not exist is
    // reported as MISSING@rev-1.
    LINVO_ASSIGN_OR_RETURN(auto now, draft::draft_state_and_revision(c, draft_id));
    const auto [state, rev] = now.value_or(std::pair<std::string, std::int64_t>{"MISSING", -1});
    return base::Error{"DRAFT_STATE_CONFLICT:expected=OPEN@rev" + std::to_string(frozen_revision) + ",current=" +
                       state + "@rev" + std::to_string(rev)};
  }
  std::vector<store::CommitPlanSummary> out;
  for (const auto& in : inputs) {
    LINVO_ASSIGN_OR_RETURN(auto s, store::commit_plan_create(c, conversation_id, draft_id, frozen_revision,
                                                             in.target_library_id, in.expected_digest, in.body));
    out.push_back(std::move(s));
  }
  const std::string cohort_id = base::random_hex(16);
  // A JSON array of plan ids in slot order. It holds only the initial plans; replacements made by
  // `retry` are recorded as RETRY events and this array stays as it is.
  const json ids = plan_ids(out);
  LINVO_TRY(base::sql::exec(c,
                            "INSERT INTO commit_cohort(cohort_id,draft_id,revision,plan_ids,created_at) "
                            "VALUES(?1,?2,?3,?4,?5)",
                            cohort_id, draft_id, frozen_revision, ids.dump(), agent_now_unix_ms()));
  for (std::size_t k = 0; k < inputs.size(); ++k)
    LINVO_TRY(base::sql::exec(c,
                              "INSERT INTO cohort_slot(cohort_id,slot_no,target_library_id,initial_plan_id) "
                              "VALUES(?1,?2,?3,?4)",
                              cohort_id, static_cast<std::int64_t>(k), inputs[k].target_library_id, out[k].plan_id));
  LINVO_TRY(tx.commit());
  return out;
}

// Keeps the order of the summaries, which `open` relies on for the stored array.
std::vector<std::string> plan_ids(const std::vector<store::CommitPlanSummary>& plans) {
  std::vector<std::string> ids;
  ids.reserve(plans.size());
  for (const auto& p : plans) ids.push_back(p.plan_id);
  return ids;
}

// A plan can belong to a cohort in two ways, and both are searched: as an initial plan in the
// cohort's id array, or as a replacement named in a RETRY event. Without the second search, a
// retried plan would seem to have no cohort and its outcome would never settle the draft. An empty
// result means that neither place names the plan.
base::Result<std::optional<std::string>> find_by_plan(base::SqliteConnection& conn, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto cohorts, draft::all_cohort_plan_ids(conn));
  for (const auto& [id, text] : cohorts) {
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // array. Such a row is skipped and does not stop the search for the others.
    const auto arr = json::parse(text, nullptr, false);
    if (!arr.is_array()) continue;
    for (const auto& p : arr)
      if (p.is_string() && p.get<std::string>() == plan_id) return std::optional<std::string>{id};
  }
  LINVO_ASSIGN_OR_RETURN(auto retries, draft::all_retry_details(conn));
  for (const auto& [id, text] : retries) {
    const auto d = json::parse(text, nullptr, false);
    if (!d.is_object()) continue;
    auto n = d.find("new_plan_id");
    if (n != d.end() && n->is_string() && n->get<std::string>() == plan_id) return std::optional<std::string>{id};
  }
  return std::optional<std::string>{};
}

// The pair is consumed slots, then total slots, for the latest cohort only: {1, 3} when one of
// three is written. A draft without a cohort, or a cohort without slots, gives no pair instead of
// {0, 0}.
base::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> progress_for_draft(
    base::SqliteConnection& conn, std::string_view draft_id) {
  using Out = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  LINVO_ASSIGN_OR_RETURN(auto latest, cohort_latest_for_draft(conn, draft_id));
  if (!latest) return Out{};
  LINVO_ASSIGN_OR_RETURN(auto slots, cohort_slot_plans(conn, latest->first));
  if (slots.empty()) return Out{};
  return Out{std::pair{consumed_count(slots), static_cast<std::uint64_t>(slots.size())}};
}

// Brings the draft's state in line with its slots and tells whether the draft is committed. It can
// be repeated: a COMMITTED draft returns true at once and gets no second event or receipt. It
// writes in several steps and opens no transaction, so the caller must provide one.
base::Result<bool> settle(base::SqliteConnection& conn, std::string_view conversation_id,
                                 std::string_view cohort_id) {
  LINVO_ASSIGN_OR_RETURN(auto owner, draft::cohort_draft_and_revision(conn, cohort_id));
  const std::string& draft_id = owner.first;
  LINVO_ASSIGN_OR_RETURN(auto state, draft::draft_state_read(conn, draft_id));
  // An archived or discarded draft stays as it is, even if one of its plans turns out to be
  // consumed afterwards.
  if (state == "ARCHIVED" || state == "DISCARDED") return false;
  if (state == "COMMITTED") return true;
  LINVO_ASSIGN_OR_RETURN(auto slots, cohort_slot_plans(conn, cohort_id));
  const std::uint64_t n = consumed_count(slots), m = slots.size();
  // Counts per library as well as in total, since the receipt lists each library. Two CONSUMED
  // slots for "a" and an ACTIVE one for "b" give a = {2, 2}, b = {0, 1}, n = 2 and m = 3, so the
  // draft becomes PARTIAL. The map also fixes the receipt's order, ascending by library id.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> per_library;  // consumed, total
  for (const auto& s : slots) {
    auto& e = per_library[s.target_library_id];
    ++e.second;
    if (s.plan_state && *s.plan_state == "CONSUMED") ++e.first;
  }
  if (n == m) {
    // OPEN is accepted next to COMMITTING and PARTIAL, so a cohort that is fully consumed also
    // commits a draft that had been reopened.
    LINVO_ASSIGN_OR_RETURN(auto changed, base::sql::exec(conn,
                                                         "UPDATE draft SET state='COMMITTED' WHERE id=?1 AND state IN "
                                                         "('COMMITTING','PARTIAL','OPEN')",
                                                         draft_id));
    // Event, receipt and SETTLED entry belong to the move itself. When no row changed there was no
    // move, and writing them would record it falsely.
    if (changed == 0) return true;
    LINVO_TRY(store::agent_event_append(conn,
                                        draft_event(conversation_id, draft_id, "DRAFT_COMMITTED", state, "COMMITTED")));
    LINVO_ASSIGN_OR_RETURN(auto anchor, draft::draft_creation_anchor(conn, draft_id));
    CommittedDetail detail{{}, m, n};
    for (const auto& [lib, counts] : per_library) detail.libraries.push_back({counts.first, lib, counts.second});
    // The receipt is tied to the conversation by the draft's creation anchor; a draft without one
    // gets sequence 0.
    LINVO_TRY(base::sql::exec(conn,
                              "INSERT INTO receipt_event(conversation_id,kind,ref_id,anchor_seq,detail,occurred_at) "
                              "VALUES(?1,'DRAFT_COMMITTED',?2,?3,?4,?5)",
                              conversation_id, draft_id, anchor.value_or(0), base::to_value(detail).dump(), agent_now_unix_ms()));
    LINVO_TRY(event_insert(conn, cohort_id, "SETTLED", nm_detail(m, m)));
    return true;
  }
  // Only a COMMITTING draft is moved, so a repeated call leaves PARTIAL unchanged and an OPEN
  // draft is not pulled back into the cohort. This move writes no event.
  LINVO_TRY(base::sql::exec(conn, "UPDATE draft SET state='PARTIAL' WHERE id=?1 AND state='COMMITTING'", draft_id));
  return false;
}

// Wraps `settle` for callers that hold no transaction. An error from `settle` returns before the
// commit, so a half-finished settlement is not kept.
base::Result<bool> settle_tx(const std::filesystem::path& db_path, std::string_view conversation_id,
                                    std::string_view cohort_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_ASSIGN_OR_RETURN(bool done, settle(conn.sql(), conversation_id, cohort_id));
  LINVO_TRY(tx.commit());
  return done;
}

// Three outcomes: empty when the plan belongs to no cohort, true when the draft is committed,
// false when slots are still unwritten or the draft was archived or discarded.
base::Result<std::optional<bool>> settle_for_plan(base::SqliteConnection& conn,
                                                         std::string_view conversation_id, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto cohort_id, find_by_plan(conn, plan_id));
  if (!cohort_id) return std::optional<bool>{};
  LINVO_ASSIGN_OR_RETURN(bool done, settle(conn, conversation_id, *cohort_id));
  return std::optional<bool>{done};
}

// Used when a plan leaves the cohort without being written. If another slot is already CONSUMED,
// settling moves the draft to PARTIAL, from where it can be retried or abandoned.
base::Result<void> settle_after_retired_plan(base::SqliteConnection& conn, std::string_view conversation_id,
                                             std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto cohort_id, find_by_plan(conn, plan_id));
  if (!cohort_id) return base::ok_result();
  LINVO_ASSIGN_OR_RETURN(auto slots, cohort_slot_plans(conn, *cohort_id));
  // With nothing consumed, settling would label the draft PARTIAL although no library was written.
  // It stays COMMITTING instead, which is the state `cancel` and `draft_reopen_stale_committing`
  // require.
  if (consumed_count(slots) == 0) return base::ok_result();
  LINVO_TRY(settle(conn, conversation_id, *cohort_id));
  return base::ok_result();
}

// Both steps run on the caller's connection. If the transition is refused, the draft is not
// settled and the error goes back unchanged.
base::Result<void> supersede_plan(base::SqliteConnection& conn, std::string_view conversation_id,
                                  std::string_view plan_id, TransitionOrigin origin) {
  LINVO_TRY(store::commit_plan_transition(conn, conversation_id, plan_id, CommitPlanState::Superseded, origin));
  return settle_after_retired_plan(conn, conversation_id, plan_id);
}

// Returns a COMMITTING draft to OPEN when its latest cohort has no plan left to write and none
// written. True means that this call made the move; no cohort, no slots or a plan that still
// counts gives false, not an error.
base::Result<bool> draft_reopen_stale_committing(const std::filesystem::path& db_path, std::string_view draft_id) {
  std::optional<std::pair<std::string, std::int64_t>> latest;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(latest, cohort_latest_for_draft(conn.sql(), draft_id));
  }
  if (!latest) return false;
  std::vector<CohortSlotPlan> slots;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(slots, cohort_slot_plans(conn.sql(), latest->first));
  }
  if (slots.empty()) return false;
  // One ACTIVE plan can still be approved, and one CONSUMED plan means a library has been written;
  // either keeps the draft frozen. Slots in other states, or with no state, do not hold it back:
  // {SUPERSEDED, WITHDRAWN} reopens, {SUPERSEDED, ACTIVE} does not.
  for (const auto& s : slots)
    if (s.plan_state && (*s.plan_state == "ACTIVE" || *s.plan_state == "CONSUMED")) return false;
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  // The state condition lets only one of several concurrent calls change the row; the others see 0
  // changed rows and return false.
  LINVO_ASSIGN_OR_RETURN(auto changed, base::sql::exec(conn.sql(),
                                                       "UPDATE draft SET state='OPEN' WHERE id=?1 AND "
                                                       "state='COMMITTING'",
                                                       draft_id));
  LINVO_TRY(tx.commit());
  return changed == 1;
}

// Refuses as soon as one slot's plan has a busy operation. `cancel` and `abandon` call it before
// they withdraw anything, since a plan must not be withdrawn while its write may be running.
base::Result<void> busy_check(base::SqliteConnection& conn, const std::vector<CohortSlotPlan>& slots) {
  for (const auto& s : slots) {
    LINVO_ASSIGN_OR_RETURN(auto n, draft::busy_operation_count(conn, s.plan_id));
    if (n > 0) return base::Error{kBusy};
  }
  return base::ok_result();
}

// Covers the ACTIVE plans of all the given slots, not just one: each is withdrawn and its waiting
// approval attempts are expired, so that a confirmation already on screen can no longer be used.
// CONSUMED plans are passed over, which keeps finished writes on record.
base::Result<void> approval_attempts_expire_for_plan(base::SqliteConnection& conn, std::string_view conversation_id,
                                                     const std::vector<CohortSlotPlan>& slots) {
  for (const auto& s : slots) {
    if (!s.plan_state || *s.plan_state != "ACTIVE") continue;
    LINVO_TRY(store::commit_plan_transition(conn, conversation_id, s.plan_id, CommitPlanState::Withdrawn,
                                            TransitionOrigin::Ui));
    LINVO_ASSIGN_OR_RETURN(auto attempts, draft::awaiting_attempts_of_plan(conn, s.plan_id));
    for (const auto& id : attempts) {
      // AWAITING -> EXPIRED is the system's own move of an approval attempt.
      LINVO_ASSIGN_OR_RETURN(auto changed, base::sql::exec(conn,
                                                           "UPDATE approval_attempt SET state='EXPIRED', "
                                                           "decided_at=?1 WHERE id=?2 AND state='AWAITING'",
                                                           agent_now_unix_ms(), id));
      // The attempt was listed as awaiting just before; if it no longer is, the whole operation
      // stops with an error, and the caller must not commit the withdrawals made so far.
      if (changed != 1) return base::Error{"ATTEMPT_EXPIRE_CONFLICT: 审批 attempt 失效竞态,请重试"};
    }
  }
  return base::ok_result();
}

// Starts another round for a PARTIAL draft within the same cohort. Slots already CONSUMED are left
// out, ACTIVE plans are handed back as they are, and the remaining slots get a new plan. The
// result lists only the plans that still need a decision, in the order of the slots.
base::Result<std::vector<store::CommitPlanSummary>> retry(const std::filesystem::path& db_path,
                                                                 std::string_view conversation_id,
                                                                 std::string_view draft_id,
                                                                 const AssetLibraryDirs& dirs) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  if (header.state != "PARTIAL") return base::Error{"DRAFT_" + header.state + ": 仅 PARTIAL 草稿可重试 cohort"};
  LINVO_ASSIGN_OR_RETURN(auto latest, latest_or_missing(db_path, draft_id));
  const auto& [cohort_id, cohort_revision] = latest;
  // The plans are built from the libraries as they are now and before the transaction begins, so
  // the building does not lengthen it.
  LINVO_ASSIGN_OR_RETURN(auto built, store::commit_plan_build(db_path, conversation_id, draft_id, dirs));
  std::map<std::string, store::LibraryPlan> fresh;
  // The map's key is copied from `p.library_id` before the assignment moves the contents of `p`,
  // so the key is intact. If two built plans name the same library, the later one wins.
  for (auto& p : built) fresh[p.library_id] = std::move(p);
  std::vector<CohortSlotPlan> slots;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(slots, cohort_slot_plans(conn.sql(), cohort_id));
  }
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  // The state was checked above on another connection, so it is tested again here. Of two
  // concurrent retries, the second finds no PARTIAL draft and stops before it creates a second set
  // of plans.
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(c,
                                                     "UPDATE draft SET state='COMMITTING' WHERE id=?1 AND "
                                                     "state='PARTIAL'",
                                                     draft_id));
  if (moved != 1) return base::Error{"DRAFT_STATE_CONFLICT:expected=PARTIAL"};
  std::vector<store::CommitPlanSummary> out;
  for (const auto& s : slots) {
    const std::string state = s.plan_state.value_or("");
    if (state == "ACTIVE") {
      auto loaded = store::commit_plan_load(db_path, s.plan_id);
      if (!loaded) continue;
      store::CommitPlanSummary sum;
      sum.plan_id = loaded->plan_id;
      sum.plan_hash = loaded->plan_hash;
      sum.generation = loaded->generation;
      sum.state = loaded->state;
      sum.draft_id = loaded->draft_id;
      sum.draft_revision = loaded->draft_revision;
      sum.library_id = s.target_library_id;
      // A kept plan's items are not counted here, so 0 does not mean an empty plan; `reused` tells
      // such an entry from a newly created one.
      sum.item_count = 0;
      sum.reused = true;
      out.push_back(std::move(sum));
      continue;
    }
    if (state == "CONSUMED") continue;
    auto it = fresh.find(s.target_library_id);
    // The draft no longer yields a plan for this library, so the slot gets no replacement and
    // keeps its old plan.
    if (it == fresh.end()) continue;
    LINVO_ASSIGN_OR_RETURN(auto sum, store::commit_plan_create(c, conversation_id, draft_id, cohort_revision,
                                                               it->second.library_id, it->second.expected_digest,
                                                               it->second.body));
    // Written in the same transaction as the new plan, because this event is the only link from
    // that plan to its cohort.
    LINVO_TRY(event_insert(c, cohort_id, "RETRY", base::to_value(RetryDetail{sum.plan_id, s.plan_id, s.slot_no}).dump()));
    out.push_back(std::move(sum));
  }
  LINVO_TRY(tx.commit());
  // With no plan to decide on, the draft would stay COMMITTING after the commit above. Settling
  // puts it back to PARTIAL, or to COMMITTED if each slot has been consumed by now.
  if (out.empty()) LINVO_TRY(settle_tx(db_path, conversation_id, cohort_id));
  return out;
}

// Withdraws the whole cohort and gives the draft back for editing, possible only while no library
// has been written. The result is {0, number of slots}.
base::Result<std::pair<std::uint64_t, std::uint64_t>> cancel(const std::filesystem::path& db_path,
                                                                    std::string_view conversation_id,
                                                                    std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  if (header.state != "COMMITTING")
    return base::Error{"DRAFT_NOT_COMMITTING: 仅写入中(COMMITTING)草稿可取消,当前 " + header.state};
  LINVO_ASSIGN_OR_RETURN(auto latest, latest_or_missing(db_path, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  // Slots are read inside the transaction that changes them, so the consumed and busy checks are
  // made on the connection that then withdraws the plans.
  LINVO_ASSIGN_OR_RETURN(auto slots, cohort_slot_plans(c, latest.first));
  if (consumed_count(slots) > 0)
    return base::Error{"COHORT_HAS_COMMITS: 已有库写入成功,不能取消——请用「部分写入」的重试/放弃处理"};
  LINVO_TRY(busy_check(c, slots));
  LINVO_TRY(approval_attempts_expire_for_plan(c, conversation_id, slots));
  LINVO_TRY(event_insert(c, latest.first, "CANCELLED", nm_detail(0, slots.size())));
  // Comes after the withdrawals, but they share its fate: if the draft is no longer COMMITTING,
  // the error returns before the commit and neither the plans nor the attempts are changed.
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(c,
                                                     "UPDATE draft SET state='OPEN' WHERE id=?1 AND "
                                                     "state='COMMITTING'",
                                                     draft_id));
  if (moved != 1) return base::Error{"DRAFT_STATE_CONFLICT:expected=COMMITTING"};
  LINVO_TRY(store::agent_event_append(c, draft_event(conversation_id, draft_id, "DRAFT_CANCELLED", "COMMITTING",
                                                     "OPEN")));
  LINVO_TRY(tx.commit());
  return std::pair<std::uint64_t, std::uint64_t>{0, slots.size()};
}

// Closes a PARTIAL draft for good. Libraries already written stay written; only the open plans are
// withdrawn. The result is the consumed count and the total, {1, 3} when one of three slots had
// been written.
base::Result<std::pair<std::uint64_t, std::uint64_t>> abandon(const std::filesystem::path& db_path,
                                                                     std::string_view conversation_id,
                                                                     std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  if (header.state != "PARTIAL") return base::Error{"DRAFT_" + header.state + ": 仅 PARTIAL 草稿可放弃 cohort"};
  LINVO_ASSIGN_OR_RETURN(auto latest, latest_or_missing(db_path, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  LINVO_ASSIGN_OR_RETURN(auto slots, cohort_slot_plans(c, latest.first));
  const std::uint64_t n = consumed_count(slots), m = slots.size();
  LINVO_TRY(busy_check(c, slots));
  LINVO_TRY(approval_attempts_expire_for_plan(c, conversation_id, slots));
  // ARCHIVED is a state that `settle` leaves untouched, so a later settlement of this cohort
  // cannot bring the draft back.
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(c,
                                                     "UPDATE draft SET state='ARCHIVED' WHERE id=?1 AND "
                                                     "state='PARTIAL'",
                                                     draft_id));
  if (moved != 1) return base::Error{"DRAFT_STATE_CONFLICT:expected=PARTIAL"};
  LINVO_TRY(store::agent_event_append(c, draft_event(conversation_id, draft_id, "DRAFT_ARCHIVED", "PARTIAL",
                                                     "ARCHIVED")));
  LINVO_TRY(event_insert(c, latest.first, "ABANDON", nm_detail(n, m)));
  LINVO_TRY(tx.commit());
  return std::pair{n, m};
}

}  // namespace linvo::app::agent::cohort
