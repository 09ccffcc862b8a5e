// document-commands [--repeat N] [--call-peaks] [--reply-to OUT] [--whole-verify] open|save|edit|verify|fixes|check FILE
// document-commands --write generated|varied UNITS FILE
//
// Runs one document command as the window calls it: through the command table, with the payload
// the page sends, the reply written as the page receives it. The first call of a process is the
// fresh figure (the pages of the read, the segment views and the reply are touched for the first
// time); with --repeat N the command runs N times and the best and the median of the later calls
// are the warm figures. The process keeps the allocator's own settings, as the program does.
//   open    open_sdlxliff_document {path}
//   save    save_plain {path, trans: a new target for every segment, confMap: every segment
//           "Translated"}; FILE is copied into a fresh folder first, so the first call also makes
//           the pristine copy; the payload is built and parsed before the clock starts
//   edit    save_plain after one edit, as the page sends it: {path, trans: every segment's
//           target as the document holds it with one of them changed, confMap: that segment
//           "Translated"}; FILE is copied into a fresh folder beside its pristine copy (made
//           before the clock starts), so every call is the save of a document saved before
//   verify  verify_file {path} on a copy saved once beside its pristine copy
//   fixes   apply_fixes {path, fixes} as the page sends a write of a review's accepted
//           suggestions: every 20th segment without tracked changes of its own (locked ones too,
//           which the command drops) gets {target, baseTarget}, the target reworded; FILE is
//           copied into a fresh folder beside its first-pass copy, and the copy's own tracked
//           changes get the revision definitions a real file holds for them (the generated
//           document has none, and verification refuses marks without one). Later calls of
//           --repeat first take back the tracked changes the call before wrote. Prints the
//           resident memory and the peak before the first call: the preparation's own peak
//           stays below the command's, so the first call's peak is the command's
//   check   mechanical_check {segs: every segment's mid, source and target, the languages, no
//           terms, forbidden terms or patterns} as the page sends a check of the whole document,
//           its entry appended to a run log in the fresh folder; prints the resident memory after
//           every call, which shows what the process keeps from one check to the next, and how
//           long after the answer the store's work of the call (the entry written and kept, and
//           what it let go of) had ended
// Prints wall and CPU seconds per call, the reply's size and the process's peak resident memory in
// KiB (run it under /usr/bin/time -f '%e s %M KiB' for the figure of the whole process).
// --call-peaks prints each call's own peak: the kernel's high-water mark reset before the call, so
// that what the preparation held at its peak (the save before a verify, say) does not hide the
// call's. The reset reaches the figure /usr/bin/time reads too, which is then the last call's.
// --reply-to writes the first call's reply to OUT, to compare the replies of two builds or roads.
// --whole-verify verifies with the document read whole, the road before the one in windows.
// --write writes a generated document of UNITS units (engine/tests/generated_document.hpp).
// The application data folders point into a fresh temporary folder, never the user's own.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/src/documents/commands.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/mechanical/commands.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/tests/generated_document.hpp"

