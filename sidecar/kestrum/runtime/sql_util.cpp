#include "sidecar/kestrum/runtime/sql_util.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace kestrum::runtime {

linvo::base::Error sql_error(const linvo::base::SqliteConnection& conn, linvo::base::Error error) {
  const int code = conn.last_error_code();
  std::string name;
  switch (code) {
    case SQLITE_BUSY: name = "SQLITE_BUSY"; break;
    case SQLITE_LOCKED: name = "SQLITE_LOCKED"; break;
    case SQLITE_CONSTRAINT_UNIQUE: name = "SQLITE_CONSTRAINT_UNIQUE"; break;
    case SQLITE_CONSTRAINT_PRIMARYKEY: name = "SQLITE_CONSTRAINT_PRIMARYKEY"; break;
    default:
      if ((code & 0xFF) == SQLITE_BUSY) name = "SQLITE_BUSY";
      else if ((code & 0xFF) == SQLITE_LOCKED) name = "SQLITE_LOCKED";
      else name = "SQLITE_ERROR_" + std::to_string(code);
  }
  return linvo::base::make_error(name, error.text);
}

namespace {
void write_json(const nlohmann::json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ": ";
      write_json(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write_json(v[i], out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}
}  // namespace

std::string json_column_text(const nlohmann::json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

nlohmann::json parse_json_column(const std::optional<std::string>& text,
                                 const nlohmann::json& fallback) {
  if (!text) return fallback;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || v.is_null()) return fallback;
  return v;
}

linvo::base::Result<void> bind_opt(linvo::base::SqliteStatement& st, int index,
                                   const std::optional<std::string>& value) {
  return value ? st.bind(index, *value) : st.bind_null(index);
}

std::optional<std::string> column_opt(const linvo::base::SqliteStatement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_text(col);
}

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

std::string error_code(const std::string& error_text) {
  const auto colon = error_text.find(':');
  if (colon == std::string::npos) return "";
  const std::string code = error_text.substr(0, colon);
  for (char c : code)
    if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '_'))
      return "";
  return code;
}

std::string error_detail(const std::string& error_text) {
  const std::string code = error_code(error_text);
  return code.empty() ? error_text : error_text.substr(code.size() + 1);
}

bool is_retryable_persistence_error(const std::string& error_text) {
  const std::string code = error_code(error_text);
  if (code == "SQLITE_BUSY" || code == "SQLITE_LOCKED") return true;
  const std::string l = lower(error_text);
  return l.find("database is locked") != std::string::npos ||
         l.find("database table is locked") != std::string::npos ||
         l.find("database is busy") != std::string::npos;
}

bool is_unique_violation(const std::string& error_text) {
  if (error_code(error_text) == "SQLITE_CONSTRAINT_UNIQUE") return true;
  const std::string l = lower(error_text);
  return l.find("unique constraint failed") != std::string::npos ||
         (l.find("unique") != std::string::npos && l.find("violat") != std::string::npos) ||
         l.find("duplicate key") != std::string::npos;
}

}  // namespace kestrum::runtime
