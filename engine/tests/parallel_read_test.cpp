#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/tests/parallel_read_support.hpp"

using namespace linvo::engine;
using linvo::engine::test_support::MinPieceBytes;

namespace {

// Units that test the readers' edges, each repeated: an opener without a closer before the next
// opener, a stray closer, a self-closing target, a marker holding a tracked change, a locked
// definition, a unit of two segments and plain text between units.
std::string tricky_document(int repeats) {
  std::string units;
  for (int i = 0; i < repeats; ++i) {
    const std::string m = std::to_string(i);
    units += R"(<trans-unit id="a)" + m + R"("><seg-source><mrk mtype="seg" mid="1)" + m +
             R"(">源<g id="1">文</g></mrk></seg-source><target><mrk mtype="seg" mid="1)" + m +
             R"(">T<mrk mtype="x-sdl-added" sdl:revid="r">x</mrk></mrk></target>)"
             R"(<sdl:seg-defs><sdl:seg id="1)" + m + R"(" conf="Draft" locked="true"/></sdl:seg-defs></trans-unit>)"
             "\n<trans-unit id=\"open\"><seg-source><mrk mtype=\"seg\" mid=\"9\">lost</mrk></seg-source>\n"
             R"(<trans-unit id="b)" + m + R"("><seg-source><mrk mtype="seg" mid="2)" + m +
             R"(">A</mrk><mrk mtype="seg" mid="3)" + m + R"(">B</mrk></seg-source><target/>)"
             R"(<target><mrk mtype="seg" mid="3)" + m + R"(">b</mrk></target></trans-unit>)"
             "</trans-unit> text between\n";
  }
  return "<?xml version=\"1.0\"?>\n<xliff><file><body>\n" + units + "</body></file></xliff>\n";
}

}  // namespace

TEST(Pieces, CutsCoverTheTextAndEndAfterUnits) {
  const std::string text = tricky_document(40);
  for (std::size_t count : {1u, 2u, 7u, 500u}) {
    SCOPED_TRACE(count);
    const auto pieces = cut_at_unit_ends(text, count);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LE(pieces.size(), count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].data(), text.data() + at);
      at += pieces[i].size();
      if (i + 1 < pieces.size()) {
        EXPECT_TRUE(pieces[i].ends_with("</trans-unit>"));
      }
    }
    EXPECT_EQ(at, text.size());
  }
  EXPECT_EQ(cut_at_unit_ends("no units here", 4).size(), 1u);
  EXPECT_EQ(cut_at_unit_ends("", 4).size(), 1u);
}

TEST(Pieces, ErrorOfAPieceIsThrownAfterAllEnd) {
  std::vector<int> ran(6, 0);
  EXPECT_THROW(run_pieces(6,
                          [&](std::size_t i) {
                            ran[i] = 1;
                            if (i == 3) throw std::runtime_error("piece 3");
                          }),
               std::runtime_error);
  EXPECT_EQ(ran, std::vector<int>(6, 1));
}

