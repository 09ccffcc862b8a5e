/*
 * Starts a server as a child process and exchanges JSON-RPC messages with it, one per line, over
 * its standard input and output. A detached reader coroutine cuts the output into lines, answers
 * what the child asks and delivers the rest to the pending replies, where request() registers an
 * id before it writes and waits. Session and reader share a channel whose mutex guards only the
 * child handle; the replies, the timer and the `reading` flag need both to run on one executor
 * without overlap. close() keeps a fixed order: end the input, wait, kill, let the reader finish,
 * then close the descriptor.
 */
#include "sidecar/kestrum/mcp/mcp_stdio.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/child_process.hpp"
#include "sidecar/kestrum/mcp/pending_replies.hpp"
#include "sidecar/kestrum/sandbox/command.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
namespace platform = linvo::platform;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// How long a child whose input was closed may take to end by itself before its group is killed.
constexpr std::chrono::milliseconds kExitGrace{2000};
// With a grace of 2000 ms this makes at most 100 looks at the child.
constexpr std::chrono::milliseconds kExitPoll{20};
// A request line the child does not take within this long fails the request.
constexpr std::uint64_t kWriteSeconds = 10;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

// Held by the session and by the reader, so the reader can run to its end after the session is
// dropped. `out` owns the child's output descriptor separately from `child`, so reading needs no
// lock and outlasts the child handle.
struct StdioChannel {
  explicit StdioChannel(const asio::any_io_executor& ex) : out(ex), done(ex) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  // Guards `child` itself: abort() may come from another thread.
  mutable std::mutex mu;
  std::unique_ptr<platform::ChildProcess> child;
  asio::posix::stream_descriptor out;
  PendingReplies replies;
  asio::steady_timer done;
  // Set just before the reader is spawned and cleared when it ends; close() waits on `done` only
  // while this is true.
  bool reading = false;

  // The line must bring its own newline. The write is synchronous and made with `mu` held, so the
  // calling thread stays here until the child takes the line or the deadline passes.
  Result<void> write_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    if (!child) return Error("MCP_STDIO", "the server process has ended");
    auto w = child->write_stdin(line, platform::deadline_after(kWriteSeconds));
    if (w.status == platform::IoStatus::ok) return {};
    if (w.status == platform::IoStatus::timed_out) return Error("MCP_STDIO", "the server does not read its input");
    return Error("MCP_STDIO", "cannot write to the server: " + w.error);
  }
};

namespace {

// What the child asks of us: only "ping" is answered; anything else is not supported.
void answer_server_request(StdioChannel& ch, const Json& m) {
  // The child's id is sent back as it came, so that the child can match the answer to its
  // question.
  Json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
  if (m.value("method", "") == "ping") reply["result"] = Json::object();
  else reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  (void)ch.write_line(reply.dump() + "\n");
}

// The child's output, line by line, until it ends.
asio::awaitable<void> read_lines(std::shared_ptr<StdioChannel> ch, std::size_t max_line) {
  // Carries the start of an unfinished line from one read to the next.
  std::string pending;
  std::vector<char> buf(kReadChunk);
  std::string why = "MCP_STDIO:the server closed its output";
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await ch->out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The end of the output and the cancel from close() are ordinary endings and keep the
      // default reason.
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) why = "MCP_STDIO:" + ec.message();
      break;
    }
    pending.append(buf.data(), n);
    std::size_t start = 0;
    // With "a\nb\nc" pending, `start` moves from 0 to 2 to 4, and the erase after the loop leaves
    // "c" for the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A view into `pending`, valid only until the erase below, so nothing may keep it past this
      // loop.
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      const Json m = Json::parse(line, nullptr, false);
      // A line that is not JSON (a server that logs to its output) is passed over.
      if (m.is_discarded() || !m.is_object()) continue;
      // A method with an id is a question from the child; replies, and notifications without an
      // id, go to the pending replies.
      if (m.contains("method") && m.contains("id")) answer_server_request(*ch, m);
      else ch->replies.deliver(m);
    }
    pending.erase(0, start);
    // Measured on the unfinished tail, after the whole lines are taken out, so that output without
    // a newline cannot grow in memory without limit.
    if (pending.size() > max_line) {
      why = "MCP_STDIO:a message of the server is longer than " + std::to_string(max_line) + " bytes";
      break;
    }
  }
  // The flag and the reason are set before the wake-up, since close() uses the flag to decide
  // whether there is still something to wait for.
  ch->reading = false;
  ch->replies.end(why);
  ch->done.cancel();
}

