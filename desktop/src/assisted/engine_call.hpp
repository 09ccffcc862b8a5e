#pragma once
// One prompt through the engine that a model-assisted command was given (term mining, asset
// import, correction merge, rule distillation): an empty system text and one user text, sent to
// a provider's API with the user's own key or to a fresh local agent that is stopped after the
// call. These commands never use the cloud engine; a call on it fails with the command's own
// refusal text, without a request, and is still recorded like any failed call.
//
// Every call here blocks its thread: run the commands on the blocking pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/src/llm/engine.hpp"
#include "desktop/src/llm/provider_api.hpp"
#include "desktop/src/runlog/model_call_log.hpp"

namespace linvo::platform {
class HttpClient;
}

namespace linvo::app::runlog {
class RunLogStore;
}  // namespace linvo::app::runlog

namespace linvo::app::assisted {

inline constexpr std::uint32_t kAssistedDefaultMaxTokens = 16000;

// The user's own key for a provider text, or the failure text meant for the user.
using AssistedKeyResolver = std::function<base::Result<std::string>(const std::string& provider)>;

// An engine made ready for the calls of one command.
struct AssistedEngine {
  llm::Engine engine;
  std::uint32_t max_tokens = kAssistedDefaultMaxTokens;  // the engine's maxTokens (api only)
  std::string provider;                                   // api: "anthropic" when the engine names none
  std::string key;                                        // api: resolved once, before any call
  std::shared_ptr<platform::HttpClient> client;           // api: one client for every call
  std::string cloud_refusal;                              // the outcome of every cloud call

  // What the run log records of the engine.
  runlog::ModelCallEngine log_engine() const;
};

// Resolves the key and creates the client of a provider API engine; nothing to do for the other
// kinds. Fails with the resolver's text (nothing has been sent or logged then).
base::Result<AssistedEngine> prepare_assisted_engine(const llm::Engine& engine, const AssistedKeyResolver& resolve_key,
                                                     std::string cloud_refusal);

// One call: the reply, or the engine's failure text unchanged.
base::Result<llm::ProviderReply> assisted_engine_call(const AssistedEngine& engine, const std::string& user);

// Where the calls are recorded: the generation read before each call and the record itself.
struct CallJournal {
  std::function<std::uint64_t()> generation;
  std::function<void(const runlog::ModelCall&)> record;
};
// The run-log store as journal. Its generation read waits for the store task, so the caller
// must not be a worker of the async runtime.
CallJournal run_log_journal(const runlog::RunLogStore& store);

// How the calls of one command are named in the run log.
struct CallTag {
  std::string run_prefix;  // "termMine-", ...; a fresh number of the run sequence follows
  std::string kind;
  std::string label;
};

// Reads the generation, makes the call, records it (also when it failed) with its duration, and
// returns its outcome.
base::Result<llm::ProviderReply> call_and_record(const AssistedEngine& engine, const CallJournal& journal,
                                            const CallTag& tag, const std::string& user);

}  // namespace linvo::app::assisted
