#pragma once
// What the translation and review job tests share: a private home and credential store, an app
// with its runtime, a run log of its own, the events a job sends, a fake provider that answers
// translation batches from the batch it was sent, and engines prepared as the commands do.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/acp/pool.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/jobs/engine_call.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/jobs/job_services.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/tests/libraries_test_env.hpp"
#include "desktop/tests/support/fake_services.hpp"

namespace linvo::app::testing {

using Json = nlohmann::json;

// One event as the job sent it.
struct SentEvent {
  std::string name;
  Json payload;
  std::string text;  // the payload as sent
};

class EventLog {
 public:
  jobs::EventSink sink() {
    return [this](std::string_view name, std::string payload) {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(name), Json::parse(payload), std::move(payload)});
    };
  }
  std::vector<SentEvent> all() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.name == "translation-progress" ? e.name + ":" + e.payload["phase"].get<std::string>() : e.name);
    return out;
  }
  std::vector<Json> of(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : all())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentEvent> events_;
};

// The batch list of a translation prompt: the JSON array after the batch lead, as {mid: src}.
inline std::vector<std::pair<std::string, std::string>> prompt_batch(const std::string& user) {
  const std::string lead = "返回以 mid 为键的译文 JSON:\n";
  std::vector<std::pair<std::string, std::string>> out;
  auto at = user.rfind(lead);
  if (at == std::string::npos) return out;
  for (const auto& item : Json::parse(user.substr(at + lead.size())))
    out.emplace_back(item["mid"].get<std::string>(), item["src"].get<std::string>());
  return out;
}

// The reply of a model that translates every segment it was given as "T:" + src.
inline std::string translate_all(const std::vector<std::pair<std::string, std::string>>& batch) {
  Json reply = Json::object();
  for (const auto& [mid, src] : batch) reply[mid] = "T:" + src;
  return reply.dump();
}

struct JobsEnv {
  LibrariesEnv env;
  ScopedEnv key{"ANTHROPIC_API_KEY", std::string("sk-test")};
  shell::App app{shell::AppConfig{}, 2, 2};
  runlog::RunLogStore runlog = runlog::RunLogStore::start(env.root / "run-logs.jsonl", app.runtime());
  std::shared_ptr<llm::JobRegistry> registry = std::make_shared<llm::JobRegistry>();
  std::shared_ptr<acp::AcpPool> pool = std::make_shared<acp::AcpPool>();
  std::shared_ptr<auth::SessionState> session = std::make_shared<auth::SessionState>();
  EventLog events;

  jobs::JobServices services() { return jobs::JobServices{registry, runlog, (env.root / "tm.sqlite").string(), events.sink()}; }
  jobs::EnginePreparer preparer(const llm::Engine& engine) {
    return [this, engine](const platform::AbortSignal* cancel) {
      // The development channel, whatever this process's channel: the provider engine is offered.
      auto resolve_key = [store = env.store](std::string_view provider) {
        return libraries::byok_resolve_key_on("dev", store.get(), provider);
      };
      return jobs::prepare_batch_engine(engine, jobs::EngineResources{resolve_key, pool, shell::OwnedPermit{}, session, cancel});
    };
  }
  // The run log's entries of one run, oldest first.
  std::vector<Json> runlog_entries(const std::string& run_id) {
    std::promise<std::string> text;
    runlog::runlog_export_text(runlog, run_id, false, [&](base::Result<std::string> r) { text.set_value(r ? *r : ""); });
    return Json::parse(text.get_future().get()).get<std::vector<Json>>();
  }
};

// Answers every provider call with `reply(n, batch)`, n counting calls from 0; the batch is read
// from the user message of the Messages API body.
using BatchReply = std::function<FakeReply(std::size_t n, const std::vector<std::pair<std::string, std::string>>& batch)>;
inline void answer_batches(FakeProvider& provider, BatchReply reply) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  provider.server().set_handler([reply, count](const RecordedRequest& req) {
    Json body = Json::parse(req.body);
    return reply((*count)++, prompt_batch(body["messages"][0]["content"].get<std::string>()));
  });
}

// An API engine that names neither a model nor a token bound.
inline llm::Engine jobs_api_engine() { return llm::Engine{llm::Engine::Api{"anthropic", std::nullopt, std::nullopt}}; }

// The arguments both jobs share, zh to en, the rest left empty.
template <class Input, class Segs>
Input job_input(std::string job_id, std::string path, Segs segs, std::uint64_t batch_size, llm::Engine engine) {
  Input in;
  in.jobId = std::move(job_id);
  if constexpr (requires { in.path; }) in.path = std::move(path);
  in.segs = std::move(segs);
  in.sourceLang = "zh";
  in.targetLang = "en";
  in.engine = std::move(engine);
  in.batchSize = batch_size;
  return in;
}

}  // namespace linvo::app::testing
