/*
 * Turns the accepted items of a draft into one commit plan per target library, stores such plans
 * and ends them. commit_plan_build reads the draft and the library files and returns plan bodies
 * without storing them; commit_plan_create hashes a body, then returns the ACTIVE plan that
 * already has this hash or writes a pinned blob, a plan row and an event. commit_plan_transition
 * takes a plan out of ACTIVE and unpins its blob. The functions given a connection begin no
 * transaction themselves, so their writes hold together only inside one the caller has opened.
 */
#include "desktop/src/agent/store/plans.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "base/canonical_json.hpp"
#include "base/record.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/events.hpp"
#include "desktop/src/agent/store/plan_items.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::store {

// The stored body is read strictly: every member present once with its type, no other member.
const base::RecordMembers<CommitPlanItem>& record_members(const CommitPlanItem*) {
  // Built on first use and kept for the rest of the program, so the returned reference stays
  // valid. The names must equal those written by body_json: since unknown members are denied, a
  // name changed in one place only makes stored bodies unreadable.
  static const auto members = base::RecordMembers<CommitPlanItem>("CommitPlanItem")
                               .required("item_key", &CommitPlanItem::item_key)
                               .required("content_hash", &CommitPlanItem::content_hash)
                               .required("target_library_id", &CommitPlanItem::target_library_id)
                               .required("asset_kind", &CommitPlanItem::asset_kind)
                               .required("expected_revision", &CommitPlanItem::expected_revision)
                               .deny_unknown_fields()
                               .build();
  return members;
}

const base::RecordMembers<CommitPlanBody>& record_members(const CommitPlanBody*) {
  // Adding a required member here also makes bodies stored without it fail to read, because no
  // listed name may be absent.
  static const auto members = base::RecordMembers<CommitPlanBody>("CommitPlanBody")
                               .required("draft_id", &CommitPlanBody::draft_id)
                               .required("draft_revision", &CommitPlanBody::draft_revision)
                               .required("draft_snapshot_hash", &CommitPlanBody::draft_snapshot_hash)
                               .required("input_set_hash", &CommitPlanBody::input_set_hash)
                               .required("items", &CommitPlanBody::items)
                               .required("target_db_uuid", &CommitPlanBody::target_db_uuid)
                               .required("tool_schema_version", &CommitPlanBody::tool_schema_version)
                               .required("canon_version", &CommitPlanBody::canon_version)
                               .required("executor_version", &CommitPlanBody::executor_version)
                               .deny_unknown_fields()
                               .build();
  return members;
}

// The null pointer only selects the CommitPlanBody overload of record_members; that parameter is
// unnamed and never read.
base::Result<CommitPlanBody> commit_plan_body_read(std::string_view text) {
  return record_members(static_cast<const CommitPlanBody*>(nullptr)).from_json(text);
}

namespace {

// Must write exactly the members the strict readers above require. Whatever is added here also
// enters the plan hash, so an unchanged draft would get a new hash and commit_plan_create would no
// longer find its earlier ACTIVE plan.
nlohmann::json body_json(const CommitPlanBody& b) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : b.items)
    items.push_back({{"item_key", i.item_key},
                     {"content_hash", i.content_hash},
                     {"target_library_id", i.target_library_id},
                     {"asset_kind", i.asset_kind},
                     {"expected_revision", i.expected_revision}});
  return {{"draft_id", b.draft_id},
          {"draft_revision", b.draft_revision},
          {"draft_snapshot_hash", b.draft_snapshot_hash},
          {"input_set_hash", b.input_set_hash},
          {"items", items},
          {"target_db_uuid", b.target_db_uuid},
          {"tool_schema_version", b.tool_schema_version},
          {"canon_version", b.canon_version},
          {"executor_version", b.executor_version}};
}

