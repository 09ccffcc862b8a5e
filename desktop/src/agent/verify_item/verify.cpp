/*
 * Verifies draft items against the material their draft was built from. Typed items of rule and
 * correction drafts go to locate_raw_segment; others are searched for in the staged files of the
 * draft's artifact lineage (L1), then in its units artifacts (L2). The outcome is recorded under
 * the item's content hash before the badge is read, so the badge can reflect it.
 * draft_autoverify_rule_items runs the same path over a rules draft and uses that hash to skip
 * items already checked.
 */
#include "desktop/src/agent/verify_item/verify.hpp"

#include <algorithm>
#include <set>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/hashes.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/verify_item/locate.hpp"

namespace linvo::app::agent::verify_item {

namespace {

std::size_t char_count(std::string_view s) { return base::utf8_to_u32(s).size(); }

// Characters of `hay` before the first occurrence of `needle` (both valid UTF-8), or none.
std::optional<std::size_t> char_offset(std::string_view hay, std::string_view needle) {
  // The byte position is turned into a character count: "abc" in "规则abc" lies at byte 6 and gives
  // 2. In valid UTF-8 a match begins on a character boundary, so the prefix decodes whole.
  const auto at = hay.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return char_count(hay.substr(0, at));
}

}  // namespace

// Collects the draft's input artifacts and, transitively, what they were made from. The order
// matters to callers, because both searches stop at the first hit.
base::Result<std::vector<std::string>> draft_input_lineage(base::SqliteConnection& conn, std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto roots, base::sql::texts(conn,
                                                      "SELECT artifact_id FROM draft_artifact_input WHERE draft_id=?1 "
                                                      "ORDER BY added_at, artifact_id",
                                                      draft_id));
  // The draft's single source artifact is used only when no inputs are listed. With neither, the
  // lineage is empty and the searches find nothing.
  if (roots.empty()) {
    LINVO_ASSIGN_OR_RETURN(auto src, base::sql::text(conn, "SELECT source_artifact_id FROM draft WHERE id=?1",
                                                     draft_id));
    if (src) roots.push_back(*src);
  }
  // Depth first from the back: with roots a and b, b and its ancestors are listed before a, unless
  // they were already visited.
  std::vector<std::string> stack = roots, out;
  std::set<std::string> visited;
  while (!stack.empty()) {
    auto id = std::move(stack.back());
    stack.pop_back();
    // An artifact reached by two paths can be on the stack twice, so it is checked again here.
    // This also ends the walk if the inputs form a cycle.
    if (!visited.insert(id).second) continue;
    out.push_back(id);
    LINVO_ASSIGN_OR_RETURN(auto inputs, base::sql::texts(conn,
                                                         "SELECT input_artifact_id FROM artifact_input WHERE "
                                                         "artifact_id=?1",
                                                         id));
    for (auto& i : inputs)
      if (!visited.count(i)) stack.push_back(std::move(i));
  }
  return out;
}

// Looks for the needle line by line in the staged files and returns the first hit. Whitespace is
// collapsed on both sides, so differing indentation or runs of spaces do not matter, but a needle
// broken across two lines is not found.
base::Result<SearchResult> staged_sources(base::SqliteConnection& conn,
                                                      const std::vector<std::string>& lineage,
                                                      std::string_view needle) {
  const std::string search = collapse_whitespace(needle);
  // An empty needle would match the first line of any file, so it is refused up front.
  if (search.empty()) return SearchResult{NotFound{}};
  std::vector<std::string> handles;
  for (const auto& a : lineage) {
    LINVO_ASSIGN_OR_RETURN(auto hs, base::sql::texts(conn, "SELECT handle FROM artifact_staged_input WHERE "
                                                           "artifact_id=?1",
                                                     a));
    // A vector with a linear search, not a set, keeps the handles in lineage order while dropping
    // repeats.
    for (auto& h : hs)
      if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(std::move(h));
  }
  for (const auto& h : handles) {
    staging::StagedFile f;
    f.handle = h;
    auto found = base::sql::first(conn,
                                  "SELECT staging_path, display_name, content_hash FROM staged_file WHERE handle=?1 "
                                  "AND state<>'DELETED'",
                                  [&](base::SqliteStatement& st) -> base::Result<void> {
                                    LINVO_ASSIGN_OR_RETURN(f.staging_path, st.get_text(0));
                                    LINVO_ASSIGN_OR_RETURN(f.display_name, st.get_text(1));
                                    LINVO_ASSIGN_OR_RETURN(f.content_hash, st.get_optional_text(2));
                                    return base::ok_result();
                                  },
                                  h);
    // A file that is deleted, unreadable, changed since staging or not valid UTF-8 is passed over,
    // so one bad source does not hide a hit in another.
    if (!found || !*found) continue;
    auto bytes = staging::staged_file_hash_check(f);
    if (!bytes || !base::utf8_valid(*bytes)) continue;
    const std::string& text = *bytes;
    const bool multi = text.find('\n') != std::string::npos;
    std::size_t start = 0, line_no = 0;
    // A newline at the very end yields no further empty line, as `start` then equals the size.
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      if (auto off = char_offset(collapse_whitespace(line), search)) {
        VerificationLocation loc;
        loc.fileName = f.display_name;
        // A file with line breaks is located by line, counted from 1; a file of a single line
        // would always say 1, so it gets a character offset instead.
        if (multi) loc.line = line_no + 1;
        else loc.charOffset = *off;
        loc.context = verification_context_snippet(line, *off, char_count(search));
        return SearchResult{std::move(loc)};
      }
      start = end + 1;
      ++line_no;
    }
  }
  return SearchResult{NotFound{}};
}

