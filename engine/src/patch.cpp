#include "engine/src/patch.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/src/util.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/scan_bytes.hpp"

namespace linvo::engine {

namespace {

using base::Regex;
using base::Utf8;

// Target elements are found by find_target_elements (scan.hpp), which bounds each one to a single
// element with content.

// Definition blocks and their start tags are found by byte search (scan.hpp). These patterns read
// only an attribute text that holds a non-ASCII byte, where \b, \s and \d are Unicode-aware; ASCII
// attribute texts are read by hand with the same result.
const Regex& patch_conf_attr_re() {
  static const Regex re = Regex::fixed(R"re(\s+conf="[^"]*")re");
  return re;
}
const Regex& patch_locked_attr_re() {
  static const Regex re = Regex::fixed(R"re(\s+locked="true")re");
  return re;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An ASCII attribute text without every (or the first) match of \s+NAME="[^"]*" (`value` empty)
// or \s+NAME="VALUE" (`value` given): white space run, name, quoted value.
std::string remove_attr(std::string_view a, std::string_view name_eq_quote, bool first_only,
                        std::string_view value = {}) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    std::size_t k = scan_bytes::find_str(a, name_eq_quote, from);
    if (k == scan_bytes::npos) break;
    from = k + 1;
    if (k == copied || !ascii_space(a[k - 1])) continue;
    std::size_t v = k + name_eq_quote.size();
    std::size_t q;
    if (value.empty()) {
      q = scan_bytes::find_byte(a, '"', v);
      if (q == scan_bytes::npos) break;
    } else {
      if (a.substr(v, value.size() + 1) != std::string(value) + '"') continue;
      q = v + value.size();
    }
    std::size_t ws = k;
    while (ws > copied && ascii_space(a[ws - 1])) --ws;
    out.append(a.substr(copied, ws - copied));
    copied = q + 1;
    from = copied;
    if (first_only) break;
  }
  out.append(a.substr(copied));
  return out;
}

std::string without_conf_attrs(std::string_view attrs) {
  if (!scan_bytes::ascii_only(attrs)) return patch_conf_attr_re().replace_all(attrs, "", Utf8::trusted);
  return remove_attr(attrs, R"(conf=")", false);
}

std::string without_first_lock(std::string_view attrs) {
  if (!scan_bytes::ascii_only(attrs)) return patch_locked_attr_re().replace_first(attrs, "", Utf8::trusted);
  return remove_attr(attrs, R"(locked=")", true, "true");
}

constexpr std::string_view kLockedTrue = R"(locked="true")";

// Outcome of looking a mid up in a translation map.
struct Lookup {
  const std::string* value = nullptr;     // the translation, when it is a string
  const nlohmann::json* invalid = nullptr; // the value, when it is present but not a string
};

// A document too large for memory is an error value, not an exception out of the engine.
template <class F>
base::Result<std::string> guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return base::make_error("OUT_OF_MEMORY", "document too large to rewrite");
  } catch (const std::length_error&) {
    return base::make_error("OUT_OF_MEMORY", "document too large to rewrite");
  }
}

// One rewrite of a target marker: the document's bytes [at, resume) give way to `value`, wrapped
// in a new marker of `mid` when the marker was self-closing.
struct TargetEdit {
  std::size_t at = 0;
  std::size_t resume = 0;
  std::string_view mid;  // set for a self-closing marker only
  const std::string* value = nullptr;
};

// One rewritten definition start tag: the document's bytes [at, resume) give way to
// tags[tag_at, tag_at + tag_len) of its piece.
struct DefinitionEdit {
  std::size_t at = 0;
  std::size_t resume = 0;
  std::size_t tag_at = 0;
  std::size_t tag_len = 0;
};

constexpr std::string_view kWrapOpen = R"(<mrk mtype="seg" mid=")";
constexpr std::string_view kWrapClose = "</mrk>";

std::size_t edit_size(const TargetEdit& e) {
  std::size_t n = e.value->size();
  if (!e.mid.empty()) n += kWrapOpen.size() + e.mid.size() + 2 + kWrapClose.size();
  return n;
}

