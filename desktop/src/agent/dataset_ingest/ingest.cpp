/*
 * Takes a finished intake file into the store as a sealed artifact and answers with its id, row
 * count and verification status. domain_dataset_ingest runs the steps in a fixed order: arguments
 * and path before the database is opened, then the token, the file bytes, the parse by kind, the
 * evidence, the look-up of an equal artifact and last the registration. The hash of the parsed
 * payload, joined by an input set hash for correction pairs, decides whether a repeated call is
 * answered with the artifact already sealed. The same look-up runs again when a registration loses
 * a race, so the loser can answer with the winner's artifact.
 */
#include "desktop/src/agent/dataset_ingest/ingest.hpp"

#include <algorithm>
#include <set>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/dataset_ingest/candidate_items.hpp"
#include "desktop/src/agent/dataset_ingest/corpus_rows.hpp"
#include "desktop/src/agent/dataset_ingest/provenance.hpp"
#include "desktop/src/agent/dataset_ingest/row_checks.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/execution_input.hpp"
#include "desktop/src/agent/staging/handle_check.hpp"
#include "desktop/src/agent/store/intake.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

// The ingest's answer and its receipt detail, written from their value forms: keys ascending.
struct IngestAnswer {
  std::string artifactId;
  bool complete = false;
  std::string contentHash;
  // True when the answer names an artifact that an earlier or concurrent ingest sealed, not one
  // registered by this call.
  bool idempotent = false;
  std::string kind;
  std::string note;
  bool ok = true;
  // The rows parsed by this call, also when the artifact itself is an earlier one.
  std::uint64_t rows = 0;
  std::string sourceLabel;
  // Left out when absent, whereas IngestedDetail writes null for it.
  std::optional<std::string> verificationStatus;
  // Comes from this call's verification, so an idempotent answer carries none.
  std::optional<std::string> warningCode;
};
// The pointer argument only selects the overload and is not read. A member added to the struct has
// to be listed here as well, or it is missing from the JSON.
const base::RecordMembers<IngestAnswer>& record_members(const IngestAnswer*) {
  using R = IngestAnswer;
  static const auto members = base::RecordMembers<R>("IngestAnswer")
                                  .required("artifactId", &R::artifactId)
                                  .required("complete", &R::complete)
                                  .required("contentHash", &R::contentHash)
                                  .required("idempotent", &R::idempotent)
                                  .required("kind", &R::kind)
                                  .required("note", &R::note)
                                  .required("ok", &R::ok)
                                  .required("rows", &R::rows)
                                  .required("sourceLabel", &R::sourceLabel)
                                  .optional("verificationStatus", &R::verificationStatus)
                                  .optional("warningCode", &R::warningCode)
                                  .build();
  return members;
}

// An unknown verification status is written null; a replaced artifact is named only when there is one.
struct IngestedDetail {
  std::string kind;
  std::uint64_t rows = 0;
  std::optional<std::string> supersedes;
  std::optional<std::string> verificationStatus;
};
// Emit::always is what turns an absent verificationStatus into null; supersedes has no such flag
// and is dropped when empty.
const base::RecordMembers<IngestedDetail>& record_members(const IngestedDetail*) {
  using R = IngestedDetail;
  static const auto members = base::RecordMembers<R>("IngestedDetail")
                                  .required("kind", &R::kind)
                                  .required("rows", &R::rows)
                                  .optional("supersedes", &R::supersedes)
                                  .optional("verificationStatus", &R::verificationStatus, base::Emit::always)
                                  .build();
  return members;
}

using json = nlohmann::json;

// A kind added here also needs a branch in parse_kind, whose final else hands whatever is left to
// ingest_unit_rows.
constexpr std::string_view kKinds[] = {"bilingual_units",  "term_candidates",  "rule_candidates",
                                       "rule_source_doc",  "correction_pairs", "correction_candidates"};

