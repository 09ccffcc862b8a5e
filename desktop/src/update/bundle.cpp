/*
 * Selects and verifies the front-end bundle to run from a root folder, where `slot-N` directories
 * hold the files and `activation-G.json` records say which slot, version and entry apply.
 * Verification takes the newest usable record and checks its slot and entry, then its signature,
 * then its version against earlier ones, and last the hash of the slot's whole tree. A success
 * raises the highest version remembered for that root in this process, which later verifications
 * compare against. One wrapper caches a success by the newest record's text, and another turns a
 * failure into the built-in front end.
 */
#include "desktop/src/update/bundle.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"

#ifndef LINVO_FE_UPDATE_PUBKEY_DEFAULT
// Used when the environment variable is unset or empty; a build can define its own value. It must
// be hex of exactly 32 bytes, or every verification that gets as far as the key fails.
#define LINVO_FE_UPDATE_PUBKEY_DEFAULT "8b9306a0a9f865d95c6541a8f5f07e1c3c0624b696b86018c3ccb5dcf4ff866d"
#endif

namespace linvo::app::update {

namespace fs = std::filesystem;

// The pointer argument is never read; its type alone selects this overload. The table is built
// once, on first use, and all seven members are required.
const base::RecordMembers<ActivationRecord>& record_members(const ActivationRecord*) {
  using R = ActivationRecord;
  static const auto members = base::RecordMembers<R>("ActivationRecord")
                                  .required("generation", &R::generation)
                                  .required("slot", &R::slot)
                                  .required("version", &R::version)
                                  .required("entry", &R::entry)
                                  .required("digest", &R::digest)
                                  .required("signature", &R::signature)
                                  .build();
  return members;
}

base::Result<fs::path> frontend_bundle_root(const shell::AppConfig& config) {
  LINVO_ASSIGN_OR_RETURN(auto dir, shell::app_data_dir(config));
  return dir / "frontend" / "bundles";
}

// `std::to_string` promotes the `uint8_t` to an integer, so slot 1 gives "slot-1" and not a
// control character.
fs::path slot_dir_of(const fs::path& root, std::uint8_t slot) { return root / ("slot-" + std::to_string(slot)); }

// `generation_of_name` parses this form back, so the two must change together.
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
    // Reads the entry's own status without following a link, which is what lets the next check see
    // links at all.
    auto st = e.symlink_status(ec);
    if (ec) return base::Error{"BUNDLE_READ_FAILED:" + rel + ": " + ec.message()};
    if (fs::is_symlink(st)) return base::Error{"BUNDLE_SYMLINK:" + rel};
    if (fs::is_directory(st)) {
      // The separator is "/" on every platform, so the relative paths, and the digest made from
      // them, do not depend on where the bundle is read.
      LINVO_TRY(collect(e.path(), rel + "/", out));
    } else if (fs::is_regular_file(st)) {
      out.emplace_back(rel, e.path());
    } else {
      // Sockets, devices and the like fail the walk instead of being skipped, since a skipped
      // entry would be in the slot without counting in its digest.
      return base::Error{"BUNDLE_NOT_REGULAR:" + rel};
    }
  }
  return {};
}

// Gives the generation in a record's file name, or none for any other name: "activation-12.json"
// gives 12, while "activation-.json" is exactly prefix plus suffix long and is refused by the size
// test.
std::optional<std::uint64_t> generation_of_name(const std::string& name) {
  static constexpr std::string_view kPrefix = "activation-", kSuffix = ".json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  std::string_view digits(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits must be used up to the end, so "12a" is refused, as is a number too large for 64
  // bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The highest version this process has activated from each bundle root.
std::mutex g_activated_mu;
// Callers must hold `g_activated_mu` for as long as they use the map.
std::map<fs::path, std::uint64_t>& activated_versions() {
  static std::map<fs::path, std::uint64_t> m;
  return m;
}
// Gives 0 for a root with nothing activated yet, which rules out no version.
std::uint64_t highest_activated(const fs::path& root) {
  std::lock_guard lk(g_activated_mu);
  auto it = activated_versions().find(root);
  return it == activated_versions().end() ? 0 : it->second;
}
void note_activated(const fs::path& root, std::uint64_t version) {
  std::lock_guard lk(g_activated_mu);
  auto& v = activated_versions()[root];
  v = std::max(v, version);
}

// A link to a directory does not count, and neither does a path that is missing or cannot be
// examined.
bool is_plain_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

}  // namespace