// The edits of one piece. Aligned to a cache line: the pieces' records lie side by side and grow
// on different threads.
struct alignas(64) PieceEdits {
  std::vector<TargetEdit> edits;
  std::size_t new_size = 0;
  std::optional<base::Error> error;
  // The plain save's definition tags: where each one stands and its new text in `tags`.
  std::vector<DefinitionEdit> definitions;
  std::string tags;
  // The one-pass save cannot stand for the three passes in turn here (see patch_plain_save).
  bool tangled = false;
};

// A target marker of a piece, where its target's content starts in the document, and what the
// translations hold for its mid.
struct MarkerFound {
  SegMrkView mark;
  std::size_t content_at = 0;
  Lookup found;
};

// What the write-back does to one piece of a document (parallel_read.hpp): its edits in document
// order, the size of its new text, or the error of its first translation that is not a string.
//
// The markers of a run of targets are found first and their translations looked up after, each a
// few markers ahead of its use announced to the map (Translations::prefetch): in a large map every
// lookup would otherwise wait on memory in turn. The runs are short, so that the markers held at
// once stay few.
template <class Translations>
void find_target_edits(std::string_view text, std::size_t begin, std::size_t end,
                       const Translations& trans, PieceEdits& out) {
  const std::string_view piece = text.substr(begin, end - begin);
  out.new_size = piece.size();
  std::vector<SegMrkView> marks;
  std::vector<MarkerFound> found;
  std::vector<std::size_t> target_ends;  // where each target's markers end in `found`
  std::string mid;
  // Looks up the run's translations and turns them into edits; false at a value that is not a
  // string, which is then the error.
  const auto finish_run = [&] {
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i + kAhead < found.size()) trans.prefetch(found[i + kAhead].mark.mid);
      mid.assign(found[i].mark.mid);
      found[i].found = trans.find(mid);
    }
    std::size_t first = 0;
    for (const std::size_t last : target_ends) {
      // A target's markers count last to first: the last bad value of the first target that has
      // one is the one reported.
      for (std::size_t i = last; i-- > first;) {
        if (const nlohmann::json* bad = found[i].found.invalid) {
          out.error = base::Error{"translation for mid " + std::string(found[i].mark.mid) +
                                  " must be a string, got " +
                                  base::dump_replacing_invalid(*bad)};
          return false;
        }
      }
      for (std::size_t i = first; i < last; ++i) {
        const MarkerFound& f = found[i];
        if (!f.found.value) continue;
        const SegMrkView& m = f.mark;
        TargetEdit edit;
        edit.value = f.found.value;
        if (m.self_closing) {
          edit.at = f.content_at + m.start;
          edit.resume = f.content_at + m.end;
          edit.mid = m.mid;
        } else {
          edit.at = f.content_at + m.inner_start;
          edit.resume = f.content_at + m.inner_end;
        }
        out.new_size = out.new_size - (edit.resume - edit.at) + edit_size(edit);
        out.edits.push_back(edit);
      }
      first = last;
    }
    found.clear();
    target_ends.clear();
    return true;
  };
  constexpr std::size_t kRun = 512;  // markers
  for (const ElementSpan& e : find_target_elements(piece, Utf8::trusted)) {
    const std::size_t content_at = begin + e.content_start;
    scan_seg_mrk_views(piece.substr(e.content_start, e.content_end - e.content_start), marks);
    for (const SegMrkView& m : marks) found.push_back({m, content_at, {}});
    target_ends.push_back(found.size());
    if (found.size() >= kRun && !finish_run()) return;
  }
  finish_run();
}

// Writes the text of [begin, end) with the piece's edits applied at `dest`, which has room for it.
void write_piece(std::string_view text, std::size_t begin, std::size_t end, const PieceEdits& piece,
                 char* dest) {
  auto put = [&dest](std::string_view s) {
    std::memcpy(dest, s.data(), s.size());
    dest += s.size();
  };
  std::size_t copied = begin;
  // Edits never overlap and each list comes in order, so the new text is built front to back,
  // taking from the two lists in turn.
  const std::vector<TargetEdit>& edits = piece.edits;
  const std::vector<DefinitionEdit>& defs = piece.definitions;
  std::size_t d = 0;
  auto put_definitions_before = [&](std::size_t at) {
    for (; d < defs.size() && defs[d].at < at; ++d) {
      put(text.substr(copied, defs[d].at - copied));
      put(std::string_view(piece.tags).substr(defs[d].tag_at, defs[d].tag_len));
      copied = defs[d].resume;
    }
  };
  for (const TargetEdit& e : edits) {
    put_definitions_before(e.at);
    put(text.substr(copied, e.at - copied));
    if (!e.mid.empty()) {
      put(kWrapOpen);
      put(e.mid);
      put("\">");
      put(*e.value);
      put(kWrapClose);
    } else {
      put(*e.value);
    }
    copied = e.resume;
  }
  put_definitions_before(end);
  put(text.substr(copied, end - copied));
}

