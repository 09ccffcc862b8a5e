/*
 * Checks how the embedded sidecar's two configuration documents are built, written, frozen and
 * restored. The build functions take an explicit environment and return a document or an error, so
 * tables of bad input run against them without touching a disk. The write functions read the
 * current environment, put the text under a state directory and keep a frozen copy in process-wide
 * state, looked up by path. Reconciling then compares the disk with that copy and puts the copy
 * back, so a write has to come before it, and each test has to begin with the frozen copies
 * cleared.
 */
#include "sidecar/linvo_kestrum/embedded_documents.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/tests/test_support.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"

namespace linvo_kestrum {
namespace {

namespace fs = std::filesystem;
using kestrum::config::MapEnvironment;
using kestrum::config::testing::ScopedEnvironment;
using kestrum::config::testing::TempDir;
using ::testing::HasSubstr;

// The two secrets share no text, so finding one of them in an output tells which credential got
// there.
constexpr const char* kToken = "conn-secret-0123";
constexpr const char* kMcpToken = "mcp-secret-4567";

// Supplies a complete connector and MCP profile to the tests that read the current environment.
// The frozen documents and the app config outlive a single test, so both are cleared on the way in
// and on the way out; otherwise one test's text or settings would show up in the next.
struct Docs : ::testing::Test {
  // The spaces around the connector URL are deliberate: the read-back test expects base_url
  // without them, which proves the value is trimmed. The initialiser calls tmp.str(), so tmp must
  // stay declared before env, since members are constructed in declaration order.
  Docs()
      : env(ScopedEnvironment::Vars{{"LINVO_MODEL_CONNECTOR_URL", " http://127.0.0.1:4100/v1 "},
                                    {"LINVO_MODEL_CONNECTOR_TOKEN", kToken},
                                    {"LINVO_MCP_URL", "http://127.0.0.1:4200/mcp"},
                                    {"LINVO_MCP_TOKEN", kMcpToken},
                                    {"KESTRUM_PROJECT_ROOT", tmp.str()}}) {
    TEST_clear_frozen_documents();
    kestrum::config::reset_app_config();
  }
  // This body runs before the members are destroyed, so the resets happen while the scoped
  // environment and the temporary directory still exist.
  ~Docs() override {
    TEST_clear_frozen_documents();
    kestrum::config::reset_app_config();
  }
  // Only names the directory and does not create it. The tests that write straight away therefore
  // also show that the writer makes the missing directory itself.
  std::string state() const { return (tmp.path() / "state").string(); }
  TempDir tmp;
  ScopedEnvironment env;
};

TEST_F(Docs, ConnectorUrlMustBeALoopbackAddressWithAPort) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:4100/v1", true},   {"http://127.9.8.7:1/any/path", true},
      {"http://[::1]:4100/v1", true},        {"http://localhost:4100/v1", false},
      {"https://127.0.0.1:4100/v1", false},  {"http://127.0.0.1/v1", false},
      {"http://10.0.0.5:4100/v1", false},    {"http://127.0.0.1:4100/v1?x=1", false},
      {"http://u:p@127.0.0.1:4100/v1", false}, {"http://127.0.0.1:99999/v1", false},
      {"http://127.0.0.1:4100/v1#f", false}, {"http://127.0.0.1:abc/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The token is present in each row, so the URL alone decides the result.
    MapEnvironment e(ScopedEnvironment::Vars{{"LINVO_MODEL_CONNECTOR_URL", c.url}, {"LINVO_MODEL_CONNECTOR_TOKEN", "t"}});
    auto doc = build_embedded_config(state(), e);
    // The error is read only on a failed result, hence the conditional in the message.
    ASSERT_EQ(doc.ok(), c.ok) << (doc.ok() ? "" : doc.error());
    if (!c.ok) {
      EXPECT_EQ(doc.error(), "model connector URL must be a loopback HTTP URL");
    }
  }
  // Half a profile is an error, while no profile at all is a valid start with an empty model list.
  // The sandbox entry is there in both the configured and the empty case, as it does not depend on
  // the connector.
  MapEnvironment only_token(ScopedEnvironment::Vars{{"LINVO_MODEL_CONNECTOR_TOKEN", "t"}});
  EXPECT_EQ(build_embedded_config(state(), only_token).error(), "model connector profile must provide all required fields");
  MapEnvironment none;
  auto doc = build_embedded_config(state(), none);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE((*doc)["models"].empty());
  EXPECT_EQ((*doc)["sandbox"]["use"], "kestrum.sandbox.local:LocalSandboxProvider");
}

// Follows one document through the whole path: write, compare with the frozen copy, load through
// the ordinary config loader, then check the settings the sidecar relies on.
TEST_F(Docs, GeneratedConfigReadsBackWithoutTheToken) {
  auto path = write_embedded_config(state());
  ASSERT_TRUE(path.ok()) << path.error();
  // Owner read and write only.
  EXPECT_EQ(kestrum::config::testing::mode_of(*path), 0600u);
  std::string text = kestrum::config::testing::read_text(*path);
  // The token must not be on disk, yet the loaded model further down has it as api_key. The two
  // checks belong together: the document refers to the secret, and loading fills it in from the
  // environment.
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(frozen_document(*path), text);
  // from_file takes no path here, so the variable is what leads it to the file just written.
  env.env().set("KESTRUM_CONFIG_PATH", *path);
  auto cfg = kestrum::config::AppConfig::from_file();
  ASSERT_TRUE(cfg.ok()) << cfg.error() << "\n" << text;
  ASSERT_EQ(cfg->models.size(), 3u);
  // The main and the summarising model are separate entries with their own output limits, 65536
  // and 4096 tokens, so a change to one must not be assumed to reach the other.
  const auto& main = *cfg->get_model_config("linvo-connector");
  EXPECT_EQ(main.use, "linvo_kestrum.models_guard:LinvoGuardedChatDeepSeek");
  EXPECT_EQ(main.extra.get()["api_key"], kToken);
  EXPECT_EQ(main.extra.get()["base_url"], "http://127.0.0.1:4100/v1");
  EXPECT_EQ(main.extra.get()["max_tokens"], 65536);
  EXPECT_EQ(main.extra.get()["default_headers"]["X-Linvo-Call-Kind"], "main");
  EXPECT_EQ(main.when_thinking_disabled->get()["extra_body"]["thinking"]["type"], "disabled");
  EXPECT_EQ(cfg->get_model_config("linvo-connector-summarize")->extra.get()["max_tokens"], 4096);
  EXPECT_EQ(cfg->title.max_chars, 16);
  EXPECT_THAT(cfg->title.prompt_template, HasSubstr("\n用户:{user_msg}\n助手:{assistant_msg}"));
  EXPECT_TRUE(cfg->summarization.enabled);
  ASSERT_EQ(cfg->summarization.trigger->size(), 2u);
  // to_tuple gives the threshold as a double, which is why the expected value is 32000.0 and not
  // an integer.
  EXPECT_EQ((*cfg->summarization.trigger)[0].to_tuple(), std::make_pair(std::string("tokens"), 32000.0));
  EXPECT_EQ(cfg->summarization.trim_tokens_to_summarize, 15564);
  std::vector<std::string> tools;
  for (const auto& t : cfg->tools) tools.push_back(t.name);
  // Compares the order as well as the names, so moving a tool in the generated document fails
  // here.
  EXPECT_EQ(tools, (std::vector<std::string>{"web_search", "ls", "read_file", "glob", "grep", "write_file",
                                             "str_replace", "bash"}));
  EXPECT_EQ(cfg->get_tool_config("glob")->extra.get()["max_results"], 200);
  // The skills and data directories hang off the state directory passed to the writer, not off the
  // project root in the environment.
  EXPECT_EQ(*cfg->skills.path, (fs::path(state()) / "skills").string());
  EXPECT_TRUE(cfg->skills.deferred_discovery);
  EXPECT_EQ(cfg->database.sqlite_dir, (fs::path(state()) / "data").string());
  EXPECT_EQ(cfg->run_events.backend, "db");
  EXPECT_EQ(cfg->stream_bridge->queue_maxsize, 256);
  EXPECT_FALSE(cfg->memory.enabled);
  // The start-up carries the channel layer and the scheduled-task service without starting
  // either: no channels section, no channel connections, the scheduler off.
  EXPECT_FALSE(cfg->scheduler.enabled);
  EXPECT_FALSE(cfg->extra.get().contains("channels"));
  EXPECT_FALSE(cfg->channel_connections.enabled);
  EXPECT_TRUE(cfg->sandbox.allow_host_bash);
  EXPECT_FALSE(cfg->checkpointer.has_value());
}

// The builder has two outputs: the text, which names a variable where the credential would go, and
// the exports environment, which receives that variable's real value. Whoever loads the document
// needs both.
TEST_F(Docs, ExtensionsDocumentIsByteExactAndHoldsOnlyThePlaceholder) {
  MapEnvironment exports;
  auto text = build_extensions_document(kestrum::config::current_environment(), exports);
  ASSERT_TRUE(text.ok()) << text.error();
  // The exact bytes matter because restoration compares text. Keys are sorted at each level, the
  // indent is two spaces, non-ASCII keywords are written as they are and a newline ends the file;
  // the keyword list keeps its own order.
  EXPECT_EQ(*text,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"linvo-cat\": {\n"
            "      \"description\": \"Linvo authoritative CAT domain commands\",\n"
            "      \"enabled\": true,\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"$LINVO_MCP_AUTHORIZATION_TOKEN\"\n"
            "      },\n"
            "      \"routing\": {\n"
            "        \"keywords\": [\n"
            "          \"术语\",\n"
            "          \"客户改动\",\n"
            "          \"规则\",\n"
            "          \"草稿\",\n"
            "          \"CAT\"\n"
            "        ],\n"
            "        \"mode\": \"prefer\",\n"
            "        \"priority\": 100\n"
            "      },\n"
            "      \"transport\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:4200/mcp\"\n"
            "    }\n"
            "  },\n"
            "  \"skills\": {\n"
            "    \"linvo-cat\": {\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    \"linvo-pet\": {\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The exported value is the complete header, with the Bearer prefix already joined to the token.
  EXPECT_EQ(exports.get("LINVO_MCP_AUTHORIZATION_TOKEN"), std::string("Bearer ") + kMcpToken);
  // Without a URL and a token the server map is empty but still present, and the skill switches do
  // not change.
  MapEnvironment none;
  EXPECT_EQ(*build_extensions_document(none, exports),
            "{\n  \"mcpServers\": {},\n  \"skills\": {\n    \"linvo-cat\": {\n      \"enabled\": true\n    },\n"
            "    \"linvo-pet\": {\n      \"enabled\": false\n    }\n  }\n}\n");
  // A URL without its token is refused instead of being treated as no server.
  MapEnvironment half(ScopedEnvironment::Vars{{"LINVO_MCP_URL", "http://127.0.0.1:1/mcp"}});
  EXPECT_EQ(build_extensions_document(half, exports).error(), "Linvo MCP URL and token must be provided together");
}

TEST_F(Docs, McpUrlTable) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"http://127.0.0.1:4200/mcp", true},  {"http://127.0.0.2:4200/mcp", false},
               {"http://127.0.0.1/mcp", false},       {"http://127.0.0.1:4200/mcp/", false},
               {"http://127.0.0.1:4200/mcp?a", false}, {"http://a@127.0.0.1:4200/mcp", false},
               {"https://127.0.0.1:4200/mcp", false}, {"http://localhost:4200/mcp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = build_extensions_config(c.url, "tok");
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Linvo MCP URL must be http://127.0.0.1:PORT/mcp");
    }
  }
  // The URL is one the table would accept, so the error can only come from the token: one made of
  // spaces counts as absent.
  EXPECT_EQ(build_extensions_config("http://127.0.0.1:1/mcp", "  ").error(), "Linvo MCP token must be supervisor-injected");
}