namespace {

// The hex SHA-256 of every regular file of the slot by relative path.
base::Result<std::map<std::string, std::string>> tree_hashes(const fs::path& slot_dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  LINVO_TRY(collect(slot_dir, "", files));
  std::map<std::string, std::string> out;
  for (const auto& [rel, path] : files) {
    base::ReadOptions o;
    o.no_final_link = true;
    auto content = base::read_file(path, o);
    if (!content) return base::Error{"BUNDLE_READ_FAILED:" + content.error()};
    out.emplace(rel, base::sha256_hex(*content));
  }
  return out;
}

// Hashes one "path NUL hash newline" entry per file. A path cannot contain a NUL and the hashes
// have a fixed length, so two different trees cannot give the same feed. Empty directories leave
// no trace in it.
std::string digest_of(const std::map<std::string, std::string>& hashes) {
  std::string feed;
  for (const auto& [rel, hash] : hashes) {  // byte order of the paths
    feed += rel;
    feed.push_back('\0');
    feed += hash;
    feed.push_back('\n');
  }
  return "sha256:" + base::sha256_hex(feed);
}

}  // namespace

base::Result<std::string> bundle_tree_digest(const fs::path& slot_dir) {
  LINVO_ASSIGN_OR_RETURN(auto hashes, tree_hashes(slot_dir));
  return digest_of(hashes);
}

// The signature covers version, entry and digest, but not generation or slot, so it stays valid
// when the same bundle is activated again in another slot. Changing any byte here, the last
// newline included, invalidates the existing signatures.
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

// Only the newest usable record is a candidate: if it fails a later check, the error is returned
// and no older record is tried. The cheap checks come before the hashing of the tree.
base::Result<ActiveBundle> frontend_verify_active(const fs::path& root) {
  std::vector<std::pair<std::uint64_t, fs::path>> records;
  std::error_code ec;
  if (is_plain_dir(root)) {
    for (const auto& e : fs::directory_iterator(root, ec)) {
      auto g = generation_of_name(e.path().filename().string());
      if (g) records.emplace_back(*g, e.path());
    }
  }
  // `frontend_active_bundle_or_builtin` compares this exact text to tell "nothing installed" from
  // a real failure.
  if (records.empty()) return base::Error{"NO_ACTIVE_FRONTEND"};
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ActivationRecord> valid;  // newest first
  for (const auto& [gen, path] : records) {
    base::ReadOptions o;
    o.no_final_link = true;
    o.max_bytes = 64 * 1024;
    auto text = base::read_file(path, o);
    // Records that cannot be read or parsed are passed over. So is one whose content disagrees
    // with its name: if activation-7.json says generation 6, the next lower generation becomes the
    // candidate.
    if (!text) continue;
    auto rec = base::read_record_text<ActivationRecord>(*text);
    if (!rec || rec->generation != gen) continue;
    valid.push_back(std::move(rec.value()));
  }
  if (valid.empty()) return base::Error{"NO_VALID_ACTIVATION"};
  std::optional<ActivationRecord> active = valid.front();

  ActiveBundle out{*active, slot_dir_of(root, active->slot)};
  if (!is_plain_dir(out.slot_dir)) return base::Error{"BUNDLE_SLOT_MISSING:" + std::to_string(active->slot)};
  // The cleaned path serves only to find the file; the record keeps the entry as written, because
  // that spelling is what was signed.
  auto entry = frontend_bundle_entry_path_checked(active->entry);
  if (!entry) return base::Error{"BUNDLE_ENTRY_INVALID:" + entry.error()};
  auto entry_st = fs::symlink_status(out.slot_dir / *entry, ec);
  if (ec || !fs::is_regular_file(entry_st)) return base::Error{"BUNDLE_ENTRY_MISSING:" + active->entry};

  LINVO_ASSIGN_OR_RETURN(auto key, frontend_update_pubkey());
  auto signed_by_key = [&key](const ActivationRecord& r) {
    auto sig = base::from_hex(r.signature);
    return sig && base::ed25519_verify(key, bundle_signed_message(r), *sig);
  };
  if (!signed_by_key(*active)) return base::Error{"BUNDLE_SIGNATURE_INVALID"};

  // Never back to an older front end: every record is signed for good, so an old one published
  // again under a new generation would otherwise be taken.
  std::uint64_t highest = highest_activated(root);
  // Older records raise the limit only if their own signature holds, so an unsigned file with a
  // huge version cannot block updates. With a signed version 5 among them, an active version 3 is
  // refused, while an equal version 5 passes.
  for (std::size_t i = 1; i < valid.size(); ++i)
    if (valid[i].version > highest && signed_by_key(valid[i])) highest = valid[i].version;
  if (active->version < highest)
    return base::Error{"BUNDLE_VERSION_ROLLBACK:version=" + std::to_string(active->version) +
                       ",highest=" + std::to_string(highest)};

  // The digest is part of the signed message, so this match ties the files on disk to the key.
  LINVO_ASSIGN_OR_RETURN(out.file_hashes, tree_hashes(out.slot_dir));
  if (digest_of(out.file_hashes) != active->digest) return base::Error{"BUNDLE_DIGEST_MISMATCH"};
  // Noted only after every check has passed, so a bundle that fails cannot raise the limit for
  // later ones.
  note_activated(root, active->version);
  return out;
}

