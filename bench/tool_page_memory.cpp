// page-memory PAIRS
// page-memory --compare PAIRS
// page-memory --time PAIRS
//
// The translation memory of the workbench page's benchmark (bench/page_scroll.mjs): PAIRS pairs of
// the bench document's language pair (zh-CN -> en-US). Two in five pairs are claims of the kind the
// document holds, "第N项权利要求所述的…" for N up to kClaimNumbers, so that the side panel's query of a
// segment of those claims (its longest run of word characters, at most 12 of them) finds its
// claim's pairs, tens of thousands for the first claims and some tens near claim 1000 at 1M, many
// of them close enough to be shown; the others are the patent
// sentences and their reworded variants of bench_tm. Every pair is linked to one of 40 source
// documents, as a rebuild from them leaves it.
//
// Made once into $LINVO_BENCH_DIR (default: the system temp folder) and reused; prints its path.
// The rows go in with the text indexes and the secondary indexes away, and the open that follows
// builds them from the rows, as the program does for a memory that lacks them: 8 s at 100k pairs,
// where the triggers writing each row into the three text indexes as it goes in take 39 s. `--compare` makes
// PAIRS pairs both ways into a temporary folder and exits 1 unless the two files hold the same rows
// and their indexes find the same pages for the page's searches. `--time` prints the bodies of the
// commands the page asks of that memory, each timed as the command runs it (a connection opened
// per call): the median and the slowest of 7 calls after one unmeasured, in ms.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "bench/tm_memory.hpp"
#include "desktop/src/tm/db.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/queries.hpp"
#include "desktop/src/tm/state.hpp"

namespace {

namespace fs = std::filesystem;
using linvo::app::tm::TmConnection;

// The claim numbers of the memory's claims: the first rows of the bench document, where the
// benchmark presses its keys at a translator's pace.
constexpr int kClaimNumbers = 2000;
constexpr int kSourceDocuments = 40;

// The endings of the claims' "其特征在于…": the document's own first, then others of the kind.
const std::vector<std::string> kFeatures = {"底座设有螺孔", "底座设有两个螺孔", "壳体设有卡扣", "底座与壳体通过螺钉连接",
                                            "所述螺孔为沉头孔", "固定件穿过所述螺孔", "底座的外表面设有散热结构"};
const std::vector<std::string> kFeaturesEn = {"the base has a threaded hole", "the base has two threaded holes",
                                              "the housing has a snap fit", "the base and the housing are connected by screws",
                                              "the threaded hole is countersunk", "the fastener passes through the threaded hole",
                                              "the outer surface of the base has a heat dissipation structure"};

struct Pair {
  std::string src;
  std::string tgt;
};

// The pair `i` of the memory (rng drawn in order).
Pair make_pair(std::mt19937& rng, int i, std::vector<std::string>& recent) {
  // Claim numbers spread evenly on a log scale: the first claims are in many pairs (claim 1 in
  // 9% of the claims), those near 1000 in some tens at 1M.
  const double at = std::uniform_real_distribution<double>(0, std::log(static_cast<double>(kClaimNumbers)))(rng);
  const std::string n = std::to_string(static_cast<int>(std::exp(at)));
  const std::string entry = " (entry " + std::to_string(i + 1) + ")";
  if (i % 5 < 2) {
    // A claim of the document's kind: most with its device and a feature (close to the document's
    // segment of the same number), the rest followed by sentences of other claims (they hold the
    // segment's query and are too far from it to be shown).
    if (rng() % 4 != 0) {
      const std::size_t f = rng() % kFeatures.size();
      return {"第" + n + "项权利要求所述的紧固装置,其特征在于" + kFeatures[f] + "。",
              "The fastening device of claim " + n + ", wherein " + kFeaturesEn[f] + entry + "."};
    }
    return {"第" + n + "项权利要求所述的紧固装置" + linvo::bench::sentence(rng, 6 + static_cast<int>(rng() % 20)),
            "The fastening device of claim " + n + ", further described" + entry + "."};
  }
  std::string src;
  // A third of the other sentences are variants of recent ones.
  if (!recent.empty() && rng() % 3 == 0) src = linvo::bench::perturb(rng, recent[rng() % recent.size()]);
  else src = linvo::bench::sentence(rng, 6 + static_cast<int>(rng() % 25));
  if (recent.size() < 500) recent.push_back(src);
  else recent[rng() % recent.size()] = src;
  return {src, "Translation of sentence " + std::to_string(i + 1) + " in the claims."};
}

[[noreturn]] void fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "page-memory: %s: %s\n", what, why.c_str());
  std::exit(1);
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) fail(what, r.error());
}

