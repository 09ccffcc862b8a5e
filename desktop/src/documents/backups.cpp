#include "desktop/src/documents/backups.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/src/extract.hpp"
#include "engine/src/scan.hpp"

namespace linvo::app::documents {

// Named rather than anonymous: the comparison's streams, declared in the header, hold these types.
namespace backups_parts {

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

// One stream of each side compared as the sides give it in turns: what the side ahead has given
// beyond the other is kept (copied) until the other gives it too, so only the difference of the
// two sides' progress is held.
template <class Owned, class View>
class TwoStreams {
 public:
  void give(int side, const View* v, std::size_t n) {
    if (differ_) return;
    std::size_t i = 0;
    if (side != ahead_side_) {
      i = std::min(n, ahead_.size() - at_);
      if (!std::equal(v, v + i, ahead_.begin() + static_cast<std::ptrdiff_t>(at_))) {
        differ_ = true;
        ahead_ = {};
        at_ = 0;
        return;
      }
      at_ += i;
      if (i == n) return;
      ahead_side_ = side;
    }
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
    if constexpr (std::is_same_v<Owned, std::string>) {
      ahead_.append(v + i, n - i);
    } else {
      for (; i < n; ++i) ahead_.emplace_back(v[i]);
    }
  }
  bool same() const { return !differ_ && at_ == ahead_.size(); }

 private:
  Owned ahead_;
  std::size_t at_ = 0;  // the first entry of ahead_ the other side has not given yet
  int ahead_side_ = 0;
  bool differ_ = false;
};

// A source held for the comparison after the window it was read from is let go.
struct OwnedSource {
  std::string mid;
  std::string text;
  explicit OwnedSource(const engine::MidTextView& v) : mid(v.mid), text(v.text) {}
  bool operator==(const engine::MidTextView& v) const { return mid == v.mid && text == v.text; }
};

}  // namespace backups_parts

using namespace backups_parts;

DocumentOutline outline_of(std::string_view text) {
  DocumentOutline o;
  o.targets = engine::find_target_elements(text, base::Utf8::trusted);
  o.unit_ids = unit_ids(text);
  o.sources = engine::extract_source_views_by_mid(text, base::Utf8::trusted);
  return o;
}

struct ComparisonInWindows::Streams {
  TwoStreams<std::string, char> outside;
  TwoStreams<std::vector<std::string>, std::string_view> ids;
  TwoStreams<std::vector<OwnedSource>, engine::MidTextView> sources;
};

ComparisonInWindows::ComparisonInWindows() : streams_(std::make_unique<Streams>()) {}
ComparisonInWindows::~ComparisonInWindows() = default;

void ComparisonInWindows::feed(Side side, std::string_view window, const DocumentOutline& outline) {
  const int s = static_cast<int>(side);
  for (OutsideTargets runs(window, outline.targets);;) {
    const std::string_view run = runs.rest();
    if (run.empty()) break;
    streams_->outside.give(s, run.data(), run.size());
    runs.consume(run.size());
  }
  streams_->ids.give(s, outline.unit_ids.data(), outline.unit_ids.size());
  streams_->sources.give(s, outline.sources.data(), outline.sources.size());
}

bool ComparisonInWindows::same_outside_targets() const { return streams_->outside.same(); }
bool ComparisonInWindows::same_units_and_sources() const {
  return streams_->ids.same() && streams_->sources.same();
}

bool same_outside_targets(std::string_view copy, std::string_view document) {
  // The two texts are compared as the texts with target contents cut out would be, but without
  // copying the two whole documents to do it.
  const auto copy_targets = engine::find_target_elements(copy, base::Utf8::trusted);
  const auto document_targets = engine::find_target_elements(document, base::Utf8::trusted);
  OutsideTargets a(copy, copy_targets);
  OutsideTargets b(document, document_targets);
  for (;;) {
    const std::string_view ra = a.rest();
    const std::string_view rb = b.rest();
    if (ra.empty() || rb.empty()) return ra.empty() && rb.empty();
    const std::size_t n = std::min(ra.size(), rb.size());
    if (std::memcmp(ra.data(), rb.data(), n) != 0) return false;
    a.consume(n);
    b.consume(n);
  }
}

bool same_units_and_sources(std::string_view copy, std::string_view document) {
  if (unit_ids(copy) != unit_ids(document)) return false;
  // Compared as views: the two documents' sources are never copied.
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
