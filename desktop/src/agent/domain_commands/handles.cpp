/*
 * Decides whether a caller may use an artifact, draft or intake path, and gathers what the
 * commands need to know about it. Artifact and draft checks start from domain_caller_scope_check,
 * which finds the owning conversation; the later loads use that owner. A draft check also runs the
 * artifact check on the draft's source. Both read the rules, hashing the termbase and rulelib
 * trees into one fingerprint, so unreadable rules block the command even if it does not use the
 * hash. Database connections are opened per step and closed with their scope.
 */
#include "desktop/src/agent/domain_commands/handles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"

namespace linvo::app::agent::domain_commands {

namespace fs = std::filesystem;

namespace {

DomainOutcome<AgentDbConnection> connect(const fs::path& db_path) {
  auto c = agent_db_connect(db_path);
  if (!c.ok()) return domain_error_from_text(c.error());
  return std::move(c).value();
}

// The text is fixed for each kind and the id is bound as ?1, so a handle id never becomes part of
// the SQL.
constexpr std::string_view owner_query(HandleKind kind) {
  return kind == HandleKind::Artifact ? "SELECT conversation_id FROM artifact WHERE id=?1"
                                      : "SELECT conversation_id FROM draft WHERE id=?1";
}

constexpr std::string_view unknown_handle_message(HandleKind kind) {
  return kind == HandleKind::Artifact ? "未知 artifact_id" : "未知 draft_id";
}

// A file read whole; `vanished` tells a file that is gone from any other failure.
struct FileRead {
  std::string bytes;
  bool vanished = false;
  std::string error;
};

// A failed read may leave part of the contents in `bytes`, so callers must look at `error` first.
// An empty file gives empty bytes and no error.
FileRead read_whole(const fs::path& path) {
  FileRead r;
  // O_NOFOLLOW makes the open fail if the last path component has become a symbolic link since the
  // tree walk, which refuses links as well.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    r.vanished = errno == ENOENT;
    r.error = std::strerror(errno);
    return r;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; it is retried and not reported as a
      // failure.
      if (errno == EINTR) continue;
      r.error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// The path below `root` as text, or none when it does not lie there.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& root) {
  // Compares whole components, not characters: with root /a/t, the path /a/t/x/y.csv gives
  // "x/y.csv", while /a/t2/x.csv does not match. The root itself gives none.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  if (rel.empty()) return std::nullopt;
  return rel.string();
}

enum class DigestStep { Done, Vanished };

// Makes one attempt at the fingerprint: list both trees, then read each file listed. `hex` is set
// only on Done. Vanished means that a listed file was gone when opened, so the listing is stale
// and the caller must start over.
DomainOutcome<DigestStep> digest_once(const fs::path& termbase_root, const fs::path& rulelib_root,
                                      const std::function<void(int)>& after_listing, int attempt, std::string& hex) {
  std::vector<fs::path> files;
  LINVO_DOMAIN_TRY([[maybe_unused]] auto t, domain_asset_tree_walk(termbase_root, files));
  LINVO_DOMAIN_TRY([[maybe_unused]] auto r, domain_asset_tree_walk(rulelib_root, files));
  // Directory iteration has no fixed order. Without the sort, the same files could give a
  // different hash on each run.
  std::sort(files.begin(), files.end());
  // Runs between listing and reading, the gap in which a file can disappear, and receives the
  // attempt number, starting at 1. An empty function is skipped.
  if (after_listing) after_listing(attempt);
  std::string buffer;
  for (const auto& path : files) {
    std::string name;
    if (auto rel = relative_below(path, termbase_root)) {
      name = "termbases/" + *rel;
    } else if (auto rel2 = relative_below(path, rulelib_root)) {
      name = "rulelibs/" + *rel2;
    } else {
      return domain_error_new("RULES_UNREADABLE", "asset path escaped configured roots");
    }
    auto read = read_whole(path);
    if (read.vanished) return DigestStep::Vanished;
    if (!read.error.empty()) return domain_error_new("RULES_UNREADABLE", read.error);
    // Each file adds its prefixed name, a zero byte, its contents and a 0xFF byte. Names are
    // hashed too, so renaming a file changes the fingerprint even if its contents stay the same. A
    // path cannot contain a zero byte, so the name's end is clear.
    buffer.append(name);
    buffer.push_back('\0');
    buffer.append(read.bytes);
    buffer.push_back('\xFF');
  }
  hex = base::sha256_hex(buffer);
  return DigestStep::Done;
}

}  // namespace

// Returns the owning conversation's id, which callers use for all later loads. A handle with no
// row is CAPABILITY_DENIED, a failed query is STORE_ERROR.
DomainOutcome<std::string> domain_caller_scope_check(const fs::path& db_path, const Caller& caller, HandleKind kind,
                                                     std::string_view handle_id) {
  std::string owner;
  {
    LINVO_DOMAIN_TRY(auto conn, connect(db_path));
    auto row = base::sql::text(conn.sql(), owner_query(kind), handle_id);
    if (!row.ok()) return domain_error_new("STORE_ERROR", row.error());
    if (!row->has_value()) return domain_error_new("CAPABILITY_DENIED", unknown_handle_message(kind));
    owner = **row;
  }
  {
    LINVO_DOMAIN_TRY(auto conn, connect(db_path));
    auto live = store::intake_live_execution_exists(conn.sql(), owner);
    if (!live.ok()) return domain_error_from_text(live.error());
    // Tested before the caller is compared, so a handle whose conversation has no live execution
    // gets this refusal whoever asks.
    if (!*live) return domain_error_new("CALLER_SCOPE_DENIED", "句柄所属会话此刻没有本代活执行:" + owner);
  }
  // An empty caller skips only this comparison; the handle must still exist and its conversation
  // must be live. Calls through domain_dispatch always have a caller by now.
  if (caller && caller->conversation_id != owner)
    return domain_error_new("CALLER_SCOPE_DENIED", "句柄属会话 " + owner + ",调用方作用域是 " + caller->conversation_id);
  return owner;
}

DomainOutcome<Unit> domain_intake_grant(const fs::path& db_path, const Caller& caller, std::string_view intake_path) {
  if (!caller) return Unit{};
  const auto slash = intake_path.find('/');
  // The token is the first path segment: "tok/data/a.csv" gives "tok", and a path without a slash
  // is taken whole.
  const auto token = slash == std::string_view::npos ? intake_path : intake_path.substr(0, slash);
  LINVO_DOMAIN_TRY(auto conn, connect(db_path));
  auto grant = store::intake_grant_load(conn.sql(), store::IntakeGrantKey::Token, token);
  if (!grant.ok()) return domain_error_from_text(grant.error());
  // An unknown token is not refused at this step; only a grant that exists can be compared with
  // the caller.
  if (!grant->has_value()) return Unit{};
  const auto& g = **grant;
  if (g.conversation_id != caller->conversation_id)
    return domain_error_new("CALLER_SCOPE_DENIED",
                            "入境凭证属会话 " + g.conversation_id + ",调用方作用域是 " + caller->conversation_id);
  // One grant per execution: a token of another execution of the same conversation is not the
  // caller's to seal.
  if (g.execution_id != caller->execution_id)
    return domain_error_new("CALLER_SCOPE_DENIED",
                            "入境凭证属执行 " + g.execution_id + ",调用方作用域是执行 " + caller->execution_id);
  return Unit{};
}

DomainOutcome<ArtifactInput> domain_artifact_input(const McpServerState& state, const Caller& caller,
                                                   std::string_view artifact_id) {
  LINVO_DOMAIN_TRY(auto owner, domain_caller_scope_check(state.agent_db_path, caller, HandleKind::Artifact, artifact_id));
  auto record = store::artifact_load(state.agent_db_path, owner, artifact_id);
  if (!record.ok()) return domain_error_from_text(record.error());
  auto content = store::artifact_read_verified(*record);
  if (!content.ok()) return domain_error_from_text(content.error());
  ArtifactInput in;
  // The languages come from the first unit alone. Content that does not parse as units, or has
  // none, keeps "und" and is not an error here.
  in.src_lang = in.tgt_lang = "und";
  if (auto units = records::units_array_from_json(*content); units.ok() && !units->empty()) {
    in.src_lang = units->front().srcLang;
    in.tgt_lang = units->front().tgtLang;
  }
  LINVO_DOMAIN_TRY(in.rules_fingerprint, domain_rules_read(state));
  in.conversation_id = owner;
  in.handle_id = std::string(artifact_id);
  // An artifact has no revision counter here; its content hash serves as the handle's revision.
  in.handle_revision = in.content_hash = in.source_content_hash = record->content_hash;
  in.handle_kind = record->kind;
  in.mapping_revision = record->mapping_revision;
  in.complete = record->complete;
  // Must come after the reads through `record` above, since the move empties it.
  in.artifact = std::move(record).value();
  in.content = std::move(content).value();
  return in;
}

// Returns the owner's conversation id, not a revision. The revision is only compared, and only
// when `expected` is given: expected 3 against current 4 is REVISION_CONFLICT.
DomainOutcome<std::string> domain_draft_revision(const McpServerState& state, const Caller& caller,
                                                 std::string_view draft_id, std::optional<std::int64_t> expected) {
  LINVO_DOMAIN_TRY(auto owner, domain_caller_scope_check(state.agent_db_path, caller, HandleKind::Draft, draft_id));
  auto header = draft::draft_load_for_conversation(state.agent_db_path, owner, draft_id);
  if (!header.ok()) return domain_error_from_text(header.error());
  if (expected && *expected != header->current_revision)
    return domain_error_new("REVISION_CONFLICT", "draft_id=" + std::string(draft_id) +
                                                     " expected=" + std::to_string(*expected) +
                                                     " current=" + std::to_string(header->current_revision));
  // The loaded items are dropped; the call matters only because a draft whose items cannot be
  // loaded is refused.
  if (auto items = draft::draft_load_item_blobs(state.agent_db_path, owner, draft_id); !items.ok())
    return domain_error_from_text(items.error());
  std::optional<std::string> source;
  {
    LINVO_DOMAIN_TRY(auto conn, connect(state.agent_db_path));
    auto row = base::sql::text(conn.sql(), "SELECT source_artifact_id FROM draft WHERE id=?1", draft_id);
    if (!row.ok()) return domain_error_new("STORE_ERROR", row.error());
    source = *row;
  }
  // The source artifact goes through the full artifact check, so it must also belong to the
  // caller's conversation. A draft with no recorded source skips this.
  if (source) {
    LINVO_DOMAIN_TRY([[maybe_unused]] auto in, domain_artifact_input(state, caller, *source));
  }
  // The artifact check has already read the rules once if there is a source; for a draft without
  // one, this is the only read.
  LINVO_DOMAIN_TRY([[maybe_unused]] auto fp, domain_rules_read(state));
  return owner;
}

DomainOutcome<std::string> domain_rules_read(const McpServerState& state) {
  return domain_rules_fingerprint(state.termbase_root, state.rulelib_root);
}

DomainOutcome<std::string> domain_rules_fingerprint(const fs::path& termbase_root, const fs::path& rulelib_root,
                                                    const std::function<void(int)>& after_listing) {
  // Only a vanished file leads to a second attempt, with a fresh listing and an empty hash. Any
  // other error returns at once.
  constexpr int kAttempts = 2;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string hex;
    LINVO_DOMAIN_TRY(auto step, digest_once(termbase_root, rulelib_root, after_listing, attempt, hex));
    if (step == DigestStep::Done) return hex;
  }
  return domain_error_new("RULES_UNREADABLE", "an asset file vanished while the rules were read, twice");
}