// The states are left for the caller to fill: creation sets only to_state, while a transition sets
// both from_state and to_state.
AgentEventRecord plan_event(std::string_view conversation_id, std::string_view actor, std::string_view type,
                            std::string_view plan_id) {
  AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = std::string(actor);
  ev.event_type = std::string(type);
  ev.aggregate_type = "commit_plan";
  ev.aggregate_id = std::string(plan_id);
  return ev;
}

}  // namespace

// Returns the canonical text together with its hash so that commit_plan_create stores the very
// bytes that were hashed. The order of the items is part of the text: the same items in another
// order give another hash.
base::Result<std::pair<std::string, std::string>> commit_plan_hash(const CommitPlanBody& body) {
  LINVO_ASSIGN_OR_RETURN(auto canonical, base::canonical_json_text(base::to_json_text(body_json(body))));
  auto hash = base::sha256_hex(canonical);
  return std::pair{std::move(canonical), std::move(hash)};
}

const base::RecordMembers<CommitPlanSummary>& record_members(const CommitPlanSummary*) {
  using R = CommitPlanSummary;
  // These camelCase names describe the result handed back to a caller; they are separate from the
  // snake_case names of the stored body and play no part in the plan hash.
  static const auto members = base::RecordMembers<R>("CommitPlanSummary")
                                  .required("planId", &R::plan_id)
                                  .required("planHash", &R::plan_hash)
                                  .required("generation", &R::generation)
                                  .required("state", &R::state)
                                  .required("draftId", &R::draft_id)
                                  .required("draftRevision", &R::draft_revision)
                                  .required("libraryId", &R::library_id)
                                  .required("itemCount", &R::item_count)
                                  .required("expectedDigest", &R::expected_digest)
                                  .required("reused", &R::reused)
                                  .build();
  return members;
}

// Creating a plan is idempotent while an equal one is ACTIVE: the same body gives back the same
// plan_id with reused set, and no blob, row or event is written. Once that plan has left ACTIVE,
// the same body makes a new plan with the next generation. The lookup, the generation query and
// the inserts are separate statements, so the caller's transaction must keep other writers out
// between them.
base::Result<CommitPlanSummary> commit_plan_create(base::SqliteConnection& conn, std::string_view conversation_id,
                                                   std::string_view draft_id, std::int64_t draft_revision,
                                                   std::string_view library_id, std::string_view expected_digest,
                                                   const CommitPlanBody& body) {
  LINVO_ASSIGN_OR_RETURN(auto hashed, commit_plan_hash(body));
  const auto& [canonical, plan_hash] = hashed;
  CommitPlanSummary s;
  s.plan_hash = plan_hash;
  s.state = "ACTIVE";
  s.draft_id = std::string(draft_id);
  s.draft_revision = draft_revision;
  s.library_id = std::string(library_id);
  s.expected_digest = std::string(expected_digest);
  s.item_count = body.items.size();
  // The row reader fills plan_id and generation directly in the summary, so both are already set
  // when the plan is reused. The hash version is part of the condition, which keeps hashes of
  // another version from matching.
  LINVO_ASSIGN_OR_RETURN(bool active, base::sql::first(
                                          conn,
                                          "SELECT plan_id, generation FROM commit_plan WHERE plan_hash = ?1 AND "
                                          "hash_version = 1 AND state = 'ACTIVE'",
                                          [&](base::SqliteStatement& st) -> base::Result<void> {
                                            LINVO_ASSIGN_OR_RETURN(s.plan_id, st.get_text(0));
                                            LINVO_ASSIGN_OR_RETURN(s.generation, st.get_int64(1));
                                            return base::ok_result();
                                          },
                                          plan_hash));
  if (active) {
    s.reused = true;
    return s;
  }
  // Counts plans of this hash in every state. With generations 1 and 2 both ended the new plan
  // gets 3; with no row COALESCE gives 0 and the plan gets 1.
  LINVO_ASSIGN_OR_RETURN(auto gen, base::sql::integer(conn, "SELECT COALESCE(MAX(generation), 0) + 1 FROM commit_plan "
                                                      "WHERE plan_hash = ?1 AND hash_version = 1",
                                                plan_hash));
  s.generation = gen.value_or(1);
  s.plan_id = base::random_hex(16);
  const std::string blob_ref = base::random_hex(16);
  const std::string body_hash = base::sha256_hex(canonical);
  // The body is stored before the plan row that refers to it through body_ref. It starts pinned
  // and stays so until commit_plan_unpin_body clears the flag when the plan ends.
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, "
                                               "created_at, pinned) VALUES (?1, ?2, ?3, ?4, ?5, 1)"));
  LINVO_TRY(st.bind(1, blob_ref));
  LINVO_TRY(st.bind(2, body_hash));
  // The size is the number of bytes of the canonical text, not of characters, which matters for
  // non-ASCII item keys or library ids.
  LINVO_TRY(st.bind(3, static_cast<std::int64_t>(canonical.size())));
  // Bound as a blob because commit_plan_load reads the column back with get_optional_blob.
  LINVO_TRY(st.bind_blob(4, canonical));
  LINVO_TRY(st.bind(5, agent_now_unix_ms()));
  LINVO_TRY(st.run());
  // body_hash equals plan_hash here, as both are the SHA-256 of the same canonical text.
  LINVO_TRY(base::sql::exec(conn,
                      "INSERT INTO commit_plan (plan_id, plan_hash, hash_version, generation, draft_id, draft_revision, "
                      "body_hash, body_ref, state, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, 'ACTIVE', ?8)",
                      s.plan_id, plan_hash, s.generation, draft_id, draft_revision, body_hash, blob_ref,
                      agent_now_unix_ms()));
  // Appended only for a newly written plan; the reuse path has returned before this point. A
  // failed append fails the whole call, so the caller must then roll back the blob and the plan
  // row.
  auto ev = plan_event(conversation_id, "user_ui", "PLAN_CREATED", s.plan_id);
  ev.to_state = "ACTIVE";
  LINVO_TRY(agent_event_append(conn, ev));
  return s;
}

