#pragma once
// Helpers of the model-assisted command tests: a journal that keeps the recorded calls, key
// resolvers, and the user text of a provider request seen by the fake provider.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/assisted/engine_call.hpp"
#include "desktop/tests/support/fake_http_server.hpp"

namespace linvo::app::testing {

struct RecordingJournal {
  std::mutex mu;
  std::vector<runlog::ModelCall> calls;
  std::uint64_t generation = 7;

  assisted::CallJournal journal() {
    return assisted::CallJournal{[this] { return generation; },
                       [this](const runlog::ModelCall& c) {
                         std::lock_guard lk(mu);
                         calls.push_back(c);
                       }};
  }
};

inline assisted::AssistedKeyResolver key_ok(std::vector<std::string>* asked = nullptr) {
  return [asked](const std::string& provider) -> base::Result<std::string> {
    if (asked) asked->push_back(provider);
    return std::string("sk-test");
  };
}

inline assisted::AssistedKeyResolver key_fails(std::string text) {
  return [text](const std::string&) -> base::Result<std::string> { return base::Error{text}; };
}

inline llm::Engine api_engine(std::optional<std::uint32_t> max_tokens = std::nullopt, std::string provider = "anthropic") {
  return llm::Engine{llm::Engine::Api{provider, "m1", max_tokens}};
}

// The user message of a provider request body (both providers put it last).
inline std::string user_text_of(const RecordedRequest& r) {
  auto body = nlohmann::json::parse(r.body);
  return body["messages"].back()["content"].get<std::string>();
}

// The number of lines after the prompt's header that carry a tab: the pairs of a mining batch.
inline std::size_t tab_lines(const std::string& user) {
  std::size_t n = 0, start = user.find("\n\n");
  if (start == std::string::npos) return 0;
  for (std::size_t i = start + 2; i < user.size();) {
    std::size_t lf = user.find('\n', i);
    if (lf == std::string::npos) lf = user.size();
    if (user.substr(i, lf - i).find('\t') != std::string::npos) ++n;
    i = lf + 1;
  }
  return n;
}

}  // namespace linvo::app::testing
