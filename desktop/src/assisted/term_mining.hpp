#pragma once
// Term mining through a model (`mine_terms_llm`): the segment pairs go to the model in batches
// sized by its output limit, it proposes term-level source/target pairs, and a deterministic
// filter keeps only the proposals that one and the same pair supports on both sides without
// being that whole segment.
//
// Batches wait on a stack and the top one is sent first; a batch whose answer was cut at the
// output limit is halved and both halves go back on the stack (the second half on top). At most
// 5000 batches are sent per command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/assisted/engine_call.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_files.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}

namespace linvo::app::assisted {

// (source, target)
using TextPair = std::pair<std::string, std::string>;
using PairBatch = std::vector<TextPair>;

inline constexpr std::size_t kMiningPairsPerBatch = 80;
inline constexpr std::uint64_t kAssistedMaxPasses = 5000;
inline constexpr const char* kMiningCloudRefusal = "挖掘/辅助功能暂不支持云引擎,请在设置改用 API/本地引擎";
// The provider client's text for an answer cut at the output limit contains this.
inline constexpr std::string_view kTruncationMark = "输出上限截断";

// The batch budget of term mining and asset import: 55 % of the output limit, rounded down.
std::uint64_t assisted_batch_budget(std::uint32_t max_tokens);

// Cuts the pairs, in order, into batches: a pair costs floor((characters of both sides) / 3) + 40,
// and a batch is closed before a pair that would take it past `budget` or past `item_limit`
// pairs. A pair dearer than the budget forms a batch of its own; nothing is dropped.
std::vector<PairBatch> chunk_pairs_by_budget(const std::vector<TextPair>& pairs, std::uint64_t budget,
                                             std::size_t item_limit);

// The first floor(n / 2) items and the rest, each in order.
template <class T>
std::pair<std::vector<T>, std::vector<T>> split_in_halves(const std::vector<T>& items) {
  const auto mid = items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2);
  return {std::vector<T>(items.begin(), mid), std::vector<T>(mid, items.end())};
}

// After a failed call: when the failure is a cut answer and the batch holds two or more items,
// puts its halves on the stack, the second on top so that it is sent next, and says so.
template <class Batch>
bool requeue_halves_if_cut(std::string_view error, const Batch& batch, std::vector<Batch>& stack) {
  if (batch.size() < 2 || error.find(kTruncationMark) == std::string_view::npos) return false;
  auto [first, second] = split_in_halves(batch);
  stack.push_back(std::move(first));
  stack.push_back(std::move(second));
  return true;
}

// Items in order, each with its cost: a batch is closed before an item that would take it past
// `budget` or past `item_limit` items. An item dearer than the budget forms a batch of its own.
template <class Item, class Cost>
std::vector<std::vector<Item>> chunk_by_budget(const std::vector<Item>& items, std::uint64_t budget,
                                               std::size_t item_limit, Cost cost_of) {
  std::vector<std::vector<Item>> out;
  std::vector<Item> current;
  std::uint64_t sum = 0;
  for (const auto& item : items) {
    const std::uint64_t cost = cost_of(item);
    if (!current.empty() && (current.size() >= item_limit || sum + cost > budget)) {
      out.push_back(std::move(current));
      current.clear();
      sum = 0;
    }
    current.push_back(item);
    sum += cost;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The user text of one batch (there is no system text).
std::string format_mining_pairs(std::string_view src_lang, std::string_view tgt_lang, const PairBatch& batch);

// A proposal of the model, both sides trimmed and non-empty.
struct ProposedTerm {
  std::string source;
  std::string target;
  bool operator==(const ProposedTerm&) const = default;
};

// The proposals of one answer, read from its first "{" through its last "}". Failures:
// "未找到 JSON 对象", "JSON 括号异常", "JSON 解析失败: " and the reader's message.
base::Result<std::vector<ProposedTerm>> parse_mined_terms(std::string_view answer);

// "。", "，" or "；" anywhere, or an ASCII full stop, semicolon or colon followed by white space.
bool looks_like_clause(std::string_view text);

// The shape test of a proposal: both sides non-empty once trimmed, the source at most 5 words and
// 40 characters, the target at most 20 characters, neither side a clause.
bool plausible_term_shape(std::string_view source, std::string_view target);

// The segment pairs with both sides' white space collapsed once, for finding the pair that
// supports a proposal: its source contains the proposed source and is longer, and its target
// contains the proposed target and is longer (exact, case-sensitive).
class SupportingPairs {
 public:
  explicit SupportingPairs(const std::vector<TextPair>& pairs);
  // The index of the first supporting pair.
  std::optional<std::size_t> find(std::string_view source, std::string_view target) const;

 private:
  std::vector<TextPair> collapsed_;
};

// The candidates of the proposals, in order: plausible and supported ones only, the first of
// equal (term key, target) kept.
std::vector<records::MinedTermCandidate> filter_mined_terms(const std::vector<ProposedTerm>& proposals,
                                                   const std::vector<TextPair>& pairs);

// How the batches of one command went.
struct TermMiningReport {
  std::uint64_t batches = 0;            // calls that settled their batch (splits not counted)
  std::uint64_t failedBatches = 0;      // calls that failed and were not split
  std::uint64_t unreadableReplies = 0;  // answers without readable proposals
  std::uint64_t truncations = 0;        // batches halved after a cut answer
  std::uint64_t skippedBatches = 0;     // left unsent past the pass limit
  std::optional<std::string> firstError;  // the first failed call's text
};
const base::RecordMembers<TermMiningReport>& record_members(const TermMiningReport*);

struct TermMiningResult {
  std::vector<records::MinedTermCandidate> candidates;
  TermMiningReport report;
};
const base::RecordMembers<TermMiningResult>& record_members(const TermMiningResult*);

struct TermMiningRequest {
  std::string src_lang;
  std::string tgt_lang;
  std::vector<records::Pair> pairs;
  llm::Engine engine;
  std::uint64_t max_passes = kAssistedMaxPasses;
};

// The failure of a mining that found nothing while some answers could not be read:
// "TERM_MINING_UNREADABLE:<unreadable answers>/<settled batches>:<the first reader's text>".
inline constexpr std::string_view kMiningUnreadableCode = "TERM_MINING_UNREADABLE:";

// The whole command. Fails with the key resolver's text before any call; when batches were sent
// and every one of them failed, with the first failure's text; when no candidate came and some
// answers could not be read, with `kMiningUnreadableCode`. A partial failure is in the result's
// report.
base::Result<TermMiningResult> run_term_mining(const TermMiningRequest& request, const AssistedKeyResolver& resolve_key,
                                               const CallJournal& journal);

}  // namespace linvo::app::assisted