// The guard insists on JSON types and does not convert: enabled given as 1 is not true, and a
// threshold of true or 1.5 is not a positive integer. A trigger may be one mapping or a list of
// them, and its type must be an absolute one, so a fraction is refused even with a sensible value.
TEST_F(Docs, SummarisationGuard) {
  using nlohmann::ordered_json;
  struct Case {
    const char* section;
    const char* error;  // empty: passes
  } cases[] = {
      {R"({"enabled": true, "trigger": [{"type": "tokens", "value": 10}]})", ""},
      {R"({"enabled": true, "trigger": {"type": "messages", "value": 3}})", ""},
      {R"([1])", "summarization 配置缺失"},
      {R"({"enabled": 1, "trigger": [{"type": "tokens", "value": 10}]})", "summarization.enabled 必须为 True"},
      {R"({"enabled": true})", "summarization.trigger 不得为空"},
      {R"({"enabled": true, "trigger": [null]})", "summarization.trigger 不得为空"},
      {R"({"enabled": true, "trigger": ["tokens"]})", "条目必须为 {type, value} 映射"},
      {R"({"enabled": true, "trigger": [{"type": "fraction", "value": 0.8}]})", "收到 'fraction';"},
      {R"({"enabled": true, "trigger": [{"type": "tokens", "value": 0}]})", "value 必须为正整数"},
      {R"({"enabled": true, "trigger": [{"type": "tokens", "value": true}]})", "value 必须为正整数"},
      {R"({"enabled": true, "trigger": [{"type": "tokens", "value": 1.5}]})", "value 必须为正整数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto r = assert_summarization_live(ordered_json::parse(c.section));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      // Matches a fragment, since the full message has more around it, such as the offending type.
      EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
  }
}

// Walks through three states of the disk: untouched, one file edited, then both files disturbed in
// different ways. The returned list names the files that had to be restored, and an empty list
// means that nothing had drifted.
TEST_F(Docs, RestorationPutsBackTheFrozenTextOnly) {
  auto cfg_path = write_embedded_config(state());
  auto ext_path = write_embedded_extensions_config(state());
  ASSERT_TRUE(cfg_path.ok() && ext_path.ok());
  // Copied before any tampering, so the later comparison does not depend on what the store holds
  // by then.
  const std::string frozen_cfg = *frozen_document(*cfg_path);
  // Replacing a file by renaming another over it would change its inode, so equal inodes before
  // and after show that the clean pass left the file in place.
  struct stat before {};
  ::stat(cfg_path->c_str(), &before);
  auto clean = reconcile_embedded_configs(state());
  ASSERT_TRUE(clean.ok()) << clean.error();
  EXPECT_TRUE(clean->empty());
  struct stat after {};
  ::stat(cfg_path->c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // nothing written

  // A later environment cannot change the model set.
  env.env().set("LINVO_MODEL_CONNECTOR_URL", "http://127.0.0.1:9999/v1");
  kestrum::config::testing::write_text(*cfg_path, "models: []\n");
  auto drift = reconcile_embedded_configs(state());
  ASSERT_TRUE(drift.ok());
  // Only the edited file is listed. The text restored is the frozen one, still with the set of
  // models chosen at the start, although the URL in the environment has changed.
  EXPECT_EQ(*drift, std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(kestrum::config::testing::read_text(*cfg_path), frozen_cfg);

  ::chmod(ext_path->c_str(), 0644);
  // Leaves a dangling link where the document was. Restoration has to replace the link itself;
  // writing through it would create the file called elsewhere, which the check below rules out.
  fs::remove(*cfg_path);
  fs::create_symlink(tmp.path() / "elsewhere", *cfg_path);
  drift = reconcile_embedded_configs(state());
  ASSERT_TRUE(drift.ok()) << drift.error();
  // The extensions file is listed although its text is intact: loosened permissions count as drift
  // too, and go back to 0600.
  EXPECT_EQ(*drift, (std::vector<std::string>{"config.yaml", "extensions_config.json"}));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(*cfg_path));
  EXPECT_EQ(kestrum::config::testing::mode_of(*ext_path), 0600u);
}

// The first write treats a link differently from a restoration: it fails and does not replace the
// link. The target's absence shows that nothing was written through it.
TEST_F(Docs, ALinkAtTheDocumentFailsTheStartWrite) {
  fs::create_directories(state());
  fs::create_symlink(tmp.path() / "target", fs::path(state()) / "config.yaml");
  auto r = write_embedded_config(state());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "target"));
}

// One thread keeps reading while the other alternates between an outside edit and a restoration
// 200 times. It is a stress test, so a pass depends on the replacement being atomic, not on
// particular timing.
TEST_F(Docs, ReadersNeverSeeAPartialDocument) {
  auto path = write_embedded_config(state());
  ASSERT_TRUE(path.ok());
  const std::string frozen_text = *frozen_document(*path);
  const std::string edited = "models: []\n";
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string seen = kestrum::config::testing::read_text(*path);
      // An empty read is not counted; other text has to equal one of the two whole documents.
      if (!seen.empty() && seen != frozen_text && seen != edited) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The outside edit is itself atomic, so any partial read would come from a restoration.
    std::string tmp_edit = *path + ".edit";
    kestrum::config::testing::write_text(tmp_edit, edited);
    fs::rename(tmp_edit, *path);
    ASSERT_TRUE(reconcile_embedded_configs(state()).ok());
  }
  // The reader uses locals of this test by reference, so it must be stopped and joined before they
  // go away, and the counter is final only after the join.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace linvo_kestrum
