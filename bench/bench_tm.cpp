// Translation-memory benchmarks: the reference block of one 30-segment translation batch against
// memories of 10k, 100k and 1M pairs (milliseconds per batch), the pair list's search as the
// command runs it (a connection opened per call, the count and the page of 50) through the text
// and character indexes and by the scan they replace (in a memory of Chinese sources and English
// targets, and in one of Russian and French texts of both letter cases), the reads of the trigram
// and word indexes alone, the building of those indexes for a memory
// that lacks them, and the rebuild of 100k pairs.
//
// The memories are generated once into $LINVO_BENCH_DIR (default: the system temp folder) and
// reused by later runs; generation is one bulk transaction per file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/db.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "desktop/src/tm/maintenance.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/queries.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/tm/char_index.hpp"
#include "desktop/src/tm/trigram_index.hpp"
#include "desktop/src/tm/word_index.hpp"
#include "bench/tm_memory.hpp"

using namespace linvo::app;
using linvo::bench::bench_dir;
using linvo::bench::fresh_memory;
using linvo::bench::kPhrases;
using linvo::bench::perturb;
using linvo::bench::sentence;
namespace fs = std::filesystem;

namespace {

// The memory of `pairs` pairs, generated on first use (sentences of 6 to 30 phrases, roughly 15
// to 110 characters, with sequence numbers in insertion order).
std::string memory(int pairs) {
  const fs::path path = bench_dir() / ("tm-" + std::to_string(pairs) + ".sqlite");
  auto conn = fresh_memory(path, pairs);
  if (!conn) return path.string();
  auto tx = linvo::base::SqliteTransaction::begin(*conn);
  auto st = conn->prepare(
      "INSERT OR IGNORE INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, "
      "last_seen_seq, use_count) VALUES('zh', 'en', ?1, ?1, ?2, ?3, ?4, ?4, 1)");
  std::mt19937 rng(42);
  std::vector<std::string> recent;
  for (int i = 0; i < pairs; ++i) {
    std::string src;
    // A third of the sentences are variants of recent ones.
    if (!recent.empty() && rng() % 3 == 0) src = perturb(rng, recent[rng() % recent.size()]);
    else src = sentence(rng, 6 + static_cast<int>(rng() % 25));
    const std::string norm = linvo::app::tm::tm_normalize_source(src);
    st->reset();
    (void)st->bind(1, norm);
    (void)st->bind(2, "Translation of sentence " + std::to_string(i) + " in the claims.");
    (void)st->bind(3, static_cast<std::int64_t>(linvo::base::utf8_count(norm)));
    (void)st->bind(4, static_cast<std::int64_t>(i + 1));
    (void)st->run();
    if (recent.size() < 500) recent.push_back(src);
    else recent[rng() % recent.size()] = src;
  }
  // Top up to the exact count (a few generated sentences repeat), in the same transaction: a
  // transaction per row would also write the text index once per row.
  const auto have = linvo::base::sqlite_query_int64(*conn, "SELECT COUNT(*) FROM tm_pair").value();
  for (std::int64_t i = have; i < pairs; ++i) {
    st->reset();
    const std::string s = "补充句" + std::to_string(i) + sentence(rng, 8);
    (void)st->bind(1, s);
    (void)st->bind(2, "filler");
    (void)st->bind(3, static_cast<std::int64_t>(linvo::base::utf8_count(s)));
    (void)st->bind(4, static_cast<std::int64_t>(pairs + i));
    (void)st->run();
  }
  (void)tx->commit();
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path.string();
}

// One batch: exact repeats, reworded sentences and new ones, in the proportions of a document
// that shares some history with the memory.
std::vector<linvo::app::tm::TmBatchSegment> batch(const std::string& db) {
  auto conn = linvo::app::tm::tm_open_db(db);
  std::vector<std::string> stored;
  auto st = conn->prepare("SELECT src_raw FROM tm_pair ORDER BY id DESC LIMIT 2000");
  while (*st->step()) stored.push_back(st->column_text(0));
  std::mt19937 rng(7);
  std::vector<linvo::app::tm::TmBatchSegment> segs;
  for (int i = 0; i < 30; ++i) {
    std::string src;
    if (i % 3 == 0) src = stored[rng() % stored.size()];
    else if (i % 3 == 1) src = perturb(rng, stored[rng() % stored.size()]);
    else src = sentence(rng, 6 + static_cast<int>(rng() % 25));
    segs.push_back({std::to_string(i + 1), src});
  }
  return segs;
}

// The reference block of one batch as the translation job asks for it: a connection opened, then
// for each of the 30 segments the exact lookup and the fuzzy one (the candidate window read, up to
// 2000 candidates scored). Fresh: the first batch this process asks of that memory, whose pages
// come from the system's file cache (the memory was generated or read before); warm: the same
// batch again.
void run_reference_block_batch(benchmark::State& state) {
  const std::string db = memory(static_cast<int>(state.range(0)));
  const auto segs = batch(db);
  const records::TmQuery query{true, 0.6, 5, std::nullopt};
  std::size_t chars = 0;
  for (auto _ : state) {
    auto block = linvo::app::tm::tm_reference_block(db, "zh", "en", segs, query);
    if (!block) state.SkipWithError(block.error().c_str());
    chars = block ? linvo::base::utf8_count(*block) : 0;
    benchmark::DoNotOptimize(chars);
  }
  state.counters["block_chars"] = static_cast<double>(chars);
}
void BM_ReferenceBlockBatchFresh(benchmark::State& state) { run_reference_block_batch(state); }
void BM_ReferenceBlockBatch(benchmark::State& state) { run_reference_block_batch(state); }
// Registered first, so that each runs before any other batch of the process.
BENCHMARK(BM_ReferenceBlockBatchFresh)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceBlockBatch)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The former road of the batch, for comparison: each segment's lookup on its own (the exact one,
// the window probe, the walk of its own candidates), through one connection.
void BM_LookupOneByOne(benchmark::State& state) {
  const std::string db = memory(static_cast<int>(state.range(0)));
  const auto segs = batch(db);
  for (auto _ : state) {
    auto conn = linvo::app::tm::tm_open_db(db);
    std::size_t hits = 0;
    for (const auto& seg : segs) {
      auto r = linvo::app::tm::tm_lookup(*conn, "zh", "en", seg.source, 0.6, 5,
                                         linvo::app::tm::kTmFuzzyCandidateCap, std::nullopt);
      if (!r) state.SkipWithError(r.error().c_str());
      hits += r ? r->size() : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_LookupOneByOne)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The searches of the list: one character, two, a phrase of four, a text that is nowhere,
// phrases of three and five characters that many pairs hold, English words of the targets (an
// "s", which Unicode's case fold takes together with the long s), and LIKE's wildcards between
// runs of two and three characters.
const std::vector<std::string> kSearches = {"电", "电池", "正极材料", "不存在的文字", "传感器", "其特征在于", "sentence 1",
                                            "正极%电池", "传感器%信号", "隔膜_"};

// The search `q` of the language pair's list in the memory `db`, by use count; range(2): 1 = the
// command's road, 0 = the plain scan.
void run_list_search(benchmark::State& state, const std::string& db, const char* src_lang, const char* tgt_lang,
                     const std::string& q) {
  const bool indexed = state.range(2) != 0;
  linvo::app::tm::TmState tm_state;
  tm_state.db_path = db;
  std::uint64_t total = 0;
  for (auto _ : state) {
    linvo::base::Result<linvo::app::tm::TmPairListPage> page = linvo::base::Error{""};
    if (indexed) {
      page = linvo::app::tm::tm_list_pairs(tm_state, src_lang, tgt_lang, q, std::nullopt, 50, 0, "useCount", "desc");
    } else {
      auto conn = linvo::app::tm::tm_open_db(db);
      page = linvo::app::tm::tm_list_pairs_scan_query(*conn, src_lang, tgt_lang, q, std::nullopt, 50, 0, "useCount",
                                                      "desc");
    }
    if (!page) state.SkipWithError(page.error().c_str());
    total = page ? page->total : 0;
    benchmark::DoNotOptimize(total);
  }
  state.SetLabel(q + (indexed ? " indexed" : " scan"));
  state.counters["total"] = static_cast<double>(total);
}

// range(0): pairs; range(1): the search; range(2): the road.
void BM_ListPairsSearch(benchmark::State& state) {
  run_list_search(state, memory(static_cast<int>(state.range(0))), "zh", "en",
                  kSearches[static_cast<std::size_t>(state.range(1))]);
}
BENCHMARK(BM_ListPairsSearch)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The memory of `pairs` pairs with the filters the list offers besides the search: every pair
// linked to one of 20 documents, and a second language pair (English to Chinese) of a tenth as
// many pairs, whose Chinese targets the searches hit too. Made once from a copy of memory(pairs).
std::string linked_memory(int pairs) {
  const fs::path path = bench_dir() / ("tm-" + std::to_string(pairs) + "-linked.sqlite");
  if (fs::exists(path)) {
    auto c = linvo::app::tm::tm_open_db(path.string());
    if (c && linvo::base::sqlite_query_int64(*c, "SELECT COUNT(*) FROM tm_pair WHERE src_lang='zh'").value() == pairs &&
        linvo::base::sqlite_query_int64(*c, "SELECT COUNT(*) FROM tm_source").value() == 20)
      return path.string();
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  fs::copy_file(memory(pairs), path);
  auto conn = linvo::app::tm::tm_open_db(path.string());
  (void)conn->exec("PRAGMA synchronous=OFF");
  auto tx = linvo::base::SqliteTransaction::begin(*conn);
  auto ok = conn->exec(
      "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM d WHERE n<19) "
      "INSERT INTO tm_source(canonical_path) SELECT '/docs/patent-' || n || '.sdlxliff' FROM d;"
      "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) "
      "SELECT p.id, s.id, p.created_seq, p.last_seen_seq FROM tm_pair p JOIN tm_source s "
      "ON s.canonical_path='/docs/patent-' || (p.id % 20) || '.sdlxliff';"
      "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, use_count) "
      "SELECT 'en', 'zh', tgt || ' ' || id, tgt || ' ' || id, src_raw, len, created_seq, last_seen_seq, use_count "
      "FROM tm_pair WHERE id % 10 = 0;");
  if (!ok) {
    std::fprintf(stderr, "linked memory failed: %s\n", ok.error().c_str());
    std::abort();
  }
  (void)tx->commit();
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path.string();
}

// The searches of BM_ListPairsSearch with the list's other choices. range(2): 0 = sorted by
// creation sequence; 1 = one document's pairs (a twentieth), by use count; 2 = the memory of two
// language pairs, by use count.
void BM_ListPairsSearchFiltered(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const std::string& q = kSearches[static_cast<std::size_t>(state.range(1))];
  const int filter = static_cast<int>(state.range(2));
  linvo::app::tm::TmState tm_state;
  tm_state.db_path = filter == 0 ? memory(pairs) : linked_memory(pairs);
  const std::optional<std::string> file =
      filter == 1 ? std::optional<std::string>("/docs/patent-7.sdlxliff") : std::nullopt;
  const char* sort = filter == 0 ? "createdSeq" : "useCount";
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto page = linvo::app::tm::tm_list_pairs(tm_state, "zh", "en", q, file, 50, 0, sort, "desc");
    if (!page) state.SkipWithError(page.error().c_str());
    total = page ? page->total : 0;
    benchmark::DoNotOptimize(total);
  }
  state.SetLabel(q + (filter == 0 ? " created" : filter == 1 ? " file" : " two pairs"));
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_ListPairsSearchFiltered)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// A memory of Russian sources and French targets, `pairs` pairs, generated on first use: words
// of both cases (each sentence begins with a capital, names and abbreviations are capitalized), so
// that an index folding letter case beyond ASCII would find many pairs for a search in one case
// that LIKE, which folds ASCII letters only, does not.
const std::vector<std::string> kRussianWords = {
    "устройство", "содержит", "корпус", "датчик", "температуры", "блок", "управления", "элемент",
    "питания", "который", "соединён", "с", "первым", "электродом", "и", "вторым", "слоем", "изоляции",
    "способ", "по", "пункту", "отличающийся", "тем", "что", "сигнал", "передаётся", "на", "сервер",
    "Устройство", "Элемент", "ГОСТ", "США", "Иванов", "Способ", "Датчик", "Москва"};
const std::vector<std::string> kFrenchWords = {
    "élément", "de", "la", "batterie", "électrode", "comprend", "un", "boîtier", "à", "où", "capteur",
    "température", "système", "réglé", "selon", "revendication", "caractérisé", "en", "ce", "que",
    "Élément", "École", "ÉTAT", "À", "Système", "Paris", "Hélène", "Ça", "Où"};

std::string cased_sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string w = words[pick(rng)];
    // The sentence's first word begins with its capital.
    if (i == 0) {
      std::u32string u = linvo::base::utf8_to_u32(w);
      if (!u.empty() && u[0] >= U'а' && u[0] <= U'я') u[0] -= 0x20;
      else if (!u.empty() && u[0] >= U'a' && u[0] <= U'z') u[0] -= 0x20;
      else if (!u.empty() && u[0] == U'é') u[0] = U'É';
      w = linvo::base::u32_to_utf8(u);
    }
    s += (i ? " " : "") + w;
  }
  return s + ".";
}