// An unknown plan_id is an error carrying kMissingRowText, which commit_plan_transition compares
// against to tell a vanished row from a database failure.
base::Result<std::string> commit_plan_state(base::SqliteConnection& conn, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto state, base::sql::text(conn, "SELECT state FROM commit_plan WHERE plan_id = ?1", plan_id));
  return base::sql::required(state);
}

// Returns the number of blob rows changed: 1 when the plan and its blob row exist, 0 when either
// is gone. The count is left to the caller to judge.
base::Result<std::uint64_t> commit_plan_unpin_body(base::SqliteConnection& conn, std::string_view plan_id) {
  return base::sql::exec(conn,
                   "UPDATE sensitive_blob SET pinned = 0 WHERE blob_ref = (SELECT body_ref FROM commit_plan WHERE "
                   "plan_id = ?1)",
                   plan_id);
}

// Moves a plan from ACTIVE to the target state exactly once, releases its body and records the
// event. Several errors can arise after the state UPDATE has run, so a caller that gets an error
// must roll back rather than commit.
base::Result<void> commit_plan_transition(base::SqliteConnection& conn, std::string_view conversation_id,
                                          std::string_view plan_id, CommitPlanState target, TransitionOrigin origin) {
  LINVO_ASSIGN_OR_RETURN(auto stored, commit_plan_state(conn, plan_id));
  const auto current = commit_plan_state_parse(stored);
  if (!current) return base::Error{"bad plan state " + stored};
  if (*current != CommitPlanState::Active) return base::Error{"PLAN_STATE_CONFLICT:expected=ACTIVE,current=" + stored};
  // Asks whether this origin may make this change before anything is written, so a refusal leaves
  // the plan and its blob as they were.
  LINVO_TRY(commit_plan_event_states(*current, target, origin));
  // The state is tested again inside the UPDATE, so a plan ended by another writer since the read
  // above is not overwritten and its terminal_at is kept.
  LINVO_ASSIGN_OR_RETURN(auto changed, base::sql::exec(conn,
                                                 "UPDATE commit_plan SET state = ?1, terminal_at = ?2 WHERE plan_id = ?3 "
                                                 "AND state = 'ACTIVE'",
                                                 commit_plan_state_text(target), agent_now_unix_ms(), plan_id));
  if (changed != 1) {
    // Reads the state anew so that the conflict names what is there now. A row that has
    // disappeared is reported as current=MISSING; any other read error is passed on unchanged.
    auto again = commit_plan_state(conn, plan_id);
    if (!again && again.error() != base::sql::kMissingRowText) return std::move(again).take_error();
    return base::Error{"PLAN_STATE_CONFLICT:expected=ACTIVE,current=" + (again ? *again : std::string("MISSING"))};
  }
  // Exactly one blob must be released. A count of 0 means the body row is gone, and the transition
  // fails instead of recording an end for a plan whose body could not be accounted for.
  LINVO_ASSIGN_OR_RETURN(auto unpinned, commit_plan_unpin_body(conn, plan_id));
  if (unpinned != 1) return base::Error{"PLAN_BODY_RELEASE_CONFLICT"};
  auto ev = plan_event(conversation_id, transition_origin_text(origin), "PLAN_STATE", plan_id);
  ev.from_state = "ACTIVE";
  ev.to_state = std::string(commit_plan_state_text(target));
  LINVO_TRY(agent_event_append(conn, ev));
  return base::ok_result();
}