// The second search, over units artifacts in lineage order. Unlike staged_sources, it returns an
// error when an artifact cannot be loaded, verified or parsed.
base::Result<SearchResult> unit_sources(const std::filesystem::path& db_path,
                                                    std::string_view conversation_id,
                                                    const std::vector<std::string>& lineage, std::string_view needle) {
  const std::string search = collapse_whitespace(needle);
  if (search.empty()) return SearchResult{NotFound{}};
  for (const auto& id : lineage) {
    LINVO_ASSIGN_OR_RETURN(auto art, store::artifact_load(db_path, conversation_id, id));
    if (art.kind != "units") continue;
    LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(art));
    LINVO_ASSIGN_OR_RETURN(auto units, records::units_array_from_json(bytes));
    for (const auto& u : units) {
      auto off = char_offset(collapse_whitespace(u.source), search);
      // A unit matches by its source or its target. On a target-only match there is no offset in
      // the source, so the snippet starts at the source's beginning.
      if (!off && !char_offset(collapse_whitespace(u.target), search)) continue;
      const auto snippet = verification_context_snippet(u.source, off.value_or(0), char_count(search));
      VerificationLocation loc;
      loc.fileName = art.id;
      loc.sourceId = u.sourceId;
      loc.pos = u.pos;
      loc.context = u.target.empty() ? snippet : snippet + " \u2192 " + u.target;
      return SearchResult{std::move(loc)};
    }
  }
  return SearchResult{NotFound{}};
}

// Records one computed check. The evidence itself is not stored here, only the hash of its JSON,
// so a change in the key order or the writer's format would change `result_hash` for the same
// evidence.
base::Result<void> draft_item_verification_insert_computed(const std::filesystem::path& db_path,
                                                           std::string_view draft_id, std::string_view item_key,
                                                           std::string_view content_hash, bool level_l2,
                                                           std::string_view outcome,
                                                           const std::vector<VerificationLocation>& evidence) {
  const std::string result_hash = base::sha256_hex(verification_locations_to_json(evidence));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_TRY(base::sql::exec(conn.sql(),
                            "INSERT INTO draft_item_verification(draft_id,item_key,item_content_hash,level,outcome,"
                            "result_hash,authority,checked_at) VALUES(?1,?2,?3,?4,?5,?6,'linvo_computed',?7)",
                            draft_id, item_key, content_hash, std::string_view(level_l2 ? "L2" : "L1"), outcome,
                            result_hash, agent_now_unix_ms()));
  return base::ok_result();
}

// Reads through its own connection, so records that should count must be committed before the
// call.
base::Result<VerificationBadge> item_verification_badge(const std::filesystem::path& db_path,
                                                        std::string_view draft_id,
                                                        const std::vector<records::DraftItem>& items, const records::DraftItem& item) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  return store::item_verification_lookup(conn.sql(), draft_id, item, store::item_supersession_chain(items, item));
}

