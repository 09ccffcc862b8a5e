/*
 * Builds one page of a draft's items as a JSON reply. The scope check yields the owning
 * conversation, the header the current revision, and a cursor, if given, the revision and position
 * to go on from. Items, badges and version-2 bodies are then read for the whole revision, and only
 * after that is the page cut out. The record_members tables name the keys under which
 * base::to_value writes the reply. A failing step ends the call with a domain error, so a page is
 * complete or absent.
 */
#include "desktop/src/agent/domain_commands/snapshot.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::domain_commands {

using json = nlohmann::json;

namespace {

// Absent gives 50, 0 gives 1 and 500 gives 100. The floor of one keeps paging moving: a page of no
// rows would hand back a cursor to its own start, and a client following it would loop.
std::uint64_t page_size_of(const std::optional<std::uint64_t>& requested) {
  if (!requested) return kSnapshotDefaultPageSize;
  if (*requested == 0) return 1;
  return std::min(*requested, kSnapshotMaxPageSize);
}

// Tests against max - b because that can't wrap, while a + b can. With a ten below the maximum and
// b = 50, the plain sum would wrap to 39; this gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string badge_text(store::VerificationBadge b) {
  auto quoted = store::verification_badge_text(b);  // a JSON string value
  // Only a surrounding pair of quotes is cut off. The size test matters for a text of one quote
  // character, where front and back are the same character and size - 2 would wrap.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') return quoted.substr(1, quoted.size() - 2);
  return quoted;
}

// The reply's records; the reply is a json value, so every object lists its keys ascending.
struct GroupSummary {
  std::string name;
  std::string kind;
};
// The pointer parameter is never read; its type alone picks the overload for a record. The table
// is a function static, built on the first call and shared by later ones. The other record_members
// below work the same way.
const base::RecordMembers<GroupSummary>& record_members(const GroupSummary*) {
  static const auto members = base::RecordMembers<GroupSummary>("GroupSummary")
                                  .required("name", &GroupSummary::name)
                                  .required("kind", &GroupSummary::kind)
                                  .build();
  return members;
}

struct EvidenceSummary {
  std::uint64_t count = 0;
  records::CorrectionEvidenceRefV2 first;
};
const base::RecordMembers<EvidenceSummary>& record_members(const EvidenceSummary*) {
  static const auto members = base::RecordMembers<EvidenceSummary>("EvidenceSummary")
                                  .required("count", &EvidenceSummary::count)
                                  .required("first", &EvidenceSummary::first)
                                  .build();
  return members;
}

// The first quote's place, its excerpt left out.
struct QuotePlace {
  std::string corpus_artifact_id;
  std::uint64_t pos = 0;
  std::uint64_t char_start = 0;
  std::uint64_t char_end = 0;
};
const base::RecordMembers<QuotePlace>& record_members(const QuotePlace*) {
  using R = QuotePlace;
  static const auto members = base::RecordMembers<R>("QuotePlace")
                                  .required("corpus_artifact_id", &R::corpus_artifact_id)
                                  .required("pos", &R::pos)
                                  .required("char_start", &R::char_start)
                                  .required("char_end", &R::char_end)
                                  .build();
  return members;
}

struct QuotesSummary {
  std::uint64_t count = 0;
  QuotePlace first;
};
const base::RecordMembers<QuotesSummary>& record_members(const QuotesSummary*) {
  static const auto members = base::RecordMembers<QuotesSummary>("QuotesSummary")
                                  .required("count", &QuotesSummary::count)
                                  .required("first", &QuotesSummary::first)
                                  .build();
  return members;
}

