/*
 * Changes and measures the translation memory one language pair at a time, through SQL on a
 * connection the caller passes in. Pairs live in two parallel tables, tm with the source file on
 * the row itself, and tm_pair with its documents attached through tm_pair_source links. The
 * deleting and rebuilding methods each run in one immediate transaction and raise the language
 * pair's generation before they commit, so a reader sees new content and new generation together.
 * Registration writes several rows but opens no transaction itself. The statistics read only, and
 * count linked sources by an index walk that gives way to a join when the walk would not pay.
 */
#include "desktop/src/tm/maintenance.hpp"

#include "base/utf8.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;
using base::SqliteStatement;
using base::SqliteTransaction;
using base::SqliteTxMode;

namespace {

// The SQL must use ?1 for the source language and ?2 for the target language and no other
// parameter. Both may occur more than once in it, since numbered parameters are bound once.
Result<void> run_with_langs(TmConnection& conn, const char* sql, std::string_view src_lang,
                            std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  return st.run();
}

// The first call for a language pair inserts generation 1, and later ones add 1, so three calls
// give 3. Callers run it inside their own transaction, so that the new number is never visible
// without the change it stands for, or the change without the number.
Result<void> bump_generation(TmConnection& conn, std::string_view src_lang,
                             std::string_view tgt_lang) {
  return run_with_langs(conn,
                        "INSERT INTO tm_language_state(src_lang, tgt_lang, generation) "
                        "VALUES(?1, ?2, 1) ON CONFLICT(src_lang, tgt_lang) DO UPDATE SET "
                        "generation=generation+1",
                        src_lang, tgt_lang);
}

// Meant for a query whose single row is an aggregate. COUNT without GROUP BY gives a row even over
// no matches, so a missing row is an error here and not a zero.
Result<std::int64_t> count_with_langs(TmConnection& conn, const char* sql,
                                      std::string_view src_lang, std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return Error{"count returned no row"};
  return st.get_int64(0);
}

// Takes a statement whose parameters are already bound and leaves it reset whether or not a row
// was found. tm_rebuild_language_pair relies on this: it binds its id queries again for the next
// pair without resetting them first.
Result<std::int64_t> single_id(SqliteStatement& st) {
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) {
    st.reset();
    return Error{"row not found"};
  }
  // The id is read before the reset, because a reset statement no longer has a current row.
  auto id = st.get_int64(0);
  st.reset();
  return id;
}

