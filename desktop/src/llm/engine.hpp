#pragma once
// The engine descriptor that the front end sends with every model job under the argument
// `engine`: one JSON object tagged by its member "kind" ("api", "acp" or "cloud"). Members of
// other kinds are ignored; an absent optional member and a null one mean the same.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app::llm {

struct Engine {
  // A provider's public API with the user's own key.
  struct Api {
    std::optional<std::string> provider;  // the jobs use "anthropic" when absent
    std::optional<std::string> model;     // the provider's default model when absent
    std::optional<std::uint32_t> maxTokens;
    bool operator==(const Api&) const = default;
  };
  // A local agent program over the Agent Client Protocol.
  struct Acp {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::uint64_t> timeoutSecs;
    bool shareSession = true;
    bool operator==(const Acp&) const = default;
  };
  // The cloud service; neither member is sent to it.
  struct Cloud {
    std::optional<std::uint32_t> maxTokens;
    std::optional<std::string> model;
    bool operator==(const Cloud&) const = default;
  };

  std::variant<Api, Acp, Cloud> kind;
  bool operator==(const Engine&) const = default;

  const Api* api() const { return std::get_if<Api>(&kind); }
  const Acp* acp() const { return std::get_if<Acp>(&kind); }
  const Cloud* cloud() const { return std::get_if<Cloud>(&kind); }
};

// Errors are the JSON reader's messages ("missing field `kind`", "unknown variant `API`, expected
// one of `api`, `acp`, `cloud`", ...); read from text they end with the position.
base::Result<Engine> engine_from_value(const nlohmann::json& v);
base::Result<Engine> engine_from_json(std::string_view text);
// The descriptor in its JSON form, every member that is set; reads back to the same value.
nlohmann::json engine_to_value(const Engine& e);

// The job commands' parameter `engine`: a refused descriptor rejects the command with the
// shell's invalid-argument text; the body then reads a checked value with engine_from_value.
shell::Param engine_param();

}  // namespace linvo::app::llm