// Calls that run pieces from inside a piece, or from several threads at once, all finish with
// every call made once: the helper threads are shared, and no caller waits on one that waits back.
TEST(Pieces, NestedAndConcurrentCallsAllFinish) {
  constexpr std::size_t kOuter = 12, kInner = 9, kCallers = 4;
  std::vector<std::atomic<int>> calls(kCallers * kOuter * kInner);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      run_pieces(kOuter, [&](std::size_t i) {
        run_pieces(kInner, [&](std::size_t k) { ++calls[(c * kOuter + i) * kInner + k]; });
      });
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

// The caller's own task runs on the calling thread, beside the pieces; its exception comes first.
TEST(Pieces, OwnTaskRunsOnTheCaller) {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id ran_on;
  std::vector<int> ran(40, 0);
  run_pieces(
      ran.size(), [&](std::size_t i) { ran[i] = 1; }, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, me);
  EXPECT_EQ(ran, std::vector<int>(40, 1));
  EXPECT_THROW(run_pieces(
                   3, [](std::size_t i) { if (i == 1) throw std::logic_error("piece"); },
                   [] { throw std::runtime_error("own"); }),
               std::runtime_error);
}

TEST(Pieces, ExtractionInPiecesEqualsOneWalk) {
  const std::string text = tricky_document(300);
  std::vector<ExtractedSegment> whole;
  {
    MinPieceBytes one(text.size() + 1);
    whole = extract_segments_text(text);
  }
  ASSERT_EQ(whole.size(), 900u);  // the unit left open yields nothing
  MinPieceBytes small(1000);
  ASSERT_GT(piece_count(text.size()), 1u);
  EXPECT_EQ(extract_segments_text(text), whole);
}

TEST(Pieces, WriteBackInPiecesEqualsOneWalk) {
  const std::string text = tricky_document(300);
  nlohmann::json trans = nlohmann::json::object();
  for (int i = 0; i < 300; i += 3) {
    trans["1" + std::to_string(i)] = "新<g id=\"1\">译</g>" + std::to_string(i);
    trans["3" + std::to_string(i)] = "b" + std::to_string(i);
  }
  TargetMap typed;
  for (const auto& [k, v] : trans.items()) typed.emplace(k, v.get<std::string>());
  nlohmann::json bad = trans;
  bad["1150"] = 7;  // in the middle: the first bad value in document order is reported
  bad["1290"] = nullptr;

  struct Written {
    linvo::base::Result<std::string> json, typed, bad;
  };
  auto write_all = [&] {
    return Written{patch_write_targets(text, trans), patch_write_targets(text, typed),
                   patch_write_targets(text, bad)};
  };
  auto one = [&] {
    MinPieceBytes whole(text.size() + 1);
    return write_all();
  }();
  MinPieceBytes small(1000);
  ASSERT_GT(piece_count(text.size()), 1u);
  auto many = write_all();
  ASSERT_TRUE(one.json.ok());
  EXPECT_NE(*one.json, text);
  EXPECT_EQ(*many.json, *one.json);
  ASSERT_TRUE(many.typed.ok());
  EXPECT_EQ(*many.typed, *one.json);
  ASSERT_FALSE(many.bad.ok());
  EXPECT_EQ(many.bad.error(), one.bad.error());
  EXPECT_EQ(many.bad.error(), "translation for mid 1150 must be a string, got 7");
}

// A program's pool takes the helpers' share: every piece runs once, some on the pool's threads;
// a pool that refuses tasks leaves the work to the caller; tasks that start after their call
// ended do nothing.
TEST(Pieces, HandedOverPoolRunsThePieces) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: no helpers";
  std::mutex m;
  std::vector<std::function<void()>> queued;
  const auto ticket = use_piece_threads([&](std::function<void()> task) {
    std::lock_guard lock(m);
    queued.push_back(std::move(task));
  });
  // A pool of one thread that runs what was queued.
  std::atomic<bool> stop{false};
  std::thread pool_thread([&] {
    while (!stop.load()) {
      std::function<void()> task;
      {
        std::lock_guard lock(m);
        if (!queued.empty()) {
          task = std::move(queued.back());
          queued.pop_back();
        }
      }
      if (task) task();
      else std::this_thread::yield();
    }
  });
  const auto pool_id = pool_thread.get_id();
  std::vector<std::atomic<int>> runs(64);
  std::atomic<bool> on_pool{false};
  std::atomic<bool> pool_started{false};
  run_pieces(runs.size(), [&](std::size_t i) {
    if (std::this_thread::get_id() == pool_id) {
      on_pool = true;
      pool_started = true;
    } else {
      // Every other thread holds its piece until the pool has taken one, so the pool takes part
      // (the call stays queued while pieces are left to hand out).
      while (!pool_started.load()) std::this_thread::yield();
    }
    ++runs[i];
  });
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_TRUE(on_pool.load());
  stop = true;
  pool_thread.join();

  // A late task finds no call to serve; a refusing pool leaves every piece to the caller.
  for (auto& t : queued) t();
  clear_piece_threads(ticket + 1);  // not the current ticket: nothing changes
  use_piece_threads([](std::function<void()>) { throw std::runtime_error("full"); });
  std::vector<std::atomic<int>> alone(16);
  run_pieces(alone.size(), [&](std::size_t i) { ++alone[i]; });
  for (auto& r : alone) EXPECT_EQ(r.load(), 1);
  clear_piece_threads(ticket + 1);
}