// Two kinds carry another name in the artifact store, so code that tests a loaded record must
// compare with "units", not "bilingual_units". The provenance keeps the name the caller sent.
std::string artifact_kind_of(std::string_view kind) {
  if (kind == "bilingual_units") return "units";
  if (kind == "term_candidates") return "candidates";
  return std::string(kind);
}

// The kinds whose provenance records candidate origins.
bool is_candidate_kind(std::string_view kind) {
  return kind == "term_candidates" || kind == "rule_candidates" || kind == "correction_candidates";
}

base::Error param(std::string text) { return base::Error{"PARAM_INVALID: " + std::move(text)}; }

// Parameters that a kind does not use are refused, not ignored, so a caller learns that they had
// no effect. It needs neither database nor file and therefore runs first.
base::Result<void> check_arguments(const records::DatasetIngestArgs& a, const IngestExtraParams& x,
                                   const std::set<std::string>& handles) {
  const std::string& kind = a.kind;
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
    return base::Error{"INGEST_KIND_INVALID: 未知 kind " + kind};
  // Trimming serves only the blank test: the label is stored as sent, and blanks around it count
  // toward the 200 characters.
  if (base::unicode_trim(a.source_label).empty() || base::utf8_count(a.source_label) > 200)
    return param("source_label 必填且 ≤200 字符");
  // term_candidates is a candidate kind too but takes no scope, so is_candidate_kind would be the
  // wrong test here.
  const bool scoped = kind == "rule_candidates" || kind == "correction_candidates";
  if (!scoped && (x.src_lang || x.tgt_lang || x.domain))
    return param("src_lang/tgt_lang/domain 仅 correction_candidates/rule_candidates 接受(kind=" + kind + ")");
  if (x.origin_map && kind != "correction_pairs")
    return param("origin_map 仅 correction_pairs 接受(kind=" + kind + ")");
  if (kind != "rule_source_doc") {
    if (x.source_role) return param("source_role 仅 rule_source_doc 接受(kind=" + kind + ")");
  } else {
    // parse_kind dereferences source_role for this kind without testing it and relies on this
    // check.
    if (!x.source_role) return param("rule_source_doc 必须携带 source_role(style_guide|client_feedback)");
    if (*x.source_role != "style_guide" && *x.source_role != "client_feedback")
      return param("未知 source_role " + *x.source_role + "(仅 style_guide|client_feedback)");
    // A JSON null counts as no summary, the same reading evidence_inputs uses.
    if (a.verification_summary && !a.verification_summary->is_null())
      return param("rule_source_doc 不接受 verification_summary");
    // Each segment must name one of these handles, so with an empty set no row could pass.
    if (handles.empty()) return param("rule_source_doc 必须携带非空 source_file_handles(D8:蒸馏输入必先封存)");
  }
  return {};
}

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

struct IntakePath {
  std::string token, name;
};

// Splits "tok/rows.ready.jsonl" into the token "tok" and the name "rows.ready.jsonl". A bare file
// name or a path of three segments is refused.
base::Result<IntakePath> check_intake_path(std::string_view path) {
  // A backslash separates directories on Windows, so it is refused before the split, which only
  // knows the forward slash.
  if (path.find('\\') != std::string_view::npos) return base::Error{"INGEST_PATH_INVALID: 不接受反斜杠路径"};
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos)
    return base::Error{"INGEST_PATH_INVALID: 期望 <intake_token>/<名字>.ready.jsonl 两段"};
  IntakePath p{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
  if (!store::intake_token_charset_ok(p.token)) return base::Error{"INGEST_PATH_INVALID: token 段非法"};
  // Refusing a leading dot rules out "." and ".." and also a name that is nothing but the suffix.
  if (p.name.empty() || p.name.size() > 128 || p.name.front() == '.' ||
      !std::all_of(p.name.begin(), p.name.end(), name_char))
    return base::Error{"INGEST_PATH_INVALID: 文件名段非法"};
  constexpr std::string_view kReady = ".ready.jsonl";
  // The length test comes first because the subtraction would wrap around for a name shorter than
  // the suffix.
  if (p.name.size() < kReady.size() || p.name.compare(p.name.size() - kReady.size(), kReady.size(), kReady) != 0)
    return base::Error{"INGEST_PATH_INVALID: 只接受 *.ready.jsonl(先写临时名,完成后原子改名)"};
  return p;
}