namespace {

namespace fs = std::filesystem;
using linvo::app::shell::Json;

double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The process's resident memory now, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

// The peak resident memory since reset_call_peak(), in KiB: the kernel's high-water mark, which
// the reset brings down to the resident memory of the moment (getrusage's peak is never reset).
long call_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
bool reset_call_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

struct Outcome {
  bool ok = false;
  std::string json;
};

// The document commands as the program registers them (the program's table holds them too).
const linvo::app::shell::CommandTable& table() {
  static const linvo::app::shell::CommandTable t = [] {
    linvo::app::shell::CommandTable t;
    linvo::app::documents::register_document_commands(t);
    linvo::app::mechanical::register_mechanical_commands(t);
    return t;
  }();
  return t;
}

// One call through the command table, waited for: sync commands answer from the sync lane,
// the others from the blocking pool.
Outcome run(linvo::app::shell::App& app, const std::string& name, Json payload) {
  auto answered = std::make_shared<std::promise<Outcome>>();
  linvo::app::shell::Invocation inv;
  inv.name = name;
  inv.payload = linvo::app::shell::Payload::json(std::move(payload));
  inv.responder = linvo::app::shell::Responder([answered](bool ok, std::string json) {
    answered->set_value(Outcome{ok, std::move(json)});
  });
  std::future<Outcome> out = answered->get_future();
  linvo::app::shell::handle_invocation(app, table(), std::move(inv));
  return out.get();
}

// The save payload as the page sends it: a new target for every segment and a level for each.
Json save_payload(const fs::path& doc) {
  auto text = linvo::engine::engine_read_text_file(doc);
  std::string body = "{\"path\":";
  linvo::base::append_json_string(body, doc.string());
  body += ",\"trans\":{";
  std::string conf = "\"confMap\":{";
  bool first = true;
  if (text) {
    for (const auto& s : linvo::engine::extract_segment_views(*text)) {
      if (!first) {
        body += ',';
        conf += ',';
      }
      first = false;
      linvo::base::append_json_string(body, s.mid);
      body += ':';
      linvo::base::append_json_string(body, "A new translation of segment " + std::string(s.mid) + ".");
      linvo::base::append_json_string(conf, s.mid);
      conf += ":\"Translated\"";
    }
  }
  body += "}," + conf + "}}";
  return Json::parse(body);
}

// The payload of a save after one edit: the targets the document holds (as the page sends
// every non-empty one), the middle segment's changed and given a level.
Json one_edit_payload(const fs::path& doc) {
  auto text = linvo::engine::engine_read_text_file(doc);
  Json trans = Json::object();
  Json conf = Json::object();
  if (text) {
    const auto views = linvo::engine::extract_segment_views(*text);
    for (const auto& s : views)
      if (!s.tgt.empty()) trans[std::string(s.mid)] = std::string(s.tgt);
    if (!views.empty()) {
      const std::string mid(views[views.size() / 2].mid);
      trans[mid] = "An edited translation of segment " + mid + ".";
      conf[mid] = "Translated";
    }
  }
  return Json{{"path", doc.string()}, {"trans", std::move(trans)}, {"confMap", std::move(conf)}};
}

// The text with the revision definitions of every tracked change that its header lacks written
// into the header, as the tool that made the file would have, written to `file` in pieces: the
// text with them put in is never held beside it, which would make the preparation's peak the
// process's.
void write_with_revision_definitions(const std::string& text, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  if (auto own = linvo::engine::header_rev_defs(text); !own || !own->empty()) {
    out << text;
    return;
  }
  std::string defs;
  for (std::size_t p = text.find("sdl:revid=\""); p != std::string::npos; p = text.find("sdl:revid=\"", p + 1)) {
    const std::size_t v = p + 11;
    const std::size_t q = text.find('"', v);
    const std::size_t tag = text.rfind('<', p);
    if (q == std::string::npos || tag == std::string::npos) break;
    const bool deleted = std::string_view(text).substr(tag, p - tag).find("x-sdl-deleted") != std::string_view::npos;
    defs += "<rev-def id=\"" + text.substr(v, q - v) + "\"" + (deleted ? " type=\"Delete\"" : "") +
            " author=\"translator\" date=\"01/02/2026 10:00:00\" />";
  }
  const auto at = linvo::engine::rev_defs_insertion(linvo::engine::find_header_blocks(text), defs);
  const std::string_view all(text);
  if (!at) {
    out << all;
    return;
  }
  out << all.substr(0, at->at) << at->text << all.substr(at->at);
}

// The fixes of a review as the page sends them: mid -> {target, baseTarget}, baseTarget the
// target's text as the page read it.
Json review_fixes_payload(const fs::path& doc) {
  auto text = linvo::engine::engine_read_text_file(doc);
  Json fixes = Json::object();
  if (text) {
    std::size_t k = 0;
    for (const auto& s : linvo::engine::extract_segment_views(*text)) {
      if (k++ % 20 != 10 || s.tgt.find("x-sdl-") != std::string_view::npos) continue;
      std::string target(s.tgt);
      if (auto at = target.find("about"); at != std::string::npos) target.replace(at, 5, "approximately");
      else target += " (revised)";
      fixes[std::string(s.mid)] = Json{{"target", std::move(target)}, {"baseTarget", linvo::engine::strip_tags(s.tgt)}};
    }
  }
  return Json{{"path", doc.string()}, {"fixes", std::move(fixes)}};
}

// The check of a whole document as the page sends it: every segment's mid, source and target.
Json check_payload(const fs::path& doc) {
  auto text = linvo::engine::engine_read_text_file(doc);
  Json segs = Json::array();
  if (text)
    for (const auto& s : linvo::engine::extract_segment_views(*text))
      segs.push_back(Json{{"mid", std::string(s.mid)}, {"src", std::string(s.src)}, {"tgt", std::string(s.tgt)}});
  return Json{{"segs", std::move(segs)}, {"sourceLang", "zh-CN"}, {"targetLang", "en-US"}, {"terms", Json::array()},
              {"forbidden", Json::array()}, {"requiredPatterns", Json::array()}};
}

// The store's work handed to the runtime and not yet ended (its turns, and whatever it lets go of
// on tasks of their own), so that a call's figures are read once all of it has ended.
struct StoreWork {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;

