#pragma once
// Asset import through a model (`parse_asset`): pasted text becomes an asset layer document.
// A two-column table keeps its rows as the entries and asks the model only for word-family
// variants and notes ("tabular"); anything else is prose, from which the model extracts entries
// and free-text rules ("prose"). The chunks wait on a stack like the batches of term mining.
// Nothing is stored: the caller saves the asset.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/assisted/engine_call.hpp"
#include "desktop/src/assisted/term_mining.hpp"
#include "desktop/src/records/asset.hpp"
#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app::assisted {

inline constexpr std::size_t kImportPairsPerChunk = 250;
inline constexpr std::size_t kImportItemsPerChunk = 40;
inline constexpr const char* kImportCloudRefusal = "资产导入暂不支持云引擎,请在设置改用 API/本地引擎";
inline constexpr const char* kImportAllChunksFailed = "导入失败:所有块都未成功(检查 API Key / 网络 / 文件内容)";

// The prompts of one chunk.
std::string format_import_pairs(std::string_view source_lang, std::string_view target_lang, const PairBatch& pairs);
std::string format_import_prose(std::string_view source_lang, std::string_view target_lang,
                                const std::vector<std::string>& items);

// Folds new entries into the accumulated ones by their source, trimmed and lower-cased: an equal
// target adds the new entry's missing forms, another target drops the new entry with the text
// "<source>: <kept target> vs <new target>" in `conflicts`; an unseen source is appended.
void merge_imported_entries(std::vector<records::Term>& accumulated, std::vector<records::Term> entries,
                            std::vector<std::string>& conflicts);

struct AssetImportRequest {
  std::string source_lang;
  std::string target_lang;
  std::string raw;
  llm::Engine engine;
  std::uint64_t max_passes = kAssistedMaxPasses;
};

struct AssetImportOutcome {
  records::Asset asset;
  records::AssetImportReport report;
};

// The whole import. Fails with the key resolver's text before any call, or with
// kImportAllChunksFailed when calls were made and none gave a usable answer.
base::Result<AssetImportOutcome> run_asset_import(const AssetImportRequest& request, const AssistedKeyResolver& resolve_key,
                                                  const CallJournal& journal);

// The command's result {asset, report}.
records::ParseAssetResult parse_asset_result(const AssetImportOutcome& outcome);

}  // namespace linvo::app::assisted
