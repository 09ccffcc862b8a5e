/*
 * Mines term pairs from translated segments with a model and keeps only those the segments bear
 * out. run_term_mining groups the pairs into batches under a token-based budget, works through
 * them as a stack and collects the proposals of every readable answer. A batch whose answer was
 * cut goes back on the stack in halves. After the last batch the proposals are filtered together:
 * each must look like a term, occur on both sides of one input pair, and not repeat an earlier
 * candidate. The report counts what failed, was unreadable or was left undone.
 */
#include "desktop/src/assisted/term_mining.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "engine/src/termmine.hpp"

namespace linvo::app::assisted {

namespace {

// The limits are inclusive: five words or 40 characters still pass. The target has only a
// character limit.
constexpr std::size_t kMaxSourceWords = 5;
constexpr std::size_t kMaxSourceChars = 40;
constexpr std::size_t kMaxTargetChars = 20;
constexpr std::size_t kSampleChars = 60;

// Counts the places where a word starts, so runs of spaces do not matter. Text written without
// spaces is one word, which leaves only the character limit to bound it.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const bool space = base::is_unicode_white_space(base::utf8_decode(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(base::utf8_first_chars(text, n)); }

}  // namespace

std::uint64_t assisted_batch_budget(std::uint32_t max_tokens) {
  // Widened before the multiplication, which could overflow 32 bits for a large limit. The default
  // of 16000 tokens gives a budget of 8800.
  return static_cast<std::uint64_t>(max_tokens) * 55 / 100;
}

std::vector<PairBatch> chunk_pairs_by_budget(const std::vector<TextPair>& pairs, std::uint64_t budget,
                                             std::size_t item_limit) {
  return chunk_by_budget(pairs, budget, item_limit, [](const TextPair& p) -> std::uint64_t {
    // The flat 40 keeps many short pairs from counting as almost free. A pair of 100 and 50
    // characters costs 150 / 3 + 40 = 90.
    return (base::utf8_count(p.first) + base::utf8_count(p.second)) / 3 + 40;
  });
}

std::string format_mining_pairs(std::string_view src_lang, std::string_view tgt_lang, const PairBatch& batch) {
  std::string out = "下面是 ";
  out.append(src_lang).append("->").append(tgt_lang);
  // The doubled backslash shows the model the two characters \t as a description of the row
  // format; the rows themselves are written with a real tab.
  out.append(
      " 双语段(每行:源\\t目标)。请抽取**术语级**对应词(名词短语/专有名词/技术术语),**不要整句、不要编造原文没有的词**。"
      "每个 source 必须是对应源段里出现的子串、target 必须是对应目标段里出现的子串。输出**严格 JSON**(无代码围栏、无多余文字):");
  out.append("\n{\"terms\":[{\"source\":\"<源术语>\",\"target\":\"<目标术语>\"}]}\n\n");
  for (const auto& [src, tgt] : batch) out.append(src).append("\t").append(tgt).append("\n");
  return out;
}

base::Result<std::vector<ProposedTerm>> parse_mined_terms(std::string_view answer) {
  // Taking everything from the first opening to the last closing brace drops a code fence or
  // remarks around the object.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos) return base::Error{"未找到 JSON 对象"};
  // Happens for an answer such as "} {"; without the check the length below would wrap around.
  if (close < open) return base::Error{"JSON 括号异常"};
  auto value = base::parse_json(answer.substr(open, close - open + 1));
  if (!value) return base::Error{"JSON 解析失败: " + value.error()};
  std::vector<ProposedTerm> out;
  const auto terms = value->find("terms");
  // An object without a "terms" array is a readable answer with no terms, not an error, so the
  // caller does not count it as unreadable.
  if (!value->is_object() || terms == value->end() || !terms->is_array()) return out;
  // A missing or non-string value, or an element that is no object, yields an empty text, and the
  // loop below then drops that element without losing the rest.
  auto text_of = [](const nlohmann::json& element, const char* key) -> std::string {
    if (!element.is_object()) return {};
    const auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return {};
    return std::string(base::unicode_trim(it->get_ref<const std::string&>()));
  };
  for (const auto& element : *terms) {
    ProposedTerm t{text_of(element, "source"), text_of(element, "target")};
    if (!t.source.empty() && !t.target.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool looks_like_clause(std::string_view text) {
  for (std::string_view mark : {"。", "，", "；"})
    if (text.find(mark) != std::string_view::npos) return true;
  // These marks count only before white space, so "3.5 mm" passes and "valve: open" does not. The
  // pattern is static and therefore compiled once.
  static const base::Regex kClauseStop = base::Regex::fixed(R"([.;:]\s)");
  return kClauseStop.is_match(text);
}

bool plausible_term_shape(std::string_view source, std::string_view target) {
  const auto s = base::unicode_trim(source);
  const auto t = base::unicode_trim(target);
  if (s.empty() || t.empty()) return false;
  if (word_count(s) > kMaxSourceWords) return false;
  if (base::utf8_count(s) > kMaxSourceChars) return false;
  if (base::utf8_count(t) > kMaxTargetChars) return false;
  return !looks_like_clause(s) && !looks_like_clause(t);
}

// Keeps one entry per input pair in the same order, because the index that find returns is used by
// filter_mined_terms on the original list.
SupportingPairs::SupportingPairs(const std::vector<TextPair>& pairs) {
  collapsed_.reserve(pairs.size());
  for (const auto& [src, tgt] : pairs) collapsed_.emplace_back(base::collapse_whitespace(src), base::collapse_whitespace(tgt));
}

std::optional<std::size_t> SupportingPairs::find(std::string_view source, std::string_view target) const {
  // The term goes through the same whitespace collapsing as the stored texts; otherwise a double
  // space or line break on one side could hide a match.
  const std::string s = base::collapse_whitespace(source);
  const std::string t = base::collapse_whitespace(target);
  if (s.empty() || t.empty()) return std::nullopt;
  // Both sides must occur in the same pair, and the first such pair wins. For "pump" and "泵", the
  // pair "The pump starts" / "泵启动" supports the term, while "pump" / "泵" does not.
  for (std::size_t i = 0; i < collapsed_.size(); ++i) {
    const auto& [src, tgt] = collapsed_[i];
    // A longer text that contains the term is never equal to it, so length stands for "differs".
    if (src.size() > s.size() && tgt.size() > t.size() && src.find(s) != std::string::npos &&
        tgt.find(t) != std::string::npos)
      return i;
  }
  return std::nullopt;
}

std::vector<records::MinedTermCandidate> filter_mined_terms(const std::vector<ProposedTerm>& proposals,
                                                   const std::vector<TextPair>& pairs) {
  const SupportingPairs support(pairs);
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<records::MinedTermCandidate> out;
  for (const auto& p : proposals) {
    if (!plausible_term_shape(p.source, p.target)) continue;
    const auto at = support.find(p.source, p.target);
    if (!at) continue;
    const std::string source(base::unicode_trim(p.source));
    const std::string target(base::unicode_trim(p.target));
    // Duplicates are judged by normalized source and exact target: spellings with the same key and
    // target collapse into the first one, while another target for that source stays a candidate
    // of its own.
    std::string key = engine::normalize_term_key(source);
    // The key is copied into the set because it is moved into the candidate below.
    if (!seen.emplace(key, target).second) continue;
    const auto& [src, tgt] = pairs[*at];
    // The two numbers are constants, not counts over the pairs. The samples are the first 60
    // characters of the original segments, so the term itself may lie beyond the cut.
    out.push_back(records::MinedTermCandidate{source, std::move(key), target, "llm", 1, 1, {"llm"}, first_chars(src, kSampleChars),
                                     first_chars(tgt, kSampleChars)});
  }
  return out;
}

// The unnamed pointer carries no data; its type selects the overload for this record.
const base::RecordMembers<TermMiningReport>& record_members(const TermMiningReport*) {
  using R = TermMiningReport;
  static const auto members = base::RecordMembers<R>("TermMiningReport")
                                  .required("batches", &R::batches)
                                  .required("failedBatches", &R::failedBatches)
                                  .required("unreadableReplies", &R::unreadableReplies)
                                  .required("truncations", &R::truncations)
                                  .required("skippedBatches", &R::skippedBatches)
                                  .optional("firstError", &R::firstError, base::Emit::always)
                                  .build();
  return members;
}

const base::RecordMembers<TermMiningResult>& record_members(const TermMiningResult*) {
  static const auto members = base::RecordMembers<TermMiningResult>("TermMiningResult")
                                  .required("candidates", &TermMiningResult::candidates)
                                  .required("report", &TermMiningResult::report)
                                  .build();
  return members;
}

base::Result<TermMiningResult> run_term_mining(const TermMiningRequest& request, const AssistedKeyResolver& resolve_key,
                                               const CallJournal& journal) {
  LINVO_ASSIGN_OR_RETURN(AssistedEngine engine, prepare_assisted_engine(request.engine, resolve_key, kMiningCloudRefusal));

  std::vector<TextPair> pairs;
  pairs.reserve(request.pairs.size());
  for (const auto& p : request.pairs) pairs.emplace_back(p.src, p.tgt);

  // Batches are taken from the back, so the last one is mined first. The order shows in the
  // result, as the first of several duplicates is kept.
  std::vector<PairBatch> stack = chunk_pairs_by_budget(pairs, assisted_batch_budget(engine.max_tokens), kMiningPairsPerBatch);
  const CallTag tag{"termMine-", "termMine", "术语挖掘"};
  TermMiningResult result;
  TermMiningReport& report = result.report;
  std::vector<ProposedTerm> proposals;
  std::string first_unreadable;
  std::uint64_t passes = 0;
  while (!stack.empty()) {
    // Each pass takes one batch, including those that end up cut. With a limit of 3, the fourth
    // pass stops before its call, and since nothing has been popped yet the stack size is the
    // number of batches left undone. Proposals gathered so far are still used.
    if (++passes > request.max_passes) {
      report.skippedBatches = stack.size();
      break;
    }
    PairBatch batch = std::move(stack.back());
    stack.pop_back();
    auto outcome = call_and_record(engine, journal, tag, format_mining_pairs(request.src_lang, request.tgt_lang, batch));
    if (!outcome) {
      // A cut batch is not counted in `batches`: its halves are back on the stack and are counted
      // when they come to an end themselves.
      if (requeue_halves_if_cut(outcome.error(), batch, stack)) {
        ++report.truncations;
        continue;
      }
      ++report.batches;
      ++report.failedBatches;
      // Set with the first failed batch, so the check after the loop can dereference it whenever
      // all batches failed.
      if (!report.firstError) report.firstError = outcome.error();
      base::diagnostic("app_lib", "warning", "LLM 挖掘块失败: " + outcome.error());
      continue;
    }
    ++report.batches;
    auto read = parse_mined_terms(outcome->text);
    if (!read) {
      // Must be tested before the increment, since a count of zero marks the first unreadable
      // answer. Its text ends the error below: 2 unreadable answers out of 5 batches give the
      // code, then "2/5:", then this text.
      if (!report.unreadableReplies) first_unreadable = read.error();
      ++report.unreadableReplies;
      continue;
    }
    for (auto& t : *read) proposals.push_back(std::move(t));
  }
  // A command whose every call failed (no key accepted, no network, the cloud engine) has found
  // nothing to offer; an empty list would read as "the model found no terms".
  if (report.batches > 0 && report.failedBatches == report.batches) return base::Error{*report.firstError};
  // Filtering once over all batches removes duplicates between them, and checks each term against
  // every input pair rather than only those of its own batch.
  result.candidates = filter_mined_terms(proposals, pairs);
  // The page is given the candidates alone: an empty list after answers that could not be read
  // would tell the translator the model found no terms, when it was never heard.
  if (result.candidates.empty() && report.unreadableReplies > 0)
    return base::Error{std::string(kMiningUnreadableCode) + std::to_string(report.unreadableReplies) + "/" +
                       std::to_string(report.batches) + ":" + first_unreadable};
  // Also reached when some batches failed or were skipped, as long as a candidate was found; only
  // the report shows that.
  return result;
}

}  // namespace linvo::app::assisted
