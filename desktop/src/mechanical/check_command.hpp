#pragma once
// The `mechanical_check` command: runs the checks over the front end's segments, records the run
// in the run log and answers with the report.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/mechanical/types.hpp"
#include "desktop/src/mechanical/report.hpp"
#include "desktop/src/runlog/entry.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app::mechanical {

struct MechanicalCheckArgs {
  std::vector<records::MechSeg> segs;
  std::string sourceLang;
  std::string targetLang;
  std::vector<records::Term> terms;
  std::vector<records::ForbiddenTerm> forbidden;
  std::vector<records::RequiredPattern> requiredPatterns;
  std::optional<records::ConsistencyConfig> consistency;
  std::vector<std::string> variantAllowed;  // absent or null: empty
  std::optional<SectionMap> sectionMap;
};

struct MechanicalCheckRun {
  std::shared_ptr<const MechanicalReport> report;  // never null; the entry's report is the same record
  runlog::RunLogEntry entry;  // kind "mechanical", ready to append
};

// The rule groups the run was given, as the log shows them ("术语 3", "禁用词 1", "必含 2",
// "一致性"), each only when present.
std::vector<std::string> mechanical_enabled_rules(const MechanicalCheckArgs& args);

// Runs the checks on the calling thread and builds the run-log entry (ids drawn from the
// run-log sequence: the entry id, then the number of the run id).
MechanicalCheckRun run_mechanical_check_logged(const MechanicalCheckArgs& args);

// The command body: reads the store's generation (the only wait), runs the check as a task
// through `spawn`, appends the entry under that generation and answers with the report. A store
// that has ended does not fail the check; its entry is then lost.
void mechanical_check_command(const runlog::RunLogStore& store, runlog::RunLogStore::Spawn spawn, MechanicalCheckArgs args,
                              shell::Reply reply);

}  // namespace linvo::app::mechanical
