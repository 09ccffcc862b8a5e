#include "desktop/src/replies/import_reply.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/json_narrow.hpp"

namespace linvo::app::replies {

using nlohmann::json;

namespace {

std::string trimmed_string_member(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return std::string(base::unicode_trim(it->get_ref<const std::string&>()));
}

std::vector<std::string> trimmed_string_list(const json& v, const char* key) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    std::string_view t = base::unicode_trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

}  // namespace

base::Result<ImportReply> parse_import_reply(std::string_view answer) {
  if (answer.find('{') == std::string_view::npos) return base::Error{kImportNoObject};
  // Only the object opened by the first "{" can be read: a longer candidate ending at a later
  // "}" carries trailing text, a shorter one is cut inside the object. So the balanced span is
  // the one candidate worth parsing, and a reply full of braces costs one parse.
  auto span = base::first_balanced_object(answer);
  if (!span) return base::Error{kImportUnclosed};
  json object;
  if (auto st = base::parse_json_into(*span, object); !st.ok()) {
    return base::Error{std::string(kImportParseFailed) + st.text()};
  }

  ImportReply out;
  if (auto it = object.find("rules"); it != object.end() && it->is_string()) out.rules = *it;
  auto terms = object.find("terms");
  if (terms == object.end() || !terms->is_array()) return out;
  for (const auto& e : *terms) {
    records::Term t;
    t.source = trimmed_string_member(e, "source");
    t.target = trimmed_string_member(e, "target");
    if (t.source.empty() || t.target.empty()) {
      ++out.dropped;
      continue;
    }
    t.forms = trimmed_string_list(e, "forms");
    bool listed = false;
    for (const auto& f : t.forms) listed = listed || ascii_case_equal(f, t.source);
    if (!listed) t.forms.insert(t.forms.begin(), t.source);
    t.targetForms = trimmed_string_list(e, "targetForms");
    if (e.is_object()) {
      if (auto note = e.find("note"); note != e.end() && note->is_string()) t.note = *note;
    }
    out.terms.push_back(std::move(t));
  }
  return out;
}

}  // namespace linvo::app::replies
