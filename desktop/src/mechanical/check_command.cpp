#include "desktop/src/mechanical/check_command.hpp"

#include <chrono>
#include <memory>
#include <unordered_set>

#include "desktop/src/mechanical/engine.hpp"
#include "desktop/src/mechanical/report.hpp"

namespace linvo::app::mechanical {

std::vector<std::string> mechanical_enabled_rules(const MechanicalCheckArgs& args) {
  std::vector<std::string> rules;
  if (!args.terms.empty()) rules.push_back("术语 " + std::to_string(args.terms.size()));
  if (!args.forbidden.empty()) rules.push_back("禁用词 " + std::to_string(args.forbidden.size()));
  if (!args.requiredPatterns.empty()) rules.push_back("必含 " + std::to_string(args.requiredPatterns.size()));
  // Listed whenever given, also when switched off: the user chose the settings.
  if (args.consistency) rules.push_back("一致性");
  return rules;
}

namespace {

// Every segment whose mid some finding names, in input order; a finding without a segment (an
// invalid pattern) names the empty mid.
std::vector<runlog::SegSnap> finding_segs(const std::vector<records::MechSeg>& segs, const MechanicalReport& report) {
  std::unordered_set<std::string> mids;
  for (const auto& f : report.findings) mids.insert(f.mid);
  std::vector<runlog::SegSnap> out;
  for (const auto& s : segs)
    if (mids.count(s.mid)) out.push_back(runlog::SegSnap{s.mid, runlog::capped_text(s.src), runlog::capped_text(s.tgt)});
  return out;
}

}  // namespace

MechanicalCheckRun run_mechanical_check_logged(const MechanicalCheckArgs& args) {
  auto started = std::chrono::steady_clock::now();
  MechanicalReport report =
      run_mechanical_checks(args.segs, args.sourceLang, args.targetLang, args.terms, args.forbidden,
                            args.requiredPatterns, args.consistency, args.variantAllowed, args.sectionMap);
  auto elapsed = std::chrono::steady_clock::now() - started;

  runlog::MechanicalPayload payload;
  payload.seg_count = static_cast<std::uint32_t>(args.segs.size());
  payload.enabled_rules = mechanical_enabled_rules(args);
  payload.finding_segs = finding_segs(args.segs, report);
  payload.report = serialize_mechanical_report(report);

  runlog::RunLogEntry entry;
  entry.id = std::to_string(runlog::run_log_sequence_next());
  entry.runId = "mechanical-" + std::to_string(runlog::run_log_sequence_next());
  entry.kind = "mechanical";
  entry.label = "机械校验 " + std::to_string(args.segs.size()) + " 段";
  entry.ts = runlog::runlog_now_ms();
  entry.durationMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  entry.ok = report.passed;
  entry.payload = std::move(payload);
  return MechanicalCheckRun{std::move(report), std::move(entry)};
}

void mechanical_check_command(const runlog::RunLogStore& store, runlog::RunLogStore::Spawn spawn, MechanicalCheckArgs args,
                              shell::Reply reply) {
  auto shared = std::make_shared<MechanicalCheckArgs>(std::move(args));
  auto run = [store, shared, reply](std::uint64_t generation) {
    MechanicalCheckRun done = run_mechanical_check_logged(*shared);
    runlog::runlog_append(store, std::move(done.entry), generation);
    reply(serialize_mechanical_report(done.report));
  };
  // The answer comes from the store task; the check itself runs as a task of its own so the
  // store goes on serving others meanwhile.
  runlog::runlog_current_generation(store, [spawn = std::move(spawn), run](std::uint64_t generation) {
    spawn([run, generation] { run(generation); });
  });
}

}  // namespace linvo::app::mechanical