// Separates three outcomes: no plan row, a plan whose body is gone, and a plan with a readable
// body. A body that breaks the strict format is returned as the reader's error.
base::Result<LoadedCommitPlan> commit_plan_load(const std::filesystem::path& db_path, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LoadedCommitPlan p;
  std::optional<std::string> content;
  // The LEFT JOIN keeps the plan row when its blob row is missing. An inner join would report a
  // purged body as PLAN_NOT_FOUND. A blob row whose content is NULL ends in the same purged case.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         conn.sql(),
                                         "SELECT p.plan_id, p.plan_hash, p.generation, p.draft_id, p.draft_revision, "
                                         "p.state, b.content FROM commit_plan p LEFT JOIN sensitive_blob b "
                                         "ON b.blob_ref = p.body_ref WHERE p.plan_id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(p.plan_id, st.get_text(0));
                                           LINVO_ASSIGN_OR_RETURN(p.plan_hash, st.get_text(1));
                                           LINVO_ASSIGN_OR_RETURN(p.generation, st.get_int64(2));
                                           LINVO_ASSIGN_OR_RETURN(p.draft_id, st.get_text(3));
                                           LINVO_ASSIGN_OR_RETURN(p.draft_revision, st.get_int64(4));
                                           LINVO_ASSIGN_OR_RETURN(p.state, st.get_text(5));
                                           LINVO_ASSIGN_OR_RETURN(content, st.get_optional_blob(6));
                                           return base::ok_result();
                                         },
                                         plan_id));
  if (!found) return base::Error{"PLAN_NOT_FOUND"};
  if (!content) return base::Error{"PLAN_BODY_PURGED: 计划本体已销毁"};
  LINVO_ASSIGN_OR_RETURN(p.body, commit_plan_body_read(*content));
  return p;
}

// A plan has no conversation column in this query, so the owner is found through its draft. A
// missing plan and a missing draft give the same missing-row error.
base::Result<std::string> commit_plan_conversation(const std::filesystem::path& db_path, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto conv, base::sql::text(conn.sql(),
                                              "SELECT d.conversation_id FROM commit_plan p JOIN draft d ON "
                                              "d.id = p.draft_id WHERE p.plan_id = ?1",
                                              plan_id));
  return base::sql::required(conv);
}

// ---- builder ----

