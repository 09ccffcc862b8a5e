#pragma once
// Member codecs shared by the workbench records beyond those of the record layer.
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace linvo::app::records {

// A three-state member held as optional<optional<V>>: absent (outer unset), cleared by null
// (outer set, inner unset) or given a value. Register it as a defaulted member, so that an
// absent key leaves the outer optional unset.
template <class V, class Inner = base::Codec<V>>
struct ClearableCodec {
  using Holder = std::optional<std::optional<V>>;
  static std::string expected() { return Inner::expected(); }
  static base::JsonStatus from_value(const nlohmann::json& v, Holder& out) {
    if (v.is_null()) {
      out.emplace(std::nullopt);
      return {};
    }
    V inner{};
    LINVO_JSON_TRY(Inner::from_value(v, inner));
    out.emplace(std::move(inner));
    return {};
  }
  static base::JsonStatus from_text(base::JsonTextReader& r, Holder& out) {
    bool was_null = false;
    LINVO_JSON_TRY(r.take_null(was_null));
    if (was_null) {
      out.emplace(std::nullopt);
      return {};
    }
    V inner{};
    LINVO_JSON_TRY(Inner::from_text(r, inner));
    out.emplace(std::move(inner));
    return {};
  }
  static void write(base::JsonWriter& w, const Holder& v) {
    if (v && *v) {
      Inner::write(w, **v);
    } else {
      w.null();
    }
  }
  static nlohmann::json to_value(const Holder& v) {
    return v && *v ? Inner::to_value(**v) : nlohmann::json(nullptr);
  }
  static void rewrite_strings(Holder& v, std::string_view key, const base::StringRewrite& r) {
    if (v && *v) base::record_detail::rewrite_strings_of<Inner>(**v, key, r);
  }
};

// A string in double quotes as error texts quote users' strings: \" \\ \t \r \n \0, every other
// character that is not printable as \u{hex}, everything else (Chinese included) unchanged.
std::string debug_quoted(std::string_view s);

}  // namespace linvo::app::records
