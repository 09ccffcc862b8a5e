#include "desktop/src/update/bundle.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"

#ifndef LINVO_FE_UPDATE_PUBKEY_DEFAULT
#define LINVO_FE_UPDATE_PUBKEY_DEFAULT "8b9306a0a9f865d95c6541a8f5f07e1c3c0624b696b86018c3ccb5dcf4ff866d"
#endif

namespace linvo::app {

namespace fs = std::filesystem;

const base::RecordSpec<ActivationRecord>& record_spec(const ActivationRecord*) {
  using R = ActivationRecord;
  static const auto members = base::RecordSpec<R>("ActivationRecord")
                                  .required("generation", &R::generation)
                                  .required("slot", &R::slot)
                                  .required("version", &R::version)
                                  .required("entry", &R::entry)
                                  .required("digest", &R::digest)
                                  .required("signature", &R::signature)
                                  .build();
  return members;
}

base::Result<fs::path> frontend_bundle_root(const AppConfig& config) {
  LINVO_ASSIGN_OR_RETURN(auto dir, app_data_dir(config));
  return dir / "frontend" / "bundles";
}

fs::path slot_dir_of(const fs::path& root, std::uint8_t slot) { return root / ("slot-" + std::to_string(slot)); }

fs::path activation_path_of(const fs::path& root, std::uint64_t generation) {
  return root / ("activation-" + std::to_string(generation) + ".json");
}

namespace {

// Walks `dir` without following links; collects the regular files by relative path.
base::Result<void> collect(const fs::path& dir, const std::string& prefix,
                           std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Error{"BUNDLE_READ_FAILED:" + prefix + ": " + ec.message()};
  for (const auto& e : it) {
    const std::string rel = prefix + e.path().filename().string();
    auto st = e.symlink_status(ec);
    if (ec) return base::Error{"BUNDLE_READ_FAILED:" + rel + ": " + ec.message()};
    if (fs::is_symlink(st)) return base::Error{"BUNDLE_SYMLINK:" + rel};
    if (fs::is_directory(st)) {
      LINVO_TRY(collect(e.path(), rel + "/", out));
    } else if (fs::is_regular_file(st)) {
      out.emplace_back(rel, e.path());
    } else {
      return base::Error{"BUNDLE_NOT_REGULAR:" + rel};
    }
  }
  return {};
}

std::optional<std::uint64_t> generation_of_name(const std::string& name) {
  static constexpr std::string_view kPrefix = "activation-", kSuffix = ".json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  std::string_view digits(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool is_plain_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

}  // namespace

base::Result<std::string> bundle_tree_digest(const fs::path& slot_dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  LINVO_TRY(collect(slot_dir, "", files));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string feed;
  for (const auto& [rel, path] : files) {
    base::ReadOptions o;
    o.no_final_link = true;
    auto content = base::read_file(path, o);
    if (!content) return base::Error{"BUNDLE_READ_FAILED:" + content.error()};
    feed += rel;
    feed.push_back('\0');
    feed += base::sha256_hex(*content);
    feed.push_back('\n');
  }
  return "sha256:" + base::sha256_hex(feed);
}

std::string bundle_signed_message(const ActivationRecord& r) {
  return "linvofe-bundle\nversion=" + std::to_string(r.version) + "\nentry=" + r.entry + "\ndigest=" + r.digest + "\n";
}

base::Result<std::string> frontend_update_pubkey() {
  const char* setting = std::getenv("LINVO_FE_UPDATE_PUBKEY");
  std::string_view hex = setting && *setting ? std::string_view(setting) : std::string_view(LINVO_FE_UPDATE_PUBKEY_DEFAULT);
  auto key = base::from_hex(hex);
  if (!key || key->size() != 32) return base::Error{"BUNDLE_PUBKEY_INVALID"};
  return *key;
}

base::Result<ActiveBundle> frontend_verify_active(const fs::path& root) {
  std::vector<std::pair<std::uint64_t, fs::path>> records;
  std::error_code ec;
  if (is_plain_dir(root)) {
    for (const auto& e : fs::directory_iterator(root, ec)) {
      auto g = generation_of_name(e.path().filename().string());
      if (g) records.emplace_back(*g, e.path());
    }
  }
  if (records.empty()) return base::Error{"NO_ACTIVE_FRONTEND"};
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::optional<ActivationRecord> active;
  for (const auto& [gen, path] : records) {
    base::ReadOptions o;
    o.no_final_link = true;
    o.max_bytes = 64 * 1024;
    auto text = base::read_file(path, o);
    if (!text) continue;
    auto rec = base::read_record_text<ActivationRecord>(*text);
    if (!rec || rec->generation != gen) continue;
    active = std::move(rec.value());
    break;
  }
  if (!active) return base::Error{"NO_VALID_ACTIVATION"};

  ActiveBundle out{*active, slot_dir_of(root, active->slot)};
  if (!is_plain_dir(out.slot_dir)) return base::Error{"BUNDLE_SLOT_MISSING:" + std::to_string(active->slot)};
  auto entry = frontend_bundle_entry_path_checked(active->entry);
  if (!entry) return base::Error{"BUNDLE_ENTRY_INVALID:" + entry.error()};
  auto entry_st = fs::symlink_status(out.slot_dir / *entry, ec);
  if (ec || !fs::is_regular_file(entry_st)) return base::Error{"BUNDLE_ENTRY_MISSING:" + active->entry};

  LINVO_ASSIGN_OR_RETURN(auto key, frontend_update_pubkey());
  auto sig = base::from_hex(active->signature);
  if (!sig || !base::ed25519_verify(key, bundle_signed_message(*active), *sig))
    return base::Error{"BUNDLE_SIGNATURE_INVALID"};

  LINVO_ASSIGN_OR_RETURN(auto digest, bundle_tree_digest(out.slot_dir));
  if (digest != active->digest) return base::Error{"BUNDLE_DIGEST_MISMATCH"};
  return out;
}

std::optional<ActiveBundle> frontend_active_bundle_or_builtin(const fs::path& root) {
  auto r = frontend_verify_active(root);
  if (r) return std::move(r.value());
  if (r.error() != "NO_ACTIVE_FRONTEND") {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kFrontendFallbackWarning.size()),
                 kFrontendFallbackWarning.data(), r.error().c_str());
  }
  return std::nullopt;
}

base::Result<std::string> frontend_bundle_entry_path_checked(std::string_view path) {
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::string("index.html");
  std::string_view rest = path.substr(start);
  // A drive or device prefix ("C:", "\\?\") makes the path absolute on Windows.
  if (rest.find('\\') == 0 || (rest.size() >= 2 && rest[1] == ':')) return base::Error{"relative path required"};
  std::vector<std::string_view> parts;
  bool first = true;
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view c = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (c.empty()) continue;
    if (c == "..") return base::Error{"path traversal is forbidden"};
    if (c == ".") {
      if (first) return base::Error{"path traversal is forbidden"};
      continue;
    }
    first = false;
    parts.push_back(c);
  }
  if (parts.empty()) return base::Error{"empty relative path"};
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

std::optional<std::string> frontend_bundle_entry_path(std::string_view path) {
  auto r = frontend_bundle_entry_path_checked(path);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

base::Result<nlohmann::json> fe_update_state(const AppConfig& config) {
  LINVO_ASSIGN_OR_RETURN(auto root, frontend_bundle_root(config));
  auto active = frontend_active_bundle_or_builtin(root);
  if (!active) return nlohmann::json{{"mode", "embedded"}};
  return nlohmann::json{{"mode", "active"}, {"bundleVersion", active->record.version}};
}

}  // namespace linvo::app