base::Result<std::optional<std::string>> draft_source_artifact(base::SqliteConnection& conn, std::string_view draft_id) {
  // An empty result means the draft exists without a source artifact; a draft that does not exist
  // is the missing-row error instead.
  std::optional<std::string> out;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         conn, "SELECT source_artifact_id FROM draft WHERE id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(out, st.get_optional_text(0));
                                           return base::ok_result();
                                         },
                                         draft_id));
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  return out;
}

// Maps an item type to its asset kind and to whether it belongs in a termbase. The empty text that
// commit_plan_build passes for an absent or non-text item_type also ends in ITEM_TYPE_INVALID.
base::Result<ItemTypeTarget> commit_item_type_check(std::string_view item_type) {
  if (item_type == "review_rule") return ItemTypeTarget{"review_only", false};
  if (item_type == "forbidden_term") return ItemTypeTarget{"forbidden", false};
  if (item_type == "correction_term") return ItemTypeTarget{"term", true};
  return base::Error{"ITEM_TYPE_INVALID: 未知条目类型「" + std::string(item_type) + "」(v2 封闭三型)"};
}

// Returns the termbase's digest. The rule library is looked up only after that fails, to tell a
// library of the wrong kind from one that does not exist; both are errors.
base::Result<std::string> commit_termbase_target_check(const AssetLibraryDirs& dirs, std::string_view library_id) {
  LINVO_ASSIGN_OR_RETURN(auto digest, termbase_file_load(dirs.termbases, library_id));
  if (digest) return *digest;
  LINVO_ASSIGN_OR_RETURN(auto rule, rulelib_file_load(dirs.rulelibs, library_id));
  if (rule)
    return base::Error{"TARGET_KIND_MISMATCH: 「" + std::string(library_id) + "」是规则库,修正术语只能写入术语库"};
  return base::Error{"LIBRARY_MISSING: 术语库 " + std::string(library_id) + " 不存在"};
}

// The mirror of commit_termbase_target_check: a termbase with this id gives TARGET_KIND_MISMATCH,
// and no library of either kind gives LIBRARY_MISSING.
base::Result<std::string> commit_rulelib_target_check(const AssetLibraryDirs& dirs, std::string_view library_id) {
  LINVO_ASSIGN_OR_RETURN(auto digest, rulelib_file_load(dirs.rulelibs, library_id));
  if (digest) return *digest;
  LINVO_ASSIGN_OR_RETURN(auto term, termbase_file_load(dirs.termbases, library_id));
  if (term)
    return base::Error{"TARGET_KIND_MISMATCH: 「" + std::string(library_id) + "」是术语库,规则条目只能写入规则库"};
  return base::Error{"LIBRARY_MISSING: 规则库 " + std::string(library_id) + " 不存在"};
}

