#include "sidecar/kestrum/subagents/executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/xml_text.hpp"
#include "platform/thread_role.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/agents/middlewares/mcp_routing.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_tool_policy.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"
#include "sidecar/kestrum/agents/prompt.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/graph/thread_state.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/subagents/result_contract.hpp"
#include "sidecar/kestrum/subagents/subagent_chain.hpp"

namespace kestrum::subagents {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

void log_line(const std::string& level, const std::string& trace_id, const std::string& text) {
  linvo::base::diagnostic_line(level + " kestrum.subagents: [trace=" + trace_id + "] " + text);
}

std::string short_id() { return linvo::base::random_hex(8); }

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

void name_this_thread(const std::string& name) {
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// The text of a failure an execution raised.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "Subagent execution failed";
}

std::int64_t int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return 0;
}

}  // namespace

std::string status_value(SubagentStatus s) {
  switch (s) {
    case SubagentStatus::pending: return "pending";
    case SubagentStatus::running: return "running";
    case SubagentStatus::completed: return "completed";
    case SubagentStatus::failed: return "failed";
    case SubagentStatus::cancelled: return "cancelled";
    case SubagentStatus::timed_out: return "timed_out";
  }
  return "pending";
}

bool is_terminal(SubagentStatus s) { return s != SubagentStatus::pending && s != SubagentStatus::running; }

// ---- result holder

SubagentResult::SubagentResult(std::string id, std::string trace, SubagentStatus status)
    : task_id(std::move(id)), trace_id(std::move(trace)), status_(status) {}

SubagentStatus SubagentResult::status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}
std::optional<std::string> SubagentResult::result() const {
  std::lock_guard<std::mutex> l(mu_);
  return result_;
}
std::optional<std::string> SubagentResult::error() const {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}
std::optional<std::string> SubagentResult::stop_reason() const {
  std::lock_guard<std::mutex> l(mu_);
  return stop_reason_;
}
std::optional<TimePoint> SubagentResult::started_at() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_at_;
}
std::optional<TimePoint> SubagentResult::completed_at() const {
  std::lock_guard<std::mutex> l(mu_);
  return completed_at_;
}
Json SubagentResult::ai_messages() const {
  std::lock_guard<std::mutex> l(mu_);
  return ai_messages_;
}
Json SubagentResult::token_usage_records() const {
  std::lock_guard<std::mutex> l(mu_);
  return usage_records_;
}
std::size_t SubagentResult::step_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return ai_messages_.size();
}

Result<bool> SubagentResult::try_set_terminal(SubagentStatus status, TerminalUpdate u) {
  if (!is_terminal(status)) return Error("Status " + status_value(status) + " is not terminal");
  std::lock_guard<std::mutex> l(mu_);
  if (is_terminal(status_)) return false;
  if (u.result) result_ = u.result;
  if (u.error) error_ = u.error;
  if (u.stop_reason) stop_reason_ = u.stop_reason;
  if (u.token_usage_records && u.token_usage_records->is_array()) usage_records_ = *u.token_usage_records;
  completed_at_ = u.completed_at.value_or(std::chrono::system_clock::now());
  status_ = status;
  return true;
}

void SubagentResult::update_token_usage_records(const Json& records) {
  std::lock_guard<std::mutex> l(mu_);
  if (is_terminal(status_) || !records.is_array()) return;
  usage_records_ = records;
}

bool SubagentResult::mark_running(TimePoint at) {
  std::lock_guard<std::mutex> l(mu_);
  if (status_ != SubagentStatus::pending) return false;
  status_ = SubagentStatus::running;
  started_at_ = at;
  return true;
}

void SubagentResult::capture_steps(const Json& messages) {
  std::lock_guard<std::mutex> l(mu_);
  if (seen_ids_.empty())
    for (const auto& m : ai_messages_)
      if (auto id = graph::message_id(m)) seen_ids_.insert(*id);
  cursor_ = capture_new_step_messages(messages, ai_messages_, seen_ids_, cursor_);
}

// ---- token collector

