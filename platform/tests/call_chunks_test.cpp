// The chunks of call arguments are kept until their body is whole, and a call whose chunks cannot
// be kept is refused from then on (its page then sends the arguments inline, or, past a bound of
// bytes, is answered as too large) instead of waiting.
#include "platform/call_chunks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using linvo::platform::CallChunks;
using Verdict = CallChunks::Verdict;
// Passed as the count of a chunk whose sender does not know the total yet. A later chunk of the
// same call can bring the real number, so the runner below must not take this value for a count.
constexpr std::size_t kMore = CallChunks::kMoreFollow;

// One step of a case: a chunk added (with the verdict it must get), or one of the other calls.
struct Step {
  // The kind decides how the other fields are read. The key names one call, such as "p/1", except
  // for keep_page, where it is the page alone, the part before the slash.
  enum Kind { add, joined, settled, keep_page, too_large, room, in_order } kind = add;
  std::string key;
  // For add these are the chunk's index, the count it claims and its size. For in_order, k is the
  // index to start from and n the number of chunks expected back; for room, bytes is the expected
  // answer.
  std::size_t k = 0, n = 0, bytes = 0;
  // Outside add this carries a yes or no: too_large for a refusal that must take effect, kept for
  // a body that must still be gathering. The runner ignores it for joined, settled, keep_page and
  // room.
  Verdict want = Verdict::kept;
};

// Indexes start at zero, so chunk("p/1", 2, 3, 5, Verdict::kept) is the last of three chunks, five
// bytes long.
Step chunk(std::string key, std::size_t k, std::size_t n, std::size_t bytes, Verdict want) {
  return {Step::add, std::move(key), k, n, bytes, want};
}
// For calls that give the runner nothing to compare: their effect shows only in the steps after
// them and in held_after.
Step other(Step::Kind kind, std::string key) { return {kind, std::move(key)}; }
// refuse_too_large(key) must refuse the call (too_large) or not (dropped).
Step too_large(std::string key, Verdict want) { return {Step::too_large, std::move(key), 0, 0, 0, want}; }
// room(key) must be `bytes`.
Step room(std::string key, std::size_t bytes) { return {Step::room, std::move(key), 0, 0, bytes}; }
// in_order(key, from) must answer `count` chunks, from index `from` on (their bytes tell it), and
// gathering(key) whether any body is being gathered (`gathering`).
Step in_order(std::string key, std::size_t from, std::size_t count, bool gathering) {
  return {Step::in_order, std::move(key), from, count, 0, gathering ? Verdict::kept : Verdict::dropped};
}

// Steps run in order against one object, so each depends on those before it in the same case and
// on none from another case.
struct Case {
  const char* name;
  std::vector<Step> steps;
  // Bytes still held after the last step. A whole body counts until it is joined, while dropped
  // and refused chunks add nothing: the first case sends four chunks of 5 and ends at 15.
  std::size_t held_after = 0;
};

