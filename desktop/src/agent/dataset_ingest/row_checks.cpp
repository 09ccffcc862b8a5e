/*
 * Refuses a candidate row, or an evidence corpus artifact, at the first rule it breaks, and
 * otherwise hands back nothing or the value to store. The row checks hold no state and read no
 * database; they take the line number only to pass it to the error text. Origins and verification
 * claims come back rewritten, so the caller must store the returned value and not its input. The
 * corpus check works on a whole artifact loaded by conversation and id.
 */
#include "desktop/src/agent/dataset_ingest/row_checks.hpp"

#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

std::string corpus_text(std::string_view id, std::string_view rest) {
  return "INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + std::string(id) + std::string(rest);
}

}  // namespace

base::Result<void> ingest_check_item_type(std::uint64_t line, std::string_view item_type,
                                          std::span<const std::string_view> allowed) {
  // The error's list grows while the search runs and is complete only when nothing matched: with
  // "a" and "b" allowed, "c" walks both and reports "a|b", while "b" returns on the second step.
  std::string list;
  for (auto a : allowed) {
    if (a == item_type) return {};
    if (!list.empty()) list += "|";
    list += a;
  }
  return ingest_row_failure(line, "item_type", "item_type 仅 " + list);
}

base::Result<void> ingest_check_execution_pair(std::uint64_t line, std::string_view item_type,
                                               const std::optional<std::string>& execution_status,
                                               const std::optional<std::string>& suggested_mechanism) {
  // For the other types one of the two fields is enough to refuse the row, and the error names
  // execution_status even when only suggested_mechanism was given.
  if (item_type != "review_rule") {
    if (execution_status || suggested_mechanism)
      return ingest_row_failure(line, "execution_status",
                 std::string(item_type) + " 禁止携带 execution_status/suggested_mechanism(D7 封闭矩阵)",
                 "EXECUTION_STATUS_FORBIDDEN");
    return {};
  }
  if (!execution_status && !suggested_mechanism) return {};
  // The line above let the both-missing case through, so this catches exactly one of the two being
  // set. Both values can be dereferenced from here on.
  if (!execution_status || !suggested_mechanism)
    return ingest_row_failure(line, "execution_status",
               "review_rule 的 execution_status 与 suggested_mechanism 须成对出现或成对缺省(D7)");
  if (*execution_status != "review_only_v1")
    return ingest_row_failure(line, "execution_status", "execution_status 枚举仅 review_only_v1(D7)");
  const std::string& m = *suggested_mechanism;
  if (m != "forbidden" && m != "required" && m != "consistency" && m != "instruction")
    return ingest_row_failure(line, "suggested_mechanism",
               "suggested_mechanism 枚举仅 forbidden|required|consistency|instruction(D7)");
  return {};
}

base::Result<void> ingest_check_field_absent(std::uint64_t line, std::string_view field, bool present,
                                             std::string_view item_type) {
  if (!present) return {};
  return ingest_row_failure(line, field, std::string(item_type) + " 禁止携带该字段(类型—字段封闭矩阵)");
}

base::Result<void> ingest_check_identity_field(std::uint64_t line, std::string_view field, std::string_view text) {
  // Despite its name, the call gives false for a text that has to be refused.
  if (!reject_control_chars(text))
    return ingest_row_failure(line, field, "身份内容字段禁含控制字符(C0/DEL/C1)", "CONTROL_CHAR_REJECTED");
  return ingest_field_length_check(line, field, text);
}

base::Result<std::vector<std::string>> ingest_check_origins(std::uint64_t line,
                                                            const std::vector<std::string>& origins) {
  // Normalising comes before the test, so blank entries are gone and an empty list has become
  // "imported" by then. The remaining entries are untrimmed: "agent_mined" with a space in front
  // is still refused as unknown.
  auto out = normalize_origins(origins);
  for (const auto& o : out)
    if (o != "imported" && o != "agent_mined")
      return ingest_row_failure(line, "origins", "未知 origin 值 " + o + "(仅 imported/agent_mined)");
  return out;
}

base::Result<records::RowVerificationV2> ingest_check_row_verification(std::uint64_t line, const records::RowVerificationV2In& claim) {
  const std::string& s = claim.status;
  // Tested apart from the general list below, which would refuse it too, so that the error can say
  // why this one status is out of reach.
  if (s == "supported")
    return ingest_row_failure(line, "verification.status", "supported 仅灵沃 L1 查证可写,入境自报最高 located_canonical(§5.6)");
  if (s != "partial" && s != "unsupported" && s != "located_canonical")
    return ingest_row_failure(line, "verification.status", "核验状态仅 located_canonical|partial|unsupported");
  // A missing or empty authority is accepted as well as the exact text; another value is an error
  // and is not silently replaced.
  if (claim.authority && !claim.authority->empty() && *claim.authority != "agent_attested")
    return ingest_row_failure(line, "verification.authority",
               "入境核验 authority 仅 agent_attested(linvo_computed 由灵沃查证台账写入)");
  // The authority is written as a constant and not copied, so a claim that left it empty is stored
  // with it filled in.
  return records::RowVerificationV2{claim.status, claim.method, claim.tool_version, "agent_attested"};
}

base::Result<store::ArtifactRecord> ingest_evidence_corpus_load(const std::filesystem::path& db_path,
                                                               std::string_view conversation_id,
                                                               std::string_view artifact_id,
                                                               std::string_view expected_kind) {
  auto rec = store::artifact_load(db_path, conversation_id, artifact_id);
  if (!rec) return base::Error{corpus_text(artifact_id, " 不存在或不属于本会话")};
  // Kind is tested before completeness: an incomplete artifact of the wrong kind is reported for
  // its kind.
  if (rec->kind != expected_kind)
    return base::Error{corpus_text(artifact_id, " 非 " + std::string(expected_kind) + "(得到 " + rec->kind + ")")};
  if (!rec->complete) return base::Error{corpus_text(artifact_id, " 不完整(complete=false)")};
  return std::move(*rec);
}

}  // namespace linvo::app::agent::dataset_ingest
