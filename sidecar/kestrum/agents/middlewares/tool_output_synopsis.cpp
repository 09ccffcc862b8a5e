/*
 * Describes a tool's output by its kind, structure and sample items, and lays the result out as a
 * preview that names the file holding the full text. The function build tries the recognizers in a
 * fixed order, from empty, oversized and binary-like text through JSON, XML, tables, YAML and code
 * to plain prose. Each try_ function returns nothing to pass the text on, and the first that
 * accepts it wins. Both entry points repair invalid UTF-8 first, because the text is measured and
 * cut by character.
 */
#include "sidecar/kestrum/agents/middlewares/tool_output_synopsis.hpp"

#include <expat.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace {

using OrderedJson = nlohmann::ordered_json;
using linvo::base::Regex;
using linvo::base::utf8_count;
using linvo::base::utf8_first_chars;

std::size_t chars(const std::string& s) { return utf8_count(s); }
// Counts characters, so a multi-byte one is never split. The early return also keeps total - n
// from wrapping around in unsigned arithmetic.
std::string last_chars(const std::string& s, std::size_t n) {
  const std::size_t total = chars(s);
  if (n >= total) return s;
  return s.substr(linvo::base::utf8_offset_of_char(s, total - n));
}
std::string chars_from(const std::string& s, std::size_t from) { return s.substr(linvo::base::utf8_offset_of_char(s, from)); }

// The dots count towards the limit: 100 characters with n = 80 become 77 plus "...". With n from 1
// to 3 a longer text becomes the dots alone, and the max keeps n - 3 from turning into a huge
// unsigned value.
std::string clip(const std::string& s, long long n) {
  if (n <= 0) return "";
  if (chars(s) <= static_cast<std::size_t>(n)) return s;
  return first_chars(s, static_cast<std::size_t>(std::max(0LL, n - 3))) + "...";
}

// Whitespace is collapsed before clipping, so line breaks and indentation don't use up the limit.
// After the replacement only single spaces can stand at the ends, which is all the trim looks for.
std::string one_line(const std::string& s, long long n) {
  static const Regex& ws = Regex::fixed("\\s+");
  std::string t = ws.replace_all(s, " ");
  const auto b = t.find_first_not_of(' ');
  t = b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(' ') - b + 1);
  return clip(t, n);
}

std::string type_name(const OrderedJson& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  if (v.is_number()) return "number";
  return "string";
}

// Text is clipped before quoting, so a huge string is not escaped in full, and again afterwards
// because quotes and escapes lengthen it: 80 plain characters become 82 with quotes and are cut to
// 77 plus "...", losing the closing quote. Booleans and null are written in Python style.
std::string short_value(const OrderedJson& v) {
  if (v.is_string()) return clip(OrderedJson(clip(v.get<std::string>(), 80)).dump(-1, ' ', false), 80);
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return clip(v.dump(), 80);
}

// Each side gets half the limit: 840 gives the first 420 and the last 420 characters. The
// separator comes on top, so the result can be 5 characters over the limit.
std::string head_tail(const std::string& s, long long limit) {
  if (limit <= 0) return "";
  if (chars(s) <= static_cast<std::size_t>(limit)) return s;
  const std::size_t half = static_cast<std::size_t>(std::max(1LL, limit / 2));
  return first_chars(s, half) + "\n...\n" + last_chars(s, half);
}

// Besides "\n" and "\r", this breaks at vertical tab, form feed, the ASCII separators 0x1c to 0x1e
// and the Unicode line breaks. A final break opens no extra line: "a\n" gives one line, "a\n\n"
// gives two and empty text gives none.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = linvo::base::utf8_decode(s, i);
    bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x85 ||
               c == 0x2028 || c == 0x2029;
    if (brk) {
      // Decoding has already moved i past the "\r", so this takes "\r\n" as one break.
      if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
      out.push_back(cur);
      cur.clear();
      pending = false;
    } else {
      cur.append(s, start, i - start);
      pending = true;
    }
  }
  if (pending) out.push_back(cur);
  return out;
}

// Items beyond the limit are left out without any mark.
std::string join(const std::vector<std::string>& v, const std::string& sep, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < limit; ++i) out += (i ? sep : "") + v[i];
  return out;
}

// An ordered_json object keeps insertion order, so these are the first keys as they stand in the
// document, not the first in the alphabet.
std::vector<std::string> keys_of(const OrderedJson& o, std::size_t limit) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end() && k.size() < limit; ++it) k.push_back(it.key());
  return k;
}