// The number of sources the language pair's pairs are linked to (their tm_pair_source rows'
// distinct source ids), asked source by source: the links' index by source names each source id
// once, by a seek past the one before, and a source counts as soon as one of its first links is to
// a pair of the language pair (for most sources their first link). That reads a few rows per
// source, where the join reads every link of the pairs (some 0.4 s at 1M pairs). A source whose
// first links are all to other language pairs (the documents of a memory that holds both
// directions) could be read link by link to its end, 2.2 s where the join took 0.23 s: past
// kProbedLinks of them the join answers. None then, when the memory lacks the index (or reads an
// earlier layout through views) or holds a source id that is no integer: the join counts them.
Result<std::optional<std::int64_t>> linked_source_count(TmConnection& conn, std::string_view src_lang,
                                                        std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto second_layout, tm_has_pair_language_index(conn));
  if (!second_layout) return std::optional<std::int64_t>();
  // This check has to come before the statements below are prepared: SQLite refuses to prepare a
  // query whose INDEXED BY names an index that does not exist, and the caller would get an error
  // instead of falling back to the join.
  LINVO_ASSIGN_OR_RETURN(auto by_source, base::sqlite_query_int64(conn,
      "SELECT COUNT(*) FROM main.sqlite_master WHERE type='index' AND name='idx_tm_pair_source_source'"));
  if (by_source == 0) return std::optional<std::int64_t>();
  constexpr const char* kLinks = "FROM tm_pair_source INDEXED BY idx_tm_pair_source_source ";
  LINVO_ASSIGN_OR_RETURN(auto first, conn.prepare(std::string("SELECT source_id ") + kLinks + "ORDER BY source_id LIMIT 1"));
  // Each step seeks past all links of the source just handled. With links to sources 3, 3, 3 and
  // 7, `first` gives 3, `next` after 3 gives 7, and `next` after 7 gives no row, which ends the
  // walk.
  LINVO_ASSIGN_OR_RETURN(auto next, conn.prepare(std::string("SELECT source_id ") + kLinks +
                                                 "WHERE source_id>?1 ORDER BY source_id LIMIT 1"));
  // The source's first links, as many as are probed and one more: how many there are, and whether
  // one of them is to a pair of the language pair (a link to a pair that is gone is to none).
  constexpr std::int64_t kProbedLinks = 64;
  // The LEFT JOIN keeps a link whose pair is gone in the COUNT, but its language comparison is
  // NULL, which MAX skips. If every comparison is NULL, MAX is NULL too and COALESCE makes it 0,
  // meaning no hit.
  LINVO_ASSIGN_OR_RETURN(auto listed, conn.prepare(
      "SELECT COUNT(*), COALESCE(MAX(p.src_lang=?2 AND p.tgt_lang=?3), 0) FROM (SELECT pair_id FROM tm_pair_source "
      "INDEXED BY idx_tm_pair_source_source WHERE source_id=?1 LIMIT ?4) ps LEFT JOIN tm_pair p ON p.id=ps.pair_id"));
  LINVO_TRY(listed.bind(2, src_lang));
  LINVO_TRY(listed.bind(3, tgt_lang));
  // The one extra link tells a source that was read to its end from one that has more. Exactly 64
  // links without a hit give a count of 64, and the source is rightly left out; a count of 65
  // without a hit means the answer is still open. Parameters ?2 to ?4 stay bound across resets, so
  // the loop binds only ?1.
  LINVO_TRY(listed.bind(4, kProbedLinks + 1));
  // The walk's statements read one state of the memory, as the join's one statement did.
  LINVO_ASSIGN_OR_RETURN(auto snapshot, base::sqlite_read_snapshot(conn));
  std::int64_t count = 0;
  // Points to `first` for the smallest source id and to `next` from then on, so that one loop body
  // serves both. An empty link table ends the loop at once with a count of 0.
  SqliteStatement* ask = &first;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto row, ask->step());
    if (!row) break;
    // The index orders source ids of every kind: a real or a text among them is not read so.
    if (ask->column_type(0) != base::SqliteType::integer) return std::optional<std::int64_t>();
    // The id is copied out before the reset, since it is needed twice more: for the probe and for
    // the seek to the next source.
    const std::int64_t source = ask->column_int64(0);
    ask->reset();
    listed.reset();
    LINVO_TRY(listed.bind(1, source));
    LINVO_ASSIGN_OR_RETURN(auto probed, listed.step());
    if (!probed) return Error{"count returned no row"};
    // One hit among the probed links is enough, however many links the source has beyond them.
    if (listed.column_int64(1) != 0) {
      ++count;
    } else if (listed.column_int64(0) > kProbedLinks) {
      // The sources counted so far are dropped with this return. A partial count must not reach
      // the caller, which starts over with the join.
      listed.reset();
      return std::optional<std::int64_t>();
    }
    next.reset();
    LINVO_TRY(next.bind(1, source));
    ask = &next;
  }
  // Both statements are reset first, so that no read is still open on them when the snapshot is
  // committed. The snapshot may be empty, and then there is nothing to commit here.
  ask->reset();
  listed.reset();
  if (snapshot) LINVO_TRY(snapshot->commit());
  return std::optional<std::int64_t>(count);
}

}  // namespace

