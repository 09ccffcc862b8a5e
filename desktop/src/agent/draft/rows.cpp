/*
 * Runs a fixed set of SELECT statements on a connection the caller supplies and returns the rows
 * as plain values. A read names its statement by a DraftRowRead, draft_row_read_sql supplies the
 * text, and a helper chosen by column types binds the ids and copies the columns out. A missing
 * row comes back as an empty optional from some reads and as an error from others, so the return
 * type tells a caller which to expect. cohort_slot_plans builds on these reads to work out which
 * plan each slot stands at now.
 */
#include "desktop/src/agent/draft/rows.hpp"

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

namespace linvo::app::agent::draft {

// The column order and the ?N parameters of a statement are a contract with the helper that runs
// it: text_int, for one, needs a text column followed by an integer. Changing a statement means
// checking its reader too.
std::string_view draft_row_read_sql(DraftRowRead read) {
  switch (read) {
    case DraftRowRead::latest_cohort_of_draft:
      // Cohorts with the same created_at are ordered by cohort_id, so the choice of the latest
      // stays the same from call to call.
      return "SELECT cohort_id, revision FROM commit_cohort WHERE draft_id=?1 "
             "ORDER BY created_at DESC, cohort_id DESC LIMIT 1";
    case DraftRowRead::plan_state:
      return "SELECT state FROM commit_plan WHERE plan_id=?1";
    case DraftRowRead::busy_operations_of_plan:
      // An operation in state UNKNOWN counts as busy along with the prepared and executing ones.
      return "SELECT COUNT(*) FROM operation WHERE plan_id=?1 AND state IN ('PREPARED','EXECUTING','UNKNOWN')";
    case DraftRowRead::creation_anchor_of_draft:
      // Should a draft have several such events, the one with the highest id wins.
      return "SELECT anchor_seq FROM receipt_event WHERE ref_id=?1 AND kind='DRAFT_CREATED' ORDER BY id DESC LIMIT 1";
    case DraftRowRead::cohort_draft_and_revision:
      return "SELECT draft_id, revision FROM commit_cohort WHERE cohort_id=?1";
    case DraftRowRead::draft_state:
      return "SELECT state FROM draft WHERE id=?1";
    case DraftRowRead::draft_state_and_revision:
      return "SELECT state, current_revision FROM draft WHERE id=?1";
    case DraftRowRead::draft_current_revision:
      return "SELECT current_revision FROM draft WHERE id=?1";
    case DraftRowRead::draft_revision_in_conversation:
      return "SELECT current_revision FROM draft WHERE id=?1 AND conversation_id=?2";
    case DraftRowRead::draft_artifact_input_exists:
      return "SELECT 1 FROM draft_artifact_input WHERE draft_id=?1 AND artifact_id=?2";
    case DraftRowRead::slots_of_cohort:
      return "SELECT slot_no, target_library_id, initial_plan_id FROM cohort_slot WHERE cohort_id=?1 ORDER BY slot_no";
    case DraftRowRead::retry_events_of_cohort:
      // The order by id matters: cohort_slot_plans replays these events in sequence, and another
      // order can end at a different plan.
      return "SELECT detail FROM commit_cohort_event WHERE cohort_id=?1 AND kind='RETRY' ORDER BY id";
    case DraftRowRead::all_cohorts:
      return "SELECT cohort_id, plan_ids FROM commit_cohort";
    case DraftRowRead::all_retry_events:
      // Has no ORDER BY, so a caller can't rely on the sequence of the events.
      return "SELECT cohort_id, detail FROM commit_cohort_event WHERE kind='RETRY'";
    case DraftRowRead::awaiting_attempts_of_plan:
      return "SELECT id FROM approval_attempt WHERE plan_id=?1 AND state='AWAITING'";
  }
  // Reached only by a value outside the enumerators. The statement is valid SQL without rows, so
  // such a read finds nothing instead of failing on an empty statement.
  return "SELECT NULL WHERE 0";
}

namespace {

using Row = base::SqliteStatement;

// Calls f for the first row and returns whether there was one; an error from f or from SQLite
// comes back as the error. The ids are bound in argument order, the first one to ?1.
template <class F, class... A>
base::Result<bool> first(base::SqliteConnection& conn, DraftRowRead read, F&& f, const A&... args) {
  return base::sql::first(conn, draft_row_read_sql(read), std::forward<F>(f), args...);
}
template <class F, class... A>
base::Result<void> each(base::SqliteConnection& conn, DraftRowRead read, F&& f, const A&... args) {
  return base::sql::each(conn, draft_row_read_sql(read), std::forward<F>(f), args...);
}

// For reads whose caller can't go on without the row; it turns an empty optional into an error.
base::Error no_row() { return base::Error{std::string(base::sql::kMissingRowText)}; }

// For statements whose column 0 is text and column 1 an integer. The callback copies the values
// into locals of this function, and they are used only if a row was found.
base::Result<std::optional<std::pair<std::string, std::int64_t>>> text_int(base::SqliteConnection& conn,
                                                                           DraftRowRead read, std::string_view id) {
  std::pair<std::string, std::int64_t> v;
  LINVO_ASSIGN_OR_RETURN(bool found, first(conn, read, [&](Row& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(v.first, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(v.second, st.get_int64(1));
    return base::ok_result();
  }, id));
  if (!found) return std::optional<std::pair<std::string, std::int64_t>>{};
  return std::optional{std::move(v)};
}

// Variadic because some statements bind one id and others two. An absent row gives an empty
// optional, which stays distinct from a stored 0.
template <class... A>
base::Result<std::optional<std::int64_t>> one_int(base::SqliteConnection& conn, DraftRowRead read, const A&... args) {
  std::int64_t v = 0;
  LINVO_ASSIGN_OR_RETURN(bool found, first(conn, read, [&](Row& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(v, st.get_int64(0));
    return base::ok_result();
  }, args...));
  if (!found) return std::optional<std::int64_t>{};
  return std::optional{v};
}

base::Result<std::optional<std::string>> one_text(base::SqliteConnection& conn, DraftRowRead read,
                                                  std::string_view id) {
  std::string v;
  LINVO_ASSIGN_OR_RETURN(bool found, first(conn, read, [&](Row& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(v, st.get_text(0));
    return base::ok_result();
  }, id));
  if (!found) return std::optional<std::string>{};
  return std::optional{std::move(v)};
}

// For statements without parameters that have two text columns. If a row fails to read, the error
// is returned and the pairs gathered so far are dropped.
base::Result<std::vector<std::pair<std::string, std::string>>> text_pairs(base::SqliteConnection& conn,
                                                                          DraftRowRead read) {
  std::vector<std::pair<std::string, std::string>> out;
  LINVO_TRY(each(conn, read, [&](Row& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto a, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(auto b, st.get_text(1));
    out.emplace_back(std::move(a), std::move(b));
    return base::ok_result();
  }));
  return out;
}

// Collects column 0 of each row in the statement's own order; no rows give an empty vector, not an
// error.
base::Result<std::vector<std::string>> texts(base::SqliteConnection& conn, DraftRowRead read, std::string_view id) {
  std::vector<std::string> out;
  LINVO_TRY(each(conn, read, [&](Row& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto a, st.get_text(0));
    out.push_back(std::move(a));
    return base::ok_result();
  }, id));
  return out;
}

}  // namespace

base::Result<std::optional<std::pair<std::string, std::int64_t>>> cohort_latest_for_draft(
    base::SqliteConnection& conn, std::string_view draft_id) {
  return text_int(conn, DraftRowRead::latest_cohort_of_draft, draft_id);
}
base::Result<std::optional<std::string>> plan_state_read(base::SqliteConnection& conn, std::string_view plan_id) {
  return one_text(conn, DraftRowRead::plan_state, plan_id);
}
base::Result<std::int64_t> busy_operation_count(base::SqliteConnection& conn, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, one_int(conn, DraftRowRead::busy_operations_of_plan, plan_id));
  // COUNT(*) yields a row even when nothing matches, so an unknown plan reads as 0 and can't be
  // told from an idle one.
  return v.value_or(0);
}
base::Result<std::optional<std::int64_t>> draft_creation_anchor(base::SqliteConnection& conn,
                                                                std::string_view draft_id) {
  return one_int(conn, DraftRowRead::creation_anchor_of_draft, draft_id);
}
// An unknown cohort is an error here, whereas cohort_latest_for_draft reports a draft without
// cohorts as an empty optional.
base::Result<std::pair<std::string, std::int64_t>> cohort_draft_and_revision(base::SqliteConnection& conn,
                                                                             std::string_view cohort_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, text_int(conn, DraftRowRead::cohort_draft_and_revision, cohort_id));
  if (!v) return no_row();
  return std::move(*v);
}
base::Result<std::string> draft_state_read(base::SqliteConnection& conn, std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, one_text(conn, DraftRowRead::draft_state, draft_id));
  if (!v) return no_row();
  return std::move(*v);
}
base::Result<std::optional<std::pair<std::string, std::int64_t>>> draft_state_and_revision(
    base::SqliteConnection& conn, std::string_view draft_id) {
  return text_int(conn, DraftRowRead::draft_state_and_revision, draft_id);
}
base::Result<std::int64_t> draft_current_revision(base::SqliteConnection& conn, std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, one_int(conn, DraftRowRead::draft_current_revision, draft_id));
  if (!v) return no_row();
  return *v;
}
// The conversation is part of the WHERE clause, so a draft that belongs to another conversation
// gives the same error as one that doesn't exist.
base::Result<std::int64_t> draft_current_revision_in_conversation(base::SqliteConnection& conn,
                                                                  std::string_view draft_id,
                                                                  std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, one_int(conn, DraftRowRead::draft_revision_in_conversation, draft_id,
                                         conversation_id));
  if (!v) return no_row();
  return *v;
}
base::Result<bool> draft_artifact_input_exists(base::SqliteConnection& conn, std::string_view draft_id,
                                               std::string_view artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, one_int(conn, DraftRowRead::draft_artifact_input_exists, draft_id, artifact_id));
  // The statement selects the constant 1, so only the presence of a row counts, not its value.
  return v.has_value();
}

