/*
 * Renders an in-memory JSON value as text under a layout chosen by the caller, in one recursive
 * walk that appends to a single string. Both public functions share one template, which makes a
 * writer for the call, starts it at depth 0 and returns the text, or the first error, with the
 * partial text dropped. Containers hand depth + 1 to their items, and line breaks and indentation
 * follow from that depth. Of the layout, the string helpers see only the ASCII flag and the number
 * helper sees nothing.
 */
#include "base/json_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

namespace linvo::base {

namespace {

// The shortest round-trip digits of a finite double, written with the decimal point where a
// reader of repr-style text expects it.
std::string repr_double(double v) {
  // Zero is settled first because the sign of -0.0 does not show in a comparison, only in signbit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' after the 'e' is stepped over.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // exp is the power of ten of the first digit. 0.00015 has digits "15" and exp -4: three zeros go
  // after "0.", giving "0.00015". 1500 has "15" and exp 3: two zeros fill up four places, giving
  // "1500.0". 12.5 has "125" and exp 1: the point goes after two digits.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp + 1) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(exp + 1) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char e[16];
  // At least two exponent digits are written, so 1e16 becomes "1e+16" and 1.5e-7 becomes
  // "1.5e-07".
  std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out + e;
}

void append_hex4(std::string& out, unsigned cp) {
  char b[16];  // room for any unsigned value, though callers pass at most 0xFFFF
  std::snprintf(b, sizeof b, "\\u%04x", cp);
  out += b;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as U+FFFD, one byte consumed.
unsigned next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. A stray continuation byte or a byte from 0xF8
  // up gets 0, and a sequence cut off by the end of the string is treated the same way.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Only the lead byte is consumed when a continuation byte is missing, so the byte that broke
    // the sequence is read again on its own: C3 41 gives U+FFFD and then "A".
    if ((cc >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Bytes written as they are: printable ASCII but the quote and the backslash, and with raw
// UTF-8 also DEL and every byte of a multi-byte sequence (an ill-formed one too).
bool plain_byte(unsigned char c, bool ascii_only) {
  if (c >= 0x80) return !ascii_only;
  if (c == 0x7f) return !ascii_only;
  return c >= 0x20 && c != '"' && c != '\\';
}

void append_string(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Runs of plain bytes go in one append: the strings are mostly prose.
    std::size_t run = i;
    while (run < s.size() && plain_byte(static_cast<unsigned char>(s[run]), ascii_only)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Escaping every character outside ASCII's printable range includes DEL.
          if (c < 0x20 || (c == 0x7f && ascii_only)) {
            append_hex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    if (!ascii_only) {
      std::size_t start = i;
      next_code_point(s, i);
      out.append(s.substr(start, i - start));
      continue;
    }
    unsigned cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_hex4(out, 0xD800 + (cp >> 10));
      append_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out.push_back('"');
}

template <class J>
class LayoutWriter {
 public:
  explicit LayoutWriter(const JsonLayout& l) : l_(l) {
    item_sep_ = l.item_separator;
    // A line break follows the separator when indenting, so ", " is cut to "," here to keep blanks
    // off the line ends.
    if (l.indent) {
      while (!item_sep_.empty() && item_sep_.back() == ' ') item_sep_.pop_back();
    }
  }

  Result<void> write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out_ += "null"; return {};
      case nlohmann::json::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return {};
      case nlohmann::json::value_t::number_integer: out_ += std::to_string(v.template get<std::int64_t>()); return {};
      case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(v.template get<std::uint64_t>()); return {};
      case nlohmann::json::value_t::number_float: return number(v.template get<double>());
      case nlohmann::json::value_t::string: append_string(out_, v.template get_ref<const std::string&>(), l_.ascii_only); return {};
      case nlohmann::json::value_t::array: return array(v, depth);
      case nlohmann::json::value_t::object: return object(v, depth);
      // Binary and discarded values end here, as JSON has no form for them.
      default: return Error{"JSON_LAYOUT:unsupported value"};
    }
  }

  std::string take() { return std::move(out_); }

 private:
  Result<void> number(double d) {
    if (std::isfinite(d)) {
      out_ += repr_double(d);
      return {};
    }
    if (!l_.allow_non_finite) return Error{"JSON_LAYOUT:Out of range float values are not JSON compliant"};
    out_ += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    return {};
  }

  void newline(int depth) {
    out_.push_back('\n');
    // Callers check that an indent is set. It must not be negative, as the product is cast to an
    // unsigned count; 0 gives line breaks without spaces.
    out_.append(static_cast<std::size_t>(*l_.indent * depth), ' ');
  }

  // Runs before an item, not after it, so no separator is left behind the last one. The first item
  // still gets its line break.
  void separator(bool first, int depth) {
    if (!first) out_ += item_sep_;
    if (l_.indent) newline(depth);
  }

  Result<void> array(const J& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return {};
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      separator(first, depth + 1);
      first = false;
      LINVO_TRY(write(e, depth + 1));
    }
    // The closing bracket lines up with the line that opened the array, one level less than the
    // items.
    if (l_.indent) newline(depth);
    out_.push_back(']');
    return {};
  }

  Result<void> object(const J& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return {};
    }
    // The pointers refer to keys and values inside v, which stays unchanged during the call, so
    // sorting moves pointers and copies no members.
    std::vector<std::pair<const std::string*, const J*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (l_.sort_keys) {
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, e] : items) {
      separator(first, depth + 1);
      first = false;
      append_string(out_, *k, l_.ascii_only);
      out_ += l_.key_separator;
      LINVO_TRY(write(*e, depth + 1));
    }
    if (l_.indent) newline(depth);
    out_.push_back('}');
    return {};
  }

  // Held by reference: the layout must outlive the writer, which write_any ensures by keeping the
  // writer local.
  const JsonLayout& l_;
  std::string item_sep_;
  std::string out_;
};

template <class J>
Result<std::string> write_any(const J& value, const JsonLayout& layout) {
  LayoutWriter<J> w(layout);
  LINVO_TRY(w.write(value, 0));
  return w.take();
}

}  // namespace

// Non-finite numbers stay allowed through the default of the struct, so a NaN in a document is
// written as NaN and does not fail.
JsonLayout document_layout() {
  JsonLayout l;
  l.item_separator = ",";
  l.key_separator = ": ";
  l.indent = 2;
  l.sort_keys = true;
  l.ascii_only = false;
  return l;
}

Result<std::string> write_json_layout(const nlohmann::ordered_json& value, const JsonLayout& layout) {
  return write_any(value, layout);
}

Result<std::string> write_json_layout(const nlohmann::json& value, const JsonLayout& layout) {
  return write_any(value, layout);
}

}  // namespace linvo::base
