// One run's agent build through the overlay factory (policy, identity checks, configuration copy
// with identity headers, chain, prompt, skill discovery), with 2 and with 50 enabled skills. Every
// build works on its own configuration copy, so the per-configuration skills cache misses as it
// does for real runs; the skill storage itself is an in-memory list.
#include <benchmark/benchmark.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/linvo_kestrum/agent_factory.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace {

namespace agents = kestrum::agents;
namespace graph = kestrum::graph;

// Times repeated calls of make_linvo_agent against state that setup puts in place for the whole
// process. setup publishes a configuration with three models, a provider that hands out one shared
// skill list, and a model factory, so it must run before the first build. The benchmark argument
// sets the length of the skill list, and the run configuration is the same for each build.
struct ListStorage : kestrum::skills::SkillStorage {
  std::vector<kestrum::skills::Skill> list;
  // The flag is ignored and the list is returned by value, so a load costs a copy of the skills,
  // which grows with the benchmark argument.
  linvo::base::Result<std::vector<kestrum::skills::Skill>> load_skills(bool) const override { return list; }
  std::string get_container_root() const override { return "/mnt/skills"; }
  std::string get_skills_root_path() const override { return "/srv/skills"; }
};

void setup(int skills) {
  auto cfg = std::make_shared<kestrum::config::AppConfig>();
  for (const char* name : {"linvo-connector", "linvo-connector-title", "linvo-connector-summarize"}) {
    kestrum::config::ModelConfig m;
    m.name = name;
    m.supports_thinking = true;
    m.extra = kestrum::config::JsonBox(nlohmann::ordered_json{{"default_headers", {{"X-Linvo-Call-Kind", "main"}}}});
    cfg->models.push_back(m);
  }
  cfg->summarization.enabled = true;
  cfg->memory.enabled = false;
  cfg->skills.deferred_discovery = true;
  // The models were appended straight to the vector, so the indexes are rebuilt before the
  // configuration is published.
  cfg->rebuild_indexes();
  kestrum::config::set_app_config(cfg);
  auto storage = std::make_shared<ListStorage>();
  for (int i = 0; i < skills; ++i) {
    kestrum::skills::Skill s;
    s.name = "skill-" + std::to_string(i);
    s.description = "Does step " + std::to_string(i) + " of a translator's workflow with termbases and rules.";
    s.enabled = true;
    storage->list.push_back(s);
  }
  // The lambda holds the shared pointer, which keeps the list alive after setup returns.
  kestrum::skills::set_skill_storage_provider(
      [storage](const kestrum::config::AppConfig&, const std::string&) { return storage; });
  // The model gets an empty script: a build only has to construct it, and no turn is asked of it.
  agents::lead_agent_slots().create_chat_model =
      [](const agents::ChatModelRequest&) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    return std::shared_ptr<graph::ChatModel>(std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{}));
  };
}

void BM_LinvoAgentBuild(benchmark::State& state) {
  setup(static_cast<int>(state.range(0)));
  const nlohmann::json config = {
      {"configurable", {{"thread_id", "t1"}}},
      {"context",
       {{"linvo_execution_id", "exec-1"}, {"linvo_run_attempt_id", "attempt-1"}, {"linvo_intake_token", "tok-1"},
        {"linvo_execution_objective", "整理客户改动中的术语"}, {"linvo_execution_progress", {{"stage", 1}}},
        {"thinking_enabled", false}, {"is_plan_mode", false}}}};
  for (auto _ : state) {
    auto agent = linvo_kestrum::make_linvo_agent(config);
    if (!agent.ok()) state.SkipWithError(agent.error().c_str());
    benchmark::DoNotOptimize(agent);
  }
}
// The two sizes differ by 48 skills, so the difference of their times divided by 48 estimates the
// cost of one more skill.
BENCHMARK(BM_LinvoAgentBuild)->Arg(2)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