// Returns the earlier result, with the file hashes taken then, while the newest record's text is
// unchanged; the slot is not read again on such a hit.
base::Result<ActiveBundle> frontend_verify_active_once(const fs::path& root) {
  // The newest record file's text tells whether the cached verification still stands.
  std::optional<std::string> newest;
  std::uint64_t newest_gen = 0;
  std::error_code ec;
  if (is_plain_dir(root)) {
    for (const auto& e : fs::directory_iterator(root, ec)) {
      auto g = generation_of_name(e.path().filename().string());
      if (!g || (newest && *g < newest_gen)) continue;
      base::ReadOptions o;
      o.no_final_link = true;
      o.max_bytes = 64 * 1024;
      auto text = base::read_file(e.path(), o);
      newest_gen = *g;
      newest = text ? std::move(text.value()) : std::string();
    }
  }
  struct Cached {
    fs::path root;
    std::string record_text;
    ActiveBundle bundle;
  };
  static std::mutex mu;
  static std::vector<Cached> cache;
  // The lock is released before the verification, so hashing does not hold up other callers. Two
  // threads may then verify the same root at once, and the later one replaces the entry.
  if (newest) {
    std::lock_guard lk(mu);
    for (const auto& c : cache)
      if (c.root == root && c.record_text == *newest) return c.bundle;
  }
  auto verified = frontend_verify_active(root);
  // Failures are not cached, so the next call tries again.
  if (!verified || !newest) return verified;
  std::lock_guard lk(mu);
  // Keeps one entry per root, so the cache does not grow with each update.
  std::erase_if(cache, [&](const Cached& c) { return c.root == root; });
  cache.push_back(Cached{root, *newest, *verified});
  return verified;
}

std::optional<ActiveBundle> frontend_active_bundle_or_builtin(const fs::path& root) {
  auto r = frontend_verify_active(root);
  if (r) return std::move(r.value());
  // Having no records is a normal state and stays silent; every other failure is reported before
  // falling back.
  if (r.error() != "NO_ACTIVE_FRONTEND") {
    base::diagnostic_line(std::string(kFrontendFallbackWarning) + r.error());
  }
  return std::nullopt;
}

// Turns a request path into a clean relative one: "//assets//./app.js" gives "assets/app.js", and
// an empty path or only slashes gives "index.html". Any ".." component is refused, even where it
// would stay inside the bundle, as in "a/../b".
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
      // A "." is dropped further on but refused as the first component, so "./x" fails while
      // "a/./x" gives "a/x".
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

// Runs the full verification on each call, not the cached one. "embedded" is reported both when
// nothing is installed and when the installed bundle fails its checks.
base::Result<nlohmann::json> fe_update_state(const shell::AppConfig& config) {
  LINVO_ASSIGN_OR_RETURN(auto root, frontend_bundle_root(config));
  auto active = frontend_active_bundle_or_builtin(root);
  if (!active) return nlohmann::json{{"mode", "embedded"}};
  return nlohmann::json{{"mode", "active"}, {"bundleVersion", active->record.version}};
}

}  // namespace linvo::app::update