std::string cased_memory(int pairs) {
  const fs::path path = bench_dir() / ("tm-cased-" + std::to_string(pairs) + ".sqlite");
  auto conn = fresh_memory(path, pairs);
  if (!conn) return path.string();
  auto tx = linvo::base::SqliteTransaction::begin(*conn);
  auto st = conn->prepare(
      "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
      "use_count) VALUES('ru', 'fr', ?1, ?2, ?3, ?4, ?5, ?5, ?6)");
  std::mt19937 rng(11);
  for (int i = 0; i < pairs; ++i) {
    // The number keeps every source its own.
    const std::string src = cased_sentence(rng, kRussianWords, 5 + static_cast<int>(rng() % 12)) + " " +
                            std::to_string(i);
    const std::string norm = linvo::app::tm::tm_normalize_source(src);
    st->reset();
    (void)st->bind(1, norm);
    (void)st->bind(2, src);
    (void)st->bind(3, cased_sentence(rng, kFrenchWords, 5 + static_cast<int>(rng() % 12)));
    (void)st->bind(4, static_cast<std::int64_t>(linvo::base::utf8_count(norm)));
    (void)st->bind(5, static_cast<std::int64_t>(i + 1));
    (void)st->bind(6, static_cast<std::int64_t>(1 + rng() % 5));
    (void)st->run();
  }
  (void)tx->commit();
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path.string();
}

