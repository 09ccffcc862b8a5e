/*
 * Exercises the setup_agent and update_agent tools against a temporary state tree, judging them by
 * the answer message and by the files left on disk. run_tool drives a tool's coroutine to its end
 * with a chosen scope context, and that context, not the arguments, says which agent is meant. The
 * fixture adds a known model and clears the rename hook after each test; the commit test uses that
 * hook to make file replacement fail at a chosen step. The last test sends setup_agent through the
 * scripted agent loop instead of calling it directly.
 */
#include "sidecar/kestrum/tools/custom_agent_tools.hpp"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/yaml_document.hpp"
#include "sidecar/kestrum/tools/tests/scripted_turn.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"

namespace kestrum::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::slurp;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Spawns ainvoke on a private io_context and blocks in run() until it has finished, so the locals
// captured by reference outlive the coroutine. An exception from the tool is rethrown by the
// completion handler and leaves through run().
graph::ToolOutput run_tool(graph::Tool& tool, const Json& args, const Json& context) {
  graph::RunScope scope;
  scope.context = context;
  asio::io_context io;
  std::optional<linvo::base::Result<graph::ToolOutput>> out;
  const graph::ToolCall call{"c1", tool.name(), args};  // named: g++ 12 mishandles temporaries in co_await
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await tool.ainvoke(call, scope)); },
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io.run();
  EXPECT_TRUE(out && out->ok());
  return **out;
}

// Goes from YAML through a JSON dump to a Json value, so tests compare content and do not depend
// on the file's quoting or layout.
Json yaml_file(const std::string& path) { return Json::parse(config::parse_yaml(slurp(path))->dump()); }

// Counts leftover staging files. With the error_code overload a missing directory gives an empty
// range, so the result is then 0 instead of an exception.
std::size_t temp_files_in(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

class CustomAgentToolsTest : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    config::ModelConfig m;
    m.name = "m1";
    m.use = "x:Y";
    m.model = "m";
    cfg->models.push_back(m);
    configure();
  }
  void TearDown() override {
    // The hook is global, so a failing rename left installed would reach later tests.
    TEST_set_agent_file_rename(nullptr);
    ToolFixture::TearDown();
  }
  std::string agent_dir(const std::string& name) const { return tree / ("state/users/default/agents/" + name); }
  // A user's agent whose config.yaml carries hand-written fields beside the managed ones.
  void write_agent() const {
    tree.write("state/users/default/agents/writer/config.yaml",
               "name: writer\ndescription: Writes\nskills:\n- a\ngithub:\n  bot_login: kb\n  bindings: []\nnotes: keep me\n");
    tree.write("state/users/default/agents/writer/SOUL.md", "old soul");
  }
  // Makes a fresh tool for each call and acts as the agent writer unless another context is
  // passed.
  graph::ToolOutput update(const Json& args, Json context = Json{{"agent_name", "writer"}}) {
    return run_tool(*make_update_agent_tool(), args, context);
  }
};

TEST_F(CustomAgentToolsTest, SetupWritesTheLowerCasedDirectoryAndKeepsTheGivenName) {
  auto out = run_tool(*make_setup_agent_tool(), Json{{"soul", "I translate."}, {"description", "Translates"}, {"skills", Json::array()}},
                      Json{{"agent_name", "Translator"}});
  ASSERT_TRUE(out.command);
  EXPECT_EQ(out.message["content"], "Agent 'Translator' created successfully!");
  EXPECT_EQ(out.message["status"], "success");
  EXPECT_EQ(out.command->update["created_agent_name"], "Translator");
  // The directory is lower-cased to translator while the name field keeps Translator, and an empty
  // skills list is written as a list, not dropped.
  EXPECT_EQ(yaml_file(agent_dir("translator") + "/config.yaml"),
            (Json{{"name", "Translator"}, {"description", "Translates"}, {"skills", Json::array()}}));
  EXPECT_EQ(slurp(agent_dir("translator") + "/SOUL.md"), "I translate.");
  EXPECT_EQ(temp_files_in(agent_dir("translator")), 0u);
}