  linvo::app::runlog::RunLogStore::Spawn spawn_on(linvo::app::shell::AsyncRuntime& runtime) {
    return [this, &runtime](std::function<void()> work) {
      {
        std::lock_guard lk(mu);
        ++running;
      }
      runtime.spawn([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        std::lock_guard lk(mu);
        if (--running == 0) ended.notify_all();
      });
    };
  }
  void wait() {
    std::unique_lock lk(mu);
    ended.wait(lk, [this] { return running == 0; });
  }
};

int write_document(const char* kind, const char* units, const char* file) {
  const std::size_t n = std::strtoull(units, nullptr, 10);
  const std::string text = std::strcmp(kind, "varied") == 0 ? linvo::engine::test_support::make_varied_document(n)
                                                            : linvo::engine::test_support::make_document(n);
  std::ofstream(file, std::ios::binary) << text;
  std::printf("%s: %zu units, %.1f MB\n", file, n, static_cast<double>(text.size()) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) return write_document(argv[2], argv[3], argv[4]);
  int repeat = 1;
  int a = 1;
  std::string reply_to;
  bool call_peaks_on = false;
  for (bool more = true; more;) {
    more = false;
    if (argc - a >= 2 && std::strcmp(argv[a], "--repeat") == 0) {
      repeat = std::max(1, std::atoi(argv[a + 1]));
      a += 2;
      more = true;
    } else if (argc - a >= 1 && std::strcmp(argv[a], "--call-peaks") == 0) {
      call_peaks_on = true;
      a += 1;
      more = true;
    } else if (argc - a >= 1 && std::strcmp(argv[a], "--whole-verify") == 0) {
      linvo::app::documents::TEST_set_verify_in_windows(false);
      a += 1;
      more = true;
    } else if (argc - a >= 2 && std::strcmp(argv[a], "--reply-to") == 0) {
      reply_to = argv[a + 1];
      a += 2;
      more = true;
    }
  }
  if (argc - a != 2) {
    std::fprintf(stderr, "usage: document-commands [--repeat N] [--call-peaks] [--reply-to OUT] [--whole-verify] open|save|edit|verify|fixes|check FILE\n"
                         "       document-commands --write generated|varied UNITS FILE\n");
    return 2;
  }
  const std::string what = argv[a];
  std::error_code ec;
  const fs::path file = fs::absolute(argv[a + 1], ec);
  const auto size = static_cast<double>(fs::file_size(file, ec));
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[a + 1], ec.message().c_str());
    return 2;
  }
  char tmpl[] = "/tmp/linvo-document-commands-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 2;
  ::setenv("HOME", (fs::path(root) / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (fs::path(root) / "data").c_str(), 1);
  fs::create_directories(fs::path(root) / "home", ec);
  fs::create_directories(fs::path(root) / "docs", ec);

  linvo::app::shell::App app(linvo::app::shell::AppConfig{}, 1, std::thread::hardware_concurrency());
  std::string name;
  Json payload;
  std::shared_ptr<linvo::app::runlog::RunLogStore> run_log;  // the check's, waited for after each call
  StoreWork store_work;
  fs::path doc = file;
  if (what == "open") {
    name = "open_sdlxliff_document";
    payload = Json{{"path", file.string()}};
  } else if (what == "edit") {
    doc = fs::path(root) / "docs" / file.filename();
    fs::copy_file(file, doc, ec);
    fs::copy_file(file, doc.string() + ".orig.bak", ec);
    payload = one_edit_payload(doc);
    name = "save_plain";
  } else if (what == "fixes") {
    doc = fs::path(root) / "docs" / file.filename();
    {
      auto text = linvo::engine::engine_read_text_file(file);
      if (!text) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), text.error().c_str());
        return 2;
      }
      write_with_revision_definitions(*text, doc);
    }
    fs::copy_file(doc, doc.string() + ".firstpass.bak", ec);
    payload = review_fixes_payload(doc);
    name = "apply_fixes";
  } else if (what == "check") {
    fs::create_directories(fs::path(root) / "data", ec);
    run_log = std::make_shared<linvo::app::runlog::RunLogStore>(linvo::app::runlog::RunLogStore::start(
        fs::path(root) / "data" / "run-logs.jsonl", store_work.spawn_on(app.runtime())));
    app.states().manage<linvo::app::runlog::RunLogStore>(run_log);
    payload = check_payload(file);
    name = "mechanical_check";
  } else if (what == "save" || what == "verify") {
    doc = fs::path(root) / "docs" / file.filename();
    fs::copy_file(file, doc, ec);
    payload = save_payload(doc);
    name = "save_plain";
    if (what == "verify") {
      // The document as a save leaves it: its pristine copy beside it, new targets written.
      if (Outcome o = run(app, name, payload); !o.ok) {
        std::fprintf(stderr, "save_plain: %s\n", o.json.c_str());
        return 1;
      }
      name = "verify_file";
      payload = Json{{"path", doc.string()}};
    }
  } else {
    std::fprintf(stderr, "unknown command %s\n", what.c_str());
    return 2;
  }

  // The payload is kept as the text the page sends and read into the call's value before each
  // call, as the window does: the call's value is the only one held while the command runs.
  const std::string payload_text = payload.dump();
  payload = Json();
  std::vector<double> walls;
  double first_cpu = 0;
  std::size_t reply_bytes = 0;
  long first_peak = 0;
  if (what == "fixes" || what == "verify")
    std::printf("before the first call: resident %ld KiB, peak %ld KiB\n", resident_kib(), peak_kib());
  std::vector<long> call_peaks;
  std::vector<long> call_starts;  // the resident memory as each call began
  for (int k = 0; k < repeat; ++k) {
    Json call_payload = Json::parse(payload_text);
    // Each call's own peak, after the preparation's (for verify: the save before it).
    const bool call_peak = call_peaks_on && reset_call_peak();
    if (call_peak) call_starts.push_back(resident_kib());
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_s();
    Outcome o = run(app, name, std::move(call_payload));
    const double cpu = cpu_s() - c0;
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (call_peak) call_peaks.push_back(call_peak_kib());
    if (!reply_to.empty() && k == 0) std::ofstream(reply_to, std::ios::binary) << o.json;
    if (!o.ok) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), o.json.c_str());
      fs::remove_all(root, ec);
      return 1;
    }
    if (run_log) {
      // The check hands its entry to the store and answers; the store takes requests in order,
      // so its answer to this one comes after the entry is written; then whatever the store
      // handed to tasks of their own has ended too.
      const auto answered = std::chrono::steady_clock::now();
      (void)linvo::app::runlog::runlog_current_generation_wait(*run_log);
      store_work.wait();
      const double stored = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
      const auto logged = fs::file_size(fs::path(root) / "data" / "run-logs.jsonl", ec);
      std::printf("call %d: resident %ld KiB, peak %ld KiB, run log %.1f MB, store done %.3f s after the answer\n",
                  k + 1, resident_kib(), peak_kib(), ec ? 0.0 : static_cast<double>(logged) / 1e6, stored);
    }
    if (k == 0) {
      first_cpu = cpu;
      reply_bytes = o.json.size();
      first_peak = peak_kib();
    }
  }
  fs::remove_all(root, ec);
  std::printf("%s on %s: file %.1f MB, reply %.1f MB, %u hardware threads\n", name.c_str(), file.filename().c_str(),
              size / 1e6, static_cast<double>(reply_bytes) / 1e6, std::thread::hardware_concurrency());
  std::printf("fresh: %.3f s wall, %.3f s CPU, peak %ld KiB (%.2fx the file)\n", walls[0], first_cpu, first_peak,
              static_cast<double>(first_peak) * 1024.0 / size);
  if (!call_peaks.empty()) {
    std::printf("each call's own peak (KiB) from the resident memory as it began:");
    for (std::size_t k = 0; k < call_peaks.size(); ++k)
      std::printf(" %ld (%.2fx) from %ld;", call_peaks[k], static_cast<double>(call_peaks[k]) * 1024.0 / size,
                  call_starts[k]);
    std::printf("\n");
  }
  if (walls.size() > 1) {
    std::vector<double> warm(walls.begin() + 1, walls.end());
    std::sort(warm.begin(), warm.end());
    std::printf("warm (%zu calls): best %.3f s, median %.3f s\n", warm.size(), warm.front(), warm[warm.size() / 2]);
  }
  return 0;
}
