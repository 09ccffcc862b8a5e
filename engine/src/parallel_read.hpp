#pragma once
// Reading a large document on several threads.
//
// A document is cut just after a "</trans-unit>": no unit spans such a cut, and a scan of units
// that starts there finds what a scan of the whole text finds from there on (after a closer the
// unit scan starts afresh). Readers that look only inside units can therefore run on each piece
// at the same time and join their results in piece order. The cutting is internal to the engine;
// run_pieces also serves the program's other work that splits into independent pieces (the
// mechanical check's segments), so that all of it shares one set of threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace linvo::base {
class JsonWriter;
}

namespace linvo::engine {

// How many pieces a text of `bytes` bytes is read in: one for small texts, else a few per
// hardware thread, each of at least the minimum piece size.
std::size_t piece_count(std::size_t bytes);

// How many pieces `items` items of work are split in, each of at least `min_items`: one below
// two pieces' worth, else a few per hardware thread (a thread that the machine's other work
// slows down takes fewer of them, instead of holding up the end).
std::size_t pieces_of_at_least(std::size_t items, std::size_t min_items);

// Cuts `text` into at most `count` pieces of about equal size that cover it in order without gap
// or overlap; each piece but the last ends just after a "</trans-unit>". Fewer pieces come back
// when the text has fewer unit ends than cuts.
std::vector<std::string_view> cut_at_unit_ends(std::string_view text, std::size_t count);

// Runs fn(0) ... fn(n - 1) on the calling thread and on helper threads that live as long as the
// process (one per hardware thread beside the caller), each thread taking the next piece when it
// is done with one, and returns when all have ended. Calls may nest and may come from several
// threads at once.
// An exception thrown by a call is thrown again here (the one of the lowest index) once every
// call has ended.
void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn);

// The same, with `own` run first on the calling thread while the other threads start on the
// pieces: for work that must be done by the caller itself, such as a large allocation that the
// caller will free (memory taken on another thread may come from that thread's arena). An
// exception from `own` is thrown once every call has ended, before any of the pieces'.
void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn,
                const std::function<void()>& own);

// Appends to `out` the compact JSON text of a list of `n` elements, element i written by
// write_one(w, i) into a compact writer of its piece's own: the list is made in `pieces` pieces
// with run_pieces and joined, the same text one writer gives. Room for `then` more bytes, which
// the caller appends next, is reserved with it, so the list is copied once, into `out`.
void append_compact_list_in_pieces(std::string& out, std::size_t n, std::size_t pieces,
                                   const std::function<void(base::JsonWriter&, std::size_t)>& write_one,
                                   std::size_t then = 0);

// Where the helpers' share of the pieces runs. By default on threads of the engine's own that
// live as long as the process; a program with a pool for blocking work hands that pool over,
// `post` queueing one task on it (it may throw when the pool takes no more). The caller of
// run_pieces always works too, so a busy pool only slows a call, and a task that starts after
// its call ended does nothing. Returns a ticket: clear_piece_threads(ticket) goes back to the
// engine's own threads, unless another pool was handed over since.
using PostTask = std::function<void(std::function<void()>)>;
std::uint64_t use_piece_threads(PostTask post);
void clear_piece_threads(std::uint64_t ticket);

// Test hook: the minimum piece size, so that tests reach the several-piece road on small texts.
// Returns the size it replaces.
std::size_t TEST_set_min_piece_bytes(std::size_t bytes);

}  // namespace linvo::engine