void SubagentTokenCollector::on_llm_end(const Json& messages, const std::string& run_id, const std::vector<std::string>&) {
  std::lock_guard<std::mutex> l(mu_);
  if (counted_.count(run_id) || !messages.is_array()) return;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const Json usage = m.value("usage_metadata", Json::object());
    const Json u = usage.is_object() ? usage : Json::object();
    const std::int64_t in = int_of(u.value("input_tokens", Json())), out = int_of(u.value("output_tokens", Json()));
    std::int64_t total = int_of(u.value("total_tokens", Json()));
    if (total <= 0) total = in + out;
    if (total <= 0) continue;
    const Json details = u.value("input_token_details", Json::object());
    std::int64_t cache = details.is_object() ? int_of(details.value("cache_read", Json())) : 0;
    const Json rmd = m.value("response_metadata", Json::object());
    Json model;
    if (rmd.is_object()) {
      if (rmd.value("model_name", Json()).is_string()) model = rmd["model_name"];
      else if (rmd.value("model", Json()).is_string()) model = rmd["model"];
    }
    Json record = {{"source_run_id", run_id}, {"caller", caller_},          {"model_name", model},
                   {"input_tokens", in},      {"output_tokens", out},       {"total_tokens", total}};
    if (cache > 0) record["cache_read_tokens"] = cache;
    counted_.insert(run_id);
    records_.push_back(std::move(record));
    return;
  }
}