// Stores the eligibility twice: on the source as a whole, where the latest call for any language
// pair wins, and on the source's row for this language pair. Registering a path as eligible for
// one pair and then as ineligible for another leaves tm_source ineligible but the first pair's row
// eligible; tm_rebuild_sources goes by the row per pair. A caller that needs the writes to stand
// or fall together must hold a transaction around the call.
Result<void> tm_register_source(TmConnection& conn, std::string_view path,
                                std::string_view src_lang, std::string_view tgt_lang,
                                bool eligible) {
  const char* state = eligible ? "eligible" : "ineligible";
  {
    // On a known path only the eligibility and the time change. Its exists_state is kept, and
    // 'unknown' is written for a new row only.
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "INSERT INTO tm_source(canonical_path, exists_state, eligible_state) "
                          "VALUES(?1, 'unknown', ?2) ON CONFLICT(canonical_path) DO UPDATE SET "
                          "eligible_state=excluded.eligible_state, updated_at=unixepoch()"));
    LINVO_TRY(st.bind(1, path));
    LINVO_TRY(st.bind(2, state));
    LINVO_TRY(st.run());
  }
  // The id is queried by path because the upsert may have updated an existing row, and SQLite's
  // last insert rowid is not set by an update.
  LINVO_ASSIGN_OR_RETURN(auto sel, conn.prepare("SELECT id FROM tm_source WHERE canonical_path=?1"));
  LINVO_TRY(sel.bind(1, path));
  LINVO_ASSIGN_OR_RETURN(auto source_id, single_id(sel));
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang, "
                          "eligible_state) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(source_id, "
                          "src_lang, tgt_lang) DO UPDATE SET "
                          "eligible_state=excluded.eligible_state, updated_at=unixepoch()"));
    LINVO_TRY(st.bind(1, source_id));
    LINVO_TRY(st.bind(2, src_lang));
    LINVO_TRY(st.bind(3, tgt_lang));
    LINVO_TRY(st.bind(4, state));
    LINVO_TRY(st.run());
  }
  // Not bump_generation, because a registration also raises registry_revision, which deletions and
  // rebuilds leave alone.
  return run_with_langs(conn,
                        "INSERT INTO tm_language_state(src_lang, tgt_lang, generation, "
                        "registry_revision) VALUES(?1, ?2, 1, 1) ON CONFLICT(src_lang, tgt_lang) "
                        "DO UPDATE SET generation=generation+1, "
                        "registry_revision=registry_revision+1",
                        src_lang, tgt_lang);
}

// Removes one source's links in the language pair, then the pairs left without any link, then the
// source's rows in tm. The path may be a canonical path or an alias. An unknown path returns zero
// counts and leaves even the generation as it was.
Result<TmSourceDeletion> tm_delete_source_pairs(TmConnection& conn, std::string_view src_lang,
                                                std::string_view tgt_lang, std::string_view path) {
  // Immediate mode takes the write lock at the start, so no other connection can add or remove
  // links between the steps below.
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, SqliteTxMode::immediate));
  std::int64_t source_id = 0;
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "SELECT id FROM tm_source WHERE canonical_path=?1 OR id IN(SELECT "
                          "source_id FROM tm_source_alias WHERE alias_path=?1)"));
    LINVO_TRY(st.bind(1, path));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) {
      LINVO_TRY(tx.commit());
      return TmSourceDeletion{};
    }
    LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(0));
    source_id = id;
  }

  // The links this deletion removes, and through them the pairs it may orphan. Pairs that had no
  // link before the call are not this source's and stay.
  std::vector<std::int64_t> touched;
  {
    // RETURNING reports the pair ids while the links are being deleted; afterwards nothing would
    // tell which pairs this source had.
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "DELETE FROM tm_pair_source WHERE source_id=?1 AND pair_id IN(SELECT id "
                          "FROM tm_pair WHERE src_lang=?2 AND tgt_lang=?3) RETURNING pair_id"));
    LINVO_TRY(st.bind(1, source_id));
    LINVO_TRY(st.bind(2, src_lang));
    LINVO_TRY(st.bind(3, tgt_lang));
    for (;;) {
      LINVO_ASSIGN_OR_RETURN(auto more, st.step());
      if (!more) break;
      LINVO_ASSIGN_OR_RETURN(auto pid, st.get_int64(0));
      touched.push_back(pid);
    }
  }
  TmSourceDeletion gone;
  // A link is unique by pair and source, so with one source each pair id occurs once and the size
  // is the number of links removed.
  gone.links = touched.size();
  {
    // This works only after the links are gone, as the source's own link would otherwise keep each
    // pair alive. A pair linked to sources A and B survives the deletion of A, which then reports
    // one link and no pair for it.
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "DELETE FROM tm_pair WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM "
                          "tm_pair_source ps WHERE ps.pair_id=?1)"));
    for (std::int64_t pid : touched) {
      st.reset();
      LINVO_TRY(st.bind(1, pid));
      LINVO_TRY(st.run());
      // Adds 1 if the pair was deleted and 0 if another source still holds it. It has to be read
      // before the next statement that writes.
      gone.pairs += static_cast<std::uint64_t>(conn.changes());
    }
  }
  {
    // A row in tm names its file itself, so it is matched by path and not by link. These rows are
    // not part of the returned counts.
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "DELETE FROM tm WHERE src_lang=?1 AND tgt_lang=?2 AND source_file=?3"));
    LINVO_TRY(st.bind(1, src_lang));
    LINVO_TRY(st.bind(2, tgt_lang));
    LINVO_TRY(st.bind(3, path));
    LINVO_TRY(st.run());
  }
  // Raised for every known source, even if it had no links in this language pair.
  LINVO_TRY(bump_generation(conn, src_lang, tgt_lang));
  LINVO_TRY(tx.commit());
  return gone;
}