namespace {

// Items per target library, in draft order; with the asset kind beside each where the builder
// classifies items itself.
using Groups = std::map<std::string, std::vector<const records::DraftItem*>>;
using KindGroups = std::map<std::string, std::vector<std::pair<const records::DraftItem*, std::string>>>;

// The values common to all plans of one build, so that plans for different libraries name the same
// draft revision, snapshot and inputs.
struct BuildContext {
  std::string draft_id;
  std::int64_t revision = 0;
  std::string snapshot_hash, input_set_hash;
};

// target_db_uuid receives the family name, "termbases" or "rulelibs", not an id of one library;
// the library stands in library_id and in each item. The version members of the body keep the
// defaults of CommitPlanBody.
LibraryPlan make_plan(const BuildContext& ctx, const std::string& library, const std::string& digest,
                      std::vector<CommitPlanItem> items, const char* family) {
  LibraryPlan p;
  p.library_id = library;
  p.expected_digest = digest;
  p.body.draft_id = ctx.draft_id;
  p.body.draft_revision = ctx.revision;
  p.body.draft_snapshot_hash = ctx.snapshot_hash;
  p.body.input_set_hash = ctx.input_set_hash;
  p.body.target_db_uuid = family;
  p.body.items = std::move(items);
  return p;
}

// Hashes the content of every artifact the draft rests on, the direct inputs and all their
// ancestors, and fails if one of them is incomplete. A change anywhere upstream therefore changes
// the plan hash.
base::Result<std::string> input_set_hash(const std::filesystem::path& db_path, base::SqliteConnection& conn,
                                         std::string_view conversation_id, std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto inputs, base::sql::texts(conn,
                                                 "SELECT artifact_id FROM draft_artifact_input WHERE draft_id = ?1 "
                                                 "ORDER BY added_at, artifact_id",
                                                 draft_id));
  // Without recorded inputs the draft's own source artifact stands in for them. A missing draft
  // row is tolerated here and counts as no input, while other errors are passed on.
  if (inputs.empty()) {
    auto source = draft_source_artifact(conn, draft_id);
    if (!source && source.error() != base::sql::kMissingRowText) return std::move(source).take_error();
    if (source && *source) inputs.push_back(**source);
  }
  // A draft without any input still gets a fixed, non-empty hash.
  if (inputs.empty()) return base::sha256_hex("no-input");
  // A sorted set makes the result independent of the order of inputs and of duplicates: contents
  // b, a, a are joined as a, separator, b.
  std::set<std::string> hashes;
  std::set<std::string> visited;  // each ancestor is walked once, however many paths reach it
  for (const auto& id : inputs) {
    LINVO_ASSIGN_OR_RETURN(auto record, artifact_load(db_path, conversation_id, id));
    if (!record.complete) return base::Error{"INPUT_INCOMPLETE: 输入 artifact 不完整,incomplete 永远进不了 commit(I3)"};
    hashes.insert(record.content_hash);
    std::vector<std::string> stack{id};
    visited.insert(id);
    while (!stack.empty()) {
      const std::string top = std::move(stack.back());
      stack.pop_back();
      std::vector<std::string> next;
      // Fetches the direct inputs of one artifact. An error returned from the row callback ends
      // the walk and fails the build.
      LINVO_TRY(base::sql::each(
          conn,
          "SELECT a.id, a.content_hash, a.complete FROM artifact_input i JOIN artifact a ON a.id = i.input_artifact_id "
          "WHERE i.artifact_id = ?1",
          [&](base::SqliteStatement& st) -> base::Result<void> {
            if (st.column_int64(2) == 0) return base::Error{"INPUT_INCOMPLETE: 谱系上游不完整(I3)"};
            hashes.insert(st.column_text(1));
            std::string up = st.column_text(0);
            // Only ids not seen before are queued, which also ends the walk if the links form a
            // cycle. The content hash is added above either way, as the set drops repeats.
            if (visited.insert(up).second) next.push_back(std::move(up));
            return base::ok_result();
          },
          top));
      for (auto& n : next) stack.push_back(std::move(n));
    }
  }
  // The separator keeps the boundaries between hashes in the hashed text.
  std::string joined;
  for (const auto& h : hashes) {
    if (!joined.empty()) joined += '\x1f';
    joined += h;
  }
  return base::sha256_hex(joined);
}

// Names an item in an error message, falling back to its target when the source is blank.
std::string blank_or(const records::DraftItem& item) {
  return base::unicode_trim(item.source).empty() ? item.target : item.source;
}

}  // namespace

