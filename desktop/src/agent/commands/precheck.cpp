/*
 * Compares the accepted, active items of a draft with the rule libraries and termbases they are
 * assigned to, and returns the clashes as data rather than as errors. precheck_candidates loads
 * the items and their assignments, then feeds the items one by one to a Precheck object, which
 * adds counts and conflicts to a shared result and caches libraries, patterns and source
 * documents. The unavailable library ids are collected from that object after the last item. The
 * record tables then turn the result into JSON. Preparing the commit plans is a separate entry
 * that does not call precheck_candidates.
 */
#include "desktop/src/agent/commands/precheck.hpp"

#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/approval/prepare.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/library_writes.hpp"
#include "desktop/src/agent/store/plans.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"

namespace linvo::app::agent::commands {

namespace {

using dataset_ingest::ingest_collapse_whitespace;
// Normalised text -> the positions of the entries that have it, in list order.
using Index = std::unordered_map<std::string, std::vector<std::size_t>>;

// Spelled as UTF-8 bytes so that the text does not depend on the compiler's character set.
constexpr const char* kArrow = " \xE2\x86\x92 ";  // " → "

// A blank note becomes an absent one, but a kept note is returned untrimmed.
std::optional<std::string> note_of(const std::string& note) {
  if (base::unicode_trim(note).empty()) return std::nullopt;
  return note;
}

// The indexes hold positions in lib's vectors, so lib must not change once they are built. Each
// key maps to a list because several entries may normalise to the same text, and each of them is
// reported.
struct PreparedRuleLibrary {
  app::records::RuleLibrary lib;
  Index forbidden_by_term;
  Index review_by_text;
};

// One forbidden entry of a termbase as the target check uses it: a pattern compiled through the
// call's cache, a normalised literal, or neither (an entry that can never hit).
struct ForbiddenProbe {
  // Not owned: it points into the call's pattern cache, which holds the regex on the heap, so
  // growth of that cache does not move it.
  const base::Regex* regex = nullptr;
  std::string literal;
};

// forbidden runs parallel to asset.forbidden: probe i belongs to entry i, which is how a hit finds
// its term and note.
struct PreparedTermbase {
  app::records::Asset asset;
  Index terms_by_source;
  std::vector<ForbiddenProbe> forbidden;
};

// Either field may be unset on its own; the time does not depend on the role being readable.
struct SourceDoc {
  std::optional<std::int64_t> created_at;
  std::optional<std::string> role;
};

// The corpus artifact of the first quote, else of the first evidence reference.
std::optional<std::string> source_artifact_of(const records::DraftItemV2& v2) {
  if (!v2.quotes.empty()) return v2.quotes.front().corpus_artifact_id;
  if (!v2.evidence_refs.empty()) return v2.evidence_refs.front().corpus_artifact_id;
  return std::nullopt;
}

// The per-call state: libraries read and indexed at most once, each artifact looked up once,
// each distinct pattern compiled once. Nothing outlives the call.
class Precheck {
 public:
  // The database path and the directories are kept by reference and must outlive this object; the
  // conversation id is copied.
  Precheck(const std::filesystem::path& db_path, std::string_view conversation_id, const AssetLibraryDirs& dirs)
      : db_path_(db_path), conversation_id_(conversation_id), dirs_(dirs) {}