TEST_F(CustomAgentToolsTest, SetupWithoutANameWritesOnlyTheDefaultSoul) {
  auto out = run_tool(*make_setup_agent_tool(), Json{{"soul", "Default persona"}, {"description", ""}}, Json::object());
  EXPECT_THAT(out.message["content"].get<std::string>(), HasSubstr("created successfully"));
  EXPECT_EQ(slurp(tree / "state/SOUL.md"), "Default persona");
  EXPECT_FALSE(fs::exists(tree / "state/config.yaml"));
  EXPECT_FALSE(fs::exists(tree / "state/users/default/agents"));
}

TEST_F(CustomAgentToolsTest, SetupRefusalsWriteNothing) {
  struct Case {
    const char* name;
    Json args, context;
    const char* answer;
  };
  // A soul of only spaces and a newline counts as empty. The name ../up has dots and a slash,
  // which the pattern excludes, so it is refused before a directory is made.
  const std::vector<Case> cases = {
      {"blank soul", {{"soul", "  \n"}, {"description", "d"}}, {{"agent_name", "a"}},
       "Error: soul content is empty; refusing to create agent with an empty SOUL.md"},
      {"invalid name", {{"soul", "s"}, {"description", "d"}}, {{"agent_name", "../up"}},
       "Error: Invalid agent name '../up'. Must match pattern: ^[A-Za-z0-9-]+$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_tool(*make_setup_agent_tool(), c.args, c.context);
    EXPECT_EQ(out.message["content"], c.answer);
    EXPECT_EQ(out.message["status"], "success");  // setup marks no answer as an error
    EXPECT_FALSE(fs::exists(tree / "state/users/default/agents"));
    EXPECT_FALSE(fs::exists(tree / "state/SOUL.md"));
  }
}

TEST_F(CustomAgentToolsTest, UpdateRefusalsAreErrorsAndChangeNothing) {
  write_agent();
  tree.write("state/agents/legacy/config.yaml", "name: legacy\n");
  struct Case {
    const char* name;
    Json args, context;
    const char* starts;
  };
  const Json writer = {{"agent_name", "writer"}};
  // The texts null and None, the latter even with spaces around it, and a real null all count as
  // not given, so that row ends up with no fields. The webhook row is refused for its channel
  // although its description is usable, and the legacy agent exists only under state/agents,
  // outside the user's own directory.
  const std::vector<Case> cases = {
      {"webhook channel", {{"description", "x"}}, {{"agent_name", "writer"}, {"channel_name", "github"}},
       "Error: update_agent is disabled on the 'github' channel. Self-mutation requests must come from an "
       "operator-trusted surface"},
      {"null-like texts only", {{"skills", "null"}, {"model", " None "}, {"soul", nullptr}}, writer,
       "Error: No fields provided. Pass at least one of: soul, description, skills, tool_groups, model."},
      {"blank soul", {{"soul", " "}}, writer, "Error: soul content is empty; refusing to update agent with an empty SOUL.md."},
      {"no agent", {{"description", "x"}}, Json::object(), "Error: update_agent is only available inside a custom agent's chat."},
      {"unknown model", {{"model", "nope"}}, writer,
       "Error: Unknown model 'nope'. Pass a model name that exists in config.yaml's models section."},
      {"missing agent", {{"description", "x"}}, {{"agent_name", "ghost"}},
       "Error: Agent 'ghost' does not exist for the current user. Use setup_agent to create a new agent first."},
      {"legacy layout", {{"description", "x"}}, {{"agent_name", "legacy"}},
       "Error: Agent 'legacy' only exists in the legacy shared layout and is not scoped to a user."},
  };
  const std::string config_before = slurp(agent_dir("writer") + "/config.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = update(c.args, c.context);
    EXPECT_THAT(out.message["content"].get<std::string>(), StartsWith(c.starts));
    EXPECT_EQ(out.message["status"], "error");
  }
  EXPECT_EQ(slurp(agent_dir("writer") + "/config.yaml"), config_before);
  EXPECT_EQ(slurp(agent_dir("writer") + "/SOUL.md"), "old soul");
}

TEST_F(CustomAgentToolsTest, UpdateChangesOnlyWhatDiffersAndKeepsHandWrittenFields) {
  write_agent();
  const std::string config_path = agent_dir("writer") + "/config.yaml";
  const std::string config_before = slurp(config_path);

  auto same = update(Json{{"description", "Writes"}});
  EXPECT_EQ(same.message["content"],
            "No changes applied to agent 'writer'. The provided values matched the existing config.");
  EXPECT_EQ(same.message["status"], "success");
  EXPECT_EQ(slurp(config_path), config_before);

  // Unlike the description, a soul equal to the stored text is still reported as changed. None of
  // the fields in config.yaml were passed, so that file stays the same byte for byte.
  auto soul = update(Json{{"soul", "old soul"}});
  EXPECT_EQ(soul.message["content"], "Agent 'writer' updated successfully. Changed: soul. The new configuration takes "
                                     "effect on the next user turn.");
  EXPECT_EQ(slurp(config_path), config_before);

  auto changed = update(Json{{"description", "Edits"}, {"model", "m1"}, {"skills", Json::array()}, {"soul", "new soul"}});
  EXPECT_EQ(changed.message["content"], "Agent 'writer' updated successfully. Changed: description, model, skills, soul. "
                                        "The new configuration takes effect on the next user turn.");
  // The managed fields take the new values while github and notes, which the call did not mention,
  // survive the rewrite.
  EXPECT_EQ(yaml_file(config_path), (Json{{"name", "writer"},
                                          {"description", "Edits"},
                                          {"model", "m1"},
                                          {"skills", Json::array()},
                                          {"github", {{"bot_login", "kb"}, {"bindings", Json::array()}}},
                                          {"notes", "keep me"}}));
  EXPECT_EQ(slurp(agent_dir("writer") + "/SOUL.md"), "new soul");
  EXPECT_EQ(temp_files_in(agent_dir("writer")), 0u);
}

// The hook is a plain function pointer and cannot capture, so the count lives here; a test sets it
// to 0 before installing the hook.
int g_renames = 0;
// Fails the second call only, setting errno and returning -1 as rename itself would; other calls
// really rename.
int fail_second_rename(const char* from, const char* to) {
  if (++g_renames == 2) {
    errno = EACCES;
    return -1;
  }
  return ::rename(from, to);
}
int fail_every_rename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(CustomAgentToolsTest, AFailedCommitLeavesNoStagedFileAndReportsWhatWasReplaced) {
  write_agent();
  g_renames = 0;
  TEST_set_agent_file_rename(&fail_second_rename);
  // Two files are to be replaced: rename 1 puts config.yaml in place and rename 2 fails for
  // SOUL.md. So the description becomes Edits, the soul stays old, and the answer lists just
  // config.yaml.
  auto partial = update(Json{{"description", "Edits"}, {"soul", "new soul"}});
  EXPECT_THAT(partial.message["content"].get<std::string>(),
              StartsWith("Error: Partial update for agent 'writer': ['config.yaml'] were updated, but the rest failed ("));
  EXPECT_THAT(partial.message["content"].get<std::string>(), HasSubstr("Re-run update_agent to retry the remaining fields."));
  EXPECT_EQ(yaml_file(agent_dir("writer") + "/config.yaml")["description"], "Edits");
  EXPECT_EQ(slurp(agent_dir("writer") + "/SOUL.md"), "old soul");
  EXPECT_EQ(temp_files_in(agent_dir("writer")), 0u);

  TEST_set_agent_file_rename(&fail_every_rename);
  // The single rename needed here fails, so nothing is replaced: the description is still Edits
  // from the partial step, neither Writes nor Other.
  auto failed = update(Json{{"description", "Other"}});
  EXPECT_THAT(failed.message["content"].get<std::string>(), StartsWith("Error: Failed to update agent 'writer': [Errno "));
  EXPECT_EQ(yaml_file(agent_dir("writer") + "/config.yaml")["description"], "Edits");
  EXPECT_EQ(temp_files_in(agent_dir("writer")), 0u);
}

// A scripted turn: the model calls setup_agent, the agent loop runs it, and the answer ends the
// conversation turn as a tool message.
TEST_F(CustomAgentToolsTest, ScriptedTurnCreatesTheAgent) {
  auto turn = testing::run_scripted_turn(
      {graph::call_tool("setup_agent", {{"soul", "Persona"}, {"description", "Helps"}}, "c1"), graph::answer("done")},
      {make_setup_agent_tool()}, Json{{"agent_name", "helper"}, {"thread_id", "t1"}});
  const Json msgs = turn.state["messages"];
  // The turn's input, the model's call, the tool's answer and the closing reply, which puts the
  // tool message at index 2.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["content"], "Agent 'helper' created successfully!");
  EXPECT_EQ(slurp(agent_dir("helper") + "/SOUL.md"), "Persona");
}

}  // namespace
}  // namespace kestrum::tools
