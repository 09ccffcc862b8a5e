/*
 * Turns pasted terminology into an asset by sending it to a model in chunks and merging the
 * answers. run_asset_import picks tabular or prose mode once for the whole text, fills a stack
 * with chunks and works from its top: a chunk whose answer was cut goes back as halves, an
 * answered one leaves a ChunkYield. After the loop the yields are sorted by their place in the
 * text and folded together by merge_imported_entries, so the earliest target for a source wins.
 * The report is counted along the way and returned with the asset.
 */
#include "desktop/src/assisted/asset_import.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"
#include "desktop/src/assisted/import_text.hpp"
#include "desktop/src/replies/import_reply.hpp"

namespace linvo::app::assisted {

namespace {

// One chunk of the work stack: pairs in tabular mode, text items in prose mode. `at` is the place
// of its first pair or item in the text: the chunks are sent last first, but what they give is
// merged in the order of the text, so the termbase keeps the sheet's order of rows.
struct ImportChunk {
  PairBatch pairs;
  std::vector<std::string> items;
  std::size_t at = 0;
  // Only one of the two lists is filled, so this is the chunk's length in either mode.
  std::size_t size() const { return pairs.empty() ? items.size() : pairs.size(); }
};

std::pair<ImportChunk, ImportChunk> split_in_halves(const ImportChunk& chunk) {
  ImportChunk a, b;
  if (!chunk.pairs.empty())
    std::tie(a.pairs, b.pairs) = assisted::split_in_halves(chunk.pairs);
  else
    std::tie(a.items, b.items) = assisted::split_in_halves(chunk.items);
  a.at = chunk.at;
  // The size is read after the split, so the place is right for odd lengths too: a chunk at 250
  // whose first half takes 50 pairs gives places 250 and 300.
  b.at = chunk.at + a.size();
  return {std::move(a), std::move(b)};
}

// What one answered chunk gave, kept until every chunk is in.
struct ChunkYield {
  std::size_t at = 0;
  std::vector<records::Term> entries;
  // Stays empty in tabular mode and when the answer's rules are blank.
  std::string rules;
};

// Ignores case for ASCII letters only: "Transmit" equals "transmit", but "É" and "é" count as two
// forms.
bool has_form(const std::vector<std::string>& forms, std::string_view form) {
  for (const auto& f : forms)
    if (base::ascii_iequal(f, form)) return true;
  return false;
}

// The entries of a tabular chunk: the rows themselves, with the forms, target forms and note of
// the answer's first entry for the same source (ASCII case aside).
std::vector<records::Term> tabular_entries(const PairBatch& pairs, const replies::ImportReply& reply) {
  std::vector<records::Term> out;
  out.reserve(pairs.size());
  for (const auto& [src, tgt] : pairs) {
    records::Term t;
    t.source = src;
    // The target is the pasted one; a target the model altered in its answer is not read.
    t.target = tgt;
    const records::Term* found = nullptr;
    for (const auto& e : reply.terms)
      if (base::ascii_iequal(base::unicode_trim(e.source), base::unicode_trim(src))) {
        found = &e;
        break;
      }
    if (found) {
      t.forms = found->forms;
      // The answer may omit the source from its forms; it is then put first, so an entry's forms
      // include its source.
      if (!has_form(t.forms, src)) t.forms.insert(t.forms.begin(), src);
      t.targetForms = found->targetForms;
      t.note = found->note;
    } else {
      t.forms = {src};
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string format_import_pairs(std::string_view source_lang, std::string_view target_lang, const PairBatch& pairs) {
  std::string out = "下面是已确定的 ";
  out.append(source_lang).append("->").append(target_lang);
  // The doubled backslash shows the model the two characters of the escape, while the rows
  // appended below carry real tabs. The order to keep the sources unchanged matters, because
  // tabular_entries finds each row's variants by its source.
  out.append(
      " 术语对(每行:源\\t目标)。**不要改动 source/target、不要增删条目**。为每条补出 forms(源侧同词族,含 source)、"
      "targetForms(目标译法等价变体,含 target)与可选 note,输出严格 JSON:\n");
  out.append(R"({"terms":[{"source":"<原源>","target":"<原目标>","forms":["..."],"targetForms":["..."],"note":""}]})");
  out.append("\n源为中日韩时 forms 可只含 source;无目标变体时 targetForms 可只含 target。仅输出该 JSON。\n\n");
  for (const auto& [src, tgt] : pairs) out.append(src).append("\t").append(tgt).append("\n");
  return out;
}

std::string format_import_prose(std::string_view source_lang, std::string_view target_lang,
                                const std::vector<std::string>& items) {
  std::string out = "你是术语库规范化助手。把下面的原始术语/规则文本转成一个 JSON 对象,源语言=";
  out.append(source_lang).append(",目标语言=").append(target_lang).append("。\n");
  out.append("输出**严格 JSON**(不要代码围栏、不要多余文字),结构:\n");
  out.append(
      R"({"terms":[{"source":"<源词>","target":"<目标译法>","forms":["<源侧同词族,含 source>"],"targetForms":["<目标译法的可接受变体,含 target>"],"note":"<可选备注>"}],"rules":"<整理后的自由文本规则,可为空>"})");
  out.append(
      "\n规则:1) forms 给源侧常见同词族(如 transmit→transmit/transmits/transmitted/transmitting/transmission);源为中日韩时可只含 "
      "source;2) targetForms 给目标译法的等价变体(如 存储器/内存);若无变体可只含 target;3) 不要编造原文没有的术语;4) "
      "仅输出该 JSON 对象。\n\n原始文本:\n");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(items[i]);
  }
  return out;
}

void merge_imported_entries(std::vector<records::Term>& accumulated, std::vector<records::Term> entries,
                            std::vector<std::string>& conflicts) {
  for (auto& entry : entries) {
    // The key is lower-cased for all of Unicode, wider than the ASCII rule has_form uses for the
    // forms.
    const std::string key = base::unicode_to_lower(base::unicode_trim(entry.source));
    records::Term* kept = nullptr;
    for (auto& a : accumulated)
      if (base::unicode_to_lower(base::unicode_trim(a.source)) == key) {
        kept = &a;
        break;
      }
    if (!kept) {
      // An appended entry is compared with the ones after it in the same call, so duplicates
      // within one chunk merge too.
      accumulated.push_back(std::move(entry));
      continue;
    }
    // Targets are compared trimmed but with their case: "Memory" against "memory" is a conflict,
    // and the later entry is dropped with its forms.
    if (base::unicode_trim(kept->target) != base::unicode_trim(entry.target)) {
      conflicts.push_back(entry.source + ": " + kept->target + " vs " + entry.target);
      continue;
    }
    // Only the source forms are folded in; the later entry's target forms and note are dropped.
    for (auto& form : entry.forms)
      if (!has_form(kept->forms, form)) kept->forms.push_back(std::move(form));
  }
}

base::Result<AssetImportOutcome> run_asset_import(const AssetImportRequest& request, const AssistedKeyResolver& resolve_key,
                                                  const CallJournal& journal) {
  LINVO_ASSIGN_OR_RETURN(AssistedEngine engine, prepare_assisted_engine(request.engine, resolve_key, kImportCloudRefusal));
  const std::uint64_t budget = assisted_batch_budget(engine.max_tokens);

  AssetImportOutcome out;
  records::AssetImportReport& report = out.report;
  std::vector<ImportChunk> stack;
  const ImportLayout layout = detect_import_table(request.raw, request.source_lang, request.target_lang);
  const bool tabular = layout.table;
  if (tabular) {
    report.mode = "tabular";
    const auto pairs = split_on_codepoint(request.raw, layout.separator, layout.sourceColumn, layout.targetColumn);
    std::size_t at = 0;
    for (auto& c : chunk_pairs_by_budget(pairs, budget, kImportPairsPerChunk)) {
      // The size is taken before the move empties the chunk. With 600 pairs in chunks of 250, 250
      // and 100 the places are 0, 250 and 500, and the one at 500 is sent first.
      const std::size_t n = c.size();
      stack.push_back(ImportChunk{std::move(c), {}, at});
      at += n;
    }
  } else {
    report.mode = "prose";
    std::size_t at = 0;
    for (auto& c : chunk_texts_by_budget(split_prose_items(request.raw), budget, kImportItemsPerChunk)) {
      const std::size_t n = c.size();
      stack.push_back(ImportChunk{{}, std::move(c), at});
      at += n;
    }
  }

  const CallTag tag{"assetImport-", "assetImport", "资产导入"};
  std::vector<ChunkYield> yields;
  std::uint64_t usable = 0;
  std::uint64_t passes = 0;
  while (!stack.empty()) {
    // Each pass counts, also one that ends in a split: a limit of 3 allows three calls, and chunks
    // still stacked after that are not sent.
    if (++passes > request.max_passes) break;
    ImportChunk chunk = std::move(stack.back());
    stack.pop_back();
    const std::string prompt = tabular ? format_import_pairs(request.source_lang, request.target_lang, chunk.pairs)
                                       : format_import_prose(request.source_lang, request.target_lang, chunk.items);
    auto outcome = call_and_record(engine, journal, tag, prompt);
    if (!outcome) {
      // A split chunk is not counted itself, its halves are: one chunk cut once, with both halves
      // answered, gives truncations 1, chunks 2 and failed_chunks 0. Other errors fail this chunk
      // and the loop goes on.
      if (requeue_halves_if_cut(outcome.error(), chunk, stack)) {
        ++report.truncations;
        continue;
      }
      ++report.chunks;
      ++report.failed_chunks;
      continue;
    }
    ++report.chunks;
    ++usable;
    auto read = replies::parse_import_reply(outcome->text);
    // In tabular mode an answer stays counted as usable even when it can't be read, because the
    // empty reply still yields one entry per row.
    if (tabular) {
      // Without readable variants the rows still stand as they were pasted.
      replies::ImportReply reply = read ? std::move(read).value() : replies::ImportReply{};
      report.dropped += reply.dropped;
      yields.push_back(ChunkYield{chunk.at, tabular_entries(chunk.pairs, reply), {}});
      continue;
    }
    if (!read) {
      ++report.failed_chunks;
      // Takes back the count made above: unreadable prose has no rows to fall back on.
      --usable;
      continue;
    }
    report.dropped += read->dropped;
    // Blank rules become empty here, so that joining the rules later adds no blank lines for them.
    yields.push_back(ChunkYield{chunk.at, std::move(read->terms), base::unicode_trim(read->rules).empty() ? std::string() : read->rules});
  }

  // Must come before the merge, which keeps the first target it meets; in order of answering, the
  // end of the text would win.
  std::stable_sort(yields.begin(), yields.end(), [](const ChunkYield& a, const ChunkYield& b) { return a.at < b.at; });
  std::vector<records::Term> entries;
  std::vector<std::string> rules;
  for (auto& y : yields) {
    if (!y.rules.empty()) rules.push_back(std::move(y.rules));
    merge_imported_entries(entries, std::move(y.entries), report.conflicts);
  }

  // Fails only when calls were made. Text that gives no chunks returns an empty asset, and a
  // readable answer without entries is a success.
  if (usable == 0 && (report.chunks > 0 || report.truncations > 0)) return base::Error{kImportAllChunksFailed};
  // Counts entries after merging, not rows: three rows with the same source and target count as 1.
  report.imported = entries.size();
  out.asset.sourceLang = request.source_lang;
  out.asset.targetLang = request.target_lang;
  out.asset.terms = std::move(entries);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out.asset.rules.push_back('\n');
    out.asset.rules.append(rules[i]);
  }
  return out;
}

records::ParseAssetResult parse_asset_result(const AssetImportOutcome& outcome) {
  // The asset is serialised first and goes into the result as ready JSON text, beside the report.
  return records::ParseAssetResult{records::RawJson{records::serialize_asset_library(outcome.asset)}, outcome.report};
}

}  // namespace linvo::app::assisted
