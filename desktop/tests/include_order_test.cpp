// Every folder stands above what it includes: the include lines of the tree are read and checked
// against the folder order in include_order.txt, so that a back edge fails here when it is
// written rather than when it has grown into a cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct FolderOrder {
  std::vector<std::string> folders;  // bottom to top

  // The rank of the longest listed folder that `path` (relative, with "/") lies in.
  std::optional<std::size_t> rank_of(const std::string& path) const {
    std::optional<std::size_t> best;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string& f = folders[i];
      if (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/' &&
          (!best || f.size() > best_len)) {
        best = i;
        best_len = f.size();
      }
    }
    return best;
  }
};

FolderOrder read_order(const fs::path& file) {
  FolderOrder order;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::find_if(line.rbegin(), line.rend(), [](unsigned char c) { return !std::isspace(c); }).base(),
               line.end());
    if (line.empty() || line[0] == '#') continue;
    order.folders.push_back(line);
  }
  return order;
}

struct Include {
  std::string file;  // relative to the source root
  int line = 0;
  std::string target;
};

std::vector<Include> includes_of(const std::string& rel, const std::string& text) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> out;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    ++n;
    if (std::regex_search(line, m, kInclude)) out.push_back({rel, n, m[1].str()});
  }
  return out;
}

// The back edges among `includes`, one message each.
std::vector<std::string> violations(const FolderOrder& order, const std::vector<Include>& includes) {
  std::vector<std::string> out;
  for (const auto& inc : includes) {
    const auto from = order.rank_of(inc.file);
    const auto to = order.rank_of(inc.target);
    const std::string where = inc.file + ":" + std::to_string(inc.line) + " includes \"" + inc.target + "\"";
    if (!from) {
      out.push_back(where + ": the file's folder is not in the folder order");
    } else if (!to) {
      out.push_back(where + ": the included folder is not in the folder order");
    } else if (*to > *from) {
      out.push_back(where + ": " + order.folders[*from] + " stands below " + order.folders[*to]);
    }
  }
  return out;
}

bool skipped_dir(const fs::path& p) {
  const auto name = p.filename().string();
  return name == "tests" || name == "bench" || name == "fuzz" || name == "build" || name == "frontend";
}

TEST(IncludeOrder, RuleCases) {
  const FolderOrder order{{"base", "desktop/src/shell", "desktop/src/agent/ledger", "desktop/src/agent",
                           "desktop/src"}};
  struct Case {
    const char* file;
    const char* target;
    bool ok;
  } cases[] = {
      {"desktop/src/shell/app.cpp", "base/result.hpp", true},
      {"desktop/src/shell/app.cpp", "desktop/src/shell/app.hpp", true},
      {"base/fs.cpp", "desktop/src/shell/app.hpp", false},
      {"desktop/src/agent/x.cpp", "desktop/src/agent/ledger/store.hpp", true},
      // The longest listed prefix decides: agent/ledger is below agent/.
      {"desktop/src/agent/ledger/store.cpp", "desktop/src/agent/driver.hpp", false},
      {"desktop/src/main.cpp", "desktop/src/agent/ledger/store.hpp", true},
      // A prefix of a name is not its folder: shellfish/ falls to desktop/src, above shell/.
      {"desktop/src/shellfish/a.cpp", "desktop/src/shell/app.hpp", true},
      {"desktop/src/shell/app.cpp", "desktop/src/shellfish/a.hpp", false},
      {"unplaced/a.cpp", "base/result.hpp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.target);
    EXPECT_EQ(violations(order, {{c.file, 1, c.target}}).empty(), c.ok);
  }
}

TEST(IncludeOrder, TreeHasNoBackEdge) {
  const fs::path root = LINVO_SOURCE_DIR;
  const FolderOrder order = read_order(root / "desktop" / "tests" / "include_order.txt");
  ASSERT_FALSE(order.folders.empty());
  std::vector<Include> includes;
  std::size_t files = 0;
  for (const char* top : {"base", "engine", "platform", "desktop/src", "sidecar"}) {
    if (!fs::exists(root / top)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) {
        if (skipped_dir(it->path())) it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const auto rel = fs::relative(it->path(), root).generic_string();
      ++files;
      for (auto& inc : includes_of(rel, text.str())) {
        // Every include is spelled from the repository root, so that a name means one file
        // whichever folder includes it; a generated header (not in the tree) is exempt.
        if (!fs::exists(root / inc.target) && fs::exists(it->path().parent_path() / inc.target))
          ADD_FAILURE() << rel << ":" << inc.line << " includes \"" << inc.target << "\" relative to its folder";
        includes.push_back(std::move(inc));
      }
    }
  }
  ASSERT_GT(files, 0u);
  for (const auto& v : violations(order, includes)) ADD_FAILURE() << v;
}

}  // namespace
