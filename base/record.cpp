/*
 * Splits a tagged record, from a parsed value or from text, into the index of its tag and the
 * unread members or elements that are left, for the chosen variant to read afterwards. Both
 * read_tagged overloads reset the output first and find the tag through tag_by_name. The object
 * form takes the tag wherever it stands among the members, the array form from the first element.
 * After a failure the output may hold part of the record.
 */
#include "base/record.hpp"

namespace linvo::base {

namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

JsonStatus tag_by_name(std::string_view s, const TagTable& table, std::size_t& out) {
  for (std::size_t k = 0; k < table.names.size(); ++k) {
    if (table.names[k] == s) {
      out = k;
      return {};
    }
  }
  return JsonStatus::fail(json_unknown_variant(s, table.names));
}

}  // namespace

JsonStatus read_tag_name(const json& v, const TagTable& table, std::size_t& out) {
  if (!v.is_string()) return JsonStatus::fail(json_invalid_type(describe_found(v), kVariantIdentifier));
  return tag_by_name(v.get_ref<const std::string&>(), table, out);
}

JsonStatus read_tagged(const json& v, const TagTable& table, TaggedParts& out) {
  out = TaggedParts{};
  if (v.is_object()) {
    bool have_tag = false;
    // A parsed object holds each key once, so there is no repeated tag to refuse here, unlike in
    // the text overload.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == table.key) {
        LINVO_JSON_TRY(read_tag_name(it.value(), table, out.tag));
        have_tag = true;
      } else {
        out.members.emplace_back(it.key(), it.value());
      }
    }
    if (!have_tag) return JsonStatus::fail(json_missing_field(table.key));
    return {};
  }
  if (v.is_array()) {
    if (v.empty()) return JsonStatus::fail(json_missing_field(table.key));
    LINVO_JSON_TRY(read_tag_name(v[0], table, out.tag));
    // read_variant_body chooses elements over members by this flag. With names a and b, ["b", 7]
    // gives tag 1 and the single element 7.
    out.positional = true;
    out.elements.assign(v.begin() + 1, v.end());
    return {};
  }
  return JsonStatus::fail(json_invalid_type(describe_found(v), table.expected));
}

JsonStatus read_tagged(JsonTextReader& r, const TagTable& table, TaggedParts& out) {
  out = TaggedParts{};
  auto read_tag = [&]() -> JsonStatus {
    std::string s;
    LINVO_JSON_TRY(r.read_string(s, kVariantIdentifier));
    // tag_by_name knows nothing of the reader, so its error needs the position added here.
    return r.fix_position(tag_by_name(s, table, out.tag));
  };
  return r.read_struct(
      table.expected,
      [&](JsonTextReader::Seq& seq) -> JsonStatus {
        bool has = false;
        LINVO_JSON_TRY(r.next_element(seq, has));
        if (!has) return JsonStatus::fail(json_missing_field(table.key));
        LINVO_JSON_TRY(read_tag());
        out.positional = true;
        for (;;) {
          LINVO_JSON_TRY(r.next_element(seq, has));
          if (!has) return {};
          json e;
          LINVO_JSON_TRY(r.read_value(e));
          out.elements.push_back(std::move(e));
        }
      },
      [&](JsonTextReader::Map& map) -> JsonStatus {
        bool have_tag = false;
        std::string key;
        for (;;) {
          bool has = false;
          LINVO_JSON_TRY(r.next_key(map, key, has));
          if (!has) break;
          if (key == table.key) {
            // Only a repeated tag is refused here; other repeated keys are all kept in members,
            // and read_members fails on those that name a member of the variant.
            if (have_tag) return JsonStatus::fail(json_duplicate_field(table.key));
            LINVO_JSON_TRY(r.value_colon());
            LINVO_JSON_TRY(read_tag());
            have_tag = true;
            continue;
          }
          LINVO_JSON_TRY(r.value_colon());
          json value;
          LINVO_JSON_TRY(r.read_value(value));
          out.members.emplace_back(key, std::move(value));
        }
        if (!have_tag) return JsonStatus::fail(json_missing_field(table.key));
        return {};
      });
}

}  // namespace linvo::base