// Builds the plans in one pass: load the draft, hash its inputs and snapshot, group the selected
// items by target library, then make one plan per library. It is all or nothing, as one item
// without a library or one missing library fails the whole build. The digest read from a library
// file becomes both the plan's expected_digest and the expected_revision of each of its items.
base::Result<std::vector<LibraryPlan>> commit_plan_build(const std::filesystem::path& db_path,
                                                         std::string_view conversation_id, std::string_view draft_id,
                                                         const AssetLibraryDirs& dirs) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft::draft_load_item_blobs(db_path, conversation_id, draft_id, std::nullopt));
  // Asked for at the revision the items were just read at, so that items and assignments belong
  // together.
  LINVO_ASSIGN_OR_RETURN(auto assignments, draft::draft_target_assignments(db_path, draft_id, loaded.revision));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  BuildContext ctx;
  ctx.draft_id = std::string(draft_id);
  ctx.revision = loaded.revision;
  // Computed before the check for accepted items, so an incomplete input is reported even when
  // nothing has been accepted.
  LINVO_ASSIGN_OR_RETURN(ctx.input_set_hash, input_set_hash(db_path, conn.sql(), conversation_id, draft_id));
  const auto& all = loaded.items;
  const std::vector<const records::DraftItem*> selected = commit_plan_select_accepted_active_items(all);
  if (selected.empty()) return base::Error{"NOTHING_ACCEPTED: 没有已采纳条目"};
  // The snapshot takes all items in draft order, not just the selected ones, so editing a rejected
  // item also changes the hash. Two items a and b are hashed as "[a,b]".
  std::string snapshot = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) snapshot += ",";
    records::draft_term_item_write_json(all[i], snapshot);
  }
  snapshot += "]";
  ctx.snapshot_hash = base::sha256_hex(snapshot);

  // Looks at all items, not only the selected ones: a single item without v2 data, even a rejected
  // one, sends a rules or corrections draft to the branches further down that go by kind.
  const bool all_v2 = std::all_of(all.begin(), all.end(), [](const records::DraftItem& i) { return i.v2.has_value(); });
  std::vector<LibraryPlan> out;
  // The caller supplies the message for a missing termbase because the terms and corrections
  // branches word it differently.
  auto termbase_digest = [&](const std::string& lib, const std::string& missing) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto d, termbase_file_load(dirs.termbases, lib));
    if (!d) return base::Error{missing};
    return *d;
  };
  auto rulelib_digest = [&](const std::string& lib) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto d, rulelib_file_load(dirs.rulelibs, lib));
    if (!d) return base::Error{"LIBRARY_MISSING: 规则库 " + lib + " 不存在"};
    return *d;
  };

  if (header.kind == "terms") {
    // The map sorts by library id, so plans come out in the same order on each run, while the
    // items within a library keep their draft order.
    Groups groups;
    for (const auto* item : selected) {
      auto lib = draft::draft_term_item_target_library(assignments, *item);
      if (!lib) return base::Error{"UNASSIGNED_LIBRARY: 条目「" + item->source + "」未分配目标库"};
      groups[*lib].push_back(item);
    }
    for (const auto& [lib, items] : groups) {
      LINVO_ASSIGN_OR_RETURN(auto digest, termbase_digest(lib, "LIBRARY_MISSING: 目标库 " + lib + " 不存在(请到资产页确认)"));
      out.push_back(make_plan(ctx, lib, digest, commit_plan_term_items(items, lib, digest), "termbases"));
    }
  } else if ((header.kind == "rules" || header.kind == "corrections") && all_v2) {
    // Here item_type decides the target, not the item's kind, so one draft can give both termbase
    // and rule library plans. Termbase plans are put first.
    KindGroups terms, rules;
    for (const auto* item : selected) {
      const auto& v2 = *item->v2;
      // Each step is tested before the value is read, so v2 data of another shape yields an empty
      // type and a proper error from commit_item_type_check.
      const std::string type = v2.is_object() && v2.contains("item_type") && v2["item_type"].is_string()
                                   ? v2["item_type"].get<std::string>()
                                   : std::string();
      LINVO_ASSIGN_OR_RETURN(auto target, commit_item_type_check(type));
      // The lookup needs the type as well as the item key. When it finds nothing, the message
      // names the kind of library that has to be assigned.
      auto lib = draft::draft_v2_item_target_library(type, assignments, item->itemKey);
      if (!lib)
        return base::Error{target.termbase ? "UNASSIGNED_LIBRARY: 条目「" + blank_or(*item) + "」未分配术语库(批次默认库)"
                                           : "UNASSIGNED_RULELIB: 条目「" + blank_or(*item) + "」未分配规则库"};
      (target.termbase ? terms : rules)[*lib].push_back({item, target.asset_kind});
    }
    for (const auto& [lib, items] : terms) {
      // Checked once per library rather than per item, and all items of the group then carry this
      // one digest.
      LINVO_ASSIGN_OR_RETURN(auto digest, commit_termbase_target_check(dirs, lib));
      out.push_back(make_plan(ctx, lib, digest, commit_plan_items_with_kinds(items, lib, digest), "termbases"));
    }
    for (const auto& [lib, items] : rules) {
      LINVO_ASSIGN_OR_RETURN(auto digest, commit_rulelib_target_check(dirs, lib));
      out.push_back(make_plan(ctx, lib, digest, commit_plan_items_with_kinds(items, lib, digest), "rulelibs"));
    }
  } else if (header.kind == "rules") {
    // The whole selection goes into rule library plans without a filter by kind;
    // commit_plan_rule_items labels everything except "review_only" as "forbidden".
    Groups groups;
    for (const auto* item : selected) {
      auto lib = draft::draft_term_item_target_library(assignments, *item);
      if (!lib) return base::Error{"UNASSIGNED_RULELIB: 条目「" + item->source + "」未分配规则库"};
      groups[*lib].push_back(item);
    }
    for (const auto& [lib, items] : groups) {
      LINVO_ASSIGN_OR_RETURN(auto digest, rulelib_digest(lib));
      out.push_back(make_plan(ctx, lib, digest, commit_plan_rule_items(items, lib, digest), "rulelibs"));
    }
  } else if (header.kind == "corrections") {
    Groups terms;
    // The term part and the rule part overlap on purpose of the selections: with one
    // "term_forbidden" item that has a source and one "review_only" item, the termbase plan holds
    // 1 item and the rule plan holds 2.
    for (const auto* item : commit_plan_select_term_forbidden_items(selected)) {
      auto lib = draft::draft_term_item_target_library(assignments, *item);
      if (!lib) return base::Error{"UNASSIGNED_LIBRARY: 条目「" + item->source + "」未分配术语库(批次默认库)"};
      terms[*lib].push_back(item);
    }
    for (const auto& [lib, items] : terms) {
      LINVO_ASSIGN_OR_RETURN(auto digest, termbase_digest(lib, "LIBRARY_MISSING: 术语库 " + lib + " 不存在"));
      out.push_back(make_plan(ctx, lib, digest, commit_plan_term_items(items, lib, digest), "termbases"));
    }
    const auto rules = commit_plan_select_rule_kind_items(selected);
    if (!rules.empty()) {
      // All rule items of such a draft share one target library, stored under this single group
      // key, unlike the terms, which are assigned item by item. The key is required only if there
      // are rule items.
      auto it = assignments.find("group:__rules__");
      if (it == assignments.end()) return base::Error{"UNASSIGNED_RULELIB: 请为规则部分选择目标规则库"};
      LINVO_ASSIGN_OR_RETURN(auto digest, rulelib_digest(it->second));
      out.push_back(make_plan(ctx, it->second, digest,
                              commit_plan_rule_items_of_selection(rules, it->second, digest), "rulelibs"));
    }
  } else {
    return base::Error{"UNSUPPORTED_DRAFT_KIND: " + header.kind};
  }
  // Reached by a corrections draft whose accepted items are of none of the rule kinds. In the
  // other branches each selected item either joins a group or ends the build with an error.
  if (out.empty()) return base::Error{"NOTHING_TO_COMMIT: 没有可写入的部分"};
  return out;
}

}  // namespace linvo::app::agent::store