TEST(CallChunks, EachCallIsJoinedOrRefusedNeverLeftWaiting) {
  // Small limits, so that a case shows each of them with a few bytes.
  const CallChunks::Limits limits{.bodies = 3, .body_bytes = 100, .all_bytes = 150};
  // The bounds are inclusive. With 90 bytes held, 70 more would make 160 and are too large, yet 59
  // and then 1 fill the 150 exactly. In the case on the cap of bodies, p/1 is fed again after p/2
  // and p/3 began, so p/4 pushes out p/2; what stays is 15 for p/1, 10 for p/3 and 5 for p/4,
  // hence 30.
  const std::vector<Case> cases = {
      {"chunks in any order make one body; a second copy of one is dropped",
       {chunk("p/1", 2, 3, 5, Verdict::kept), chunk("p/1", 0, 3, 5, Verdict::kept),
        chunk("p/1", 0, 3, 5, Verdict::dropped), chunk("p/1", 1, 3, 5, Verdict::whole)},
       15},
      {"a chunk of a body being joined opens no other body; after the join it is a new one",
       {chunk("p/1", 0, 2, 5, Verdict::kept), chunk("p/1", 1, 2, 5, Verdict::whole),
        chunk("p/1", 0, 2, 5, Verdict::dropped), other(Step::joined, "p/1"), chunk("p/1", 0, 2, 5, Verdict::kept)},
       5},
      {"a chunk that disagrees on the count refuses the call, and every later chunk of it",
       {chunk("p/1", 0, 3, 5, Verdict::kept), chunk("p/1", 1, 4, 5, Verdict::refused),
        chunk("p/1", 1, 3, 5, Verdict::refused), chunk("p/1", 2, 3, 5, Verdict::refused),
        chunk("p/2", 0, 1, 5, Verdict::whole)},
       5},
      {"a refused call sent inline is forgotten",
       {chunk("p/1", 0, 3, 5, Verdict::kept), chunk("p/1", 0, 2, 5, Verdict::refused),
        other(Step::settled, "p/1"), chunk("p/1", 0, 2, 5, Verdict::kept)},
       5},
      {"the chunks held without a gap are told from any index on, until the body is whole or gone",
       {in_order("p/1", 0, 0, false), chunk("p/1", 1, kMore, 5, Verdict::kept), in_order("p/1", 0, 0, true),
        in_order("p/1", 1, 1, true), chunk("p/1", 0, kMore, 5, Verdict::kept), in_order("p/1", 0, 2, true),
        chunk("p/1", 3, kMore, 5, Verdict::kept), in_order("p/1", 0, 2, true), in_order("p/1", 2, 0, true),
        in_order("p/1", 3, 1, true), chunk("p/1", 2, kMore, 5, Verdict::kept), in_order("p/1", 1, 3, true),
        chunk("p/1", 4, 5, 5, Verdict::whole), in_order("p/1", 0, 0, false), other(Step::joined, "p/1"),
        chunk("p/2", 0, 3, 5, Verdict::kept), in_order("p/2", 0, 1, true), chunk("p/2", 1, 2, 5, Verdict::refused),
        in_order("p/2", 0, 0, false)},
       0},
      {"past the cap of bodies the one fed longest ago is refused, not the one begun first",
       {chunk("p/1", 0, 3, 5, Verdict::kept), chunk("p/2", 0, 3, 5, Verdict::kept),
        chunk("p/3", 0, 3, 5, Verdict::kept), chunk("p/1", 1, 3, 5, Verdict::kept),
        chunk("p/4", 0, 3, 5, Verdict::kept), chunk("p/2", 1, 3, 5, Verdict::refused),
        chunk("p/1", 2, 3, 5, Verdict::whole), chunk("p/3", 1, 3, 5, Verdict::kept)},
       30},
      {"bodies being joined take no place among those gathered",
       {chunk("p/1", 0, 1, 5, Verdict::whole), chunk("p/2", 0, 1, 5, Verdict::whole),
        chunk("p/3", 0, 2, 5, Verdict::kept), chunk("p/4", 0, 2, 5, Verdict::kept),
        chunk("p/5", 0, 2, 5, Verdict::kept), chunk("p/3", 1, 2, 5, Verdict::whole)},
       30},
      {"a body past its bytes is too large, and what it held is let go",
       {chunk("p/1", 0, 3, 60, Verdict::kept), chunk("p/1", 1, 3, 41, Verdict::too_large),
        chunk("p/1", 2, 3, 1, Verdict::too_large), chunk("p/2", 0, 2, 100, Verdict::kept)},
       100},
      {"past the bytes of all bodies the call of the chunk is too large, the others kept",
       {chunk("p/1", 0, 2, 90, Verdict::kept), chunk("p/2", 0, 2, 70, Verdict::too_large),
        chunk("p/3", 0, 2, 59, Verdict::kept), chunk("p/1", 1, 2, 1, Verdict::whole)},
       150},
      {"a chunk refused on its own takes no room from the bodies gathered",
       {chunk("p/1", 0, 3, 5, Verdict::kept), chunk("p/2", 0, 3, 5, Verdict::kept),
        chunk("p/3", 0, 3, 5, Verdict::kept), chunk("p/4", 0, 2, 101, Verdict::too_large),
        chunk("p/5", 2, 2, 1, Verdict::refused), chunk("p/1", 1, 3, 5, Verdict::kept)},
       20},
      {"the bytes of a body being joined count until its join ends",
       {chunk("p/1", 0, 1, 90, Verdict::whole), chunk("p/2", 0, 2, 70, Verdict::too_large),
        other(Step::joined, "p/1"), chunk("p/3", 0, 2, 70, Verdict::kept)},
       70},
      {"a tiny chunk claiming the most chunks holds only itself",
       {chunk("p/1", 65535, 65536, 3, Verdict::kept), chunk("p/1", 7, 65536, 2, Verdict::kept)},
       5},
      {"a call's room is what is left of its body's bound and of all bodies'; a read past it makes the call too large",
       {room("p/1", 100), chunk("p/1", 0, 3, 60, Verdict::kept), room("p/1", 40), room("p/2", 90),
        chunk("p/2", 0, 2, 70, Verdict::kept), room("p/1", 20), room("p/2", 20), too_large("p/1", Verdict::too_large),
        room("p/1", 0), chunk("p/1", 1, 3, 1, Verdict::too_large), chunk("p/1", 1, 4, 1, Verdict::too_large),
        other(Step::settled, "p/1"), room("p/1", 80), chunk("p/2", 1, 2, 10, Verdict::whole), room("p/2", 70),
        // A late copy of a chunk of the body being joined refuses nothing.
        too_large("p/2", Verdict::dropped), chunk("p/2", 0, 2, 5, Verdict::dropped)},
       80},
      {"chunks sent before their count was known make one body once one of them tells it, in any order",
       {chunk("p/1", 0, kMore, 5, Verdict::kept), chunk("p/1", 2, kMore, 5, Verdict::kept),
        chunk("p/1", 3, 4, 5, Verdict::kept), chunk("p/1", 1, kMore, 5, Verdict::whole),
        chunk("p/2", 2, 3, 5, Verdict::kept), chunk("p/2", 0, kMore, 5, Verdict::kept),
        chunk("p/2", 1, kMore, 5, Verdict::whole), chunk("p/2", 1, kMore, 5, Verdict::dropped)},
       35},
      {"a count below a chunk said to have more after it, or such a chunk at or past the count, refuses the call",
       {chunk("p/1", 0, kMore, 5, Verdict::kept), chunk("p/1", 2, kMore, 5, Verdict::kept),
        chunk("p/1", 1, 3, 5, Verdict::refused), chunk("p/1", 3, 4, 5, Verdict::refused),
        chunk("p/2", 0, 2, 5, Verdict::kept), chunk("p/2", 1, kMore, 5, Verdict::refused),
        chunk("p/3", 1, 2, 5, Verdict::kept), chunk("p/3", 1, kMore, 5, Verdict::refused),
        chunk("p/4", 0, kMore, 5, Verdict::kept), chunk("p/4", 0, 1, 5, Verdict::refused),
        chunk("p/5", 0, kMore, 5, Verdict::kept), chunk("p/5", 1, 3, 5, Verdict::kept),
        chunk("p/5", 2, 3, 5, Verdict::whole)},
       15},
      {"chunks whose count comes later are bound by bytes as the others are",
       {chunk("p/1", 0, kMore, 60, Verdict::kept), room("p/1", 40), chunk("p/1", 1, kMore, 41, Verdict::too_large),
        chunk("p/1", 2, 3, 1, Verdict::too_large), chunk("p/2", 0, kMore, 90, Verdict::kept),
        chunk("p/3", 0, kMore, 61, Verdict::too_large)},
       90},
      {"another page keeps only its own bodies and refusals",
       {chunk("old/1", 0, 2, 5, Verdict::kept), chunk("old/2", 0, 2, 5, Verdict::kept),
        chunk("old/2", 1, 3, 5, Verdict::refused), chunk("new/1", 0, 2, 5, Verdict::kept),
        chunk("newer/1", 0, 2, 5, Verdict::kept), other(Step::keep_page, "new"),
        chunk("old/2", 0, 2, 5, Verdict::kept), chunk("new/1", 1, 2, 5, Verdict::whole)},
       15},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so no held bytes or refusals carry over and the same keys can
    // be used again.
    CallChunks chunks(limits);
    std::map<std::string, std::size_t> told;  // the count the chunks of each call told
    // Raised before the step runs, so failure messages count steps from 1.
    std::size_t at = 0;
    for (const Step& s : c.steps) {
      ++at;
      switch (s.kind) {
        case Step::add: {
          // Empty at each add, so chunks handed out by an earlier step cannot satisfy the checks
          // on this one.
          std::vector<CallChunks::Chunk> whole;
          // Each chunk's bytes tell its index, to see the order of a joined body.
          const std::string bytes(s.bytes, static_cast<char>('a' + s.k % 26));
          // A wrong verdict does not stop the case, so later failures in it may only follow from
          // the first one reported.
          EXPECT_EQ(chunks.add(s.key, s.k, s.n, bytes, whole), s.want) << c.name << ", step " << at;
          // The chunk that completes a body may not carry the count itself: when index 3 says 4
          // and index 1 arrives last with kMore, the 4 must still stand here. The latest real
          // count wins, even one from a chunk that was refused.
          if (s.n != kMore) told[s.key] = s.n;
          if (s.want == Verdict::whole) {
            // Fatal, unlike the other checks: a wrong size ends the whole test, and the remaining
            // cases do not run. A call that never told a count reads as 0 here and fails as well.
            ASSERT_EQ(whole.size(), told[s.key]) << c.name << ", step " << at;
            // Letters repeat after 26 chunks, so this proves the order only for bodies no longer
            // than that, as all the joined ones here are.
            for (std::size_t i = 0; i < whole.size(); ++i)
              EXPECT_TRUE(!whole[i]->empty() && (*whole[i])[0] == static_cast<char>('a' + i % 26))
                  << c.name << ", step " << at << ", chunk " << i;
          }
          break;
        }
        // Ends the join and releases the bytes: while a whole body of 90 waits for this, a chunk
        // of 70 is too large under the limit of 150; afterwards it is kept.
        case Step::joined: chunks.joined(s.key); break;
        // Clears the refusal, so the same key can begin a new body, even with another count.
        case Step::settled: chunks.settled(s.key); break;
        case Step::too_large:
          // The call returns whether it refused. For a body already being joined it must return
          // false and leave that body alone.
          EXPECT_EQ(chunks.refuse_too_large(s.key), s.want == Verdict::too_large) << c.name << ", step " << at;
          break;
        // The answer is the smaller of two remainders. With 60 held for p/1 and 70 for p/2, p/1
        // has 40 left of its own 100 but only 20 left of the shared 150, so 20 is expected.
        case Step::room: EXPECT_EQ(chunks.room(s.key), s.bytes) << c.name << ", step " << at; break;
        // The page must match in full: keeping "new" drops "newer/1" too. Refusals of other pages
        // go as well, which is why old/2 can start again.
        case Step::keep_page: chunks.keep_page(s.key); break;
        case Step::in_order: {
          // The run stops at the first gap: with 0, 1 and 3 held, index 0 gives two chunks, index
          // 2 none and index 3 one. Asking takes nothing away, so the cases can ask repeatedly
          // while the body grows.
          const std::vector<CallChunks::Chunk> got = chunks.in_order(s.key, s.k);
          EXPECT_EQ(got.size(), s.n) << c.name << ", step " << at;
          // Bounded by what came back, not by the expected number, so a short answer fails the
          // check above without reading past its end.
          for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ((*got[i])[0], static_cast<char>('a' + (s.k + i) % 26)) << c.name << ", step " << at << ", chunk " << i;
          // An empty run alone cannot tell a missing body from one with a gap at the start: with
          // only index 1 held, asking from 0 gives no chunks, yet the body is being gathered.
          EXPECT_EQ(chunks.gathering(s.key), s.want == Verdict::kept) << c.name << ", step " << at;
          break;
        }
      }
    }
    // Catches bytes that leak or are released twice without changing any verdict, such as those of
    // a call refused midway.
    EXPECT_EQ(chunks.held_bytes(), c.held_after) << c.name;
  }
}

}  // namespace