// What the parser of the kind hands back, by kind.
struct Parsed {
  std::string payload;
  std::uint64_t rows = 0;
  // Filled for term_candidates only; evidence_inputs reads origins and evidence references from
  // them.
  std::vector<records::PetCandidate> term_rows;
  // Filled for rule and correction candidates only, with the corpora their rows cite.
  std::vector<std::string> evidence_ids;
  // Set by parse_kind for rule and correction candidates, but by evidence_inputs for term
  // candidates.
  std::optional<std::string> candidate_origins;
  // Stays false for term candidates, for which evidence_inputs works out the same condition from
  // the rows.
  bool imported_only = false;
};

base::Result<Parsed> parse_kind(const std::filesystem::path& db, const std::string& conversation,
                                const records::DatasetIngestArgs& a, const IngestExtraParams& x,
                                const std::set<std::string>& handles, std::string_view text) {
  Parsed p;
  if (a.kind == "correction_candidates" || a.kind == "rule_candidates") {
    // The scope is built before the rows are read, so a bad language or domain is reported ahead
    // of any row error.
    LINVO_ASSIGN_OR_RETURN(auto scope, dataset_scope_build(x.src_lang, x.tgt_lang, x.domain));
    LINVO_ASSIGN_OR_RETURN(auto out, a.kind == "rule_candidates"
                                         ? ingest_rule_items(db, conversation, text, scope)
                                         : ingest_correction_items(db, conversation, text, scope));
    p.payload = std::move(out.payload);
    p.rows = out.row_count;
    p.evidence_ids = std::move(out.evidence_corpus_ids);
    p.candidate_origins = std::move(out.origins_summary_json);
    p.imported_only = out.imported_only;
  } else if (a.kind == "term_candidates") {
    LINVO_ASSIGN_OR_RETURN(auto out, ingest_term_pairs(text, a.source_label));
    p.payload = std::move(out.payload);
    p.rows = out.row_count;
    p.term_rows = std::move(out.rows);
  } else if (a.kind == "rule_source_doc") {
    // The role is present here because check_arguments has refused this kind without one.
    LINVO_ASSIGN_OR_RETURN(auto out, ingest_corpus_rows(text, *x.source_role, handles));
    p.payload = std::move(out.payload);
    p.rows = out.row_count;
  } else {
    // Reached by bilingual_units and correction_pairs; the kind is passed on so that the row
    // parser can tell them apart.
    LINVO_ASSIGN_OR_RETURN(auto out, ingest_unit_rows(a.kind, text));
    p.payload = std::move(out.payload);
    p.rows = out.row_count;
  }
  return p;
}