// Large documents are rewritten on several threads: each piece finds its edits, then, with every
// piece's new size known, writes its part of the one new text.
template <class Translations>
base::Result<std::string> write_targets(std::string_view text, const Translations& trans) {
  const std::vector<std::string_view> pieces = cut_at_unit_ends(text, piece_count(text.size()));
  std::vector<PieceEdits> found(pieces.size());
  auto begin_of = [&](std::size_t i) {
    return static_cast<std::size_t>(pieces[i].data() - text.data());
  };
  // The new text is about as long as the old one. Its buffer is made by this thread while the
  // others find the edits: a string's bytes are zeroed when it is sized, one thread's work for a
  // large text, which writing them afterwards cannot spare.
  std::string out;
  run_pieces(
      pieces.size(),
      [&](std::size_t i) {
        find_target_edits(text, begin_of(i), begin_of(i) + pieces[i].size(), trans, found[i]);
      },
      [&] {
        out.reserve(text.size() + text.size() / 8);
        out.resize(text.size());
      });
  std::size_t total = 0;
  std::vector<std::size_t> offset(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (found[i].error) return std::move(*found[i].error);
    offset[i] = total;
    total += found[i].new_size;
  }
  out.resize(total);  // within the room reserved, only what it grows by is zeroed
  run_pieces(pieces.size(), [&](std::size_t i) {
    write_piece(text, begin_of(i), begin_of(i) + pieces[i].size(), found[i], out.data() + offset[i]);
  });
  return out;
}

// The attribute text of a definition start tag and the "/" right before its ">", as
// rewrite_definitions hands them to a rewrite.
std::pair<std::string_view, std::string_view> split_slash(std::string_view attrs) {
  std::string_view slash;
  if (!attrs.empty() && attrs.back() == '/') {
    slash = attrs.substr(attrs.size() - 1);
    attrs.remove_suffix(1);
  }
  return {attrs, slash};
}