// The languages in the condition keep an id that belongs to another language pair from being
// deleted. Such an id, or one that does not exist, returns 0 and leaves the generation alone.
Result<std::uint64_t> tm_delete_pair_by_id(TmConnection& conn, std::string_view src_lang,
                                           std::string_view tgt_lang, std::int64_t id) {
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, SqliteTxMode::immediate));
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("DELETE FROM tm_pair WHERE id=?1 AND src_lang=?2 AND tgt_lang=?3"));
  LINVO_TRY(st.bind(1, id));
  LINVO_TRY(st.bind(2, src_lang));
  LINVO_TRY(st.bind(3, tgt_lang));
  LINVO_TRY(st.run());
  // Read before bump_generation, whose own write would replace the number of changes.
  const auto deleted = static_cast<std::uint64_t>(conn.changes());
  if (deleted > 0) LINVO_TRY(bump_generation(conn, src_lang, tgt_lang));
  LINVO_TRY(tx.commit());
  return deleted;
}

// Empties both tables for the language pair, while source registrations stay, so
// tm_rebuild_sources still lists the eligible documents afterwards. The generation rises even if
// there was nothing to delete.
Result<std::uint64_t> tm_clear_language_pair(TmConnection& conn, std::string_view src_lang,
                                             std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, SqliteTxMode::immediate));
  LINVO_TRY(run_with_langs(conn, "DELETE FROM tm_pair WHERE src_lang=?1 AND tgt_lang=?2", src_lang,
                        tgt_lang));
  // Taken between the two deletions, so the result counts the tm_pair rows alone.
  const auto deleted = static_cast<std::uint64_t>(conn.changes());
  LINVO_TRY(run_with_langs(conn, "DELETE FROM tm WHERE src_lang=?1 AND tgt_lang=?2", src_lang,
                        tgt_lang));
  LINVO_TRY(bump_generation(conn, src_lang, tgt_lang));
  LINVO_TRY(tx.commit());
  return deleted;
}

// Gives 0 for a language pair without a state row. Rows are created here with generation 1, so 0
// cannot be confused with the state after a first change.
Result<std::int64_t> tm_language_generation(TmConnection& conn, std::string_view src_lang,
                                            std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                        "SELECT generation FROM tm_language_state WHERE src_lang=?1 AND tgt_lang=?2"));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::int64_t{0};
  return st.get_int64(0);
}