Json SubagentTokenCollector::snapshot_records() const {
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

namespace {

// Reports every model call of the subagent to its collector: the outermost model-call layer, so
// it sees the reply the graph keeps.
class TokenCollectorMiddleware final : public graph::AgentMiddleware {
 public:
  explicit TokenCollectorMiddleware(std::shared_ptr<SubagentTokenCollector> c) : collector_(std::move(c)) {}
  std::string name() const override { return "SubagentTokenCollector"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override {
    std::vector<std::string> tags = request.tags;
    auto response = co_await next(std::move(request));
    if (response.ok()) collector_->on_llm_end(response->messages, linvo::base::random_hex(16), tags);
    co_return response;
  }

 private:
  std::shared_ptr<SubagentTokenCollector> collector_;
};

// ---- the isolated loop and the scheduler pool

class IsolatedLoop {
 public:
  ~IsolatedLoop() { shutdown(); }

  Result<asio::any_io_executor> executor() {
    std::lock_guard<std::mutex> l(mu_);
    if (io_ && thread_.joinable() && !io_->stopped()) return asio::any_io_executor(io_->get_executor());
    if (thread_.joinable()) {
      io_->stop();
      thread_.join();
    }
    io_ = std::make_unique<asio::io_context>();
    work_.emplace(asio::make_work_guard(*io_));
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    thread_ = std::thread([this, started, io = io_.get()] {
      name_this_thread("subagent-persistent-loop");
      thread_id_ = std::this_thread::get_id();
      started->set_value();
      io->run();
    });
    if (ready.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      io_->stop();
      thread_.detach();
      io_.release();  // the thread may still touch it
      return Error("Timed out starting isolated subagent event loop");
    }
    return asio::any_io_executor(io_->get_executor());
  }

  void shutdown() {
    std::unique_lock<std::mutex> l(mu_);
    if (!io_) return;
    work_.reset();
    io_->stop();
    if (thread_.joinable()) {
      if (std::this_thread::get_id() == thread_id_) thread_.detach();
      else thread_.join();
    }
    io_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::thread::id thread_id_;
};

IsolatedLoop& isolated_loop() {
  static IsolatedLoop loop;
  return loop;
}

class SchedulerPool {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard<std::mutex> l(mu_);
    if (threads_.empty())
      for (int i = 0; i < MAX_CONCURRENT_SUBAGENTS; ++i)
        threads_.emplace_back([this, i] {
          name_this_thread("subagent-scheduler-" + std::to_string(i));
          run();
        });
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  ~SchedulerPool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.detach();  // a job may be waiting out a time cap at exit
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

SchedulerPool& scheduler_pool() {
  static auto* pool = new SchedulerPool();  // outlives static destruction: jobs may still run
  return *pool;
}

struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SubagentResult>> tasks;
};
Table& table() {
  static Table t;
  return t;
}

}  // namespace

// ---- executor

struct SubagentExecutor::State : std::enable_shared_from_this<SubagentExecutor::State> {
  SubagentExecutorOptions o;
  std::vector<std::shared_ptr<graph::Tool>> tools;
  std::optional<std::string> model_name;
  std::string trace_id;
  // The MCP tools withheld from the model until promoted (tool search on); set by initial_state.
  std::set<std::string> deferred_names;
  std::string deferred_catalog_hash;
  std::shared_ptr<graph::AgentMiddleware> mcp_routing;

  struct Built {
    Json initial_state;
    std::shared_ptr<graph::CompiledAgent> agent;
    std::vector<std::shared_ptr<graph::AgentMiddleware>> stop_reporters;
  };

  asio::awaitable<Result<Json>> initial_state(const std::string& task) {
    std::vector<skills::Skill> loaded;
    const bool no_skills = o.type.skills && o.type.skills->empty();
    std::shared_ptr<const config::AppConfig> app = o.app_config;
    if (!app) {
      LINVO_CO_ASSIGN_OR_RETURN(app, config::get_app_config());
    }
    if (!no_skills) {
      // The global storage of the given configuration (else the current one), never a user's own.
      std::function<Result<std::vector<skills::Skill>>()> load = [app] {
        return agents::get_enabled_skills_for_config(app, std::string());
      };
      LINVO_CO_ASSIGN_OR_RETURN(auto all, co_await runtime::run_file_io(std::move(load)));
      for (auto& s : all)
        if (!o.type.skills || std::find(o.type.skills->begin(), o.type.skills->end(), s.name) != o.type.skills->end())
          loaded.push_back(std::move(s));
    }
    // The skills' allowed-tools policy narrows the tools; nothing is added back.
    if (auto allowed = agents::middlewares::allowed_tool_names_for_skills(loaded))
      tools.erase(std::remove_if(tools.begin(), tools.end(), [&](const auto& t) { return !allowed->count(t->name()); }),
                  tools.end());
    const agents::DeferredToolsRequest dq{tools, app->tool_search.enabled,
                                          static_cast<long long>(app->tool_search.auto_promote_top_k)};
    LINVO_CO_ASSIGN_OR_RETURN(auto deferred, agents::lead_agent_slots().assemble_deferred_tools(dq));
    std::vector<std::string> parts;
    if (o.type.system_prompt && !o.type.system_prompt->empty()) parts.push_back(*o.type.system_prompt);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& s : loaded) files.emplace_back(s.name, s.skill_file);
    std::function<std::vector<std::string>()> read_blocks = [files] {
      std::vector<std::string> blocks;
      for (const auto& [name, path] : files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;  // an unreadable skill is skipped
        std::ostringstream ss;
        ss << in.rdbuf();
        const std::string content = agents::middlewares::trim_white_space(ss.str());
        if (content.empty()) continue;
        blocks.push_back("<skill name=\"" + linvo::base::escape_xml_attribute(name) + "\">\n" + linvo::base::escape_xml_text(content) +
                         "\n</skill>");
      }
      return blocks;
    };
    auto blocks = co_await runtime::run_file_io(std::move(read_blocks));
    for (auto& b : blocks) parts.push_back(std::move(b));
    if (!deferred.prompt_section.empty()) parts.push_back(deferred.prompt_section);
    // The hints look at the skill-narrowed tools, before `tool_search` joins them.
    const auto& hints = agents::lead_agent_slots().mcp_routing_hints;
    if (hints)
      if (std::string h = hints(tools, deferred.deferred_names); !h.empty()) parts.push_back(std::move(h));
    tools = std::move(deferred.tools);
    deferred_names = std::move(deferred.deferred_names);
    deferred_catalog_hash = std::move(deferred.catalog_hash);
    mcp_routing = std::move(deferred.mcp_routing);
    Json messages = Json::array();
    if (!parts.empty()) {
      std::string system;
      for (const auto& p : parts) system += (system.empty() ? "" : "\n\n") + p;
      messages.push_back(graph::make_message("system", system));
    }
    messages.push_back(graph::make_message("human", task));
    Json state = Json::object();
    state["messages"] = messages;
    if (!o.sandbox_state.is_null()) state["sandbox"] = o.sandbox_state;
    if (!o.thread_data_state.is_null()) state["thread_data"] = o.thread_data_state;
    co_return state;
  }

  Result<Built> assemble(Json initial, std::shared_ptr<SubagentTokenCollector> collector) {
    std::shared_ptr<const config::AppConfig> app = o.app_config;
    if (!app) {
      LINVO_ASSIGN_OR_RETURN(app, config::get_app_config());
    }
    if (!model_name) {
      LINVO_ASSIGN_OR_RETURN(std::string m, agents::resolve_subagent_model_name(o.type, o.parent_model, app.get()));
      model_name = m;
    }
    agents::ChatModelRequest mq{*model_name, false, std::nullopt, app};
    LINVO_ASSIGN_OR_RETURN(auto model, agents::lead_agent_slots().create_chat_model(mq));
    SubagentChainRequest cq;
    cq.app_config = app;
    cq.model_name = model_name;
    cq.agent_name = o.type.name;
    cq.mcp_routing = mcp_routing;
    LINVO_ASSIGN_OR_RETURN(agents::MiddlewareList chain, build_subagent_runtime_middlewares(cq));
    if (!deferred_names.empty()) insert_deferred_filter(chain);
    Built b;
    for (const auto& m : chain)
      if (std::dynamic_pointer_cast<agents::middlewares::LoopDetectionMiddleware>(m) ||
          std::dynamic_pointer_cast<agents::middlewares::TokenBudgetMiddleware>(m))
        b.stop_reporters.push_back(m);
    chain.insert(chain.begin(), std::make_shared<TokenCollectorMiddleware>(std::move(collector)));
    graph::AgentBlueprint bp;
    bp.model = std::move(model);
    bp.tools = tools;
    bp.middleware = std::move(chain);
    bp.state_schema = &graph::thread_state_schema();
    bp.name = "subagent:" + o.type.name;
    LINVO_ASSIGN_OR_RETURN(b.agent, agents::subagent_slots().create_agent(std::move(bp)));
    b.initial_state = std::move(initial);
    return b;
  }

  // The deferred filter stands right behind the routing step (which must promote first), that is
  // ahead of the guards and the context keepers that follow it in the subagent chain.
  void insert_deferred_filter(agents::MiddlewareList& chain) const {
    static const std::set<std::string> after = {"LoopDetectionMiddleware", "TokenBudgetMiddleware",
                                                "SafetyFinishReasonMiddleware", "DurableContextMiddleware"};
    auto at = std::find_if(chain.begin(), chain.end(), [](const auto& m) { return after.count(m->name()) > 0; });
    chain.insert(at, std::make_shared<agents::middlewares::DeferredToolFilterMiddleware>(deferred_names,
                                                                                         deferred_catalog_hash));
  }

  std::optional<std::string> guard_stop_reason(const std::vector<std::shared_ptr<graph::AgentMiddleware>>& reporters) {
    const std::string run = o.parent_run_id.value_or("");
    for (const auto& m : reporters) {
      std::optional<std::string> r;
      if (auto l = std::dynamic_pointer_cast<agents::middlewares::LoopDetectionMiddleware>(m)) r = l->consume_stop_reason(run);
      else if (auto t = std::dynamic_pointer_cast<agents::middlewares::TokenBudgetMiddleware>(m)) r = t->consume_stop_reason(run);
      if (r && !r->empty()) return r;
    }
    return std::nullopt;
  }

  Json run_config() const {
    const std::string caller = "subagent:" + o.type.name;
    std::string assistant = linvo::base::unicode_to_lower(agents::middlewares::trim_white_space(o.type.name));
    std::replace(assistant.begin(), assistant.end(), '_', '-');
    Json md = Json::object();
    if (o.thread_id) md["thread_id"] = *o.thread_id;
    if (o.user_id) md["user_id"] = *o.user_id;
    md["assistant_id"] = assistant.empty() ? std::string("subagent") : "subagent:" + assistant;
    if (model_name) md["model_name"] = *model_name;
    const char* env = std::getenv("KESTRUM_ENV");
    if (!env || !*env) env = std::getenv("ENVIRONMENT");
    if (env && *env) md["environment"] = env;
    if (o.kestrum_trace_id) md["kestrum_trace_id"] = *o.kestrum_trace_id;
    Json config = Json::object();
    config["recursion_limit"] = o.type.max_turns;
    config["tags"] = Json::array({caller});
    config["metadata"] = md;
    config["context"] = run_context();
    return config;
  }

  Json run_context() const {
    Json c = Json::object();
    if (o.thread_id) c["thread_id"] = *o.thread_id;
    auto put = [&](const char* k, const std::optional<std::string>& v) { c[k] = v ? Json(*v) : Json(); };
    put("user_id", o.user_id);
    put("user_role", o.user_role);
    put("oauth_provider", o.oauth_provider);
    put("oauth_id", o.oauth_id);
    put("run_id", o.parent_run_id);
    if (o.channel_user_id && !o.channel_user_id->empty()) c["channel_user_id"] = *o.channel_user_id;
    c["is_internal"] = o.is_internal;
    c["authz_attributes"] = o.authz_attributes.is_object() ? o.authz_attributes : Json::object();
    if (o.kestrum_trace_id) c["kestrum_trace_id"] = *o.kestrum_trace_id;
    c["is_subagent"] = true;
    return c;
  }

  static void finish(SubagentResult& h, SubagentStatus s, std::optional<std::string> result,
                     std::optional<std::string> error, std::optional<std::string> stop, const Json& usage) {
    TerminalUpdate u;
    u.result = std::move(result);
    u.error = std::move(error);
    u.stop_reason = std::move(stop);
    u.token_usage_records = usage;
    (void)h.try_set_terminal(s, std::move(u));
  }

  // The outcome of a stream that ended (no cancellation): steps 7 and 8 of an execution.
  void settle(SubagentResult& h, const Json& final_state, bool recursion_stop,
              const std::vector<std::shared_ptr<graph::AgentMiddleware>>& reporters, const Json& usage) {
    std::optional<std::string> stop = guard_stop_reason(reporters);
    if (recursion_stop) {
      if (!stop) stop = "turn_capped";
      if (auto fb = error_fallback_text(final_state)) return finish(h, SubagentStatus::failed, std::nullopt, fb, stop, usage);
      std::string partial;
      const Json msgs = final_state.is_object() ? final_state.value("messages", Json::array()) : Json::array();
      for (std::size_t i = msgs.size(); i-- > 0;)
        if (msgs[i].is_object() && msgs[i].value("type", "") == "ai") {
          partial = agents::middlewares::content_text(msgs[i].value("content", Json()));
          break;
        }
      if (!agents::middlewares::trim_white_space(partial).empty()) return finish(h, SubagentStatus::completed, partial, std::nullopt, stop, usage);
      return finish(h, SubagentStatus::failed, std::nullopt, "Reached max_turns=" + std::to_string(o.type.max_turns), stop,
                    usage);
    }
    if (auto fb = error_fallback_text(final_state))
      return finish(h, SubagentStatus::failed, std::nullopt, fb, std::nullopt, usage);
    finish(h, SubagentStatus::completed, final_result_text(final_state), std::nullopt, stop, usage);
  }

  asio::awaitable<void> run(std::string task, std::shared_ptr<SubagentResult> holder) {
    auto collector = std::make_shared<SubagentTokenCollector>("subagent:" + o.type.name);
    std::optional<std::string> failure;
    bool recursion_stop = false;
    bool cancelled = false;
    Json final_state;
    std::vector<std::shared_ptr<graph::AgentMiddleware>> reporters;
    try {
      auto initial = co_await initial_state(task);
      if (!initial.ok()) throw std::runtime_error(initial.error());
      auto built = assemble(std::move(*initial), collector);
      if (!built.ok()) throw std::runtime_error(built.error());
      reporters = built->stop_reporters;
      if (holder->cancel_requested()) {
        cancelled = true;
      } else {
        graph::RunScope scope;
        scope.context = run_context();
        graph::CompiledAgent::Sink sink = [&](std::string mode, Json chunk) -> asio::awaitable<bool> {
          if (mode != "values") co_return true;
          if (holder->cancel_requested()) {
            cancelled = true;
            co_return false;
          }
          holder->update_token_usage_records(collector->snapshot_records());
          holder->capture_steps(chunk.value("messages", Json::array()));
          final_state = std::move(chunk);
          co_return true;
        };
        Json input = built->initial_state;
        Json config = run_config();
        std::vector<std::string> modes(1, std::string("values"));
        auto streamed = co_await built->agent->astream(std::move(input), std::move(config), std::move(modes), scope, sink);
        if (!streamed.ok()) {
          if (streamed.is("GRAPH_RECURSION_ERROR")) recursion_stop = true;
          else failure = streamed.error();
        }
      }
    } catch (const boost::system::system_error& e) {
      // Cancelled from outside (the time cap): whoever cancelled has already written the outcome.
      if (e.code() == asio::error::operation_aborted) cancelled = true;
      else failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const Json usage = collector->snapshot_records();
    if (cancelled) {
      finish(*holder, SubagentStatus::cancelled, std::nullopt, std::string("Cancelled by user"), std::nullopt, usage);
    } else if (failure) {
      log_line("ERROR", trace_id, "Subagent " + o.type.name + " failed: " + *failure);
      finish(*holder, SubagentStatus::failed, std::nullopt, failure, std::nullopt, usage);
    } else {
      settle(*holder, final_state, recursion_stop, reporters, usage);
    }
  }
};

SubagentExecutor::SubagentExecutor(SubagentExecutorOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.o = std::move(options);
  s.trace_id = s.o.trace_id && !s.o.trace_id->empty() ? *s.o.trace_id : short_id();
  if (s.o.type.model != "inherit" || s.o.parent_model || s.o.app_config) {
    auto m = agents::resolve_subagent_model_name(s.o.type, s.o.parent_model, s.o.app_config.get());
    if (m.ok()) s.model_name = *m;
  }
  for (const auto& t : s.o.tools) {
    if (!t) continue;
    const std::string n = t->name();
    if (s.o.type.tools && std::find(s.o.type.tools->begin(), s.o.type.tools->end(), n) == s.o.type.tools->end()) continue;
    if (s.o.type.disallowed_tools &&
        std::find(s.o.type.disallowed_tools->begin(), s.o.type.disallowed_tools->end(), n) != s.o.type.disallowed_tools->end())
      continue;
    s.tools.push_back(t);
  }
}

const std::vector<std::shared_ptr<graph::Tool>>& SubagentExecutor::tools() const { return state_->tools; }
std::optional<std::string> SubagentExecutor::model_name() const { return state_->model_name; }
const std::string& SubagentExecutor::trace_id() const { return state_->trace_id; }

asio::awaitable<void> SubagentExecutor::aexecute(std::string task, std::shared_ptr<SubagentResult> holder) {
  if (!holder) {
    holder = std::make_shared<SubagentResult>(short_id(), state_->trace_id, SubagentStatus::running);
    holder->mark_running(std::chrono::system_clock::now());
  }
  auto keep = state_;
  co_await keep->run(std::move(task), holder);
}

std::shared_ptr<SubagentResult> SubagentExecutor::execute(const std::string& task, std::shared_ptr<SubagentResult> holder) {
  if (!holder) holder = std::make_shared<SubagentResult>(short_id(), state_->trace_id, SubagentStatus::running);
  asio::io_context io;
  std::exception_ptr failed;
  asio::co_spawn(io, aexecute(task, holder), [&](std::exception_ptr e) { failed = e; });
  linvo::platform::run_private_loop(io);
  if (failed) (void)holder->try_set_terminal(SubagentStatus::failed, TerminalUpdate{.error = failure_text(failed)});
  return holder;
}

std::string SubagentExecutor::execute_async(const std::string& task, std::optional<std::string> task_id) {
  const std::string id = task_id && !task_id->empty() ? *task_id : short_id();
  auto holder = std::make_shared<SubagentResult>(id, state_->trace_id, SubagentStatus::pending);
  {
    std::lock_guard<std::mutex> l(table().mu);
    table().tasks[id] = holder;
  }
  const std::optional<std::string> user = runtime::get_current_user();
  auto state = state_;
  scheduler_pool().submit([state, holder, task, user] {
    runtime::CurrentUserScope bound(user);
    {
      std::lock_guard<std::mutex> l(table().mu);
      holder->mark_running(std::chrono::system_clock::now());
    }
    auto loop = isolated_loop().executor();
    if (!loop.ok()) {
      (void)holder->try_set_terminal(SubagentStatus::failed, TerminalUpdate{.error = loop.error()});
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The caller's user reaches the subagent's tools as "user_id" of its run context: a
    // thread's binding would leak to the other tasks of the shared loop.
    auto body = [](std::shared_ptr<State> s, std::string t, std::shared_ptr<SubagentResult> h) -> asio::awaitable<void> {
      co_await s->run(std::move(t), std::move(h));
    };
    asio::post(*loop, [loop = *loop, signal, done, body, state, task, holder] {
      asio::co_spawn(loop, body(state, task, holder),
                     asio::bind_cancellation_slot(signal->slot(), [loop, signal, done, holder](std::exception_ptr e) {
                       // The slot is cleared after this handler returns: the signal is released later.
                       asio::post(loop, [signal] {});
                       if (e) (void)holder->try_set_terminal(SubagentStatus::failed, TerminalUpdate{.error = failure_text(e)});
                       done->set_value();
                     }));
    });
    const long long cap = std::max<long long>(1, state->o.type.timeout_seconds);
    if (finished.wait_for(std::chrono::seconds(cap)) == std::future_status::ready) return;
    holder->request_cancel();
    const bool won = *holder->try_set_terminal(
        SubagentStatus::timed_out,
        TerminalUpdate{.error = "Execution timed out after " + std::to_string(state->o.type.timeout_seconds) + " seconds"});
    if (won) log_line("WARNING", state->trace_id, "Subagent " + state->o.type.name + " timed out");
    asio::post(*loop, [signal] { signal->emit(asio::cancellation_type::all); });
  });
  return id;
}

void request_cancel_background_task(const std::string& id) {
  std::lock_guard<std::mutex> l(table().mu);
  if (auto it = table().tasks.find(id); it != table().tasks.end()) it->second->request_cancel();
}

std::shared_ptr<SubagentResult> get_background_task_result(const std::string& id) {
  std::lock_guard<std::mutex> l(table().mu);
  auto it = table().tasks.find(id);
  return it == table().tasks.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SubagentResult>> list_background_tasks() {
  std::lock_guard<std::mutex> l(table().mu);
  std::vector<std::shared_ptr<SubagentResult>> out;
  for (auto& [_, h] : table().tasks) out.push_back(h);
  return out;
}

void cleanup_background_task(const std::string& id) {
  std::lock_guard<std::mutex> l(table().mu);
  auto it = table().tasks.find(id);
  if (it == table().tasks.end()) return;
  if (is_terminal(it->second->status()) || it->second->completed_at()) table().tasks.erase(it);
}

std::string final_result_text(const Json& state) {
  const Json msgs = state.is_object() ? state.value("messages", Json::array()) : Json::array();
  if (!msgs.is_array() || msgs.empty()) return "No response generated";
  const Json* pick = nullptr;
  for (std::size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].is_object() && msgs[i].value("type", "") == "ai") {
      pick = &msgs[i];
      break;
    }
  if (!pick) pick = &msgs.back();
  const std::string text = pick->is_object() ? agents::middlewares::content_text(pick->value("content", Json())) : "";
  return text.empty() ? "No response generated" : text;
}

std::optional<std::string> error_fallback_text(const Json& state) {
  const Json msgs = state.is_object() ? state.value("messages", Json::array()) : Json::array();
  if (!msgs.is_array()) return std::nullopt;
  for (std::size_t i = msgs.size(); i-- > 0;) {
    const Json& m = msgs[i];
    if (!m.is_object() || m.value("type", "") != "ai") continue;
    // Only the subagent's own last reply counts: its history may replay the parent's markers.
    const Json kw = m.value("additional_kwargs", Json::object());
    if (!kw.is_object() || kw.value("kestrum_error_fallback", Json()) != Json(true)) return std::nullopt;
    const std::string content = agents::middlewares::trim_white_space(agents::middlewares::content_text(m.value("content", Json())));
    if (!content.empty()) return content;
    const std::string detail = agents::middlewares::trim_white_space(text_of(kw.value("error_detail", Json())));
    if (!detail.empty()) return detail;
    return std::string("LLM request failed");
  }
  return std::nullopt;
}

}  // namespace kestrum::subagents