// ---- JSON ----

std::string shape(const OrderedJson& v, int depth) {
  // Two levels are shown and anything deeper becomes dots: [[1],2] gives array(len=2,
  // first=[array(len=1, first=[...]), number]). Objects list up to 12 keys, but their values are
  // not entered.
  if (depth >= 2) return "...";
  if (v.is_object()) {
    if (v.empty()) return "object(keys=0)";
    return "object(keys=" + std::to_string(v.size()) + ": " + join(keys_of(v, 12), ", ") + ")";
  }
  if (v.is_array()) {
    if (v.empty()) return "array(len=0)";
    std::vector<std::string> f;
    for (std::size_t i = 0; i < v.size() && i < 3; ++i) f.push_back(shape(v[i], depth + 1));
    return "array(len=" + std::to_string(v.size()) + ", first=[" + join(f, ", ") + "])";
  }
  return type_name(v);
}

// The test for bytes from 0x80 up keeps the answer the same in locales whose isalnum accepts such
// bytes.
bool ascii_identifier(const std::string& k) {
  if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A simple key gives $.user; any other is quoted as JSON, as in $["first name"], so that dots or
// spaces in it can't be taken for path syntax.
std::string member_path(const std::string& parent, const std::string& key) {
  return ascii_identifier(key) ? parent + "." + key : parent + "[" + OrderedJson(key).dump(-1, ' ', false) + "]";
}

// Expects an object or an array: whatever is not an object is described as an array.
std::string describe(const OrderedJson& v) {
  if (v.is_object()) {
    std::string s = "object keys " + std::to_string(v.size());
    if (!v.empty()) s += "; keys " + join(keys_of(v, 12), ", ");
    return s;
  }
  std::string s = "array length " + std::to_string(v.size());
  if (!v.empty()) s += "; first item " + type_name(v[0]);
  return s;
}

// Goes depth first through the first 12 members of each object, scalars counted, down to four
// levels. An array is represented by its first item under "[]": {"rows":[{"tags":[1]}]} lists
// $.rows and then $.rows[].tags.
void container_paths(const OrderedJson& v, const std::string& path, int depth, std::vector<std::string>& out) {
  if (out.size() >= 24 || depth >= 4) return;
  if (v.is_object()) {
    std::size_t n = 0;
    for (auto it = v.begin(); it != v.end() && n < 12; ++it, ++n) {
      if (out.size() >= 24) return;
      if (!it->is_structured()) continue;
      const std::string p = member_path(path, it.key());
      out.push_back(p + ": " + describe(*it));
      container_paths(*it, p, depth + 1, out);
    }
  } else if (v.is_array() && !v.empty() && v[0].is_structured()) {
    container_paths(v[0], path + "[]", depth + 1, out);
  }
}

// Collects up to six leaf values, depth first, so one large early branch can use up all of them.
// Arrays contribute their first two items: {"a":[5,6,7]} gives "$.a[0]: 5" and "$.a[1]: 6".
void scalar_examples(const OrderedJson& v, const std::string& path, int depth, std::vector<std::string>& out) {
  if (out.size() >= 6 || depth >= 4) return;
  if (v.is_object()) {
    std::size_t n = 0;
    for (auto it = v.begin(); it != v.end() && n < 12 && out.size() < 6; ++it, ++n)
      scalar_examples(*it, path + "." + it.key(), depth + 1, out);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size() && i < 2 && out.size() < 6; ++i)
      scalar_examples(v[i], path + "[" + std::to_string(i) + "]", depth + 1, out);
  } else {
    out.push_back(path + ": " + short_value(v));
  }
}

// The end of the first JSON value at the start of `t`, by bracket matching outside strings.
std::optional<std::size_t> first_value_end(const std::string& t) {
  // Both bracket kinds share one counter, so mismatched pairs are left for the real parser to
  // reject. Scanning bytes works for UTF-8, because no byte of a multi-byte character equals a
  // quote or a bracket.
  int depth = 0;
  bool in_str = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_str) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  // The value is never closed, as in JSON that was cut short.
  return std::nullopt;
}