// Lists a source if it is registered as eligible for the language pair or if a pair of it is still
// linked, so an ineligible source with old links is included. EXISTS, unlike a join, names a
// source once however many links it has.
Result<std::vector<std::string>> tm_rebuild_sources(TmConnection& conn, std::string_view src_lang,
                                                    std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                        "SELECT s.canonical_path FROM tm_source s WHERE "
                        "EXISTS(SELECT 1 FROM tm_source_language l WHERE l.source_id=s.id AND "
                        "l.src_lang=?1 AND l.tgt_lang=?2 AND l.eligible_state='eligible') OR "
                        "EXISTS(SELECT 1 FROM tm_pair_source ps JOIN tm_pair p ON p.id=ps.pair_id "
                        "WHERE ps.source_id=s.id AND p.src_lang=?1 AND p.tgt_lang=?2) "
                        "ORDER BY s.canonical_path ASC"));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  std::vector<std::string> out;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    LINVO_ASSIGN_OR_RETURN(auto path, st.get_text(0));
    out.push_back(std::move(path));
  }
  return out;
}

// Replaces the whole content of the language pair with the pairs of `docs`; an empty list leaves
// it empty. Any failure returns before the commit. The result counts the pairs taken from the
// documents, repeats included, so it can exceed the number of rows.
Result<std::uint64_t> tm_rebuild_language_pair(TmConnection& conn, std::string_view src_lang,
                                               std::string_view tgt_lang,
                                               const std::vector<TmRebuildDocument>& docs) {
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, SqliteTxMode::immediate));
  LINVO_TRY(run_with_langs(conn, "DELETE FROM tm WHERE src_lang=?1 AND tgt_lang=?2", src_lang,
                        tgt_lang));
  LINVO_TRY(run_with_langs(conn, "DELETE FROM tm_pair WHERE src_lang=?1 AND tgt_lang=?2", src_lang,
                        tgt_lang));
  // Seeds the counter if it is missing, so that the update below has a row to return. One number
  // then serves the whole rebuild: a fresh memory gets 1, a counter at 41 gives 42, and every row
  // written below carries it.
  LINVO_TRY(conn.exec("INSERT OR IGNORE INTO tm_meta(k, v) VALUES('seq', 0)"));
  LINVO_ASSIGN_OR_RETURN(auto seq, base::sqlite_query_int64(conn, "UPDATE tm_meta SET v=v+1 WHERE k='seq' RETURNING v"));

  // The language pair's old rows are gone by now, so a conflict comes from a pair repeated within
  // `docs`. A repeat raises use_count and takes over the raw text and the file of its latest
  // occurrence: a pair found in documents A and then B ends as one row with use_count 2 and file
  // B.
  LINVO_ASSIGN_OR_RETURN(auto up_legacy, conn.prepare(
                               "INSERT INTO tm(src_lang, tgt_lang, src_norm, src_raw, tgt, len, "
                               "created_seq, last_seen_seq, use_count, source_file) VALUES(?1, ?2, "
                               "?3, ?4, ?5, ?6, ?7, ?7, 1, ?8) ON CONFLICT(src_lang, tgt_lang, "
                               "src_norm, tgt) DO UPDATE SET last_seen_seq=excluded.last_seen_seq, "
                               "use_count=use_count+1, src_raw=excluded.src_raw, "
                               "source_file=excluded.source_file"));
  LINVO_ASSIGN_OR_RETURN(auto up_pair, conn.prepare(
                             "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, "
                             "created_seq, last_seen_seq, use_count) VALUES(?1, ?2, ?3, ?4, ?5, "
                             "?6, ?7, ?7, 1) ON CONFLICT(src_lang, tgt_lang, src_norm, tgt) DO "
                             "UPDATE SET last_seen_seq=excluded.last_seen_seq, "
                             "use_count=use_count+1, src_raw=excluded.src_raw"));
  LINVO_ASSIGN_OR_RETURN(auto up_source, conn.prepare(
                               "INSERT INTO tm_source(canonical_path) VALUES(?1) ON "
                               "CONFLICT(canonical_path) DO UPDATE SET updated_at=unixepoch()"));
  LINVO_ASSIGN_OR_RETURN(auto pair_id, conn.prepare(
                             "SELECT id FROM tm_pair WHERE src_lang=?1 AND tgt_lang=?2 AND "
                             "src_norm=?3 AND tgt=?4"));
  LINVO_ASSIGN_OR_RETURN(auto source_id, conn.prepare("SELECT id FROM tm_source WHERE canonical_path=?1"));
  // Makes the document eligible for this language pair even if it was registered as ineligible
  // before. The statement for tm_source above leaves its eligible_state untouched.
  LINVO_ASSIGN_OR_RETURN(auto up_lang, conn.prepare(
                             "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang, "
                             "eligible_state) VALUES(?1, ?2, ?3, 'eligible') ON "
                             "CONFLICT(source_id, src_lang, tgt_lang) DO UPDATE SET "
                             "eligible_state='eligible', updated_at=unixepoch()"));
  // A pair that occurs twice in one document keeps a single link, while one that occurs in two
  // documents gets a link to each.
  LINVO_ASSIGN_OR_RETURN(auto up_link, conn.prepare(
                             "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, "
                             "last_seen_seq) VALUES(?1, ?2, ?3, ?3) ON CONFLICT(pair_id, "
                             "source_id) DO UPDATE SET last_seen_seq=excluded.last_seen_seq"));

  std::uint64_t written = 0;
  for (const TmRebuildDocument& doc : docs) {
    // Pairs of a document with a blank path still go into both tables, but they get no source and
    // no link.
    const bool has_path = !base::unicode_trim(doc.path).empty();
    std::optional<std::int64_t> sid;  // the document's source id, looked up once
    for (const auto& [source, target] : doc.pairs) {
      const std::string_view src = base::unicode_trim(source);
      const std::string_view tgt = base::unicode_trim(target);
      if (src.empty() || tgt.empty()) continue;
      const std::string norm = tm_normalize_source(src);
      if (norm.empty()) continue;
      // Measured on the normalized text, not the raw one: "a   b" with three spaces is stored raw
      // as it is, normalized as "a b", and has length 3.
      const auto len = static_cast<std::int64_t>(base::utf8_count(norm));

      // The pair as both tables take it, ?1 to ?7.
      auto bind_pair = [&](base::SqliteStatement& up) -> base::Result<void> {
        // SQLite rejects a bind on a statement that has been stepped and not reset, so this comes
        // before the binds for each new pair.
        up.reset();
        LINVO_TRY(up.bind(1, src_lang));
        LINVO_TRY(up.bind(2, tgt_lang));
        LINVO_TRY(up.bind(3, norm));
        LINVO_TRY(up.bind(4, src));
        LINVO_TRY(up.bind(5, tgt));
        LINVO_TRY(up.bind(6, len));
        return up.bind(7, seq);
      };
      LINVO_TRY(bind_pair(up_legacy));
      LINVO_TRY(up_legacy.bind(8, std::string_view(doc.path)));
      LINVO_TRY(up_legacy.run());
      // Counts occurrences: the same pair met twice adds 2 here, though tm holds one row for it.
      ++written;

      LINVO_TRY(bind_pair(up_pair));
      LINVO_TRY(up_pair.run());

      if (!has_path) continue;
      // Done at the first usable pair and not per document, so a document whose pairs are all
      // blank leaves no source row behind.
      if (!sid) {
        up_source.reset();
        LINVO_TRY(up_source.bind(1, std::string_view(doc.path)));
        LINVO_TRY(up_source.run());
        LINVO_TRY(source_id.bind(1, std::string_view(doc.path)));
        LINVO_ASSIGN_OR_RETURN(auto id, single_id(source_id));
        sid = id;
        up_lang.reset();
        LINVO_TRY(up_lang.bind(1, *sid));
        LINVO_TRY(up_lang.bind(2, src_lang));
        LINVO_TRY(up_lang.bind(3, tgt_lang));
        LINVO_TRY(up_lang.run());
      }
      LINVO_TRY(pair_id.bind(1, src_lang));
      LINVO_TRY(pair_id.bind(2, tgt_lang));
      LINVO_TRY(pair_id.bind(3, norm));
      LINVO_TRY(pair_id.bind(4, tgt));
      // The upsert above has just written a row with this key, so a missing one is an error that
      // ends the rebuild. The id is queried because on a conflict the row is an older one.
      LINVO_ASSIGN_OR_RETURN(auto pid, single_id(pair_id));
      up_link.reset();
      LINVO_TRY(up_link.bind(1, pid));
      LINVO_TRY(up_link.bind(2, *sid));
      LINVO_TRY(up_link.bind(3, seq));
      LINVO_TRY(up_link.run());
    }
  }
  // Sets the rebuild time together with the generation, in the same transaction as the rows. This
  // also happens when no pair was written.
  LINVO_TRY(run_with_langs(conn,
                        "INSERT INTO tm_language_state(src_lang, tgt_lang, generation, "
                        "last_rebuilt_at) VALUES(?1, ?2, 1, unixepoch()) ON CONFLICT(src_lang, "
                        "tgt_lang) DO UPDATE SET generation=generation+1, "
                        "last_rebuilt_at=unixepoch()",
                        src_lang, tgt_lang));
  LINVO_TRY(tx.commit());
  return written;
}

