/*
 * Asks the cloud whether a newer client or front-end bundle exists and answers through the
 * caller's Reply. Both checks run on the blocking pool, fetch a JSON object through cloud_get and
 * hand its error on unchanged. The client check ranks dotted versions to choose a gate, while the
 * front-end check compares whole numbers with the active bundle's record.
 */
#include "desktop/src/update/check.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/update/bundle.hpp"

namespace linvo::app::update {

using nlohmann::json;

// The names stand in the order of UpdateGate's enumerators. The span carries no values, so a new
// gate needs its name at the same position.
std::span<const std::string_view> enum_names(const UpdateGate*) {
  static constexpr std::array<std::string_view, 4> kNames = {"checking", "compatible", "available", "required"};
  return kNames;
}

const base::RecordMembers<UpdateNotice>& record_members(const UpdateNotice*) {
  using N = UpdateNotice;
  static const auto members = base::RecordMembers<N>("UpdateNotice")
                                  .defaulted("gate", &N::gate, base::Emit::always)
                                  .defaulted("current", &N::current, base::Emit::always)
                                  .optional("latest", &N::latest, base::Emit::always)
                                  .optional("download_url", &N::download_url, base::Emit::always)
                                  .defaulted("soft_notice_visible", &N::soft_notice_visible, base::Emit::always)
                                  .build();
  return members;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto number = [](std::string_view part) -> std::optional<std::uint64_t> {
    // The whole part must be digits that fit 64 bits: "12a" stops at the "a" and gives nothing, as
    // do an empty part and an overflow.
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    return v;
  };
  // Cuts the first part off `s`: "1.2" gives "1" and leaves "2", then gives "2" and leaves
  // nothing. An exhausted view keeps giving empty parts, which lets the shorter version be read as
  // padded with zeros.
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
  };
  // A label after "-" (or build data after "+") is not a further version number: "0.1.0-beta.2"
  // is 0.1.0 in its numbers, and a pre-release of it, older than 0.1.0 itself.
  auto split = [](std::string_view v) {
    // Build data goes first because it may itself hold a "-": "1.0.0+a-b" has no label.
    v = v.substr(0, v.find('+'));
    auto dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1)};
  };
  auto [ca, la] = split(a);
  auto [cb, lb] = split(b);
  while (!ca.empty() || !cb.empty()) {
    // "1.2" equals "1.2.0" here, since the third round compares a missing part, 0, with 0.
    auto x = number(next(ca)).value_or(0), y = number(next(cb)).value_or(0);
    if (x != y) return x < y ? -1 : 1;
  }
  if (la.empty() != lb.empty()) return la.empty() ? 1 : -1;
  // Two labels: part by part, numbers by value and below words, words byte by byte; the label
  // that runs out first is the older.
  while (!la.empty() || !lb.empty()) {
    // "beta" is older than "beta.1", because its parts run out after the first round.
    if (la.empty() || lb.empty()) return la.empty() ? -1 : 1;
    auto pa = next(la), pb = next(lb);
    auto na = number(pa), nb = number(pb);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      // A number ranks below a word: "1.0.0-2" is older than "1.0.0-beta".
      return na ? -1 : 1;
    } else if (pa != pb) {
      return pa < pb ? -1 : 1;
    }
  }
  return 0;
}

// The minimum is tested before the latest version: 1.0.0 with minimum 1.1.0 and latest 1.2.0 is
// required, not available. Members that are missing or not text count as absent, so a reply
// without versions gives compatible.
UpdateNotice update_notice_from(const std::string& current, const json& reply, const std::optional<std::string>& dismissed) {
  UpdateNotice n;
  n.current = current;
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!reply.is_object() || !reply.contains(k) || !reply[k].is_string()) return std::nullopt;
    return reply[k].get<std::string>();
  };
  n.latest = text("latest");
  n.download_url = text("download_url");
  auto minimum = text("minimum");
  if (minimum && compare_versions(current, *minimum) < 0) {
    n.gate = UpdateGate::required;
  } else if (n.latest && compare_versions(current, *n.latest) < 0) {
    n.gate = UpdateGate::available;
  } else {
    n.gate = UpdateGate::compatible;
  }
  // The gate is available only when `latest` is set, so an absent `dismissed` differs from it and
  // the notice shows.
  n.soft_notice_visible = n.gate == UpdateGate::available && dismissed != n.latest;
  return n;
}

namespace {

base::Result<json> cloud_get(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(auto base_url, auth::cloud_default_server_url());
  LINVO_ASSIGN_OR_RETURN(auto client, auth::cloud_http_client());
  LINVO_ASSIGN_OR_RETURN(auto r, auth::cloud_request_send(*client, "GET", base_url + path, std::nullopt, std::nullopt));
  if (r.status < 200 || r.status > 299) return base::Error{"UPDATE_CHECK_BAD_REPLY:" + std::to_string(r.status)};
  auto v = base::parse_json(r.body);
  // A body that is not a JSON object fails with the same text as a bad status, so callers may rely
  // on an object.
  if (!v.ok() || !v->is_object()) return base::Error{"UPDATE_CHECK_BAD_REPLY:" + std::to_string(r.status)};
  return std::move(v.value());
}

}  // namespace

void check_update(shell::App& app, std::optional<std::string> dismissed, shell::Reply reply) {
  app.runtime().spawn_blocking([dismissed = std::move(dismissed), reply = std::move(reply)] {
    const std::string current = shell::client_version_text();
    auto v = cloud_get("/v1/client/update?channel=" + auth::url_component(shell::release_channel()) +
                       "&current=" + auth::url_component(current));
    if (!v) return reply(std::move(v).take_error());
    reply(shell::record_json(update_notice_from(current, *v, dismissed)));
  });
}

void fe_update_check(shell::App& app, shell::Reply reply) {
  // The task keeps a reference to `app`, which must therefore outlive it; the Reply moves into the
  // task.
  app.runtime().spawn_blocking([&app, reply = std::move(reply)] {
    auto v = cloud_get("/v1/frontend/latest?client_version=" + auth::url_component(shell::client_version_text()));
    if (!v) return reply(std::move(v).take_error());
    // Null stands for no usable installed bundle, whether the root cannot be resolved or no bundle
    // verifies.
    json current = nullptr;
    if (auto root = frontend_bundle_root(app.config())) {
      if (auto active = frontend_active_bundle_or_builtin(*root)) current = active->record.version;
    }
    if (!v->contains("version") || !(*v)["version"].is_number_unsigned())
      return reply(base::Error{"UPDATE_CHECK_BAD_REPLY:200"});
    const std::uint64_t latest = (*v)["version"].get<std::uint64_t>();
    // With no active bundle any published version counts as available; otherwise it must be
    // strictly higher than the active one.
    const bool available = current.is_null() || current.get<std::uint64_t>() < latest;
    reply(json{{"available", available}, {"current", current}, {"latest", latest}});
  });
}

}  // namespace linvo::app::update