// Accepts an object or array at the start, even with other text after it: {"a":1} done is JSON
// with 4 trailing characters. A log line such as "[INFO] started" passes the bracket match but
// fails the parse, so it moves on to the next recognizer.
std::optional<ToolOutputSynopsis> try_json(const std::string& text) {
  const std::string t = trim(text);
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return std::nullopt;
  auto end = first_value_end(t);
  if (!end) return std::nullopt;
  OrderedJson v = OrderedJson::parse(t.substr(0, *end), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  const std::size_t trailing = chars(trim(t.substr(*end)));
  ToolOutputSynopsis s{"json", "JSON output", {}, {}, {}, ""};
  s.structure.push_back("shape: " + shape(v, 0));
  // The shape line is already in the list and counts towards the limit of 24, so at most 23 paths
  // follow.
  container_paths(v, "$", 0, s.structure);
  if (v.is_array() && !v.empty()) s.structure.push_back("first item type: " + type_name(v[0]));
  scalar_examples(v, "$", 0, s.notable_items);
  if (trailing) s.notable_items.push_back("Trailing non-JSON characters after first value: " + std::to_string(trailing));
  if (v.is_object()) {
    s.summary.push_back("JSON object with " + std::to_string(v.size()) + " top-level keys.");
    s.summary.push_back("Top-level keys: " + (v.empty() ? std::string("(none)") : join(keys_of(v, 12), ", ")));
  } else {
    s.summary.push_back("JSON array with " + std::to_string(v.size()) + " items.");
  }
  return s;
}

// ---- XML ----

struct XmlScan {
  // Kept here because the handlers receive only this struct, and one of them has to stop the
  // parser.
  XML_Parser parser = nullptr;
  int depth = 0;
  bool refused = false;
  std::string root;
  std::size_t root_attrs = 0;
  // Child tags in order of first appearance, which the map alone would lose by sorting them by
  // name.
  std::vector<std::string> order;
  std::map<std::string, std::size_t> counts;
};

// With namespaces on, the parser joins the namespace and the local name with the separator given
// at its creation. XML 1.0 does not allow that character in a document, so the split is
// unambiguous.
std::string xml_name(const char* n) {
  std::string s(n);
  const auto sep = s.find('\x01');
  if (sep == std::string::npos) return s;
  return "{" + s.substr(0, sep) + "}" + s.substr(sep + 1);
}

// The depth is read before it is raised: 0 is the root and 1 its direct children, the only
// elements counted. Attributes arrive as name and value pairs ended by null, hence the step of
// two.
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* x = static_cast<XmlScan*>(data);
  if (x->depth == 0) {
    x->root = xml_name(name);
    for (const XML_Char** a = attrs; *a; a += 2) ++x->root_attrs;
  } else if (x->depth == 1) {
    const std::string n = xml_name(name);
    if (!x->counts.count(n)) x->order.push_back(n);
    ++x->counts[n];
  }
  ++x->depth;
}
void XMLCALL on_end(void* data, const XML_Char*) { --static_cast<XmlScan*>(data)->depth; }
// The first entity declaration ends the parse for good, so entities that expand into one another
// are never expanded; try_xml then rejects the document.
void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                            const XML_Char*, const XML_Char*) {
  auto* x = static_cast<XmlScan*>(data);
  x->refused = true;
  XML_StopParser(x->parser, XML_FALSE);
}
// The returned value is zero, which the parser takes as a failure, so the document is rejected and
// nothing external is loaded.
int XMLCALL on_external_ref(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

// Unlike JSON, the whole trimmed text must be one well-formed document; loose HTML with unclosed
// tags falls through to the later recognizers.
std::optional<ToolOutputSynopsis> try_xml(const std::string& text) {
  const std::string t = trim(text);
  if (t.empty() || t[0] != '<') return std::nullopt;
  XmlScan x;
  x.parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (!x.parser) return std::nullopt;
  XML_SetUserData(x.parser, &x);
  XML_SetElementHandler(x.parser, on_start, on_end);
  XML_SetEntityDeclHandler(x.parser, on_entity_decl);
  XML_SetExternalEntityRefHandler(x.parser, on_external_ref);
  XML_SetParamEntityParsing(x.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The cast to int can't overflow, because build turns away texts above 5,000,000 bytes before
  // this is called.
  const auto status = XML_Parse(x.parser, t.data(), static_cast<int>(t.size()), XML_TRUE);
  // The names in x are copies, so they stay valid after the parser is freed.
  XML_ParserFree(x.parser);
  if (status != XML_STATUS_OK || x.refused || x.root.empty()) return std::nullopt;
  ToolOutputSynopsis s{"xml", "XML output", {}, {}, {}, ""};
  s.structure.push_back("root tag: " + x.root);
  s.structure.push_back("root attributes: " + std::to_string(x.root_attrs));
  std::vector<std::string> tags = x.order;
  // Most frequent tags come first; the stable sort keeps tags with equal counts in document order.
  std::stable_sort(tags.begin(), tags.end(), [&](const auto& a, const auto& b) { return x.counts[a] > x.counts[b]; });
  for (std::size_t i = 0; i < tags.size() && i < 12; ++i) s.structure.push_back(tags[i] + ": " + std::to_string(x.counts[tags[i]]));
  s.summary.push_back("XML document with root tag " + x.root + ".");
  return s;
}

// ---- tables ----

std::vector<std::vector<std::string>> parse_rows(const std::string& text, char delim) {
  // A quote opens a quoted cell only at the cell's start; elsewhere it is an ordinary character.
  // Inside quotes, delimiters and line breaks belong to the cell and a doubled quote stands for
  // one: x,"a,""b""" gives the cells x and a,"b".
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') cell += '"', ++i;
        else quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"' && cell.empty()) {
      quoted = true;
      any = true;
    } else if (c == delim) {
      row.push_back(cell);
      cell.clear();
      any = true;
    } else if (c == '\n') {
      row.push_back(cell);
      rows.push_back(row);
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  // Adds a last row that has no line break after it. The flag also covers a row ending in a
  // delimiter, so "a," still gives two cells.
  if (any || !cell.empty() || !row.empty()) {
    row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

// Only the first 50 lines are parsed to decide, which bounds the work on long outputs.
std::optional<ToolOutputSynopsis> try_table(const std::string& text, char delim) {
  const auto lines = split_lines(text);
  std::vector<std::string> head(lines.begin(), lines.begin() + static_cast<long>(std::min<std::size_t>(50, lines.size())));
  auto rows = parse_rows(join(head, "\n"), delim);
  std::vector<std::vector<std::string>> kept;
  for (auto& r : rows) {
    bool blank = true;
    for (auto& c : r)
      if (!trim(c).empty()) blank = false;
    if (!blank) kept.push_back(r);
  }
  if (kept.size() < 2 || kept[0].size() < 2) return std::nullopt;
  const std::size_t width = kept[0].size();
  std::size_t consistent = 0;
  for (std::size_t i = 1; i < kept.size() && i <= 10; ++i)
    if (kept[i].size() == width) ++consistent;
  // Five of the first ten rows after the header must have its width, so the smallest table
  // accepted is a header with five rows. This keeps a few lines of prose with commas from passing.
  if (consistent < 5) return std::nullopt;
  static const Regex& cell_re = Regex::fixed("^[A-Za-z0-9_][A-Za-z0-9_.\\-]*$");
  std::vector<std::string> cols;
  for (const auto& c : kept[0]) {
    // A blank right after the delimiter is typical of prose, as in "Hello, world", so such a
    // header is refused.
    if (!c.empty() && (c[0] == ' ' || c[0] == '\t')) return std::nullopt;
    const std::string t = trim(c);
    if (!cell_re.is_match(t)) return std::nullopt;
    cols.push_back(t);
  }
  // Counts over the whole text, not just the parsed lines, less one for the header. A quoted cell
  // that spans several lines adds one for each non-blank line.
  std::size_t nonblank = 0;
  for (const auto& l : lines)
    if (!trim(l).empty()) ++nonblank;
  const std::size_t data_rows = nonblank > 0 ? nonblank - 1 : 0;
  const bool tsv = delim == '\t';
  ToolOutputSynopsis s{tsv ? "tsv" : "csv", tsv ? "TSV table output" : "CSV table output", {}, {}, {}, ""};
  s.summary.push_back(std::string(tsv ? "TSV" : "CSV") + " table with " + std::to_string(data_rows) + " data rows and " +
                      std::to_string(width) + " columns.");
  s.structure.push_back("columns: " + join(cols, ", ", 18));
  std::vector<std::string> pairs;
  // The first data row may be shorter than the header, hence the check against its own size.
  for (std::size_t i = 0; i < cols.size() && i < 18 && i < kept[1].size(); ++i) pairs.push_back(cols[i] + "=" + clip(kept[1][i], 80));
  s.structure.push_back("first data row: " + (pairs.empty() ? std::string("(none)") : join(pairs, " | ")));
  return s;
}

// ---- code and YAML ----

bool looks_like_code(const std::string& text) {
  // A single matching line anywhere is enough, since the patterns are multiline. That is weak
  // evidence, so build asks only after the structured formats have declined.
  static const Regex& a = Regex::fixed("^\\s*(?:from\\s+\\S+\\s+import|import\\s+\\S+)", {.multiline = true});
  static const Regex& b =
      Regex::fixed("^\\s*(?:class|def|async\\s+def|function|export\\s+function)\\s+[A-Za-z_]\\w*", {.multiline = true});
  static const Regex& c = Regex::fixed(
      "^\\s*(?:package\\s+[A-Za-z_][\\w.]*|use\\s+[A-Za-z_][\\w:]*\\s*;|pub\\s+fn\\s+[A-Za-z_]\\w*\\s*\\(|fn\\s+[A-Za-z_]\\w*"
      "\\s*\\(|public\\s+class\\s+[A-Za-z_]\\w*)",
      {.multiline = true});
  return a.is_match(text) || b.is_match(text) || c.is_match(text);
}

std::optional<ToolOutputSynopsis> try_yaml(const std::string& text) {
  const std::string lead = text.substr(std::min(text.size(), text.find_first_not_of(" \t\r\n") == std::string::npos
                                                                  ? text.size()
                                                                  : text.find_first_not_of(" \t\r\n")));
  // A leading "---" is enough to go straight to the parser. Without it, the text must not look
  // like code and needs three "key: value" lines among its first 80.
  if (lead.rfind("---", 0) != 0) {
    if (looks_like_code(text)) return std::nullopt;
    static const Regex& kv = Regex::fixed("^\\s*([A-Za-z_][A-Za-z0-9_.\\-]*):\\s*\\S");
    const auto lines = split_lines(text);
    int counted = 0;
    for (std::size_t i = 0; i < lines.size() && i < 80; ++i) {
      auto m = kv.find(lines[i]);
      if (!m) continue;
      const std::string key(*m->group(lines[i], 1));
      bool upper = true;
      for (char ch : key)
        if (std::islower(static_cast<unsigned char>(ch))) upper = false;
      // Keys without lower-case letters or an underscore look like log levels: "ERROR: disk full"
      // is not counted, while "DB_HOST: local" is.
      if (upper && key.find('_') == std::string::npos) continue;
      ++counted;
    }
    if (counted < 3) return std::nullopt;
  }
  if (chars(text) > 500000) return std::nullopt;
  auto parsed = config::parse_yaml(text);
  if (!parsed.ok()) return std::nullopt;
  const OrderedJson& v = *parsed;
  if (!v.is_object() && !v.is_array()) return std::nullopt;
  // A mapping whose values are all text is refused, because headers and notes such as "Subject:
  // hello" parse as YAML too. One number, boolean, null, list or nested mapping is enough to keep
  // it.
  if (v.is_object() && !v.empty()) {
    bool all_text = true;
    for (const auto& [k, x] : v.items())
      if (!x.is_string()) all_text = false;
    if (all_text) return std::nullopt;
  }
  ToolOutputSynopsis s{"yaml", "YAML output", {}, {}, {}, ""};
  if (v.is_object()) {
    s.summary.push_back("YAML object with " + std::to_string(v.size()) + " top-level keys.");
    s.summary.push_back("Top-level keys: " + join(keys_of(v, 12), ", "));
    std::size_t n = 0;
    for (auto it = v.begin(); it != v.end() && n < 12; ++it, ++n) s.structure.push_back(it.key() + ": " + type_name(*it));
  } else {
    s.summary.push_back("YAML array with " + std::to_string(v.size()) + " items.");
    if (!v.empty()) s.structure.push_back("first item type: " + type_name(v[0]));
  }
  return s;
}

// Lines are trimmed first, so indented methods are found as well. The line count covers the whole
// text, while at most 12 imports and 24 symbols are listed.
ToolOutputSynopsis code_synopsis(const std::string& text) {
  static const Regex& imp = Regex::fixed("^(?:from\\s+(\\S+)\\s+import|import\\s+(\\S+))");
  static const Regex& sym = Regex::fixed("^(class|def|async\\s+def|function|export\\s+function|pub\\s+fn|fn)\\s+([A-Za-z_]\\w*)");
  const auto lines = split_lines(text);
  std::vector<std::string> imports, symbols;
  for (const auto& raw : lines) {
    const std::string l = trim(raw);
    if (auto m = imp.find(l)) {
      // Only one of the two groups takes part in a match: "from os import path" fills the first
      // with os, "import sys" the second with sys.
      auto g = m->group(l, 1) ? m->group(l, 1) : m->group(l, 2);
      imports.push_back(one_line(std::string(*g), 160));
    } else if (auto m2 = sym.find(l)) {
      symbols.push_back(one_line(std::string(*m2->group(l, 1)) + " " + std::string(*m2->group(l, 2)), 180));
    }
  }
  ToolOutputSynopsis s{"code", "Code-like output", {}, {}, {}, ""};
  s.summary.push_back("Code-like text with " + std::to_string(lines.size()) + " lines.");
  s.structure.push_back("line count: " + std::to_string(lines.size()));
  if (!imports.empty()) s.structure.push_back("imports: " + join(imports, ", ", 12));
  for (std::size_t i = 0; i < symbols.size() && i < 24; ++i) s.notable_items.push_back(symbols[i]);
  return s;
}

// A header is a Markdown heading or a line of at least seven capitals, digits, spaces and a few
// signs: "RESULTS" qualifies, "NOTES:" with six does not. Repeated headers are listed once, and
// the search ends at 16.
ToolOutputSynopsis prose_synopsis(const std::string& text, const std::string& tool, bool excerpts) {
  static const Regex& md = Regex::fixed("^#{1,6}\\s");
  static const Regex& caps = Regex::fixed("^[A-Z0-9][A-Z0-9\\s:_\\-]{6,}$");
  const auto lines = split_lines(text);
  std::vector<std::string> headers;
  std::set<std::string> seen;
  for (const auto& raw : lines) {
    if (headers.size() >= 16) break;
    const std::string l = trim(raw);
    if (l.empty() || !(md.is_match(l) || caps.is_match(l))) continue;
    const std::string h = one_line(l, 160);
    if (seen.insert(h).second) headers.push_back(h);
  }
  std::size_t words = 0;
  {
    static const Regex& w = Regex::fixed("\\S+");
    words = w.find_all(text).size();
  }
  ToolOutputSynopsis s{"text", "Text output", {}, {}, {}, ""};
  s.summary.push_back("Text output" + (tool.empty() ? std::string() : " from " + tool) + " with " +
                      std::to_string(chars(text)) + " characters, " + std::to_string(words) + " words, and " +
                      std::to_string(lines.size()) + " lines.");
  s.summary.push_back("Detected section headers: " + (headers.empty() ? std::string("none detected") : join(headers, " | ")) + ".");
  if (excerpts) {
    const std::string open = one_line(first_chars(text, 420), 420);
    s.summary.push_back("Opening excerpt: " + (open.empty() ? std::string("(empty)") : open));
    const std::size_t n = chars(text);
    // The closing excerpt never overlaps the opening one: with 500 characters it starts at 420 and
    // holds 80, with 1000 it starts at 580 and holds 420.
    if (n > 420) s.summary.push_back("Closing excerpt: " + one_line(chars_from(text, std::max<std::size_t>(420, n - 420)), 420));
  }
  return s;
}

ToolOutputSynopsis build(const std::string& text, const std::string& tool, bool excerpts) {
  if (text.empty()) return {"unknown", "Empty output", {"The tool returned an empty string."}, {}, {}, ""};
  const std::size_t n = chars(text);
  // This limit is in bytes, while the count reported is in characters. The sample set here reaches
  // the preview in place of one cut to the caller's sizes.
  if (text.size() > 5000000) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(text.size()) / 1024.0 / 1024.0);
    return {"unknown", "Oversized output",
            {"The output has " + std::to_string(n) + " characters (" + mb + " MB). Parsing skipped due to size limit."},
            {}, {}, head_tail(text, 840)};
  }
  // Looks at the first 1000 characters for control characters other than line breaks and tabs;
  // more than one in twenty means binary, so 50 of 1000 pass and 51 do not. A NUL anywhere in the
  // text is enough by itself.
  std::size_t control = 0, seen = 0;
  bool nul = text.find('\0') != std::string::npos;
  for (std::size_t i = 0; i < text.size() && seen < 1000; ++seen) {
    const char32_t c = linvo::base::utf8_decode(text, i);
    if (c < 32 && c != '\n' && c != '\r' && c != '\t') ++control;
  }
  if (nul || (seen > 0 && control * 20 > seen))
    return {"unknown", "Binary-like output",
            {"The output has " + std::to_string(n) + " characters and includes non-text control bytes."}, {}, {},
            head_tail(text, 840)};
  if (auto s = try_json(text)) return *s;
  if (auto s = try_xml(text)) return *s;
  // Tabs are tried before commas, so tab-separated rows with commas inside their cells are read as
  // TSV.
  if (text.find('\t') != std::string::npos)
    if (auto s = try_table(text, '\t')) return *s;
  if (text.find(',') != std::string::npos)
    if (auto s = try_table(text, ',')) return *s;
  if (auto s = try_yaml(text)) return *s;
  if (looks_like_code(text)) return code_synopsis(text);
  return prose_synopsis(text, tool, excerpts);
}

}  // namespace

// Excerpts are always included here, because ordinary text gets no raw sample in this form.
ToolOutputSynopsis build_tool_output_synopsis(const std::string& text, const std::string& tool_name) {
  const std::string t = linvo::base::utf8_valid(text) ? text : linvo::base::utf8_replace_invalid(text);
  return build(t, tool_name, true);
}

std::string render_tool_output_preview(const std::string& raw, const std::string& tool, const std::string& path,
                                       long long head, long long tail) {
  const std::string text = linvo::base::utf8_valid(raw) ? raw : linvo::base::utf8_replace_invalid(raw);
  // Negative sizes count as zero, which also keeps the later casts to unsigned from giving huge
  // values.
  head = std::max(0LL, head);
  tail = std::max(0LL, tail);
  const std::size_t n = chars(text);
  ToolOutputSynopsis s = build(text, tool, true);
  // Long prose is described again without excerpts, because the raw sample below already shows its
  // beginning and end.
  if (s.kind == "text" && head + tail > 0 && n > static_cast<std::size_t>(head + tail)) s = build(text, tool, false);
  std::vector<std::string> out;
  // The token figure is a rough estimate of four characters per token: 10000 characters give about
  // 2500.
  out.push_back("[Full " + tool + " output saved to " + path + " (" + std::to_string(n) + " chars, ~" +
                std::to_string(n / 4) + " tokens).]");
  out.push_back("[Preview kind: " + s.kind + ". This is a structured synopsis, not a raw head/tail truncation.]");
  out.push_back("");
  out.push_back(s.title + ":");
  for (const auto& l : s.summary) out.push_back("- " + l);
  if (!s.structure.empty()) {
    out.push_back("");
    out.push_back("Structure:");
    for (const auto& l : s.structure) out.push_back("- " + l);
  }
  if (!s.notable_items.empty()) {
    out.push_back("");
    out.push_back("Notable items:");
    for (const auto& l : s.notable_items) out.push_back("- " + l);
  }
  // Oversized and binary-like outputs bring their own sample, which is shown even when head and
  // tail are both zero.
  std::string sample = s.sample;
  if (sample.empty() && (head > 0 || tail > 0)) {
    if (n <= static_cast<std::size_t>(head + tail)) {
      sample = text;
    } else {
      std::string h, t;
      if (head > 0) {
        h = first_chars(text, static_cast<std::size_t>(head));
        // Cuts the head back to its last full line: the first 10 characters of "alpha\nbeta gamma"
        // leave "alpha". Without a line break, or with one only at the very start, the cut stays
        // in mid-line so that something is shown.
        const auto p = h.rfind('\n');
        if (p != std::string::npos && p > 0) h = h.substr(0, p);
      }
      if (tail > 0) {
        t = last_chars(text, static_cast<std::size_t>(tail));
        // Drops the partial first line of the tail: the last 8 characters of "one two\nthree"
        // leave "three". If the only line break is the final character, the tail is kept whole,
        // since nothing would remain after it.
        const auto p = t.find('\n');
        if (p != std::string::npos && p + 1 < t.size()) t = t.substr(p + 1);
      }
      sample = head > 0 && tail > 0 ? h + "\n...\n" + t : (head > 0 ? h : t);
    }
  }
  if (!sample.empty()) {
    out.push_back("");
    out.push_back("Raw sample (head + tail, clipped to head_chars / tail_chars):");
    out.push_back(sample);
  }
  out.push_back("");
  out.push_back("Access:");
  out.push_back("- Use read_file on " + path + " with start_line and end_line to inspect the raw output.");
  return join(out, "\n");
}

}  // namespace kestrum::agents::middlewares
