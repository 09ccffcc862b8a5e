#include "desktop/src/mechanical/check_command.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/mechanical/engine.hpp"
#include "desktop/src/mechanical/report.hpp"
#include "engine/src/parallel_read.hpp"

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

// Segments per piece of the entry's segment copies, at least.
constexpr std::size_t kPieceSegments = 512;

// Every segment whose mid some finding names, in input order; a finding without a segment (an
// invalid pattern) names the empty mid.
std::vector<runlog::SegSnap> finding_segs(const std::vector<records::MechSeg>& segs, const MechanicalReport& report) {
  std::unordered_set<std::string_view> mids;
  const std::string* last = nullptr;  // a segment's findings mostly come together
  for (const auto& f : report.findings) {
    if (last && *last == f.mid) continue;
    last = &f.mid;
    mids.insert(f.mid);
  }
  std::vector<const records::MechSeg*> named;
  for (const auto& s : segs)
    if (mids.count(s.mid)) named.push_back(&s);
  // The texts' copies, capped, are made in pieces on the piece threads for a whole document.
  std::vector<runlog::SegSnap> out(named.size());
  const std::size_t pieces = engine::pieces_of_at_least(named.size(), kPieceSegments);
  const auto snap = [&](std::size_t k) {
    for (std::size_t i = named.size() * k / pieces, end = named.size() * (k + 1) / pieces; i < end; ++i) {
      out[i] = runlog::SegSnap{named[i]->mid, runlog::capped_text(named[i]->src), runlog::capped_text(named[i]->tgt)};
    }
  };
  if (pieces == 1) {
    snap(0);
  } else {
    engine::run_pieces(pieces, snap);
  }
  return out;
}

// The report as the run-log entry keeps it: the check's own record, written as its generic value
// would be without that value being built (the value of a whole document's check is hundreds of
// thousands of nodes, built, walked and freed for one line). The record is shared with the run's
// report and with the entry's copies; a redaction that replaces a string works on a copy of its own.
class ReportRecord final : public runlog::ReportValue::Source {
 public:
  explicit ReportRecord(std::shared_ptr<const MechanicalReport> report) : report_(std::move(report)) {}
  void write(base::JsonWriter& w) const override { write_mechanical_report_value(w, *report_); }
  nlohmann::json to_value() const override { return serialize_mechanical_report(*report_); }
  void rewrite_strings(const base::StringRewrite& rewrite) override {
    // The findings hold strings and numbers only, so their string members are all the value's
    // strings. A whole document's check has hundreds of thousands of them for the secret
    // patterns: they are looked at in pieces on the piece threads, and the replacements made in
    // order after; the first text replaced makes the record this copy's own.
    struct Replacement {
      std::size_t finding;
      std::string MechanicalFinding::*member;
      std::string text;
    };
    const auto strings = base::members_of<MechanicalFinding>().string_members();
    const std::vector<MechanicalFinding>& findings = report_->findings;
    const std::size_t pieces = engine::pieces_of_at_least(findings.size(), kPieceFindings);
    std::vector<std::vector<Replacement>> found(pieces);
    const auto look = [&](std::size_t k) {
      for (std::size_t i = findings.size() * k / pieces, end = findings.size() * (k + 1) / pieces; i < end; ++i) {
        for (const auto& s : strings) {
          auto text = rewrite.string(s.key, findings[i].*s.member);
          if (text) found[k].push_back(Replacement{i, s.member, std::move(*text)});
        }
      }
    };
    if (pieces == 1) {
      look(0);
    } else {
      engine::run_pieces(pieces, look);
    }
    std::shared_ptr<MechanicalReport> own;
    for (auto& piece : found) {
      for (auto& r : piece) {
        if (!own) {
          own = std::make_shared<MechanicalReport>(*report_);
          report_ = own;
        }
        own->findings[r.finding].*r.member = std::move(r.text);
      }
    }
  }
  std::unique_ptr<Source> clone() const override { return std::make_unique<ReportRecord>(report_); }

 private:
  // Findings per piece of the redaction, at least: about a millisecond's worth.
  static constexpr std::size_t kPieceFindings = 512;
  std::shared_ptr<const MechanicalReport> report_;
};

// The report's value as the reply writes it, written straight from the report: a whole
// document's report as a value is millions of nodes, built and freed for one text.
std::string report_value_text(const MechanicalReport& report) {
  base::JsonWriter w;
  write_mechanical_report_value(w, report);
  return w.take();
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
  auto shared = std::make_shared<const MechanicalReport>(std::move(report));
  payload.report = runlog::ReportValue(std::make_unique<ReportRecord>(shared));

  runlog::RunLogEntry entry;
  entry.id = std::to_string(runlog::run_log_sequence_next());
  entry.runId = "mechanical-" + std::to_string(runlog::run_log_sequence_next());
  entry.kind = "mechanical";
  entry.label = "机械校验 " + std::to_string(args.segs.size()) + " 段";
  entry.ts = runlog::runlog_now_ms();
  entry.durationMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  entry.ok = shared->passed;
  entry.payload = std::move(payload);
  return MechanicalCheckRun{std::move(shared), std::move(entry)};
}

void mechanical_check_command(const runlog::RunLogStore& store, runlog::RunLogStore::Spawn spawn, MechanicalCheckArgs args,
                              shell::Reply reply) {
  auto shared = std::make_shared<MechanicalCheckArgs>(std::move(args));
  auto run = [store, shared, reply](std::uint64_t generation) {
    MechanicalCheckRun done = run_mechanical_check_logged(*shared);
    runlog::runlog_append(store, std::move(done.entry), generation);
    reply(base::written_json(report_value_text(*done.report)));
  };
  // The answer comes from the store task; the check itself runs as a task of its own so the
  // store goes on serving others meanwhile.
  runlog::runlog_current_generation(store, [spawn = std::move(spawn), run](std::uint64_t generation) {
    spawn([run, generation] { run(generation); });
  });
}

}  // namespace linvo::app::mechanical