// The string elements of the summary's corpusArtifactIds, when it is an object holding an array.
std::vector<std::string> summary_corpus_ids(const std::optional<json>& summary) {
  // Elements that are not strings are skipped without an error. Empty and repeated ids are
  // returned as they come, and both callers filter them.
  std::vector<std::string> out;
  if (!summary || !summary->is_object()) return out;
  auto it = summary->find("corpusArtifactIds");
  if (it == summary->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Keeps the order of first appearance, which a set would lose; that order goes on into the
// artifact's inputs.
void append_once(std::vector<std::string>& list, const std::string& id) {
  if (!id.empty() && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// The verification: its outcome and the evidence inputs of a candidate kind.
base::Result<std::vector<std::string>> evidence_inputs(const std::filesystem::path& db, const std::string& conversation,
                                                       const records::DatasetIngestArgs& a, Parsed& p,
                                                       const std::string& source_hash,
                                                       std::optional<VerificationOutcome>& outcome) {
  // For the kinds that are not candidates this stays empty and the outcome unset, so their
  // provenance gets no verification fields.
  std::vector<std::string> inputs;
  const std::optional<json> summary =
      a.verification_summary && !a.verification_summary->is_null() ? a.verification_summary : std::nullopt;
  if (a.kind == "term_candidates") {
    std::vector<std::string> all;
    for (const auto& r : p.term_rows) all.insert(all.end(), r.origins.begin(), r.origins.end());
    const auto origins = normalize_origins(all);
    // The parser of term pairs returns no origins summary, so it is written here for the
    // provenance.
    p.candidate_origins = json(origins).dump();
    // The second argument is true only if the normalised origins are exactly "imported"; a single
    // row with another origin makes it false.
    outcome = verification_summary_evaluate(summary, origins == std::vector<std::string>{"imported"},
                                            p.rows, source_hash, "supported");
    // Ids named by the summary come first, then those cited by the rows, each id once. A summary
    // of A, B and rows citing B, C give A, B, C.
    for (const auto& id : summary_corpus_ids(summary)) append_once(inputs, id);
    for (const auto& r : p.term_rows)
      for (const auto& e : r.evidenceRefs) append_once(inputs, e.corpusArtifactId);
    for (const auto& id : inputs) {
      // The load is bound to the conversation, so an id from another one fails here just like an
      // id that does not exist.
      auto rec = store::artifact_load(db, conversation, id);
      if (!rec)
        return base::Error{"INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + id + " 不存在或不属于本会话"};
      if (rec->kind != "units")
        return base::Error{"INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + id + " 非 units(得到 " + rec->kind +
                           ")"};
    }
  } else if (a.kind == "rule_candidates" || a.kind == "correction_candidates") {
    outcome = verification_summary_evaluate(summary, p.imported_only, p.rows, source_hash,
                                            "located_canonical");
    // The builders have already read the corpora that rows cite, so only ids that the summary adds
    // are loaded and checked. With A and B cited and B and C in the summary, just C is loaded and
    // the inputs become A, B, C.
    inputs = p.evidence_ids;
    const std::string expected = a.kind == "rule_candidates" ? "rule_source_doc" : "correction_pairs";
    for (const auto& id : summary_corpus_ids(summary)) {
      if (id.empty() || std::find(inputs.begin(), inputs.end(), id) != inputs.end()) continue;
      LINVO_TRY(ingest_evidence_corpus_load(db, conversation, id, expected));
      inputs.push_back(id);
    }
  }
  return inputs;
}

// The artifact look-up (and its rerun after a lost race): the artifact already sealed for this intake and payload.
base::Result<std::optional<std::string>> existing_artifact(base::SqliteConnection& conn, const records::DatasetIngestArgs& a,
                                                           const std::string& token, const std::string& content_hash,
                                                           const std::string& payload, const std::string& iis) {
  // Equal payload bytes do not settle the matter for correction pairs, whose handles and origins
  // count too; the input set hash and the replaced artifact therefore go into the check.
  if (a.kind == "correction_pairs")
    return correction_pairs_snapshot_check(conn, token, content_hash, payload, iis, a.supersedes_artifact_id);
  // The token is part of the key, so the same payload under another intake is not found and gets
  // its own artifact. The label is not part of it.
  return base::sql::text(conn,
                         "SELECT artifact_id FROM artifact_provenance WHERE intake_id = ?1 AND kind = ?2 "
                         "AND normalized_content_hash = ?3",
                         token, a.kind, content_hash);
}

base::Result<json> existing_answer(const std::filesystem::path& db, base::SqliteConnection& conn,
                                   const std::string& conversation, const std::string& id, std::uint64_t rows,
                                   std::string_view label) {
  LINVO_ASSIGN_OR_RETURN(auto rec, store::artifact_load(db, conversation, id));
  // The status is read from the stored provenance, because this call may have brought another
  // summary than the one the artifact was sealed with.
  LINVO_ASSIGN_OR_RETURN(auto status,
                         base::sql::text(conn, "SELECT verification_status FROM artifact_provenance WHERE artifact_id = ?1",
                                         id));
  return ingest_result_json(rec, rows, label, true, status, std::nullopt);
}

}  // namespace

IngestExtraParams ingest_extra_from_args(const records::DatasetIngestArgs& args) {
  // Filled by position, so the order must follow the members of IngestExtraParams. The origin map
  // is left unset; a caller that has one must add it.
  return {args.src_lang, args.tgt_lang, args.domain, args.source_role, std::nullopt};
}

json producer_version_record() {
  // Goes as JSON text into each registration made here. canon is a number and the others are
  // strings, so a change of type alters the stored text as well.
  return json{{"parser", "1"}, {"toolSchema", "1"}, {"canon", 1}, {"mappingEngine", "1"}};
}

json ingest_result_json(const store::ArtifactRecord& record, std::uint64_t rows, std::string_view source_label,
                        bool idempotent, const std::optional<std::string>& verification_status,
                        const std::optional<std::string>& warning_code) {
  // Also filled by position, in the order IngestAnswer declares. ok is written as true because
  // failures leave as a base::Error and never pass through here.
  return base::to_value(IngestAnswer{record.id, record.complete, record.content_hash, idempotent, record.kind,
                                     std::string(kIngestNote), true, rows, std::string(source_label),
                                     verification_status, warning_code});
}

base::Result<std::string> ingest_read_intake_file(const std::filesystem::path& intake_dir, std::string_view token,
                                                  std::string_view name) {
  auto file = store::open_beneath_no_links(intake_dir, std::string(token) + "/" + std::string(name));
  if (!file) return base::Error{"INGEST_FILE_LOST: " + file.error()};
  // The size comes from the file already opened, so an oversized one is refused before its bytes
  // are read into memory.
  if (file->size() > kIntakeFileMaxBytes)
    return base::Error{"INGEST_LIMIT_EXCEEDED: 文件 " + std::to_string(file->size()) + " 字节超过上限 " +
                       std::to_string(kIntakeFileMaxBytes)};
  // One byte past the limit tells a file that grew after the size was taken.
  auto bytes = store::read_capped(std::move(*file), kIntakeFileMaxBytes + 1);
  if (!bytes) return base::Error{"INGEST_FILE_LOST: " + bytes.error()};
  // Exactly the limit is accepted; only the extra byte requested above can push the count over it.
  if (static_cast<std::int64_t>(bytes->size()) > kIntakeFileMaxBytes)
    return base::Error{"INGEST_LIMIT_EXCEEDED: 文件 " + std::to_string(bytes->size()) + " 字节超过上限 " +
                       std::to_string(kIntakeFileMaxBytes)};
  return std::move(*bytes);
}

base::Result<json> domain_dataset_ingest(const std::filesystem::path& db_path, const std::filesystem::path& state_dir,
                                         const records::DatasetIngestArgs& a, const IngestExtraParams& x) {
  std::set<std::string> handle_set;
  if (a.source_file_handles) handle_set.insert(a.source_file_handles->begin(), a.source_file_handles->end());
  LINVO_TRY(check_arguments(a, x, handle_set));
  LINVO_ASSIGN_OR_RETURN(auto path, check_intake_path(a.intake_path));

  LINVO_ASSIGN_OR_RETURN(auto db, agent_db_connect(db_path));
  auto& conn = db.sql();
  LINVO_ASSIGN_OR_RETURN(auto grant, store::intake_token_validate(conn, path.token));
  // The conversation comes from the token's grant, not from the caller, and every later load and
  // the registration are bound to it. It is a reference into grant, which must outlive its uses.
  const std::string& conversation = grant.conversation_id;
  LINVO_ASSIGN_OR_RETURN(auto intake_dir, store::intake_token_dir_resolve(conn, db_path, state_dir, path.token));
  LINVO_ASSIGN_OR_RETURN(auto bytes, ingest_read_intake_file(intake_dir, path.token, path.name));
  // Taken over the bytes as read, byte order mark included, so it matches a hash of the file
  // itself.
  const std::string source_hash = base::sha256_hex(bytes);
  if (!base::utf8_valid(bytes)) return base::Error{"INGEST_NOT_UTF8: 文件必须是合法 UTF-8"};
  // A view into bytes, so bytes must stay unchanged while the rows are parsed.
  std::string_view text = bytes;
  // Without this the first row would begin with the three bytes of the mark and not with its JSON.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  LINVO_ASSIGN_OR_RETURN(auto parsed, parse_kind(db_path, conversation, a, x, handle_set, text));
  // Must precede the registration set-up, which moves the payload away.
  const std::string content_hash = base::sha256_hex(parsed.payload);

  std::optional<VerificationOutcome> outcome;
  LINVO_ASSIGN_OR_RETURN(auto inputs, evidence_inputs(db_path, conversation, a, parsed, source_hash, outcome));

  // Stays empty for the other kinds; both places that use its value first test for
  // correction_pairs.
  std::string iis;
  std::vector<OriginMapEntry> origin_entries;
  if (a.kind == "correction_pairs") {
    LINVO_ASSIGN_OR_RETURN(origin_entries, origin_map_normalize(x.origin_map.value_or(std::vector<OriginMapEntry>{}),
                                                                handle_set));
    // Built from the set, so the hash input is sorted and free of repeats, and the order in which
    // handles were sent does not matter.
    const std::vector<std::string> handle_list(handle_set.begin(), handle_set.end());
    LINVO_ASSIGN_OR_RETURN(iis, input_set_hash_compute(parsed.payload, handle_list, origin_entries));
  }
  LINVO_ASSIGN_OR_RETURN(auto existing, existing_artifact(conn, a, path.token, content_hash, parsed.payload, iis));
  // Returns before the checks of the replaced artifact and of the staged handles, so repeating a
  // finished call does not depend on either of them still holding.
  if (existing) return existing_answer(db_path, conn, conversation, *existing, parsed.rows, a.source_label);

  if (a.supersedes_artifact_id) {
    // Shows that the artifact belongs to this conversation; the count below is not limited to one.
    if (!store::artifact_load(db_path, conversation, *a.supersedes_artifact_id))
      return base::Error{"INGEST_SUPERSEDES_INVALID: 被替代 artifact 不存在或不属于本会话"};
    // An artifact without a provenance row did not come in through an ingest and cannot be
    // replaced by one.
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn, "SELECT COUNT(*) FROM artifact_provenance WHERE artifact_id=?1",
                                                      *a.supersedes_artifact_id));
    if (!n || *n < 1) return base::Error{"INGEST_SUPERSEDES_INVALID: 只能替代入境 artifact"};
  }

  // Taken once and used for both the receipt and the superseding of drafts, so the two carry the
  // same sequence number.
  const std::int64_t anchor = execution_input_seq(conn, grant.execution_id);
  const std::optional<std::string> status = outcome ? std::optional<std::string>(outcome->status) : std::nullopt;
  const IngestedDetail event{a.kind, parsed.rows, a.supersedes_artifact_id, status};

  store::ArtifactRegistration reg;
  std::set<std::string> seen_handles;
  if (a.source_file_handles) {
    for (const auto& h : *a.source_file_handles) {
      // Handles sent as h2, h1, h2 are pinned as h2, h1: each once, in the order sent. One that
      // fails its check ends the ingest before anything is registered.
      if (!seen_handles.insert(h).second) continue;
      LINVO_ASSIGN_OR_RETURN(auto checked, staging::ingest_staged_handle_check(db_path, conversation, h));
      reg.pins.push_back({checked.handle, checked.raw_hash});
    }
  }
  reg.conversation_id = conversation;
  reg.kind = artifact_kind_of(a.kind);
  // From here on the payload lives in reg.content; parsed.payload must not be read again.
  reg.content = std::move(parsed.payload);
  reg.producer_version_json = producer_version_record().dump();
  // Covers kind, path and label only. Scope, handles and the replaced artifact do not enter this
  // hash.
  reg.params_hash = base::sha256_hex(a.kind + "|" + a.intake_path + "|" + a.source_label);
  reg.inputs = std::move(inputs);
  // Both counts are equal because a failing row refuses the whole file, so a partly processed one
  // never gets this far.
  reg.coverage.expected_count = static_cast<std::int64_t>(parsed.rows);
  reg.coverage.processed_count = static_cast<std::int64_t>(parsed.rows);
  store::ArtifactProvenanceInput prov;
  prov.origin = "agent_parsed";
  prov.source_label = a.source_label;
  prov.source_content_hash = source_hash;
  prov.kind = a.kind;
  prov.rows = static_cast<std::int64_t>(parsed.rows);
  prov.intake_id = path.token;
  prov.supersedes_artifact_id = a.supersedes_artifact_id;
  // Only candidate kinds have an outcome, and it is present for them even when no summary was
  // sent.
  if (outcome) {
    prov.verification_status = outcome->status;
    prov.verification_summary_hash = outcome->summary_hash;
    prov.verification_method = outcome->method;
  }
  if (is_candidate_kind(a.kind)) prov.candidate_origins = parsed.candidate_origins;
  // A single source hash has a meaning only with one source file; with several, their hashes are
  // found in the pins alone.
  if (reg.pins.size() == 1) prov.raw_source_hash = reg.pins.front().raw_hash;
  if (a.kind == "correction_pairs") prov.ingest_input_set_hash = iis;
  reg.provenance = std::move(prov);
  // Empty unless the kind is correction_pairs, since only that branch fills the entries.
  for (const auto& e : origin_entries)
    reg.origins.push_back({e.source_file_handle, e.segment_hash, static_cast<std::int64_t>(e.line),
                           static_cast<std::int64_t>(e.raw_byte_start), static_cast<std::int64_t>(e.raw_byte_end)});
  // The receipt travels inside the registration, so no separate call has to follow for it.
  reg.receipt = store::ReceiptEventInput{conversation, "ARTIFACT_INGESTED", "", base::to_value(event).dump(), anchor};

  // The result is tested by hand and not with the usual macro, because two of the refusals may
  // still end in a valid answer.
  auto registered = store::artifact_register(db_path, reg);
  if (!registered) {
    // A concurrent identical ingest won the race: the unique indexes refuse the loser's rows, or,
    // when both name the artifact they replace, the leaf check refuses them first. Answer the
    // winner's artifact; a different payload finds none and keeps the refusal.
    if (!base::is_sqlite_duplicate(registered) && !registered.is("SUPERSEDES_NOT_LEAF"))
      return std::move(registered).take_error();
    // Passes reg.content, since parsed.payload was moved into it, with the same key values as the
    // first look-up.
    LINVO_ASSIGN_OR_RETURN(auto winner, existing_artifact(conn, a, path.token, content_hash, reg.content, iis));
    if (!winner) return std::move(registered).take_error();
    return existing_answer(db_path, conn, conversation, *winner, parsed.rows, a.source_label);
  }
  // Needs the new artifact's id and so follows the registration. The paths that answer with an
  // existing artifact do not come here.
  if (a.supersedes_artifact_id)
    LINVO_TRY(open_drafts_supersede(db_path, conversation, *a.supersedes_artifact_id, registered->id, anchor));
  // Status and warning are those of this call's verification, the same outcome that was just
  // stored.
  return ingest_result_json(*registered, parsed.rows, a.source_label, false, status,
                            outcome ? outcome->warning_code : std::nullopt);
}

}  // namespace linvo::app::agent::dataset_ingest
