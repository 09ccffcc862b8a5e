/*
 * Sets up one host-sandbox thread, t1 of user default, around each test and clears it away
 * afterwards. TempTree owns the folder on disk. ToolFixture points KESTRUM_HOME, the process
 * configuration and the sandbox provider at that folder, and keeps the thread's directories as
 * strings. runtime() packs those strings into the JSON that tool bodies read, so a test that edits
 * `cfg` has to call configure() again before it asks for a runtime.
 */
#pragma once
// A thread on the host sandbox for the tool tests: a state directory in a unique temporary
// folder, a pinned configuration, the host provider over them, and a runtime whose state carries
// the thread's directories.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    // mkdtemp overwrites the six X's in place, which is why the template is a mutable string and
    // not a literal.
    std::string templ = (fs::temp_directory_path() / "kestrum-tools-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    // Symbolic links in the temporary folder's own path are resolved here, so the paths tests
    // build from the tree match ones a tool has resolved.
    path_ = fs::canonical(made ? made : templ).string();
  }
  ~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string write(const std::string& rel, const std::string& content) const {
    const std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is returned. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRUM_HOME", (tree / "state").c_str(), 1);
    fs::create_directories(tree / "skills/public");
    fs::create_directories(tree / "state");
    cfg = std::make_shared<config::AppConfig>();
    cfg->sandbox.use = "kestrum.sandbox.local:LocalSandboxProvider";
    cfg->sandbox.allow_host_bash = true;
    cfg->skills.path = tree / "skills";
    configure();
  }
  void TearDown() override {
    // The process-wide objects go first; `tree` is a member and is deleted only when the fixture
    // itself is destroyed, after TearDown.
    sandbox::reset_sandbox_provider();
    config::reset_app_config();
    TEST_reset_path_caches();
    ::unsetenv("KESTRUM_HOME");
  }
  // Applies `cfg` (after a test changed it) and builds a fresh provider.
  void configure() {
    cfg->rebuild_indexes();
    config::set_app_config(cfg);
    // Paths remembered under the previous configuration must not leak into the one just applied.
    TEST_reset_path_caches();
    paths = std::make_shared<const config::Paths>(tree / "state");
    sandbox::set_sandbox_provider(std::make_shared<sandbox::LocalSandboxProvider>(
        sandbox::DEFAULT_MAX_CACHED_THREAD_SANDBOXES, cfg, paths));
    auto id = (*sandbox::get_sandbox_provider())->acquire("t1", "default");
    // A fatal failure leaves only configure(). When that happens inside SetUp, GoogleTest skips
    // the test body.
    ASSERT_TRUE(id.ok()) << id.error();
    sandbox_id = *id;
    workspace = *paths->sandbox_work_dir("t1", "default");
    uploads = *paths->sandbox_uploads_dir("t1", "default");
    outputs = *paths->sandbox_outputs_dir("t1", "default");
  }
  ToolRuntime runtime() const {
    ToolRuntime rt;
    // The thread id is given in both places, the context and the `configurable` section, with the
    // same value.
    rt.context = {{"thread_id", "t1"}};
    rt.config = {{"configurable", {{"thread_id", "t1"}}}};
    rt.state = {{"sandbox", {{"sandbox_id", sandbox_id}}},
                {"thread_data", {{"workspace_path", workspace}, {"uploads_path", uploads}, {"outputs_path", outputs}}}};
    return rt;
  }
  ThreadData thread_data() const { return ThreadData{workspace, uploads, outputs}; }
  // Calls a tool's synchronous body as the agent loop's pool would.
  std::string call(const std::shared_ptr<FunctionTool>& tool, const Json& args) {
    // The runtime is local to the call, so what the tool writes into its context or state is
    // dropped and only the text survives.
    ToolRuntime rt = runtime();
    return tool->definition().sync_body(rt, args).text;
  }

  // Declared first and therefore destroyed last, after the configuration and paths that refer to
  // it.
  TempTree tree;
  std::shared_ptr<config::AppConfig> cfg;
  std::shared_ptr<const config::Paths> paths;
  std::string sandbox_id, workspace, uploads, outputs;
};

}  // namespace kestrum::tools::testing