  // Skipping an item is a success. The one error that leaves this method is a failed regex match,
  // and the caller then discards the whole result, counts included.
  base::Result<void> check(const records::DraftItem& item, const draft::TargetAssignmentMap& map, DraftCheckResult& out) {
    // Items dropped here appear in none of the counts.
    if (!item.v2 || item.decision != "accepted" || item.lifecycle != "active") return base::ok_result();
    auto parsed = records::draft_item_v2_from_value(*item.v2);
    if (!parsed) return base::ok_result();  // not a readable rule or correction block: not a candidate
    const records::DraftItemV2& v2 = *parsed;
    // The assignment is looked up before the type is tested, so a readable item without a library
    // counts as unassigned whatever its type.
    auto library = draft::draft_v2_item_target_library(v2.item_type, map, item.itemKey);
    if (!library) {
      ++out.unassigned_items;
      return base::ok_result();
    }
    // Both rule types are checked against a rule library, correction_term against a termbase.
    // Other types end here uncounted.
    const bool rules = v2.item_type == "forbidden_term" || v2.item_type == "review_rule";
    if (!rules && v2.item_type != "correction_term") return base::ok_result();

    // Conflicts are gathered per item first, so the source document is looked up once for all of
    // them, and not at all when there are none.
    std::vector<PrecheckConflict> found;
    auto add = [&](const char* kind, std::string incoming, std::string existing, std::optional<std::string> note) {
      PrecheckConflict c;
      c.kind = kind;
      c.item_key = item.itemKey;
      c.item_type = v2.item_type;
      c.target_library_id = *library;
      c.incoming = std::move(incoming);
      c.existing = std::move(existing);
      c.existing_note = std::move(note);
      c.rule_scope = v2.rule_scope;
      found.push_back(std::move(c));
    };

    if (rules) {
      // An item whose library cannot be read is not counted as checked; the library id is recorded
      // instead, once however many items name it.
      const PreparedRuleLibrary* lib = rule_library(*library);
      if (!lib) {
        unavailable_.insert(*library);
        return base::ok_result();
      }
      ++out.checked_items;
      if (v2.item_type == "forbidden_term") {
        // A term that is present wins even if it is empty; item.source is used only when it is
        // absent. The lookup uses the normalised text, the report the original one.
        const std::string incoming = v2.term ? *v2.term : item.source;
        if (auto it = lib->forbidden_by_term.find(ingest_collapse_whitespace(incoming));
            it != lib->forbidden_by_term.end())
          for (std::size_t i : it->second) {
            const auto& f = lib->lib.forbidden[i];
            add("FORBIDDEN_EXISTS", incoming, f.term, note_of(f.note));
          }
      } else {
        // The fallback for a review rule is item.target, whereas a forbidden term falls back to
        // item.source.
        const std::string incoming = v2.rule_text ? *v2.rule_text : item.target;
        if (auto it = lib->review_by_text.find(ingest_collapse_whitespace(incoming)); it != lib->review_by_text.end())
          for (std::size_t i : it->second) {
            const auto& r = lib->lib.reviewOnlyRules[i];
            // A rule labelled "Tone" with the text "Avoid slang" is shown as "[Tone] Avoid slang";
            // with a blank label only the text is shown.
            add("REVIEW_RULE_DUPLICATE", incoming,
                base::unicode_trim(r.label).empty() ? r.text : "[" + r.label + "] " + r.text, std::nullopt);
          }
      }
    } else {
      const PreparedTermbase* tb = termbase(*library);
      if (!tb) {
        unavailable_.insert(*library);
        return base::ok_result();
      }
      ++out.checked_items;
      const std::string incoming = item.source + kArrow + item.target;
      const std::string target = ingest_collapse_whitespace(item.target);
      // Each entry with the same normalised source gives one conflict. Against the entries "cat →
      // chat" and "cat → minou", an incoming "cat → chat" yields one DUPLICATE_PAIR and one
      // SAME_SOURCE_DIFFERENT_TARGET.
      if (auto it = tb->terms_by_source.find(ingest_collapse_whitespace(item.source)); it != tb->terms_by_source.end())
        for (std::size_t i : it->second) {
          const auto& t = tb->asset.terms[i];
          add(ingest_collapse_whitespace(t.target) == target ? "DUPLICATE_PAIR" : "SAME_SOURCE_DIFFERENT_TARGET",
              incoming, t.source + kArrow + t.target, note_of(t.note));
        }
      // A forbidden entry may match anywhere inside the target, so no index helps and all probes
      // are tried. These hits come on top of the conflicts found by source.
      for (std::size_t i = 0; i < tb->forbidden.size(); ++i) {
        const ForbiddenProbe& probe = tb->forbidden[i];
        bool hit = false;
        if (probe.regex) {
          // The pattern runs on the target as written, while literals are searched for in the
          // normalised target.
          LINVO_ASSIGN_OR_RETURN(hit, probe.regex->try_is_match(item.target));
        } else {
          // Searching for an empty string succeeds at position 0, so without this test a blank
          // entry, or a pattern that was passed over, would hit every target.
          hit = !probe.literal.empty() && target.find(probe.literal) != std::string::npos;
        }
        if (hit) {
          const auto& f = tb->asset.forbidden[i];
          add("TARGET_HITS_FORBIDDEN", incoming, f.term, note_of(f.note));
        }
      }
    }

    if (!found.empty()) {
      SourceDoc doc;
      if (auto artifact = source_artifact_of(v2)) doc = source_doc(*artifact);
      for (auto& c : found) {
        c.source_role = doc.role;
        c.doc_created_at = doc.created_at;
        out.conflicts.push_back(std::move(c));
      }
    }
    return base::ok_result();
  }

  // The set keeps the ids unique and sorted, so the reply does not depend on item order.
  std::vector<std::string> unavailable() const { return {unavailable_.begin(), unavailable_.end()}; }