std::vector<std::string> environment_of(const ServerParams& params) {
  std::vector<std::string> env;
  for (const auto& [k, v] : sandbox::build_sandbox_env(params.env)) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

McpStdioSession::McpStdioSession(ServerParams params, McpLimits limits) : McpSession(limits), params_(std::move(params)) {}

McpStdioSession::~McpStdioSession() {
  if (!channel_) return;
  std::lock_guard<std::mutex> lock(channel_->mu);
  channel_->child.reset();  // kills the group and reaps; the reader then sees the end
}

void McpStdioSession::abort() {
  if (!channel_) return;
  std::lock_guard<std::mutex> lock(channel_->mu);
  // The handle stays in place after the kill, so close() or the destructor still reaps the child.
  if (channel_->child) channel_->child->kill_from_other_thread();
}

int McpStdioSession::pid() const {
  if (!channel_) return 0;
  std::lock_guard<std::mutex> lock(channel_->mu);
  return channel_->child ? static_cast<int>(channel_->child->pid()) : 0;
}

Result<void> McpStdioSession::send(const Json& message) { return channel_->write_line(message.dump() + "\n"); }

asio::awaitable<Result<void>> McpStdioSession::open() {
  auto ex = co_await asio::this_coro::executor;
  if (!params_.command || params_.command->empty()) co_return Error("MCP_STDIO", "no command to start");
  platform::ChildOptions options;
  options.in = platform::StdStream::pipe;
  options.out = platform::StdStream::pipe;
  options.err = platform::StdStream::null;
  options.environment = environment_of(params_);
  // A session of its own gives the child its own process group, so the kill at the end reaches its
  // descendants and not the sidecar.
  options.new_session = true;
  options.working_directory = params_.cwd;
  auto spawned = platform::ChildProcess::spawn(*params_.command, params_.args, options);
  if (!spawned.ok()) co_return Error("MCP_STDIO", "cannot start '" + *params_.command + "': " + spawned.error());
  auto ch = std::make_shared<StdioChannel>(ex);
  {
    std::lock_guard<std::mutex> lock(ch->mu);
    ch->child = std::move(*spawned);
    // The descriptor passes to `out`, which closes it from now on; resetting the child later does
    // not pull it away from the reader.
    const int fd = ch->child->release_stdout();
    boost::system::error_code ec;
    ch->out.assign(fd, ec);
    if (ec) co_return Error("MCP_STDIO", "cannot read the server's output: " + ec.message());
  }
  // Set only once the output is readable, so an earlier failure leaves the session unopened and
  // the child goes with the local channel.
  channel_ = ch;
  ch->reading = true;
  asio::co_spawn(ex, read_lines(ch, limits_.max_reply_bytes), asio::detached);

  // request() numbers its messages itself, so the message built here with id 0 only lends its
  // params. The channel and the reader must be in place first, as the reply comes through them.
  LINVO_CO_ASSIGN_OR_RETURN(auto result,
                            co_await request("initialize", jsonrpc::initialize_message(0)["params"], limits_.reply_timeout));
  LINVO_CO_TRY(accept_initialize(result));
  co_return send(jsonrpc::initialized_message());
}

asio::awaitable<Result<Json>> McpStdioSession::request(const std::string& method, Json params,
                                                       std::optional<std::chrono::milliseconds> timeout) {
  if (!channel_) co_return Error("MCP_STDIO", "the session is not open");
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<StdioChannel> ch = channel_;
  // A server that is already gone is reported with the reason its reader recorded, without writing
  // to it.
  if (ch->replies.ended()) co_return Error(*ch->replies.ended());
  const Json msg = jsonrpc::request_message(next_id(), method, std::move(params));
  const Json id = msg["id"];
  // Registered before the line is written, so no reply can arrive that nobody expects.
  ch->replies.expect(id, ex);
  if (auto sent = send(msg); !sent.ok()) {
    ch->replies.forget(id);
    co_return Error(sent.error());
  }
  LINVO_CO_ASSIGN_OR_RETURN(auto reply, co_await ch->replies.wait(id, timeout.value_or(limits_.reply_timeout)));
  co_return jsonrpc::result_of(reply);
}

asio::awaitable<void> McpStdioSession::close() {
  if (!channel_) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<StdioChannel> ch = channel_;
  {
    std::lock_guard<std::mutex> lock(ch->mu);
    if (ch->child) ch->child->close_stdin();
  }
  // An MCP server ends when its input does; one that does not is killed below.
  asio::steady_timer poll(ex);
  // The lock is taken anew for each look and never held across a co_await: the coroutine may
  // resume on another thread, and a mutex must be unlocked by the thread that locked it.
  for (auto waited = std::chrono::milliseconds(0); waited < kExitGrace; waited += kExitPoll) {
    {
      std::lock_guard<std::mutex> lock(ch->mu);
      if (!ch->child || ch->child->exited()) break;
    }
    poll.expires_after(kExitPoll);
    boost::system::error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  {
    std::lock_guard<std::mutex> lock(ch->mu);
    ch->child.reset();  // kills what is left of the group and reaps
  }
  // The pipe ends only when the last process holding its other end is gone, so the read is
  // cancelled instead of trusting that end to come. The descriptor is closed after the reader has
  // left it.
  if (ch->reading) {
    boost::system::error_code ec;
    ch->out.cancel(ec);
    co_await ch->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  boost::system::error_code ec;
  ch->out.close(ec);
  channel_.reset();
}

}  // namespace kestrum::mcp
