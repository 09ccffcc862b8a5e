// The order of document writes and of the reads after them, on a hand-run executor: each case
// queues its calls, then runs the tasks one at a time in the order they were handed over.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/src/shell/file_order.hpp"

namespace linvo::app {
namespace {

struct OrderStep {
  bool write;
  std::string name;
  std::vector<std::string> paths;
  bool throws = false;
};

struct OrderRun {
  std::vector<std::string> order;        // the tasks as they ran
  std::vector<std::size_t> ready_at_call;  // how many tasks were handed over when each call returned
};

OrderRun run_steps(const std::vector<OrderStep>& steps) {
  OrderRun out;
  std::deque<std::function<void()>> ready;
  shell::FileOrder order([&ready](std::function<void()> task) { ready.push_back(std::move(task)); });
  for (const auto& st : steps) {
    auto task = [&out, st] {
      out.order.push_back(st.name);
      if (st.throws) throw std::runtime_error("the disk is full");
    };
    if (st.write) {
      order.write(st.paths, task);
    } else {
      order.read(st.paths, task);
    }
    out.ready_at_call.push_back(ready.size());
  }
  while (!ready.empty()) {
    auto task = std::move(ready.front());
    ready.pop_front();
    task();
  }
  return out;
}

TEST(FileOrder, WritesRunOneAtATimeInCallOrderAndReadsAfterTheWritesOfTheirFiles) {
  struct Case {
    const char* label;
    std::vector<OrderStep> steps;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"writes of different files keep the order of the calls",
       {{true, "W1", {"/d/a"}}, {true, "W2", {"/d/b"}}, {true, "W3", {"/d/a"}}},
       {"W1", "W2", "W3"}},
      {"a read after a write of its file waits for it; a read of another file does not",
       {{true, "W1", {"/d/a"}}, {false, "Ra", {"/d/a"}}, {false, "Rb", {"/d/b"}}},
       {"W1", "Rb", "Ra"}},
      {"a read waits for the last write of its file called before it",
       {{true, "W1", {"/d/a"}}, {true, "W2", {"/d/a"}}, {false, "Ra", {"/d/a"}}, {true, "W3", {"/d/a"}}},
       {"W1", "W2", "Ra", "W3"}},
      {"a read called before a write does not wait for it",
       {{false, "Ra", {"/d/a"}}, {true, "W1", {"/d/a"}}},
       {"Ra", "W1"}},
      {"an export writes its copy: an open of the copy waits for it",
       {{true, "W1", {"/d/a"}}, {true, "W2", {"/d/a", "/d/out"}}, {false, "Rout", {"/d/out"}}},
       {"W1", "W2", "Rout"}},
      {"one file named two ways is one file",
       {{true, "W1", {"/d/x/../a"}}, {false, "Ra", {"/d//a"}}, {false, "Rb", {"/d/b"}}},
       {"W1", "Rb", "Ra"}},
      {"a write that throws still lets the calls behind it run",
       {{true, "W1", {"/d/a"}, true}, {false, "Ra", {"/d/a"}}, {true, "W2", {"/d/a"}}},
       {"W1", "Ra", "W2"}},
      {"a read of no file runs at once",
       {{true, "W1", {"/d/a"}}, {false, "R", {}}},
       {"W1", "R"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OrderRun r = run_steps(c.steps);
    EXPECT_EQ(r.order, c.order);
  }
}

// A call queued behind nothing is handed to a thread by the call itself; one that must wait is not
// handed over until what it waits for has returned.
TEST(FileOrder, OnlyACallWithNothingToWaitForIsHandedOverAtOnce) {
  OrderRun r = run_steps({{true, "W1", {"/d/a"}},
                     {true, "W2", {"/d/b"}},
                     {false, "Ra", {"/d/a"}},
                     {false, "Rc", {"/d/c"}},
                     {false, "Rb", {"/d/b"}}});
  // W2 waits for W1 to return, Ra and Rb for the writes of their files; Rc goes at once.
  EXPECT_EQ(r.ready_at_call, (std::vector<std::size_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(r.order, (std::vector<std::string>{"W1", "Rc", "Ra", "W2", "Rb"}));
}

// The exit waits for the writes: while one is queued or under way the wait runs out; once the
// last has returned (a read still queued does not count) it answers at once.
TEST(FileOrder, TheWaitForWritesEndsWhenTheLastWriteHasReturned) {
  std::deque<std::function<void()>> ready;
  shell::FileOrder order([&ready](std::function<void()> task) { ready.push_back(std::move(task)); });
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(5); };
  EXPECT_TRUE(order.wait_writes(std::chrono::steady_clock::now()));
  order.write({"/d/a"}, [] {});
  order.write({"/d/a"}, [] {});
  order.read({"/d/a"}, [] {});
  EXPECT_FALSE(order.wait_writes(soon()));
  auto run_next = [&ready] {
    auto task = std::move(ready.front());
    ready.pop_front();
    task();
  };
  run_next();  // the first write; the second is handed over
  EXPECT_FALSE(order.wait_writes(soon()));
  run_next();  // the second write; the read is handed over
  EXPECT_TRUE(order.wait_writes(std::chrono::steady_clock::now()));
  EXPECT_EQ(ready.size(), 1u);
}

}  // namespace
}  // namespace linvo::app