// Checks one item of the current revision, records the outcome and returns the view with its
// badge. An item found in neither search is still a valid result ("unsupported"), not an error.
base::Result<ItemVerificationView> verify_draft_item(const std::filesystem::path& db_path,
                                                     std::string_view conversation_id, std::string_view draft_id,
                                                     std::int64_t revision, std::string_view item_key) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  // Guards against grading content the caller no longer sees: a request for revision 4 while the
  // draft is at 5 is refused.
  if (revision != header.current_revision)
    return base::Error{"REVISION_CONFLICT: 请求修订 " + std::to_string(revision) + " 但当前是 " +
                       std::to_string(header.current_revision) + ";请刷新审核台后重试"};
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft::draft_load_item_blobs(db_path, conversation_id, draft_id, revision));
  const auto& items = loaded.items;
  // A key can belong to several entries; the active one is preferred, and another lifecycle is
  // taken only when no active entry exists.
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const records::DraftItem& i) { return i.itemKey == item_key && i.lifecycle == "active"; });
  if (it == items.end())
    it = std::find_if(items.begin(), items.end(), [&](const records::DraftItem& i) { return i.itemKey == item_key; });
  if (it == items.end()) return base::Error{"ITEM_NOT_FOUND: 未知 item_key"};
  const records::DraftItem& item = *it;
  // Typed items name their own evidence, so they skip the lineage search. Without `v2` they fall
  // through to the text search below.
  if ((header.kind == "rules" || header.kind == "corrections") && item.v2)
    return locate_raw_segment(db_path, conversation_id, draft_id, header.kind, items, item);
  const std::string hash = store::draft_item_v1_content_hash(item.source, item.target, item.note);
  std::vector<std::string> lineage;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(lineage, draft_input_lineage(conn.sql(), draft_id));
  }
  ItemVerificationView view;
  view.authority = "linvo_computed";
  view.outcome = "supported";
  bool l2 = false;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(auto l1, staged_sources(conn.sql(), lineage, item.source));
    if (auto* loc = std::get_if<VerificationLocation>(&l1)) {
      view.level = "L1";
      view.evidence.push_back(std::move(*loc));
    }
  }
  if (view.level.empty()) {
    LINVO_ASSIGN_OR_RETURN(auto u, unit_sources(db_path, conversation_id, lineage, item.source));
    // Set because the units were searched, hit or not. A miss is therefore recorded as
    // "unsupported" at L2.
    l2 = true;
    if (auto* loc = std::get_if<VerificationLocation>(&u)) {
      view.level = "L2";
      view.evidence.push_back(std::move(*loc));
    }
  }
  const bool miss = view.level.empty();
  if (miss) {
    view.outcome = "unsupported";
    // With no hit, the item's own sample texts are shown as context. This location has no `passed`
    // flag, file or position, since nothing was located.
    if (!item.sampleSrc.empty() || !item.sampleTgt.empty()) {
      VerificationLocation loc;
      loc.context = item.sampleTgt.empty() ? item.sampleSrc : item.sampleSrc + " \u2192 " + item.sampleTgt;
      view.evidence.push_back(std::move(loc));
    }
  }
  // Has to come before the badge lookup, which reads the stored records.
  LINVO_TRY(draft_item_verification_insert_computed(db_path, draft_id, item_key, hash, l2, view.outcome,
                                                    view.evidence));
  LINVO_ASSIGN_OR_RETURN(view.badge, item_verification_badge(db_path, draft_id, items, item));
  // Changed only after the insert: the stored row keeps L2 and 'linvo_computed', while the
  // returned view says that just the agent's word stands behind the item.
  if (miss) {
    view.level = "L3";
    view.authority = "agent_attested";
  }
  return view;
}

// Verifies the active typed items of an open rules draft that have no computed result yet, and
// returns how many it checked.
base::Result<std::uint64_t> draft_autoverify_rule_items(const std::filesystem::path& db_path,
                                                        std::string_view conversation_id, std::string_view draft_id,
                                                        std::int64_t revision) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  // Other drafts are not an error; there is simply nothing to do. This comes before the revision
  // test, so a stale revision of such a draft also gives 0.
  if (header.kind != "rules" || header.state != "OPEN") return std::uint64_t{0};
  if (revision != header.current_revision)
    return base::Error{"REVISION_CONFLICT: 请求修订 " + std::to_string(revision) + " 但当前是 " +
                       std::to_string(header.current_revision) + ";请刷新审核台后重试"};
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft::draft_load_item_blobs(db_path, conversation_id, draft_id, revision));
  std::uint64_t n = 0;
  for (const auto& item : loaded.items) {
    if (item.lifecycle != "active" || !item.v2) continue;
    // Looking up by content hash makes repeated runs cheap: an unchanged item is skipped, an
    // edited one gets a new hash and is checked again.
    LINVO_ASSIGN_OR_RETURN(auto hash, draft::draft_item_v2_content_hash(*item.v2));
    bool done = false;
    {
      LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
      // A record of any level or outcome counts as done, so an item graded "unsupported" is not
      // retried until its content changes.
      auto found = base::sql::integer(conn.sql(),
                                      "SELECT 1 FROM draft_item_verification WHERE draft_id=?1 AND item_key=?2 AND "
                                      "item_content_hash=?3 AND authority='linvo_computed' LIMIT 1",
                                      draft_id, item.itemKey, hash);
      if (!found) return base::Error{store_sql_error_text(found.error())};
      done = found->has_value();
    }
    if (done) continue;
    // An error ends the run, but results recorded for earlier items stay, and the next run skips
    // them.
    LINVO_TRY(verify_draft_item(db_path, conversation_id, draft_id, revision, item.itemKey));
    // Counts new checks only: of five active typed items with three already recorded, the result
    // is 2.
    ++n;
  }
  return n;
}

}  // namespace linvo::app::agent::verify_item