 private:
  // Returns null when the library is unavailable. try_emplace stores a null entry first, so each
  // early return below leaves that outcome cached and the file is not tried again in this call.
  const PreparedRuleLibrary* rule_library(const std::string& id) {
    auto [it, fresh] = rule_libraries_.try_emplace(id);
    if (!fresh) return it->second.get();
    // An id outside the library id rule names no file (it could reach outside the folder).
    if (!libraries::validate_library_id(id)) return nullptr;
    auto read = rulelib_read(dirs_.rulelibs / (id + ".json"));
    // A failed read and a read that yields no library are treated alike.
    if (!read || !*read) return nullptr;
    auto p = std::make_unique<PreparedRuleLibrary>();
    // Moved into its final place before indexing, because the loops below take their texts and
    // positions from p->lib.
    p->lib = std::move(**read);
    for (std::size_t i = 0; i < p->lib.forbidden.size(); ++i)
      p->forbidden_by_term[ingest_collapse_whitespace(p->lib.forbidden[i].term)].push_back(i);
    for (std::size_t i = 0; i < p->lib.reviewOnlyRules.size(); ++i)
      p->review_by_text[ingest_collapse_whitespace(p->lib.reviewOnlyRules[i].text)].push_back(i);
    // Stored only once both indexes are complete, so the cache holds either null or a finished
    // library.
    it->second = std::move(p);
    return it->second.get();
  }

  // Follows the same caching scheme as rule_library: null first, replaced only by a fully built
  // termbase.
  const PreparedTermbase* termbase(const std::string& id) {
    auto [it, fresh] = termbases_.try_emplace(id);
    if (!fresh) return it->second.get();
    if (!libraries::validate_library_id(id)) return nullptr;
    auto read = libraries::load_asset_library_file(dirs_.termbases / (id + ".json"));
    if (!read || !*read) return nullptr;
    auto p = std::make_unique<PreparedTermbase>();
    p->asset = std::move(**read);
    for (std::size_t i = 0; i < p->asset.terms.size(); ++i)
      p->terms_by_source[ingest_collapse_whitespace(p->asset.terms[i].source)].push_back(i);
    p->forbidden.reserve(p->asset.forbidden.size());
    for (const auto& f : p->asset.forbidden) {
      ForbiddenProbe probe;
      if (f.isRegex)
        probe.regex = pattern(f.term);
      else
        probe.literal = ingest_collapse_whitespace(f.term);
      // Pushed even when the pattern was refused; leaving the probe out would shift later ones
      // away from their entries.
      p->forbidden.push_back(std::move(probe));
    }
    it->second = std::move(p);
    return it->second.get();
  }

  // The entry's pattern as the user wrote it, through the gate and under the match limits; a
  // refused or uncompilable pattern is passed over (null).
  const base::Regex* pattern(const std::string& text) {
    // A refused pattern keeps its null entry, so the same text in another entry or termbase is not
    // compiled again.
    auto [it, fresh] = patterns_.try_emplace(text);
    if (fresh) {
      if (auto re = base::Regex::compile_user(text)) it->second = std::make_unique<base::Regex>(std::move(*re));
    }
    return it->second.get();
  }

  // No failure here fails the precheck: a document that cannot be looked up has no time or role.
  SourceDoc source_doc(const std::string& artifact_id) {
    // The empty entry is inserted before any lookup, so a failed lookup is remembered too.
    auto [it, fresh] = docs_.try_emplace(artifact_id);
    if (!fresh) return it->second;
    SourceDoc& doc = it->second;
    // This load is given the conversation id, while the created_at query below filters by artifact
    // id alone. Keep it first, so that an artifact that does not load here gets no time either.
    auto record = store::artifact_load(db_path_, conversation_id_, artifact_id);
    if (!record) return doc;
    // The connection is opened at the first document that needs it and then reused. A failed
    // attempt sets the flag, so later documents go without a time instead of retrying.
    if (!conn_ && !conn_failed_) {
      auto c = agent_db_connect(db_path_);
      if (c) conn_.emplace(std::move(*c));
      else conn_failed_ = true;
    }
    if (conn_) {
      if (auto at = base::sql::integer(conn_->sql(), "SELECT created_at FROM artifact WHERE id=?1", artifact_id))
        doc.created_at = *at;
    }
    // The role is read from the stored payload, and only for this kind. If reading or parsing
    // fails, the time found above is kept.
    if (record->kind == "rule_source_doc") {
      if (auto bytes = store::artifact_read_verified(*record))
        if (auto payload = records::rule_source_doc_payload_from_json(*bytes)) doc.role = payload->meta.source_role;
    }
    return doc;
  }