// Walks the definition start tags inside segment-definitions elements and lets `rewrite` replace
// a tag: rewrite(attrs, slash, tag) writes the new tag into `tag` and returns true, or returns
// false to keep the tag as it is. `attrs` runs from the white space after "<sdl:seg" to the ">",
// less a "/" right before it, which is `slash`.
template <class RewriteFn>
std::string rewrite_definitions(std::string_view text, RewriteFn&& rewrite) {
  std::string out;
  std::size_t copied = 0;
  std::string tag;
  for (const ElementSpan& b : find_seg_defs_elements(text)) {
    std::string_view block = text.substr(b.content_start, b.content_end - b.content_start);
    for (std::size_t from = 0;;) {
      auto t = next_definition_tag(block, from);
      if (!t) break;
      from = t->end;
      const auto [attrs, slash] = split_slash(block.substr(t->attrs_start, t->attrs_end - t->attrs_start));
      tag.clear();
      if (!rewrite(attrs, slash, tag)) continue;
      if (copied == 0) out.reserve(text.size() + text.size() / 16);
      out.append(text.substr(copied, b.content_start + t->start - copied));
      out.append(tag);
      copied = b.content_start + t->end;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string_view> definition_id(std::string_view attrs) {
  auto d = read_definition_id(attrs);
  if (!d) return std::nullopt;
  return d->id;
}

// The level rewrite of one definition tag (see patch_set_seg_conf): writes the new tag into `tag`
// and returns true, or returns false to keep the tag.
template <class LookupFn>
bool set_tag_conf(std::string_view attrs, std::string_view slash, LookupFn& lookup, std::string& tag) {
  auto id = definition_id(attrs);
  if (!id) return false;
  std::optional<const std::string*> value = lookup(*id);  // nullopt: no key; nullptr: no string
  if (!value) return false;
  if (attrs.find(kLockedTrue) != std::string_view::npos) return false;  // locked keeps its level
  if (!*value) return false;
  // A double quote, "<" or "&" cannot stand in a double-quoted attribute value as written: a
  // quote would end the attribute early (and could add attributes such as a lock), "<" and a
  // bare "&" make the file ill-formed. Such a value is left alone, like a value that is not a
  // string; confirmation levels are plain words.
  if ((*value)->find_first_of("\"<&") != std::string::npos) return false;
  std::string rest = without_conf_attrs(attrs);
  tag.append("<sdl:seg").append(rest);
  if (!(*value)->empty()) tag.append(" conf=\"").append(**value).append("\"");
  tag.append(slash).append(">");
  return true;
}

// The unlock of one definition tag (see patch_unlock_segs), in the same manner.
template <class Set>
bool unlock_tag(std::string_view attrs, std::string_view slash, const Set& mids, std::string& tag) {
  auto id = definition_id(attrs);
  if (!id || !mids.count(std::string(*id))) return false;
  if (attrs.find(kLockedTrue) == std::string_view::npos) return false;
  std::string rest = without_first_lock(attrs);
  tag.append("<sdl:seg").append(rest).append(slash).append(">");
  return true;
}

template <class LookupFn>
std::string set_seg_conf(std::string_view text, LookupFn&& lookup) {
  return rewrite_definitions(text, [&](std::string_view attrs, std::string_view slash,
                                       std::string& tag) { return set_tag_conf(attrs, slash, lookup, tag); });
}

template <class Set>
std::string unlock_segs(std::string_view text, const Set& mids) {
  return rewrite_definitions(text, [&](std::string_view attrs, std::string_view slash,
                                       std::string& tag) { return unlock_tag(attrs, slash, mids, tag); });
}

// The translations of a JSON object: a value that is not a string is reported.
struct JsonTranslations {
  const nlohmann::json& trans;
  Lookup find(const std::string& mid) const {
    Lookup r;
    auto it = trans.find(mid);
    if (it == trans.end()) return r;
    if (it->is_string()) r.value = it->get_ptr<const std::string*>();
    else r.invalid = &*it;
    return r;
  }
  void prefetch(std::string_view) const {}
};

struct MapTranslations {
  const TargetMap& trans;
  Lookup find(const std::string& mid) const {
    Lookup r;
    if (auto it = trans.find(mid); it != trans.end()) r.value = &it->second;
    return r;
  }
  // Brings the first entry of the mid's bucket toward the cache. Reading the bucket's head is a
  // load too, but one the processor can overlap with the lookups before it.
  void prefetch(std::string_view mid) const {
    const std::size_t b = trans.bucket(std::string(mid));
    if (auto it = trans.begin(b); it != trans.end(b)) __builtin_prefetch(&*it);
  }
};

// Where a text could move what the passes in turn read as definitions: definition or unit tags.
bool holds_definition_or_unit_markup(std::string_view s) {
  return scan_bytes::find_str(s, "sdl:seg", 0) != scan_bytes::npos ||
         scan_bytes::find_str(s, "trans-unit", 0) != scan_bytes::npos;
}

// The levels of a JSON object from mid to level, as patch_set_seg_conf reads them.
struct JsonLevels {
  const nlohmann::json& conf;
  std::optional<const std::string*> operator()(std::string_view id) const {
    auto it = conf.find(std::string(id));
    if (it == conf.end()) return std::nullopt;
    return it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  }
};

// The unlocks and levels of one piece's definitions, each tag rewritten as the unlock and then the
// level pass would rewrite it: the level is set on the tag as the unlock left it, read again as a
// definition tag.
void find_definition_edits(std::string_view text, std::size_t begin, std::size_t end,
                           const std::set<std::string>& unlock, const JsonLevels* levels,
                           PieceEdits& out) {
  const std::string_view piece = text.substr(begin, end - begin);
  std::string unlocked;
  std::string leveled;
  for (const ElementSpan& b : find_seg_defs_elements(piece)) {
    const std::string_view block = piece.substr(b.content_start, b.content_end - b.content_start);
    for (std::size_t from = 0;;) {
      auto t = next_definition_tag(block, from);
      if (!t) break;
      from = t->end;
      std::string_view attrs;
      std::string_view slash;
      std::tie(attrs, slash) = split_slash(block.substr(t->attrs_start, t->attrs_end - t->attrs_start));
      const std::size_t at = begin + b.content_start + t->start;
      const std::size_t old_len = t->end - t->start;
      auto record = [&](std::string_view tag) {
        out.definitions.push_back({at, at + old_len, out.tags.size(), tag.size()});
        out.tags.append(tag);
        out.new_size = out.new_size - old_len + tag.size();
      };
      std::string_view now = block.substr(t->start, old_len);
      bool changed = false;
      unlocked.clear();
      if (!unlock.empty() && unlock_tag(attrs, slash, unlock, unlocked)) {
        now = unlocked;
        changed = true;
        auto again = next_definition_tag(now, 0);
        if (again && (again->start != 0 || again->end != now.size())) {
          out.tangled = true;
          return;
        }
        if (!again) {  // no longer a definition tag: the level pass would pass it by
          record(now);
          continue;
        }
        std::tie(attrs, slash) = split_slash(now.substr(again->attrs_start, again->attrs_end - again->attrs_start));
      }
      leveled.clear();
      if (levels && set_tag_conf(attrs, slash, *levels, leveled)) {
        now = leveled;
        changed = true;
      }
      if (changed) record(now);
    }
  }
}

// True when the piece's target and definition edits overlap, which the one pass cannot write.
bool edits_overlap(const PieceEdits& p) {
  std::size_t t = 0;
  std::size_t d = 0;
  std::size_t last_resume = 0;
  while (t < p.edits.size() || d < p.definitions.size()) {
    const bool take_target =
        d >= p.definitions.size() || (t < p.edits.size() && p.edits[t].at < p.definitions[d].at);
    const std::size_t at = take_target ? p.edits[t].at : p.definitions[d].at;
    const std::size_t resume = take_target ? p.edits[t++].resume : p.definitions[d++].resume;
    if (at < last_resume) return true;
    last_resume = resume;
  }
  return false;
}

// The three passes in turn, as the save made them before it made one: for the rare document
// where a translation or the content it replaces holds definition or unit markup.
base::Result<void> plain_save_in_turn(std::string_view text, const nlohmann::json& trans,
                                      const JsonLevels* levels, const std::set<std::string>& unlock,
                                      std::string& out) {
  std::string unlocked;
  if (!unlock.empty()) unlocked = unlock_segs(text, unlock);
  const std::string_view from = unlock.empty() ? text : std::string_view(unlocked);
  base::Result<std::string> written = trans.empty() ? base::Result<std::string>(std::string(from))
                                                    : write_targets(from, JsonTranslations{trans});
  if (!written) return std::move(written).take_error();
  std::string().swap(unlocked);
  if (levels) out = set_seg_conf(*written, *levels);
  else out = std::move(written.value());
  return {};
}

base::Result<void> plain_save(std::string_view text, const nlohmann::json& trans,
                              const JsonLevels* levels, const std::set<std::string>& unlock,
                              std::string& out) {
  const std::vector<std::string_view> pieces = cut_at_unit_ends(text, piece_count(text.size()));
  std::vector<PieceEdits> found(pieces.size());
  auto begin_of = [&](std::size_t i) {
    return static_cast<std::size_t>(pieces[i].data() - text.data());
  };
  run_pieces(
      pieces.size(),
      [&](std::size_t i) {
        const std::size_t begin = begin_of(i);
        const std::size_t end = begin + pieces[i].size();
        PieceEdits& p = found[i];
        p.new_size = end - begin;
        if (!trans.empty()) {
          find_target_edits(text, begin, end, JsonTranslations{trans}, p);
          if (p.error) return;
          for (const TargetEdit& e : p.edits) {
            if (holds_definition_or_unit_markup(*e.value) ||
                holds_definition_or_unit_markup(text.substr(e.at, e.resume - e.at))) {
              p.tangled = true;
              return;
            }
          }
        }
        if (!unlock.empty() || levels) find_definition_edits(text, begin, end, unlock, levels, p);
        if (!p.tangled) p.tangled = edits_overlap(p);
      },
      [&] {
        // The buffer the caller kept is reused: only what it grows by is mapped and zeroed.
        out.reserve(text.size() + text.size() / 8);
        if (out.size() < text.size()) out.resize(text.size());
      });
  std::size_t total = 0;
  std::vector<std::size_t> offset(pieces.size());
  bool tangled = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (found[i].error) return std::move(*found[i].error);
    tangled = tangled || found[i].tangled;
    offset[i] = total;
    total += found[i].new_size;
  }
  if (tangled) return plain_save_in_turn(text, trans, levels, unlock, out);
  out.resize(total);
  run_pieces(pieces.size(), [&](std::size_t i) {
    write_piece(text, begin_of(i), begin_of(i) + pieces[i].size(), found[i], out.data() + offset[i]);
  });
  return {};
}

}  // namespace

base::Result<std::string> patch_write_targets(std::string_view text, const nlohmann::json& trans,
                                              Utf8 check) {
  if (!trans.is_object()) return base::make_error("INVALID_ARGUMENT", "trans must be a JSON object");
  if (!text_usable(text, check)) {
    return base::make_error("INVALID_UTF8",
                            "offset " + std::to_string(base::utf8_first_invalid(text)));
  }
  if (trans.empty()) return std::string(text);
  return guarded([&] { return write_targets(text, JsonTranslations{trans}); });
}

base::Result<std::string> patch_write_targets(std::string_view text, const TargetMap& trans,
                                              Utf8 check) {
  if (!text_usable(text, check)) {
    return base::make_error("INVALID_UTF8",
                            "offset " + std::to_string(base::utf8_first_invalid(text)));
  }
  if (trans.empty()) return std::string(text);
  return guarded([&] { return write_targets(text, MapTranslations{trans}); });
}

base::Result<void> patch_plain_save(std::string_view text, const nlohmann::json& trans,
                                    const nlohmann::json* conf_map, const std::set<std::string>& unlock,
                                    std::string& out, Utf8 check) {
  if (!trans.is_object()) return base::make_error("INVALID_ARGUMENT", "trans must be a JSON object");
  if (!text_usable(text, check)) {
    return base::make_error("INVALID_UTF8",
                            "offset " + std::to_string(base::utf8_first_invalid(text)));
  }
  std::optional<JsonLevels> levels;
  if (conf_map && conf_map->is_object() && !conf_map->empty()) levels.emplace(JsonLevels{*conf_map});
  base::Result<void> r;
  auto done = guarded([&] {
    r = plain_save(text, trans, levels ? &*levels : nullptr, unlock, out);
    return std::string();
  });
  if (!done) return std::move(done).take_error();
  return r;
}

std::string patch_set_seg_conf(std::string_view text, const nlohmann::json& conf_map, Utf8 check) {
  if (!conf_map.is_object() || conf_map.empty() || !text_usable(text, check)) return std::string(text);
  return set_seg_conf(text, JsonLevels{conf_map});
}

std::string patch_set_seg_conf(std::string_view text,
                               const std::unordered_map<std::string, std::string>& conf_map,
                               Utf8 check) {
  if (conf_map.empty() || !text_usable(text, check)) return std::string(text);
  return set_seg_conf(text, [&](std::string_view id) -> std::optional<const std::string*> {
    auto it = conf_map.find(std::string(id));
    if (it == conf_map.end()) return std::nullopt;
    return &it->second;
  });
}

std::string patch_unlock_segs(std::string_view text, const std::set<std::string>& mids,
                              Utf8 check) {
  if (mids.empty() || !text_usable(text, check)) return std::string(text);
  return unlock_segs(text, mids);
}

std::string patch_unlock_segs(std::string_view text, const std::unordered_set<std::string>& mids,
                              Utf8 check) {
  if (mids.empty() || !text_usable(text, check)) return std::string(text);
  return unlock_segs(text, mids);
}

}  // namespace linvo::engine