// The indexes the open makes again from the rows when they are missing: the three text indexes
// with their triggers, and the secondary indexes the later builds added.
constexpr const char* kDropIndexes =
    "DROP TRIGGER tm_pair_trigrams_insert; DROP TRIGGER tm_pair_trigrams_delete; DROP TRIGGER tm_pair_trigrams_update;"
    "DROP TABLE tm_pair_trigrams;"
    "DROP TRIGGER tm_pair_chars_insert; DROP TRIGGER tm_pair_chars_delete; DROP TRIGGER tm_pair_chars_update;"
    "DROP TABLE tm_pair_chars;"
    "DROP TRIGGER tm_pair_words_insert; DROP TRIGGER tm_pair_words_delete; DROP TRIGGER tm_pair_words_update;"
    "DROP TABLE tm_pair_words;"
    "DROP INDEX idx_tm_pair_recent; DROP INDEX idx_tm_pair_use; DROP INDEX idx_tm_pair_created;"
    "DROP INDEX idx_tm_pair_id_created; DROP INDEX idx_tm_pair_created_block; DROP INDEX idx_tm_pair_lang;"
    "DROP INDEX idx_tm_pair_source_source; DROP INDEX idx_tm_pair_src_end; DROP INDEX idx_tm_pair_tgt_end;";