// Appends to `out` without clearing it, which lets both roots and all subdirectories collect into
// one list. After an error the list may be partly filled.
DomainOutcome<Unit> domain_asset_tree_walk(const fs::path& root, std::vector<fs::path>& out) {
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return Unit{};
  fs::directory_iterator it(root, ec);
  if (ec) return domain_error_new("RULES_UNREADABLE", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return domain_error_new("RULES_UNREADABLE", ec.message());
    const auto path = it->path();
    const auto st = fs::symlink_status(path, ec);
    // Gone since the listing (an atomic write's temporary file): it is no longer part of the tree.
    if (ec == std::errc::no_such_file_or_directory) {
      ec.clear();
      continue;
    }
    if (ec) return domain_error_new("RULES_UNREADABLE", ec.message());
    // symlink_status does not follow links, so a link is seen as such and fails the whole walk
    // instead of leading outside the root or into a cycle.
    if (fs::is_symlink(st)) return domain_error_new("RULES_UNREADABLE", "asset tree contains a symbolic link");
    if (fs::is_directory(st)) {
      LINVO_DOMAIN_TRY([[maybe_unused]] auto u, domain_asset_tree_walk(path, out));
    } else {
      out.push_back(path);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // This check keeps a partial listing from passing as a complete one.
  if (ec) return domain_error_new("RULES_UNREADABLE", ec.message());
  return Unit{};
}

}  // namespace linvo::app::agent::domain_commands
