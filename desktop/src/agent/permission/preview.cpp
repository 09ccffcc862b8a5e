/*
 * Turns one tool call into what a permission card shows: an effect line with its source, a risk
 * class, and a scope built from the call's arguments. action_preview looks the tool up in a static
 * table, prefers the call's own description as the effect, and gathers the argument texts through
 * arg_preview_text. It then divides kScopeBudget among those texts and shortens the long ones with
 * cut_text. Lengths are counted in characters, not bytes, so every cut goes through the UTF-8
 * helpers. Only the constant tables outlive a call.
 */
#include "desktop/src/agent/permission/preview.hpp"

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::agent::permission {
namespace {

// The views point at string literals, so a rule and its names stay valid for the whole program.
// The order of args is the order of the texts on the card.
struct ToolRule {
  std::string_view name;
  std::string_view effect;
  std::vector<std::string_view> args;
  std::string_view risk;
};

const std::vector<ToolRule>& tool_rules() {
  static const std::vector<ToolRule> rules = {
      {"ls", "检查文件范围", {"path"}, "R1"},
      {"glob", "检查文件范围", {"pattern", "path"}, "R1"},
      {"grep", "检查文件范围", {"pattern", "path"}, "R1"},
      {"read_file", "读取文件", {"path"}, "R1"},
      {"bash", "执行本机命令", {"command"}, "R2"},
      {"write_file", "写入文件", {"path", "content", "append"}, "R2"},
      {"str_replace", "修改文件", {"path", "old_str", "new_str", "replace_all"}, "R2"},
  };
  return rules;
}

// "query" is the one argument of the web search, the only tool outside the table that asks for
// approval: without it the card of every search warned that its call could not be read.
const std::vector<std::string_view>& other_tool_args() {
  // A tool outside the table that uses none of these names ends up with the warning scope. The
  // order here is again the display order.
  static const std::vector<std::string_view> args = {"command", "pattern", "path", "content",
                                                     "old_str", "new_str", "query"};
  return args;
}

constexpr std::string_view kNoArgsScope = "⚠ 无法解析这次调用的实参 —— 卡上看不到将要执行的内容,请勿批准";

// One set serves both one_line and has_line_break, so a text labelled as one line holds none of
// the characters that a description has replaced.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x85:
    case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool has_line_break(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_line_break(base::utf8_decode(text, i))) return true;
  return false;
}

// The model's own description is one line on the card: its line breaks become spaces, so that it
// cannot lay out lines that read like the card's own (a forged scope, a second effect).
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::utf8_decode(text, i);
    if (is_line_break(c)) {
      // A run of breaks gives a single space: "a\r\nb" becomes "a b".
      if (out.empty() || out.back() != ' ') out += ' ';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string omission_marker(std::size_t count) {
  return "\n…(中间省略 " + std::to_string(count) + " 字)…\n";
}

// The last `n` characters of `text`.
std::string_view last_chars(std::string_view text, std::size_t total, std::size_t n) {
  // Needs total to be the character count of text and n to be no larger, or the unsigned
  // subtraction wraps.
  return text.substr(base::utf8_offset_of_char(text, total - n));
}

struct Cut {
  std::string text;
  bool cut = false;
};

// At most `budget` characters: the head and the tail around an omission marker that counts
// what was left out, or the head alone when not even the marker fits.
Cut cut_text(std::string_view text, std::size_t budget) {
  const std::size_t total = base::utf8_count(text);
  if (total <= budget) return {std::string(text), false};
  // The marker is measured with the full count, which has at least as many digits as the count
  // finally printed, so the result cannot pass the budget. For 10000 characters and a budget of
  // 8000 the marker is reserved 18, leaving r = 7982: 3991 at each end and 2018 omitted. That
  // number is one digit shorter, so 7999 characters come out.
  const std::size_t marker_len = base::utf8_count(omission_marker(total));
  if (marker_len >= budget) return {std::string(base::utf8_first_chars(text, budget)), true};
  const std::size_t r = budget - marker_len;
  const std::size_t head = r / 2;
  std::string out(base::utf8_first_chars(text, head));
  out += omission_marker(total - r);
  out += last_chars(text, total, r - head);
  return {std::move(out), true};
}

// An empty argument still has an effect, so the card spells it out instead of showing a blank. For
// content the meaning depends on append: only a boolean true gives the append wording, while a
// missing or non-boolean value gives the clearing one.
std::string empty_text(const nlohmann::json& args, std::string_view name) {
  if (name == "content") {
    const auto it = args.find("append");
    if (it != args.end() && it->is_boolean() && it->get<bool>()) return "(空 —— 追加 0 字节,文件内容不变)";
    return "(空 —— 将把该文件内容清空,写入 0 字节)";
  }
  if (name == "new_str") return "(空 —— 将把匹配到的原文整段删除)";
  if (name == "old_str") return "(空 —— 未给出要被替换的原文)";
  return "(空 —— 该实参是空值)";
}

}  // namespace

std::optional<std::string> arg_preview_text(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(std::string(name));
  if (it == args.end() || it->is_null()) return std::nullopt;
  std::string text;
  if (it->is_boolean()) {
    text = it->get<bool>() ? "true" : "false";
  } else if (it->is_string()) {
    text = it->get<std::string>();
    if (name == "path")
      for (char& c : text)
        if (c == '\\') c = '/';
  } else {
    // Numbers, arrays and objects are shown as their JSON text.
    text = base::to_json_text(*it);
  }
  // Empty and missing differ: a missing or null argument has already returned none and is left off
  // the card, while an empty one gets a note.
  if (text.empty()) return empty_text(args, name);
  return text;
}

std::string single_line_preview(std::string_view name, std::string_view text) {
  // The count is of the whole text, even if the scope later shows it cut: "a\nb" under content
  // gives the label "content(共 3 字):" and a line feed.
  if (!has_line_break(text)) return std::string(name) + ": ";
  return std::string(name) + "(共 " + std::to_string(base::utf8_count(text)) + " 字):\n";
}

PermissionActionPreview action_preview(std::string_view tool_name, const nlohmann::json& subject) {
  const nlohmann::json* args = &subject;
  // A subject with an "args" key is a wrapper around the arguments; otherwise the subject itself
  // is read as the arguments. If the chosen value is not an object, every lookup below finds
  // nothing and the warning scope results.
  if (subject.is_object()) {
    const auto it = subject.find("args");
    if (it != subject.end()) args = &*it;
  }

  const ToolRule* rule = nullptr;
  for (const auto& r : tool_rules())
    if (r.name == tool_name) rule = &r;

  PermissionActionPreview p;
  std::optional<std::string> description;
  if (args->is_object()) {
    const auto it = args->find("description");
    if (it != args->end() && it->is_string()) {
      const auto trimmed = base::unicode_trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) description = one_line(trimmed);
    }
  }
  // The description replaces only the effect line; risk and scope are worked out without it. One
  // that is blank after trimming counts as absent.
  if (description) {
    p.effect = *description;
    p.effect_source = "model";
  } else {
    p.effect = rule ? std::string(rule->effect) : "执行 " + std::string(tool_name);
    p.effect_source = "linvo";
  }
  // A tool without a rule gets the higher class, not the lower.
  p.risk = rule ? std::string(rule->risk) : "R2";

  struct Entry {
    std::string_view name;
    std::string text;
    std::string label;
    std::size_t len = 0;
    std::size_t allowance = 0;
    bool open = true;
  };
  std::vector<Entry> entries;
  for (auto name : rule ? rule->args : other_tool_args())
    if (auto t = arg_preview_text(*args, name)) {
      Entry e;
      e.name = name;
      e.text = std::move(*t);
      entries.push_back(std::move(e));
    }

  if (entries.empty()) {
    p.scope = std::string(kNoArgsScope);
    return p;
  }
  // A lone argument is shown without a label and has the whole budget to itself.
  if (entries.size() == 1) {
    auto c = cut_text(entries[0].text, kScopeBudget);
    p.scope = std::move(c.text);
    p.scope_truncated = c.cut;
    return p;
  }

  // Every label is shown whole; the texts share what the labels and separators leave.
  std::size_t fixed = entries.size() - 1;
  for (auto& e : entries) {
    e.label = single_line_preview(e.name, e.text);
    e.len = base::utf8_count(e.text);
    fixed += base::utf8_count(e.label);
  }
  std::size_t budget = fixed >= kScopeBudget ? 0 : kScopeBudget - fixed;
  std::size_t open = entries.size();
  // Short texts are granted in full first, and what they leave unused goes to the longer ones.
  // With 100 characters for lengths 10, 200 and 300, the first share is 33: the 10 closes and
  // leaves 90 for two, the next share of 45 closes nothing, and both get 45.
  while (open > 0) {
    const std::size_t share = budget / open;
    bool closed_any = false;
    // share stays fixed during the pass while budget shrinks. Each closed text takes at most one
    // share, so budget cannot go below zero.
    for (auto& e : entries) {
      if (!e.open || e.len > share) continue;
      e.allowance = e.len;
      e.open = false;
      budget -= e.len;
      --open;
      closed_any = true;
    }
    // Must come before the division below, since the pass may have closed the last text and left
    // open at zero.
    if (closed_any) continue;
    const std::size_t each = budget / open;
    std::size_t extra = budget % open;
    for (auto& e : entries) {
      if (!e.open) continue;
      e.allowance = each + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
      // When fewer characters remain than open texts, those left without a share still show one
      // character.
      if (e.allowance == 0) e.allowance = 1;
      e.open = false;
    }
    open = 0;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto c = cut_text(entries[i].text, entries[i].allowance);
    if (i > 0) p.scope += '\n';
    p.scope += entries[i].label;
    p.scope += c.text;
    p.scope_truncated = p.scope_truncated || c.cut;
  }
  return p;
}

}  // namespace linvo::app::agent::permission