// Writes the memory of `pairs` pairs into the new file `path`; `deferred`: with the indexes the
// open makes built by the next open instead of row by row.
void generate(const fs::path& path, int pairs, bool deferred) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  {
    auto conn = linvo::app::tm::tm_open_db(path.string());
    must(conn, "open");
    must(conn->exec("PRAGMA synchronous=OFF"), "pragma");
    if (deferred) must(conn->exec(kDropIndexes), "drop the indexes");
    auto tx = linvo::base::SqliteTransaction::begin(*conn);
    must(tx, "begin");
    auto sources = conn->prepare("INSERT INTO tm_source(canonical_path, exists_state, eligible_state) VALUES(?1, 'unknown', 'eligible')");
    auto languages = conn->prepare(
        "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang, eligible_state) VALUES(?1, 'zh-CN', 'en-US', 'eligible')");
    must(sources, "prepare");
    must(languages, "prepare");
    for (int d = 1; d <= kSourceDocuments; ++d) {
      char name[64];
      std::snprintf(name, sizeof name, "/docs/patent-%02d.sdlxliff", d);
      sources->reset();
      must(sources->bind(1, std::string(name)), "bind");
      must(sources->run(), "source");
      languages->reset();
      must(languages->bind(1, static_cast<std::int64_t>(d)), "bind");
      must(languages->run(), "source language");
    }
    auto st = conn->prepare(
        "INSERT OR IGNORE INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
        "use_count) VALUES('zh-CN', 'en-US', ?1, ?2, ?3, ?4, ?5, ?5, ?6)");
    auto link = conn->prepare(
        "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) VALUES(last_insert_rowid(), ?1, ?2, ?2)");
    must(st, "prepare");
    must(link, "prepare");
    std::mt19937 rng(42);
    std::vector<std::string> recent;
    for (int i = 0; i < pairs; ++i) {
      const Pair p = make_pair(rng, i, recent);
      const std::string norm = linvo::app::tm::tm_normalize_source(p.src);
      st->reset();
      must(st->bind(1, norm), "bind");
      must(st->bind(2, p.src), "bind");
      must(st->bind(3, p.tgt), "bind");
      must(st->bind(4, static_cast<std::int64_t>(linvo::base::utf8_count(norm))), "bind");
      must(st->bind(5, static_cast<std::int64_t>(i + 1)), "bind");
      must(st->bind(6, static_cast<std::int64_t>(1 + rng() % 5)), "bind");
      must(st->run(), "pair");
      if (conn->changes() == 0) continue;  // a repeat of an earlier pair
      link->reset();
      must(link->bind(1, static_cast<std::int64_t>(1 + i % kSourceDocuments)), "bind");
      must(link->bind(2, static_cast<std::int64_t>(i + 1)), "bind");
      must(link->run(), "link");
    }
    must(conn->exec("INSERT OR REPLACE INTO tm_meta(k, v) VALUES('seq', " + std::to_string(pairs) + ");"
                    "INSERT OR IGNORE INTO tm_language_state(src_lang, tgt_lang) VALUES('zh-CN', 'en-US')"),
         "sequence");
    must(tx->commit(), "commit");
  }
  // The open builds what the rows lack, as for a memory of an earlier build.
  auto conn = linvo::app::tm::tm_open_db(path.string());
  must(conn, "open");
  for (auto has : {&linvo::app::tm::tm_has_pair_text_index, &linvo::app::tm::tm_has_pair_chars_index,
                   &linvo::app::tm::tm_has_pair_words_index, &linvo::app::tm::tm_has_pair_end_indexes,
                   &linvo::app::tm::tm_has_pair_language_index, &linvo::app::tm::tm_has_pair_created_block_index}) {
    auto h = has(*conn);
    must(h, "index check");
    if (!*h) fail("index check", "the open did not build every index");
  }
  must(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

std::int64_t pair_count(const fs::path& path) {
  auto c = linvo::app::tm::tm_open_db(path.string());
  if (!c) return -1;
  auto n = linvo::base::sqlite_query_int64(*c, "SELECT COUNT(*) FROM tm_pair");
  return n ? *n : -1;
}

// Every row of the memory's own tables, and the page of each of the page's searches.
std::vector<std::string> contents(const fs::path& path) {
  auto conn = linvo::app::tm::tm_open_db(path.string());
  must(conn, "open");
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT id, src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, use_count FROM tm_pair ORDER BY id",
        "SELECT pair_id, source_id, first_seen_seq, last_seen_seq FROM tm_pair_source ORDER BY pair_id, source_id",
        "SELECT id, canonical_path, exists_state, eligible_state FROM tm_source ORDER BY id",
        "SELECT source_id, src_lang, tgt_lang, eligible_state FROM tm_source_language ORDER BY source_id",
        "SELECT src_lang, tgt_lang, generation, registry_revision FROM tm_language_state",
        "SELECT k, v FROM tm_meta ORDER BY k", "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"}) {
    auto st = conn->prepare(sql);
    must(st, "prepare");
    for (;;) {
      auto more = st->step();
      must(more, "step");
      if (!*more) break;
      std::string row;
      for (int c = 0; c < st->column_count(); ++c) {
        row += st->column_text(c);
        row += '\x1f';
      }
      out.push_back(std::move(row));
    }
  }
  for (const char* table : {"tm_pair_trigrams", "tm_pair_chars", "tm_pair_words"})
    must(conn->exec(std::string("INSERT INTO ") + table + "(" + table + ") VALUES('integrity-check')"), table);
  for (const char* q : {"第12项权利要求所述的紧", "第1项权利要求所述的紧固", "紧固装置", "螺孔", "电池", "threaded hole", "entry 7"}) {
    for (const char* sort : {"useCount", "lastSeenSeq"}) {
      auto page = linvo::app::tm::tm_list_pairs_query(*conn, "zh-CN", "en-US", std::string(q), std::nullopt, 50, 0, sort, "desc");
      must(page, "search");
      std::string row = std::string(q) + " " + sort + " " + std::to_string(page->total) + ":";
      for (const auto& it : page->items) {
        row += ' ';
        row += std::to_string(it.id);
        row += '/';
        row += it.source_file.value_or("");
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int compare(int pairs) {
  char tmpl[] = "/tmp/linvo-page-memory-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) fail("temporary folder", std::strerror(errno));
  const fs::path plain = fs::path(root) / "plain.sqlite", deferred = fs::path(root) / "deferred.sqlite";
  auto t0 = std::chrono::steady_clock::now();
  generate(plain, pairs, false);
  const double plain_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  generate(deferred, pairs, true);
  const double deferred_s = seconds_since(t0);
  const auto a = contents(plain), b = contents(deferred);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("{\"pairs\":%d,\"rowByRowS\":%.2f,\"indexesOnOpenS\":%.2f,\"rows\":%zu,\"same\":%s}\n", pairs, plain_s,
              deferred_s, a.size(), a == b ? "true" : "false");
  if (a != b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (a[i] != b[i]) {
        std::fprintf(stderr, "first difference:\n  %s\n  %s\n", a[i].c_str(), b[i].c_str());
        break;
      }
    return 1;
  }
  return 0;
}

// The median and the slowest of 7 calls of `body` (after one unmeasured), in ms.
template <class Body>
std::string timed(Body body) {
  body();
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(seconds_since(t0) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  char out[64];
  std::snprintf(out, sizeof out, "[%.1f, %.1f]", ms[ms.size() / 2], ms.back());
  return out;
}

int time_commands(const fs::path& path) {
  auto state = linvo::app::tm::tm_state_new(path.string());
  auto& tm = *state;
  const auto list = [&](const char* q, std::uint64_t limit, const char* sort) {
    return [&tm, q, limit, sort] {
      must(linvo::app::tm::tm_list_pairs(tm, "zh-CN", "en-US", std::string(q), std::nullopt, limit, 0, sort, "desc"), q);
    };
  };
  std::printf("{\"sidePanelClaim1\":%s", timed(list("第1项权利要求所述的紧固", 50, "useCount")).c_str());
  std::printf(",\"sidePanelClaim12\":%s", timed(list("第12项权利要求所述的紧", 50, "useCount")).c_str());
  std::printf(",\"sidePanelClaim1000\":%s", timed(list("第1000项权利要求所述的", 50, "useCount")).c_str());
  std::printf(",\"memoryPageSearchBroad\":%s", timed(list("紧固装置", 100, "lastSeenSeq")).c_str());
  std::printf(",\"memoryPageSearchClaim12\":%s", timed(list("第12项权利要求所述的紧", 100, "lastSeenSeq")).c_str());
  std::printf(",\"memoryPageList\":%s", timed([&] {
    must(linvo::app::tm::tm_list_pairs(tm, "zh-CN", "en-US", std::nullopt, std::nullopt, 100, 0, "lastSeenSeq", "desc"), "list");
  }).c_str());
  std::printf(",\"sourceFiles\":%s", timed([&] { must(linvo::app::tm::tm_source_files(tm, "zh-CN", "en-US"), "files"); }).c_str());
  std::printf(",\"sourceFilesJoin\":%s", timed([&] {
    auto conn = linvo::app::tm::tm_open_db(path.string());
    must(conn, "open");
    must(linvo::app::tm::tm_source_files_scan_query(*conn, "zh-CN", "en-US"), "files");
  }).c_str());
  std::printf(",\"overview\":%s", timed([&] { must(linvo::app::tm::tm_overview(tm, "zh-CN", "en-US"), "overview"); }).c_str());
  std::printf(",\"languagePairs\":%s", timed([&] { must(linvo::app::tm::tm_language_pairs(tm), "pairs"); }).c_str());
  std::printf(",\"stats\":%s}\n", timed([&] { must(linvo::app::tm::tm_stats(tm), "stats"); }).c_str());
  return 0;
}

// The memory of `pairs` pairs in the bench folder, made when it is not there.
fs::path memory_file(int pairs) {
  const fs::path path = linvo::bench::bench_dir() / ("page-memory-" + std::to_string(pairs) + ".sqlite");
  if (!fs::exists(path) || pair_count(path) != pairs) {
    const auto t0 = std::chrono::steady_clock::now();
    generate(path, pairs, true);
    std::fprintf(stderr, "page-memory: %d pairs made in %.1f s\n", pairs, seconds_since(t0));
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc == 3 ? argv[1] : "";
  if (argc != 2 && option != "--compare" && option != "--time") {
    std::fprintf(stderr, "usage: page-memory [--compare | --time] PAIRS\n");
    return 2;
  }
  const int pairs = std::atoi(argv[argc - 1]);
  if (pairs <= 0) {
    std::fprintf(stderr, "page-memory: PAIRS must be a positive number\n");
    return 2;
  }
  if (option == "--compare") return compare(pairs);
  const fs::path path = memory_file(pairs);
  if (option == "--time") return time_commands(path);
  std::printf("%s\n", path.c_str());
  return 0;
}