  const std::filesystem::path& db_path_;
  std::string conversation_id_;
  const AssetLibraryDirs& dirs_;
  // Outcomes, unavailable (null) included, stay for the rest of the call.
  std::map<std::string, std::unique_ptr<PreparedRuleLibrary>> rule_libraries_;
  std::map<std::string, std::unique_ptr<PreparedTermbase>> termbases_;
  std::set<std::string> unavailable_;
  std::unordered_map<std::string, std::unique_ptr<base::Regex>> patterns_;
  std::unordered_map<std::string, SourceDoc> docs_;
  std::optional<AgentDbConnection> conn_;
  bool conn_failed_ = false;
};

}  // namespace

// The reply's members, written by the record layer (a missing document time is written as null).
const base::RecordMembers<PrecheckConflict>& record_members(const PrecheckConflict*) {
  static const auto members = base::RecordMembers<PrecheckConflict>("CommitConflict")
      .required("kind", &PrecheckConflict::kind)
      .required("itemKey", &PrecheckConflict::item_key)
      .required("itemType", &PrecheckConflict::item_type)
      .required("targetLibraryId", &PrecheckConflict::target_library_id)
      .required("incoming", &PrecheckConflict::incoming)
      .required("existing", &PrecheckConflict::existing)
      .optional("existingNote", &PrecheckConflict::existing_note)
      .optional("sourceRole", &PrecheckConflict::source_role)
      .optional("docCreatedAt", &PrecheckConflict::doc_created_at, base::Emit::always)
      .optional("ruleScope", &PrecheckConflict::rule_scope)
      .build();
  return members;
}

// The conflicts member is a list of PrecheckConflict, whose keys come from the table above.
const base::RecordMembers<DraftCheckResult>& record_members(const DraftCheckResult*) {
  static const auto members = base::RecordMembers<DraftCheckResult>("DraftCheckResult")
      .required("draftId", &DraftCheckResult::draft_id)
      .required("checkedItems", &DraftCheckResult::checked_items)
      .required("unassignedItems", &DraftCheckResult::unassigned_items)
      .required("unavailableLibraries", &DraftCheckResult::unavailable_libraries)
      .required("conflicts", &DraftCheckResult::conflicts)
      .build();
  return members;
}

std::string draft_check_result_to_json(const DraftCheckResult& r) { return base::to_compact(r); }

base::Result<DraftCheckResult> precheck_candidates(const std::filesystem::path& db_path,
                                                   std::string_view conversation_id, std::string_view draft_id,
                                                   const AssetLibraryDirs& dirs) {
  // Only the outcome matters: a draft that cannot be loaded for this conversation ends the call.
  // The assignment lookup below takes no conversation id, so it relies on this step.
  LINVO_TRY(draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft::draft_load_item_blobs(db_path, conversation_id, draft_id));
  // Asked for at the revision just loaded, so that items and assignments belong together.
  LINVO_ASSIGN_OR_RETURN(auto map, draft::draft_target_assignments(db_path, draft_id, loaded.revision));
  DraftCheckResult out;
  out.draft_id = std::string(draft_id);
  Precheck check(db_path, conversation_id, dirs);
  for (const auto& item : loaded.items) LINVO_TRY(check.check(item, map, out));
  // Read after the loop, since ids are added while items are checked.
  out.unavailable_libraries = check.unavailable();
  return out;
}

base::Result<std::string> pet_precheck_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                              std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto roots, asset_library_roots(app));
  const AssetLibraryDirs dirs{roots.first, roots.second};
  LINVO_ASSIGN_OR_RETURN(auto result, precheck_candidates(ctx->db_path, conversation_id, draft_id, dirs));
  return draft_check_result_to_json(result);
}

// Hands over to commit_prepare_for_draft with the same directories as the precheck. An error there
// fails the whole reply, so no partial list is returned.
base::Result<std::string> pet_prepare_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto roots, asset_library_roots(app));
  const AssetLibraryDirs dirs{roots.first, roots.second};
  LINVO_ASSIGN_OR_RETURN(auto plans, approval::commit_prepare_for_draft(ctx->db_path, conversation_id, draft_id, dirs));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : plans) out.push_back(base::to_ordered_value(p));
  // nlohmann's default dump throws on ill-formed UTF-8, and this writer replaces it instead. With
  // no plans the text is an empty array.
  return base::dump_replacing_invalid(out);
}

}  // namespace linvo::app::agent::commands
