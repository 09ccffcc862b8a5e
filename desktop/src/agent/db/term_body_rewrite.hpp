#pragma once
// The one-time rewrite of the stored item bodies of term drafts, run by schema version 9.
//
// Items of term drafts stored before version 9 carry keys of an older scheme, and one revision
// may hold several items for the same term pair. The rewrite gives every item a key derived from
// its term pair, merges the items of a revision that share a key (unless one of them is
// superseded), and replaces the revision's draft_item rows by new rows whose bodies are new
// pinned sensitive_blob rows. The old bodies stay in sensitive_blob, no longer referenced.
//
// Bodies are handled as generic JSON values, so members outside the term-item record (such as
// "evidenceRefs") survive.
//
// The caller holds a BEGIN IMMEDIATE transaction on the connection and rolls it back whole when
// the rewrite fails; the draft_item guard triggers must be dropped while it runs.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// The item key of a term pair: SHA-256 (64 lowercase hex digits) of "v1", U+0000, the source
// normalised as a term key (trimmed, white-space runs folded to one space, lower-cased), U+0000,
// the target trimmed and folded the same way and brought to NFC (its letter case kept).
std::string term_item_key_v1(std::string_view source, std::string_view target);

enum class TermBodyRewrite {
  rewritten,        // the revision's rows were replaced
  no_rows,          // the revision has no readable row: nothing to do
  kept_purged,      // a body was purged: the revision is left as it was
  kept_body_missing // a row's body row does not exist: the revision is left as it was
};

struct TermBodyRewriteResult {
  TermBodyRewrite outcome = TermBodyRewrite::no_rows;
  // For the two kept outcomes: the stored item index of the row that stopped the rewrite.
  std::int64_t item_index = -1;
};

// Rewrites one revision of one term draft. Errors: "v9 blob 反序列化失败(draft=<id> rev=<n>
// idx=<i>): <reader's error>" for a body that is not JSON, otherwise the database's own text.
base::Result<TermBodyRewriteResult> draft_item_blob_rewrite_v9(base::SqliteConnection& conn,
                                                               std::string_view draft_id,
                                                               std::int64_t revision);

}  // namespace linvo::app::agent