base::Result<std::vector<CohortSlotRow>> cohort_slot_rows(base::SqliteConnection& conn, std::string_view cohort_id) {
  std::vector<CohortSlotRow> out;
  LINVO_TRY(each(conn, DraftRowRead::slots_of_cohort, [&](Row& st) -> base::Result<void> {
    CohortSlotRow r;
    LINVO_ASSIGN_OR_RETURN(r.slot_no, st.get_int64(0));
    LINVO_ASSIGN_OR_RETURN(r.target_library_id, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(r.initial_plan_id, st.get_text(2));
    out.push_back(std::move(r));
    return base::ok_result();
  }, cohort_id));
  return out;
}
base::Result<std::vector<std::string>> cohort_retry_details(base::SqliteConnection& conn, std::string_view cohort_id) {
  return texts(conn, DraftRowRead::retry_events_of_cohort, cohort_id);
}
base::Result<std::vector<std::pair<std::string, std::string>>> all_cohort_plan_ids(base::SqliteConnection& conn) {
  return text_pairs(conn, DraftRowRead::all_cohorts);
}
base::Result<std::vector<std::pair<std::string, std::string>>> all_retry_details(base::SqliteConnection& conn) {
  return text_pairs(conn, DraftRowRead::all_retry_events);
}
base::Result<std::vector<std::string>> awaiting_attempts_of_plan(base::SqliteConnection& conn,
                                                                 std::string_view plan_id) {
  return texts(conn, DraftRowRead::awaiting_attempts_of_plan, plan_id);
}

// Finds the current plan of each slot by starting from its initial plan and following the recorded
// retries, then reads that plan's state. The result keeps the order of slot_no. Retry details that
// can't be read as a move are skipped, while a failing query ends the whole call.
base::Result<std::vector<CohortSlotPlan>> cohort_slot_plans(base::SqliteConnection& conn, std::string_view cohort_id) {
  LINVO_ASSIGN_OR_RETURN(auto slots, cohort_slot_rows(conn, cohort_id));
  LINVO_ASSIGN_OR_RETURN(auto details, cohort_retry_details(conn, cohort_id));
  // Each list keeps the order of the events, which the replay below depends on.
  std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> moves;  // slot -> (old, new)
  for (const auto& d : details) {
    // With exceptions turned off, malformed JSON gives a discarded value; that isn't an object, so
    // the next line skips it.
    const auto e = nlohmann::json::parse(d, nullptr, false);
    if (!e.is_object()) continue;
    auto sn = e.find("slot_no"), o = e.find("old_plan_id"), n = e.find("new_plan_id");
    if (sn == e.end() || o == e.end() || n == e.end() || !o->is_string() || !n->is_string()) continue;
    std::int64_t slot = 0;
    // Must be tested before is_number_integer, which is also true for unsigned numbers. nlohmann
    // parses a non-negative literal such as 3 as unsigned, so this is the usual branch.
    if (sn->is_number_unsigned()) {
      // A value above the signed maximum would turn negative in the cast and could land on the
      // wrong slot.
      if (sn->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      slot = static_cast<std::int64_t>(sn->get<std::uint64_t>());
    } else if (sn->is_number_integer()) {
      slot = sn->get<std::int64_t>();
    } else {
      // Fractions, strings and other types don't name a slot; even 1.0 is skipped, since it parses
      // as a float.
      continue;
    }
    moves[slot].emplace_back(o->get<std::string>(), n->get<std::string>());
  }
  std::vector<CohortSlotPlan> out;
  for (const auto& s : slots) {
    // Starts at the initial plan; the state stays empty until the final plan is known.
    CohortSlotPlan p{s.slot_no, s.target_library_id, s.initial_plan_id, std::nullopt};
    // With initial plan A and moves (A,B), (B,C), the plan goes from A to B to C. Replayed as
    // (B,C), (A,B) it would stop at B. A move whose old plan isn't the current one is passed over.
    // For a slot without retries, operator[] adds an empty list and the initial plan stands.
    for (const auto& [from, to] : moves[s.slot_no])
      if (from == p.plan_id) p.plan_id = to;
    // Read after the replay so that the state belongs to the plan reported beside it. A plan id
    // without a row leaves the state empty and the slot still appears.
    LINVO_ASSIGN_OR_RETURN(p.plan_state, plan_state_read(conn, p.plan_id));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace linvo::app::agent::draft
