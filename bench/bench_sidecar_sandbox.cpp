// The sandbox's heavy paths at realistic sizes: grep over a 10,000-file workspace, masking 20 MiB
// of command output through nine mounts, and draining 200 MB from a command that floods stdout
// (only 10 MiB of it kept).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sidecar/kestrum/sandbox/command.hpp"
#include "sidecar/kestrum/sandbox/local_sandbox.hpp"
#include "sidecar/kestrum/sandbox/search.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrum::sandbox;

// Prepares files, mounts or a command, then times one sandbox operation on them. Each file tree
// lives in a new temporary folder that is removed afterwards. Paths are made canonical at
// creation, so links in the temp path do not make the same folder appear under two names.
std::string make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "kestrum-sandbox-bench-XXXXXX").string();
  return fs::canonical(::mkdtemp(templ.data())).string();
}

struct Tree {
  std::string root = make_temp_dir();
  Tree() {
    for (int d = 0; d < 100; ++d) {
      const std::string dir = root + "/pkg" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir + "/file" + std::to_string(f) + ".txt");
        for (int l = 0; l < 40; ++l)
          out << "line " << l << " of a source file with ordinary text"
              << ((d * 100 + f) % 97 == 0 && l == 7 ? " NEEDLE" : "") << "\n";
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_GrepTenThousandFiles(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the 10,000 files are written once.
  static Tree tree;
  GrepOptions o;
  // Above the 104 marked lines, so the limit does not cut the search short.
  o.max_results = 1000;
  for (auto _ : state) {
    auto r = find_grep_matches(tree.root, "needle", o);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GrepTenThousandFiles)->Unit(benchmark::kMillisecond);

void BM_MaskTwentyMiBThroughNineMounts(benchmark::State& state) {
  const std::string base = make_temp_dir();
  std::vector<PathMapping> mappings;
  const char* names[] = {"user-data", "user-data/workspace", "user-data/uploads", "user-data/outputs", "acp",
                         "skills/public", "skills/custom", "skills/legacy", "data"};
  const char* virt[] = {"/mnt/user-data", "/mnt/user-data/workspace", "/mnt/user-data/uploads", "/mnt/user-data/outputs",
                        "/mnt/acp-workspace", "/mnt/skills/public", "/mnt/skills/custom", "/mnt/skills/legacy", "/data"};
  // Mount 0 is the parent of mounts 1 to 3, so a path under outputs fits two mappings. The flag is
  // true for the last four, the skills folders and data.
  for (int i = 0; i < 9; ++i) {
    fs::create_directories(base + "/" + names[i]);
    mappings.push_back({virt[i], base + "/" + names[i], i >= 5});
  }
  LocalSandbox sb("bench", mappings);
  // Grows past 20 MiB with a path in roughly one line of ten: the path line is chosen when the
  // size, counted in plain lines, is a multiple of ten.
  std::string text;
  const std::string line = "build step finished, artefact at " + base + "/user-data/outputs/report.csv ok\n";
  const std::string plain = "an ordinary line of compiler output without any path in it at all, only words\n";
  while (text.size() < (20u << 20)) text += (text.size() / plain.size()) % 10 == 0 ? line : plain;
  for (auto _ : state) benchmark::DoNotOptimize(sb.mask_output(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  std::error_code ec;
  fs::remove_all(base, ec);
}
BENCHMARK(BM_MaskTwentyMiBThroughNineMounts)->Unit(benchmark::kMillisecond);

void BM_DrainTwoHundredMegabytes(benchmark::State& state) {
  const auto shell = choose_shell();
  const EnvMap env = build_sandbox_env();
  for (auto _ : state) {
    auto r = run_posix_command({*shell, "-c", "head -c 200000000 /dev/zero"}, 600, env);
    benchmark::DoNotOptimize(r);
  }
  // Counts the bytes the command writes, not those kept, so the rate is that of draining.
  state.SetBytesProcessed(state.iterations() * 200'000'000LL);
}
BENCHMARK(BM_DrainTwoHundredMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace
