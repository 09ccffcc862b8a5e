#pragma once
// The generator of the benchmarks' translation memories, shared by bench_tm and page-memory:
// sentences drawn from phrases of patent claims and descriptions, their reworded variants, and
// the folder the memories are made into once and reused from.
#include <algorithm>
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

namespace linvo::bench {

namespace fs = std::filesystem;

// Phrases of patent claims and descriptions; sentences are drawn from them, so that a memory
// holds many near relatives of each sentence, as a real one does.
inline const std::vector<std::string> kPhrases = {
    "本发明", "涉及", "一种", "电池", "正极材料", "负极片", "隔膜", "电解液", "所述", "第一电极",
    "第二电极", "连接于", "设置在", "壳体", "内部", "外表面", "其特征在于", "包括", "至少一个",
    "散热结构", "控制单元", "根据", "权利要求1", "所述的", "方法", "步骤", "获取", "图像数据",
    "处理器", "存储器", "用于", "执行", "计算机程序", "实施例", "中", "如图2所示", "可选地",
    "进一步地", "厚度为", "10至50微米", "温度", "传感器", "信号", "通过", "无线模块", "发送",
    "至", "服务器", "基板", "导电层", "绝缘层", "沿", "第一方向", "延伸", "固定件", "卡扣",
    "弹性元件", "驱动电机", "齿轮", "转动", "，", "；", "和", "或", "以及", "从而", "提高", "效率",
};

inline std::string sentence(std::mt19937& rng, int phrases) {
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, kPhrases.size() - 1);
  for (int i = 0; i < phrases; ++i) s += kPhrases[pick(rng)];
  return s + "。";
}

// A variant of a sentence: a few phrases changed, as when a claim is reworded.
inline std::string perturb(std::mt19937& rng, const std::string& s) {
  std::u32string u = linvo::base::utf8_to_u32(s);
  std::uniform_int_distribution<std::size_t> pos(0, u.empty() ? 0 : u.size() - 1);
  const std::u32string repl = linvo::base::utf8_to_u32(kPhrases[rng() % kPhrases.size()]);
  for (int k = 0; k < 2 && !u.empty(); ++k) {
    const std::size_t at = pos(rng);
    u.replace(at, std::min<std::size_t>(repl.size(), u.size() - at), repl);
  }
  return linvo::base::u32_to_utf8(u);
}

inline fs::path bench_dir() {
  const char* env = std::getenv("LINVO_BENCH_DIR");
  fs::path d = env != nullptr ? fs::path(env) : fs::temp_directory_path() / "linvo-bench-tm";
  fs::create_directories(d);
  return d;
}

// None when the memory at `path` holds `pairs` pairs (generated before); else a connection to it
// made anew, to generate them into.
inline std::optional<linvo::app::tm::TmConnection> fresh_memory(const fs::path& path, int pairs) {
  if (fs::exists(path)) {
    auto c = linvo::app::tm::tm_open_db(path.string());
    if (c && linvo::base::sqlite_query_int64(*c, "SELECT COUNT(*) FROM tm_pair").value() == pairs) return std::nullopt;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  auto conn = linvo::app::tm::tm_open_db(path.string());
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().c_str());
    std::abort();
  }
  (void)conn->exec("PRAGMA synchronous=OFF");
  return std::move(*conn);
}

}  // namespace linvo::bench
