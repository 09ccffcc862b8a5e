#pragma once
// What the calling thread is doing, as far as blocking it goes. Asio tells no one whether a
// thread is inside a running loop, and its pools' threads run loops too, so this tree marks its
// threads itself: a loop that other work shares must never be blocked, while a blocking pool's
// job owns its thread and may wait there.
namespace linvo::platform {

enum class ThreadRole {
  plain,         // no loop and no pool job: waiting here stalls only the caller
  event_loop,    // running a loop whose other work would stall behind a wait
  blocking_job,  // a thread of a blocking pool: waiting is what it is for
};

namespace thread_role_parts {
inline ThreadRole& slot() {
  thread_local ThreadRole role = ThreadRole::plain;
  return role;
}
}  // namespace thread_role_parts

inline ThreadRole thread_role() { return thread_role_parts::slot(); }

// Marks the calling thread for the scope and restores the former mark after it.
class ThreadRoleScope {
 public:
  explicit ThreadRoleScope(ThreadRole role) : previous_(thread_role_parts::slot()) { thread_role_parts::slot() = role; }
  ~ThreadRoleScope() { thread_role_parts::slot() = previous_; }
  ThreadRoleScope(const ThreadRoleScope&) = delete;
  ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

 private:
  ThreadRole previous_;
};

// Runs a loop that other work shares (a server's, the runtime's, a session pool's) on the
// calling thread, marked as an event loop meanwhile.
template <class Loop>
auto run_event_loop(Loop& loop) {
  ThreadRoleScope role(ThreadRole::event_loop);
  return loop.run();
}

// Runs a fresh loop that serves only the calling thread's own wait. On a blocking pool's thread
// the mark stays a blocking job: a nested synchronous call handed back to that pool would wait
// for the pool's own threads, and with every thread of it waiting so, none would come. Elsewhere
// the thread counts as an event loop, so that such a call goes off the loop and the loop's other
// coroutines keep running.
template <class Loop>
auto run_private_loop(Loop& loop) {
  ThreadRoleScope role(thread_role() == ThreadRole::blocking_job ? ThreadRole::blocking_job : ThreadRole::event_loop);
  return loop.run();
}

}  // namespace linvo::platform
