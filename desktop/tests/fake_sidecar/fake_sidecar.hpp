#pragma once
// A fake of the agent sidecar's runs API on 127.0.0.1, for the run driver's tests and the
// runtime service's fake sidecar program: threads, run creation with a scripted event stream,
// rejoins, run status, the paged event journal, the checkpoint history and /health, each reply
// carrying the identity headers (to requests with the right internal token).
//
//   FakeSidecar sidecar({"nonce", "1.0.0", digest, "token"});
//   sidecar.script_run({.run_id = "r1", .status = "success", .stream = {FakeStream::frames({...})}});
//   ... driver::create({sidecar.base_url(), "token", "nonce", "1.0.0", digest}) ...
//
// Switches cover what a broken peer does: wrong identity, a forced status per route, frames cut
// short, events without ids (scripted in the frames), streams dropped mid-body, and a
// "content-location" of the script's choice. Everything runs on one thread of its own from
// construction to destruction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace linvo::app::testing {

struct FakeSidecarIdentity {
  std::string boot_nonce;
  std::string driver_version;
  std::string harness_digest;
  std::string internal_token;
};

// One streamed body: its pieces are sent as they are, one HTTP chunk each.
struct FakeStream {
  std::vector<std::string> chunks;
  // Closes the connection after the chunks without the body's end: the client sees a broken read.
  bool drop = false;
  // Before chunk i the body waits for one byte on the named FIFO, so that a test can act while
  // the run is under way (the other requests are served meanwhile).
  std::map<std::size_t, std::string> holds;

  // "event: <e>\nid: <id>\ndata: <json>\n\n" per frame (no id line when id is empty), then "end".
  struct Frame {
    std::string event;
    std::string id;
    nlohmann::json data;
  };
  static std::string frame_text(const Frame& f);
  static FakeStream frames(const std::vector<Frame>& frames, bool with_end = true);
};

struct FakeRun {
  std::string run_id;          // empty: "run-<n>"
  std::string status = "success";
  FakeStream stream;           // the body of the run creation
  std::vector<FakeStream> rejoins;  // one per rejoin in order; past the end an empty body with "end"
  std::vector<nlohmann::json> events;  // the journal, each with its "seq"
  // The "content-location" value; none: "/api/threads/<thread>/runs/<run id>". Empty text: left out.
  std::optional<std::string> content_location;
};

struct FakeSidecarRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names; the first of each
  std::string body;
};

struct FakeSidecarReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool identity = true;  // add the identity headers
};

class FakeSidecar {
 public:
  explicit FakeSidecar(FakeSidecarIdentity identity);
  // Serves on a socket that is already bound and listening (the one a supervisor hands its
  // sidecar), instead of a port of its own; the fake takes the descriptor over.
  FakeSidecar(FakeSidecarIdentity identity, int listening_fd);
  ~FakeSidecar();
  FakeSidecar(const FakeSidecar&) = delete;
  FakeSidecar& operator=(const FakeSidecar&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>/"
  const FakeSidecarIdentity& identity() const { return identity_; }

  // The next run creations, in order; past the end a run of status "success" with a bare "end".
  void script_run(FakeRun run);
  // The run's status and journal as later requests see them (runs are keyed by run id).
  void set_run_status(const std::string& run_id, const std::string& status);
  void set_run_events(const std::string& run_id, std::vector<nlohmann::json> events);
  void forget_run(const std::string& run_id);  // the status route then answers 404
  void set_history(const std::string& thread_id, nlohmann::json rows);
  // The thread id the thread creation answers with; none: the requested one.
  void set_thread_reply_id(std::optional<std::string> id);

  // Switches. A route is matched by `route_of`: "thread", "create", "rejoin", "status", "events",
  // "history", "health".
  void set_wrong_identity(bool on);
  void force_reply(const std::string& route, FakeSidecarReply reply);  // for every request of the route
  void clear_forced(const std::string& route);
  // Answers before the script: return a reply to take over the request.
  void set_override(std::function<std::optional<FakeSidecarReply>(const FakeSidecarRequest&)> hook);

  std::vector<FakeSidecarRequest> requests() const;
  std::size_t count(const std::string& route) const;
  // Body bytes of every checkpoint-history reply so far.
  std::size_t history_bytes() const;
  static std::string route_of(const FakeSidecarRequest& r);

 private:
  void start();
  struct Impl;
  friend struct Impl;
  FakeSidecarIdentity identity_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace linvo::app::testing