// Searches in one case of words that the memory holds in both: lower case, a capital first (as a
// sentence begins), all capitals, and a phrase across two words.
const std::vector<std::string> kCasedSearches = {"устройство", "Устройство", "элемент питания", "élément",
                                                 "Élément", "ÉTAT", "température"};

// range(0): pairs; range(1): the search; range(2): the road.
void BM_ListPairsSearchCased(benchmark::State& state) {
  run_list_search(state, cased_memory(static_cast<int>(state.range(0))), "ru", "fr",
                  kCasedSearches[static_cast<std::size_t>(state.range(1))]);
}
BENCHMARK(BM_ListPairsSearchCased)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3, 4, 5, 6}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The trigram index's pairs for a search alone, on one open connection (warm): range(1) the
// search (the cased memory's, then "sentence 1" and "其特征在于" of the Chinese one); range(2) the
// road: 0 = the phrase query of all its trigrams, 1 = the AND query of trigrams that cover it, their
// offsets checked, as the list reads it. The figure is the index read (with the estimate of the
// trigrams' pairs for road 1) and the ids handed over, nothing of the list.
void BM_TrigramIndexMatch(benchmark::State& state) {
  const auto pairs = static_cast<int>(state.range(0));
  const auto which = static_cast<std::size_t>(state.range(1));
  const bool cased = which < kCasedSearches.size();
  const std::string& q = cased ? kCasedSearches[which] : kSearches[which == kCasedSearches.size() ? 6 : 5];
  auto conn = linvo::app::tm::tm_open_db(cased ? cased_memory(pairs) : memory(pairs));
  if (!conn) return state.SkipWithError(conn.error().c_str());
  constexpr linvo::app::tm::TmTrigramRoad kRoads[] = {linvo::app::tm::TmTrigramRoad::phrase,
                                                      linvo::app::tm::TmTrigramRoad::cover};
  std::uint64_t found = 0;
  auto taken = kRoads[state.range(2)];
  for (auto _ : state) {
    found = 0;
    auto done = linvo::app::tm::tm_trigram_index_each_match(*conn, linvo::app::tm::kTmPairTextTable, q,
                                                            [&](std::int64_t) { ++found; }, kRoads[state.range(2)]);
    if (!done) return state.SkipWithError(done.error().c_str());
    taken = *done;
  }
  state.SetLabel(q + (taken == linvo::app::tm::TmTrigramRoad::cover ? " cover" : " phrase"));
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_TrigramIndexMatch)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The word index's pairs for a search of the cased memory alone, on one open connection (warm):
// the index's prefix query of the search read, the ids handed over, nothing of the list.
void BM_WordIndexMatch(benchmark::State& state) {
  const std::string& q = kCasedSearches[static_cast<std::size_t>(state.range(1))];
  auto conn = linvo::app::tm::tm_open_db(cased_memory(static_cast<int>(state.range(0))));
  if (!conn) return state.SkipWithError(conn.error().c_str());
  const auto query = linvo::app::tm::tm_word_index_query(q);
  if (!query) return state.SkipWithError("not a search of the word index");
  std::uint64_t found = 0;
  for (auto _ : state) {
    found = 0;
    auto done = linvo::app::tm::tm_text_index_each_phrase_match(*conn, linvo::app::tm::kTmPairWordsTable, *query,
                                                                [&](std::int64_t) { ++found; });
    if (!done) return state.SkipWithError(done.error().c_str());
  }
  state.SetLabel(q);
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_WordIndexMatch)->ArgsProduct({{100'000, 1'000'000}, {0, 1, 3, 4, 6}})->Unit(benchmark::kMillisecond);

// A memory made before an index existed: the first open builds it (the figure per pair).
// `drop` takes the index and its triggers away from a copy of the memory; `has` tells whether the
// open built it again.
void build_index_on_open(benchmark::State& state, const char* drop,
                         linvo::base::Result<bool> (*has)(linvo::app::tm::TmConnection&), bool cased = false) {
  const int pairs = static_cast<int>(state.range(0));
  const fs::path copy = bench_dir() / "index-build.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(cased ? cased_memory(pairs) : memory(pairs), copy);
    {
      auto conn = linvo::app::tm::tm_open_db(copy.string());
      (void)conn->exec(std::string(drop) + " VACUUM;");
    }
    state.ResumeTiming();
    auto conn = linvo::app::tm::tm_open_db(copy.string());
    if (!conn || !*has(*conn)) state.SkipWithError("index not built");
  }
  state.SetItemsProcessed(state.iterations() * pairs);
}

void BM_BuildTextIndexOnOpen(benchmark::State& state) {
  build_index_on_open(state,
                      "DROP TRIGGER tm_pair_trigrams_insert; DROP TRIGGER tm_pair_trigrams_delete; "
                      "DROP TRIGGER tm_pair_trigrams_update; DROP TABLE tm_pair_trigrams;",
                      &linvo::app::tm::tm_has_pair_text_index);
}
BENCHMARK(BM_BuildTextIndexOnOpen)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The character index of one- and two-character searches, with the use-count index.
void BM_BuildCharIndexOnOpen(benchmark::State& state) {
  build_index_on_open(state,
                      "DROP TRIGGER tm_pair_chars_insert; DROP TRIGGER tm_pair_chars_delete; "
                      "DROP TRIGGER tm_pair_chars_update; DROP TABLE tm_pair_chars; DROP INDEX idx_tm_pair_use;",
                      &linvo::app::tm::tm_has_pair_chars_index);
}
BENCHMARK(BM_BuildCharIndexOnOpen)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The word index of long word searches, in the memory of Russian and French words.
void BM_BuildWordIndexOnOpen(benchmark::State& state) {
  build_index_on_open(state,
                      "DROP TRIGGER tm_pair_words_insert; DROP TRIGGER tm_pair_words_delete; "
                      "DROP TRIGGER tm_pair_words_update; DROP TABLE tm_pair_words;",
                      &linvo::app::tm::tm_has_pair_words_index, true);
}
BENCHMARK(BM_BuildWordIndexOnOpen)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RebuildLanguagePair(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::mt19937 rng(99);
  std::vector<linvo::app::tm::TmRebuildDocument> docs(20);
  for (int d = 0; d < 20; ++d) docs[static_cast<std::size_t>(d)].path = "/docs/patent-" + std::to_string(d) + ".sdlxliff";
  for (int i = 0; i < pairs; ++i)
    docs[static_cast<std::size_t>(i % 20)].pairs.emplace_back(sentence(rng, 6 + static_cast<int>(rng() % 25)),
                                                              "Target " + std::to_string(i));
  const fs::path path = bench_dir() / "rebuild.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  for (auto _ : state) {
    auto conn = linvo::app::tm::tm_open_db(path.string());
    auto n = linvo::app::tm::tm_rebuild_language_pair(*conn, "zh", "en", docs);
    if (!n) state.SkipWithError(n.error().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * pairs);
}
BENCHMARK(BM_RebuildLanguagePair)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
