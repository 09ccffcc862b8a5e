#include "linvo_kestrum/line_json.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace linvo_kestrum {
namespace {

void append_u(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

void append_string(std::string& out, const std::string& s, bool ascii_only) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            if (c == 0x7f && !ascii_only) {
              out.push_back(static_cast<char>(c));
            } else {
              append_u(out, c);
            }
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = linvo::base::utf8_decode(s, i);
    if (!ascii_only) {
      out.append(s, start, i - start);
    } else if (cp >= 0x10000) {
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

template <class J>
void write(std::string& out, const J& v, bool ascii_only) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_string(out, it.key(), ascii_only);
      out += ": ";
      write(out, it.value(), ascii_only);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      write(out, x, ascii_only);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    append_string(out, v.template get_ref<const std::string&>(), ascii_only);
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string line_json(const nlohmann::json& value, bool ascii_only) {
  std::string out;
  write(out, value, ascii_only);
  return out;
}

std::string line_json(const nlohmann::ordered_json& value, bool ascii_only) {
  std::string out;
  write(out, value, ascii_only);
  return out;
}

}  // namespace linvo_kestrum