// A row; the typed members are there only for a version-2 item, each text only when the item has
// it, and the target then always (null when no library is assigned).
struct SnapshotRow {
  // Zero-based position in the revision's whole item list, not within the page, so rows of
  // successive pages number on.
  std::uint64_t index = 0;
  std::string itemKey;
  std::string source;
  std::string target;
  std::string decision;
  std::string lifecycle;
  std::string evidenceBadge;
  // These stay empty for an item without a version-2 body, and being registered as optional they
  // may be missing from the row without error.
  std::optional<std::string> item_type, operation, old, new_, term, rule_label, rule_text, rule_scope,
      execution_status, suggested_mechanism;
  std::optional<GroupSummary> group;
  std::optional<EvidenceSummary> evidence_summary;
  std::optional<QuotesSummary> quotes_summary;
  std::optional<std::string> scope_key;
  // Two levels on purpose: the outer one says whether the row has this member at all, the inner
  // one whether a library was found.
  std::optional<std::optional<std::string>> effective_target;
};
const base::RecordMembers<SnapshotRow>& record_members(const SnapshotRow*) {
  using R = SnapshotRow;
  static const auto members = base::RecordMembers<R>("SnapshotRow")
                                  .required("index", &R::index)
                                  .required("itemKey", &R::itemKey)
                                  .required("source", &R::source)
                                  .required("target", &R::target)
                                  .required("decision", &R::decision)
                                  .required("lifecycle", &R::lifecycle)
                                  .required("evidenceBadge", &R::evidenceBadge)
                                  .optional("item_type", &R::item_type)
                                  .optional("operation", &R::operation)
                                  .optional("old", &R::old)
                                  .optional("new", &R::new_)
                                  .optional("term", &R::term)
                                  .optional("rule_label", &R::rule_label)
                                  .optional("rule_text", &R::rule_text)
                                  .optional("rule_scope", &R::rule_scope)
                                  .optional("execution_status", &R::execution_status)
                                  .optional("suggested_mechanism", &R::suggested_mechanism)
                                  .optional("group", &R::group)
                                  .optional("evidence_summary", &R::evidence_summary)
                                  .optional("quotes_summary", &R::quotes_summary)
                                  .optional("scope_key", &R::scope_key)
                                  .optional("effective_target", &R::effective_target)
                                  .build();
  return members;
}

struct SnapshotReply {
  bool ok = true;
  std::string draftId;
  std::int64_t currentRevision = 0;
  // The revision the rows were read at; it differs from currentRevision when a cursor pinned an
  // earlier one.
  std::int64_t snapshotRevision = 0;
  bool stale = false;
  std::uint64_t total = 0;
  std::vector<SnapshotRow> items;
  std::optional<std::string> nextCursor;
};
const base::RecordMembers<SnapshotReply>& record_members(const SnapshotReply*) {
  using R = SnapshotReply;
  static const auto members = base::RecordMembers<R>("SnapshotReply")
                                  .required("ok", &R::ok)
                                  .required("draftId", &R::draftId)
                                  .required("currentRevision", &R::currentRevision)
                                  .required("snapshotRevision", &R::snapshotRevision)
                                  .required("stale", &R::stale)
                                  .required("total", &R::total)
                                  .required("items", &R::items)
                                  .optional("nextCursor", &R::nextCursor)
                                  .build();
  return members;
}

// Fills the typed part of a row from the decoded body. Lists are cut down to their length and
// first entry to keep a row small: three quotes give count 3 and the place of the first. An empty
// list leaves its summary unset, which also keeps front() from being called on an empty vector.
void add_v2_members(SnapshotRow& row, const records::DraftItemV2& v2, std::string_view item_key,
                    const draft::TargetAssignmentMap& targets) {
  row.item_type = v2.item_type;
  row.operation = v2.operation;
  row.old = v2.old;
  row.new_ = v2.new_;
  row.term = v2.term;
  row.rule_label = v2.rule_label;
  row.rule_text = v2.rule_text;
  row.rule_scope = v2.rule_scope;
  row.execution_status = v2.execution_status;
  row.suggested_mechanism = v2.suggested_mechanism;
  if (v2.group) row.group = GroupSummary{v2.group->name, v2.group->kind};
  if (!v2.evidence_refs.empty()) row.evidence_summary = EvidenceSummary{v2.evidence_refs.size(), v2.evidence_refs.front()};
  if (!v2.quotes.empty()) {
    const auto& q = v2.quotes.front();
    row.quotes_summary = QuotesSummary{v2.quotes.size(), QuotePlace{q.corpus_artifact_id, q.pos, q.char_start, q.char_end}};
  }
  row.scope_key = v2.scope_key;
  // An empty result still sets the outer optional, so the member stays in the row with a null
  // value instead of vanishing.
  row.effective_target = draft::draft_v2_item_target_library(v2.item_type, targets, item_key);
}

}  // namespace