// Gathers the figures for one language pair in separate queries; a failure in any of them fails
// the whole call, with no partial result.
Result<TmOverviewStats> tm_overview_stats(TmConnection& conn, std::string_view src_lang,
                                          std::string_view tgt_lang) {
  LINVO_TRY(tm_prepare_read(conn));
  TmOverviewStats o;
  LINVO_ASSIGN_OR_RETURN(auto pairs, count_with_langs(conn,
                                        "SELECT COUNT(*) FROM tm_pair WHERE src_lang=?1 AND "
                                        "tgt_lang=?2",
                                        src_lang, tgt_lang));
  LINVO_ASSIGN_OR_RETURN(auto regs, count_with_langs(conn,
                                       "SELECT COUNT(*) FROM tm_source_language WHERE src_lang=?1 "
                                       "AND tgt_lang=?2",
                                       src_lang, tgt_lang));
  LINVO_ASSIGN_OR_RETURN(auto counted, linked_source_count(conn, src_lang, tgt_lang));
  // The 0 is a placeholder: when the walk gave no count, the join below overwrites it. Both ways
  // count distinct source ids that have at least one link to a pair of the language pair, so the
  // figure does not depend on which one ran.
  std::int64_t linked = counted.value_or(0);
  if (!counted) {
    LINVO_ASSIGN_OR_RETURN(linked, count_with_langs(conn,
                                                    "SELECT COUNT(DISTINCT ps.source_id) FROM tm_pair_source "
                                                    "ps JOIN tm_pair p ON p.id=ps.pair_id WHERE "
                                                    "p.src_lang=?1 AND p.tgt_lang=?2",
                                                    src_lang, tgt_lang));
  }
  // Unlike the other counts, this one has no language condition and covers the sources of the
  // whole memory.
  LINVO_ASSIGN_OR_RETURN(auto missing, base::sqlite_query_int64(
                             conn, "SELECT COUNT(*) FROM tm_source WHERE exists_state='missing'"));
  o.pair_count = pairs;
  o.registered_sources = regs;
  o.linked_sources = linked;
  o.missing_sources = missing;
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
                          "SELECT generation, last_rebuilt_at FROM tm_language_state WHERE "
                          "src_lang=?1 AND tgt_lang=?2"));
    LINVO_TRY(st.bind(1, src_lang));
    LINVO_TRY(st.bind(2, tgt_lang));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    // Without a state row both fields keep their defaults. With one, the rebuild time can still be
    // null, since bump_generation and tm_register_source create rows without setting it.
    if (row) {
      LINVO_ASSIGN_OR_RETURN(auto gen, st.get_int64(0));
      LINVO_ASSIGN_OR_RETURN(auto rebuilt, st.get_optional_int64(1));
      o.generation = gen;
      o.last_rebuilt_at = rebuilt;
    }
  }
  {
    // Also a figure of the whole memory: the schema state is a single row with id 1. If the row is
    // absent, the field keeps its default.
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT migration_error FROM tm_schema_state WHERE id=1"));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (row) {
      LINVO_ASSIGN_OR_RETURN(auto err, st.get_optional_text(0));
      o.migration_error = std::move(err);
    }
  }
  return o;
}

}  // namespace linvo::app::tm
