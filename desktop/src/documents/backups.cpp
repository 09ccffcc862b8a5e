#include "desktop/src/documents/backups.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/src/extract.hpp"
#include "engine/src/scan.hpp"

namespace linvo::app::documents {

namespace {

// The id attribute of every translation unit's start tag, in order ("" when it has none).
std::vector<std::string_view> unit_ids(std::string_view text) {
  std::vector<std::string_view> ids;
  for (const engine::ElementSpan& u : engine::find_trans_units(text, base::Utf8::trusted)) {
    std::string_view tag = text.substr(u.content_start, u.end - u.content_start);
    tag = tag.substr(0, tag.find('>'));
    std::string_view id;
    for (std::size_t p = tag.find("id=\""); p != std::string_view::npos; p = tag.find("id=\"", p + 1)) {
      if (p > 0 && tag[p - 1] != ' ' && tag[p - 1] != '\t' && tag[p - 1] != '\n') continue;
      const std::size_t v = p + 4;
      const std::size_t q = tag.find('"', v);
      if (q != std::string_view::npos) id = tag.substr(v, q - v);
      break;
    }
    ids.push_back(id);
  }
  return ids;
}

// The text outside the content of each target element, read as one run of bytes without
// building it: a cursor over the runs between target contents.
class OutsideTargets {
 public:
  OutsideTargets(std::string_view text, const std::vector<engine::ElementSpan>& targets)
      : text_(text), targets_(targets) {
    settle();
  }
  // The bytes of the current run not yet consumed; empty only at the end of the text.
  std::string_view rest() const { return text_.substr(at_, run_end_ - at_); }
  void consume(std::size_t n) {
    at_ += n;
    settle();
  }

 private:
  // Moves past runs with nothing left in them (a target content that starts where the run does).
  void settle() {
    for (;;) {
      run_end_ = next_ < targets_.size() ? targets_[next_].content_start : text_.size();
      if (at_ < run_end_ || next_ >= targets_.size()) return;
      at_ = targets_[next_++].content_end;
    }
  }
  std::string_view text_;
  const std::vector<engine::ElementSpan>& targets_;
  std::size_t next_ = 0;     // the first target content not yet passed
  std::size_t at_ = 0;
  std::size_t run_end_ = 0;
};

// How many bytes or entries a comparison passes between two reports to ReadPast.
constexpr std::size_t kReportBytes = std::size_t{8} << 20;
constexpr std::size_t kReportEntries = 4096;

// Two lists of views into the copy and the document, in document order, compared entry by entry.
template <class T, class Pos>
bool same_in_order(const std::vector<T>& a, const std::vector<T>& b, const ReadPast& read_past, Pos pos) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
    if (read_past && i % kReportEntries == kReportEntries - 1) {
      read_past(pos(a[i]));
      read_past(pos(b[i]));
    }
  }
  return true;
}

}  // namespace

DocumentOutline outline_of(std::string_view text) {
  DocumentOutline o;
  o.targets = engine::find_target_elements(text, base::Utf8::trusted);
  o.unit_ids = unit_ids(text);
  o.sources = engine::extract_source_views_by_mid(text, base::Utf8::trusted);
  return o;
}

bool same_outside_targets(std::string_view copy, const DocumentOutline& copy_outline, std::string_view document,
                          const DocumentOutline& document_outline, const ReadPast& read_past) {
  // The two texts are compared as the texts with target contents cut out would be, but without
  // copying the two whole documents to do it.
  OutsideTargets a(copy, copy_outline.targets);
  OutsideTargets b(document, document_outline.targets);
  std::size_t since_report = 0;
  for (;;) {
    const std::string_view ra = a.rest();
    const std::string_view rb = b.rest();
    if (ra.empty() || rb.empty()) return ra.empty() && rb.empty();
    const std::size_t n = std::min(ra.size(), rb.size());
    if (std::memcmp(ra.data(), rb.data(), n) != 0) return false;
    a.consume(n);
    b.consume(n);
    if (since_report += n; read_past && since_report >= kReportBytes) {
      read_past(ra.data() + n);
      read_past(rb.data() + n);
      since_report = 0;
    }
  }
}

bool same_units_and_sources(const DocumentOutline& copy, const DocumentOutline& document, const ReadPast& read_past) {
  // Compared as views: the two documents' sources are never copied.
  return same_in_order(copy.unit_ids, document.unit_ids, read_past, [](std::string_view v) { return v.data(); }) &&
         same_in_order(copy.sources, document.sources, read_past,
                       [](const engine::MidTextView& v) { return v.text.data(); });
}

bool same_outside_targets(std::string_view copy, std::string_view document) {
  const DocumentOutline a{engine::find_target_elements(copy, base::Utf8::trusted), {}, {}};
  const DocumentOutline b{engine::find_target_elements(document, base::Utf8::trusted), {}, {}};
  return same_outside_targets(copy, a, document, b);
}

bool same_units_and_sources(std::string_view copy, std::string_view document) {
  if (unit_ids(copy) != unit_ids(document)) return false;
  return engine::extract_source_views_by_mid(copy, base::Utf8::trusted) ==
         engine::extract_source_views_by_mid(document, base::Utf8::trusted);
}

std::string backup_mismatch_error(std::string_view document_name) {
  return "BACKUP_MISMATCH: 首存备份「" + std::string(document_name) +
         ".orig.bak」与文档现在的段落或原文不一致(文档可能已换成新版本),备份未使用,文档未改动。"
         "要以文档现在的内容重新开始,请把这个备份移走或删除后再保存。";
}

std::string baseline_mismatch_error(std::string_view document_name) {
  return "BASELINE_MISMATCH: 二审基线「" + std::string(document_name) +
         ".firstpass.bak」与文档现在的段落或原文不一致(文档可能已换成新版本),基线未使用,文档未改动。"
         "要以文档现在的内容重新开始,请把这个基线移走或删除后重新运行二审。";
}

}  // namespace linvo::app::documents
