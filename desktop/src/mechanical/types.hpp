#pragma once
// The argument records read by the mechanical checks.
//
// These mirror the workbench's records field for field (same names, same meaning) so that the
// checks can be built and tested before the shared record types are available; they will become
// aliases of those once they are.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linvo::app {

struct MechSeg {
  std::string mid;
  std::string src;
  std::string tgt;
};

struct StyleRef {
  std::string mid;
  std::string srcPlain;
  std::string tgtPlain;
};

struct Term {
  std::string source;
  std::string target;
  std::vector<std::string> forms;
  std::vector<std::string> targetForms;
  std::string note;
  bool enforce = false;
  std::string scope;
  bool sourceIsRegex = false;
};

struct ForbiddenTerm {
  std::string term;
  std::string note;
  bool isRegex = false;
  std::string scope;
  std::optional<bool> wholeWord;
  std::optional<bool> caseSensitive;
  std::string templateId;
  std::uint32_t templateVersion = 0;
  std::string builtinId;
};

struct RequiredPattern {
  std::string whenSource;
  std::string requireTarget;
  std::string label;
  std::string scope;
  bool whenSourceIsRegex = true;
  bool requireTargetIsRegex = true;
  std::optional<bool> whenSourceWholeWord;
  std::optional<bool> whenSourceCaseSensitive;
  std::optional<bool> requireTargetWholeWord;
  std::optional<bool> requireTargetCaseSensitive;
};

struct ConsistencyConfig {
  bool enabled = true;
  std::uint32_t minVariantsToFlag = 2;
  std::uint32_t ignoreSourceShorterThan = 3;
};

struct StyleDivergence {
  std::string termSource;
  std::string termbaseTarget;
  std::vector<std::string> lockedMids;
};

using SectionMap = std::map<std::string, std::string>;

}  // namespace linvo::app