DomainOutcome<json> domain_draft_snapshot(const McpServerState& state, const Caller& caller,
                                          const DraftSnapshotArgs& args) {
  const auto& db = state.agent_db_path;
  // Runs before anything of the draft is read. The conversation it returns, not one named by the
  // caller, is what the header and item loads below are bound to.
  LINVO_DOMAIN_TRY(auto owner, domain_caller_scope_check(db, caller, HandleKind::Draft, args.draft_id));
  auto header = draft::draft_load_for_conversation(db, owner, args.draft_id);
  if (!header.ok()) return domain_error_from_text(header.error());
  const std::int64_t current = header->current_revision;
  const std::uint64_t page_size = page_size_of(args.page_size);

  // Without a cursor the page starts at item 0 of the current revision; a cursor replaces both
  // values together.
  std::uint64_t start = 0;
  std::int64_t revision = current;
  if (args.cursor) {
    auto cursor = records::snapshot_cursor_decode(*args.cursor);
    if (!cursor.ok()) return domain_error_from_text(cursor.error());
    // The index and revision in a cursor only mean something for the draft it was made for;
    // applied to another draft they would pick an unrelated revision and place.
    if (cursor->draft_id != args.draft_id) return domain_error_new("PARAM_INVALID", "cursor does not match draft_id");
    // A last index of 49 resumes at 50, and -1 at 0. Another negative index becomes a huge start,
    // which the clamping below turns into an empty page.
    start = static_cast<std::uint64_t>(cursor->last_index) + 1;  // wraps like the 64-bit sum it stands for
    revision = cursor->snapshot_revision;
  }

  // Loads the pinned revision, so an edit made between two page requests can't shift, repeat or
  // drop rows.
  auto loaded = draft::draft_load_item_blobs(db, owner, args.draft_id, revision);
  if (!loaded.ok()) return domain_error_from_text(loaded.error());
  const auto& items = loaded->items;

  // One badge for each item position, read for the same list of items that the rows are built
  // from. The block keeps this connection to the one read; the target lookup further down connects
  // by itself.
  std::vector<store::VerificationBadge> badges;
  {
    auto conn = agent_db_connect(db);
    if (!conn.ok()) return domain_error_from_text(conn.error());
    auto list = store::item_verification_list(conn->sql(), args.draft_id, items);
    if (!list.ok()) return domain_error_from_text(list.error());
    badges = std::move(list).value();
  }

  // Runs parallel to items, with an empty slot for an item that has no version-2 body. The whole
  // revision is decoded, so a malformed body fails the call even when its item lies outside the
  // requested page.
  std::vector<std::optional<records::DraftItemV2>> payloads(items.size());
  bool any_v2 = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].v2) continue;
    auto v2 = records::draft_item_v2_from_value(*items[i].v2);
    if (!v2.ok()) return domain_error_from_text(v2.error());
    payloads[i] = std::move(v2).value();
    any_v2 = true;
  }
  draft::TargetAssignmentMap targets;
  // The targets are used only by add_v2_members, so a draft without version-2 items skips this
  // query.
  if (any_v2) {
    // Read at the current revision: a stale page shows the targets in force now.
    auto map = draft::draft_target_assignments(db, args.draft_id, current);
    if (!map.ok()) return domain_error_from_text(map.error());
    targets = std::move(map).value();
  }

  const std::uint64_t total = items.size();
  // With 120 items and pages of 50, start 50 gives rows 50 to 99 and end 100; start 100 gives end
  // 150, cut to 120. Saturation matters for a huge start: a wrapped end could fall below total and
  // produce a cursor for a page that has no rows.
  const std::uint64_t end = saturating_add(start, page_size);
  const std::uint64_t from = std::min(total, start);
  const std::uint64_t to = std::min(total, end);
  // Initialised by position, so the values must stay in the member order of SnapshotReply; several
  // neighbours are integers, and a swap would compile.
  SnapshotReply reply{true, args.draft_id, current, revision, revision != current, total, {}, std::nullopt};
  for (std::uint64_t p = from; p < to; ++p) {
    const auto& item = items[p];
    SnapshotRow row;
    row.index = p;
    row.itemKey = item.itemKey;
    row.source = item.source;
    row.target = item.target;
    row.decision = item.decision;
    row.lifecycle = item.lifecycle;
    // A badge list shorter than the items reads as "none" for the rest instead of running past its
    // end.
    row.evidenceBadge = p < badges.size() ? badge_text(badges[p]) : std::string("none");
    if (payloads[p]) add_v2_members(row, *payloads[p], item.itemKey, targets);
    reply.items.push_back(std::move(row));
  }
  // Compared with the unclamped end: 100 items read up to 100 give no cursor, so a full last page
  // isn't followed by an empty one. When this holds, to equals end and is at least 1, so the
  // encoded index is never negative; after rows 50 to 99 it is 99.
  if (end < total)
    reply.nextCursor = records::snapshot_cursor_encode(
        records::SnapshotCursor{args.draft_id, revision, static_cast<std::int64_t>(to) - 1});
  return base::to_value(reply);
}

}  // namespace linvo::app::agent::domain_commands
