/*
 * Takes messages from the inbound bus, turns each into a command answer or an agent run on the
 * conversation's thread, and publishes the outcome on the outbound bus. One loop drops
 * redeliveries and starts a coroutine per message, which checks identity and works under a
 * concurrency slot. Chat turns find or create the thread, queue where the channel's policy asks
 * for it, then stream, launch or await the run. The coroutines share the creation locks, run
 * queues and remembered keys, whose upkeep depends on what happens between suspension points.
 * start must run before messages are handled, because it creates the slots.
 */
#include "sidecar/kestrum/channels/channel_manager.hpp"

#include <algorithm>
#include <deque>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_activation.hpp"
#include "sidecar/kestrum/channels/async_gate.hpp"
#include "sidecar/kestrum/channels/channel.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/channels/commands.hpp"
#include "sidecar/kestrum/channels/turn_files.hpp"
#include "sidecar/kestrum/config/agent_config.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/goals.hpp"
#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/skills/storage.hpp"

namespace kestrum::channels {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;
namespace asio = boost::asio;

// Both locks hand themselves to the longest waiter, so turns of one conversation run in the order
// they asked and a newcomer never slips in between a release and the next waiter's wake-up.
struct ThreadCreationLock : runtime::AsyncMutex {
  using AsyncMutex::AsyncMutex;
  // Counts the coroutines that hold this lock or wait for it, so that get_or_create_thread can
  // drop the map entry when the last one leaves.
  int users = 0;
};
struct SerializedRuns : runtime::AsyncMutex {
  using AsyncMutex::AsyncMutex;
  // Turns that run or wait on this thread, counted in handle_chat; at zero the entry in
  // serialized_ may go.
  int count = 0;
};
// Caps how many messages are handled at once: start builds it with max_concurrency, and
// handle_message takes a slot before the work and gives it back afterwards.
struct Slots : AsyncGate {
  using AsyncGate::AsyncGate;
};

namespace {

// A message key is remembered for ten minutes; the same message arriving after that counts as new.
constexpr auto kRedeliveryWindow = std::chrono::seconds(600);
constexpr std::size_t kMaxRemembered = 4096;
constexpr const char* kQueuedText =
    "Queued behind another request in this conversation. I\u2019ll start working on this as soon as it finishes.";

// Consulted by channel_streams only when no live channel object can answer; a name that is not
// listed counts as not streaming.
const std::map<std::string, bool>& streaming_table() {
  static const std::map<std::string, bool> t = {{"dingtalk", false}, {"discord", false}, {"feishu", true},
                                                {"github", false},   {"slack", false},   {"telegram", true},
                                                {"wechat", false},   {"wecom", true}};
  return t;
}

// Tries the keys in the caller's order and returns the first that holds a non-empty string or a
// number. Numbers come back as their JSON text, so 42 gives "42". A missing, null, empty or
// boolean entry moves on to the next key, and a map that is no object gives the empty string.
std::string first_text(const json& map, std::initializer_list<const char*> keys) {
  if (!map.is_object()) return "";
  for (const char* k : keys) {
    const auto it = map.find(k);
    if (it != map.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    if (it != map.end() && it->is_number()) return it->dump();
  }
  return "";
}

// Recognises a thread that already has a run, either by the conflict code or by the phrase in the
// error text, so that the phrase still counts under another code. run_turn answers such errors
// with the busy text instead of a general failure.
bool is_busy(const Error& e) {
  return e.is("CONFLICT") || e.text().find("already running a task") != std::string::npos;
}

std::string available_commands() {
  std::string out;
  for (auto c : KNOWN_CHANNEL_COMMANDS) out += (out.empty() ? "" : " | ") + std::string(c);
  return out;
}

// Kept by hand: a command added to handle_command or to KNOWN_CHANNEL_COMMANDS does not show up
// here by itself.
std::string help_text() {
  return "Available commands:\n"
         "/bootstrap \u2014 Start a bootstrap session (enables agent setup)\n"
         "/goal [condition|clear] \u2014 Set, show, or clear an active goal\n"
         "/new \u2014 Start a new conversation\n"
         "/status \u2014 Show current thread info\n"
         "/models \u2014 List available models\n"
         "/memory \u2014 Show memory status\n"
         "/<skill-name> <task> \u2014 Activate an enabled skill for one turn\n"
         "/help \u2014 Show this help";
}

// Describes where a thread comes from. create_thread sends it with a new thread and handle_chat
// sends it for existing ones; optional ids are left out rather than written as null.
json source_metadata(const InboundMessage& m) {
  json source{{"type", "im_channel"}, {"provider", m.channel_name}, {"chat_id", m.chat_id}};
  if (m.topic_id) source["topic_id"] = *m.topic_id;
  if (m.thread_ts) source["thread_ts"] = *m.thread_ts;
  if (m.connection_id) source["connection_id"] = *m.connection_id;
  return json{{"channel_source", source}};
}

}  // namespace

// Works on a copy, so the inbound message keeps its raw payloads. Metadata that is no object
// becomes an empty object, which lets publish_final add its flag without a check.
json reduced_metadata(const json& metadata) {
  json out = metadata.is_object() ? metadata : json::object();
  out.erase("raw_message");
  out.erase("ref_msg");
  return out;
}

namespace {

// The answer to an inbound message: its channel, chat, platform thread stamp and owner, and its
// metadata without the platform's raw payloads.
OutboundMessage answer_to(const InboundMessage& m, std::string text) {
  OutboundMessage out;
  out.channel_name = m.channel_name;
  out.chat_id = m.chat_id;
  out.text = std::move(text);
  out.thread_ts = m.thread_ts;
  out.connection_id = m.connection_id;
  out.owner_user_id = m.owner_user_id;
  out.metadata = reduced_metadata(m.metadata);
  return out;
}

// Drops trailing slashes from the base, so that a base ending in "/" does not put a double slash
// before the path, and percent-encodes the thread id before it goes into the path.
std::string goal_url_of(std::string base, const std::string& thread) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/threads/" + percent_encode_all(thread) + "/goal";
}

}  // namespace

// The coroutines below keep no lambda in their frames: a lambda's type has no linkage, which g++
// warns of in a coroutine frame (-Wsubobject-linkage). Their blocking steps are held as
// std::function, their stream callbacks as the client's ChunkSink, and the calls that take them
// are named before they are awaited (g++ 12 destroys temporaries of a co_await expression twice).

ChannelManager::ChannelManager(MessageBus& bus, ChannelStore& store, ChannelManagerOptions options)
    : bus_(bus), store_(store), options_(std::move(options)), csrf_token_(linvo::base::random_hex(32)) {
  // Gives paths() something to dereference when the caller passed no paths.
  if (!options_.paths) options_.paths = config::get_paths();
}

// Lowers the flag and waits for nothing. The loop and the message coroutines use this object, so
// they must have ended before it is destroyed; stop waits for the loop only.
ChannelManager::~ChannelManager() { running_ = false; }

// Built on first use and then shared by the later calls, which therefore all go out with the CSRF
// token drawn in the constructor.
AgentRunsClient& ChannelManager::client() {
  if (!client_) client_ = std::make_unique<AgentRunsClient>(options_.agent_runs_url, csrf_token_);
  return *client_;
}

// Does nothing while already running. The slots and the alive flag are made before the loop is
// spawned, because handle_message and stop read them.
void ChannelManager::start(const asio::any_io_executor& executor) {
  if (running_) return;
  running_ = true;
  slots_ = std::make_shared<Slots>(options_.max_concurrency);
  loop_alive_ = std::make_shared<bool>(true);
  asio::co_spawn(executor, dispatch_loop(), asio::detached);
  channel_log(20, "ChannelManager started (max_concurrency=" + std::to_string(options_.max_concurrency) + ")");
}

// Checks every 20 ms whether the loop has marked itself finished. Message coroutines that were
// already started are not waited for, and without an earlier start there is no flag, so it goes
// straight to the log line.
asio::awaitable<void> ChannelManager::stop() {
  running_ = false;
  // The loop looks at the flag at least once a second.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (loop_alive_ && *loop_alive_) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  channel_log(20, "ChannelManager stopped");
}

asio::awaitable<void> ChannelManager::dispatch_loop() {
  // The frame holds its own reference, so the last write of the loop has a live target even if the
  // member is replaced.
  auto alive = loop_alive_;
  auto ex = co_await asio::this_coro::executor;
  while (running_) {
    auto next = co_await bus_.get_inbound_for(std::chrono::seconds(1));
    if (!next || !running_) {
      if (next) bus_.publish_inbound(std::move(*next));  // stays queued for a later manager
      continue;
    }
    std::optional<std::string> key;
    // Checked here, before the message gets its own coroutine, so a second copy is dropped even
    // while the first is still being worked on.
    if (is_redelivery(*next, &key)) continue;
    channel_log(20, "[Manager] received inbound: channel=" + next->channel_name + ", chat_id=" + next->chat_id +
                        ", type=" + to_string(next->msg_type) + ", text_len=" + std::to_string(next->text.size()) +
                        ", files=" + std::to_string(next->files.size()));
    // A coroutine per message keeps a long run from holding up the loop. The completion handler
    // logs exceptions that handle_message lets through, such as one thrown while a reply is being
    // published.
    asio::co_spawn(ex, handle_message(std::move(*next)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        channel_log(40, std::string("[Manager] unhandled error in message task: ") + x.what());
      }
    });
  }
  *alive = false;
}

// Builds a key from channel, workspace, chat and message id and reports whether that key is still
// remembered. A new key is recorded at once, before the message has been handled, so copies that
// arrive meanwhile are caught; forget_key takes it back when handling fails and a retry should get
// through.
bool ChannelManager::is_redelivery(const InboundMessage& m, std::optional<std::string>* key_out) {
  std::string id = first_text(m.metadata, {"event_id", "message_id", "msg_id"});
  if (id.empty() && m.metadata.is_object() && m.metadata.contains("raw_message"))
    id = first_text(m.metadata["raw_message"], {"event_id", "message_id", "msg_id"});
  std::string workspace = m.workspace_id.value_or("");
  if (workspace.empty()) workspace = first_text(m.metadata, {"workspace_id", "team_id", "guild_id", "aibotid"});
  // Without both an id and a workspace the message cannot be told apart from others, so it counts
  // as new and is not remembered.
  if (id.empty() || workspace.empty()) return false;
  // An array's JSON text keeps the parts apart: "a:b" with "c" and "a" with "b:c" give different
  // keys, which text joined with colons would not.
  const std::string key = json::array({m.channel_name, workspace, m.chat_id, id}).dump();
  const auto now = std::chrono::steady_clock::now();
  // Keys are appended in order of arrival on a steady clock, so the expired ones sit at the front
  // and the loop can stop at the first that is still fresh.
  while (!recent_order_.empty() && now - recent_order_.front().second > kRedeliveryWindow) {
    recent_.erase(recent_order_.front().first);
    recent_order_.pop_front();
  }
  // The cap is applied before the new key goes in: 4097 entries are cut to 4096, and this message
  // then brings them to 4097 again.
  while (recent_order_.size() > kMaxRemembered) {
    recent_.erase(recent_order_.front().first);
    recent_order_.pop_front();
  }
  if (recent_.count(key)) {
    channel_log(20, "[Manager] duplicate inbound ignored: channel=" + m.channel_name + ", chat_id=" + m.chat_id +
                        ", message_id=" + id);
    return true;
  }
  recent_order_.emplace_back(key, now);
  // The map entry points at the key's place in the order, which lets forget_key remove both
  // without a search. A key must be in both containers or in neither.
  recent_[key] = std::prev(recent_order_.end());
  *key_out = key;
  return false;
}

// An unknown key is ignored, since it may have expired or been pushed out by the cap while a long
// run was under way.
void ChannelManager::forget_key(const std::string& key) {
  const auto it = recent_.find(key);
  if (it == recent_.end()) return;
  recent_order_.erase(it->second);
  recent_.erase(it);
}

// Internal auth headers that name the message's owner. They are empty when there is no owner, a
// case that goal_command and gateway_fetch fill with headers made without a user.
Headers ChannelManager::owner_headers(const InboundMessage& m) const {
  Headers h;
  if (m.owner_user_id && !m.owner_user_id->empty())
    for (auto& [k, v] : gateway::auth::create_internal_auth_headers(*m.owner_user_id)) h[k] = v;
  return h;
}

// Returns nothing when the message may go on. The check is skipped when it is not required, when
// auth is off, or when the channel's policy lifts it. Otherwise the connection id and owner on the
// message must both equal those the repository holds for the external user. A missing repository
// or a failed lookup refuses the message instead of letting it through.
std::optional<ChannelManager::Rejection> ChannelManager::check_identity(const InboundMessage& m) {
  if (!options_.require_bound_identity || options_.auth_disabled) return std::nullopt;
  if (const auto* p = channel_run_policy(m.channel_name); p != nullptr && !p->requires_bound_identity)
    return std::nullopt;
  if (!m.connection_id || !m.owner_user_id) return Rejection{kIdentityRequiredText, std::nullopt, std::nullopt};
  if (options_.connection_repo == nullptr) return Rejection{kIdentityUnavailableText, std::nullopt, std::nullopt};
  auto found = options_.connection_repo->find_connection_by_external_identity(m.channel_name, m.user_id, m.workspace_id);
  if (!found) {
    channel_log(40, "[Manager] connection lookup failed: " + found.error());
    return Rejection{kIdentityUnavailableText, std::nullopt, std::nullopt};
  }
  if (!*found) return Rejection{kIdentityRequiredText, std::nullopt, std::nullopt};
  const json& c = **found;
  const std::string id = c.value("id", ""), owner = c.value("owner_user_id", "");
  if (id == *m.connection_id && owner == *m.owner_user_id) return std::nullopt;
  // This external user is bound, but not to the connection and owner the message names, so the
  // refusal is addressed to the stored pair.
  return Rejection{kIdentityRequiredText, id, owner};
}

asio::awaitable<void> ChannelManager::reject(const InboundMessage& m, const Rejection& r) {
  channel_log(30, "[Manager] rejecting unbound channel message: channel=" + m.channel_name + ", chat_id=" + m.chat_id);
  OutboundMessage out = answer_to(m, r.text);
  // Replaces the ids that answer_to copied from the message: those did not pass the check, so the
  // refusal carries the stored ones, or none at all.
  out.connection_id = r.connection_id;
  out.owner_user_id = r.owner_user_id;
  co_await bus_.publish_outbound(std::move(out));
}

// is_final false marks a text that is followed by another in the same turn, such as the queued
// notice or a streaming update.
asio::awaitable<void> ChannelManager::reply(const InboundMessage& m, std::string text, const std::string& thread_id,
                                            bool is_final) {
  OutboundMessage out = answer_to(m, std::move(text));
  out.thread_id = thread_id;
  out.is_final = is_final;
  co_await bus_.publish_outbound(std::move(out));
}

// Takes one message from the identity check to its reply. Chat messages are checked before they
// take a slot, so refused ones use up no concurrency; commands are checked in handle_command, when
// the slot is already held. Failures of the work arrive as one Result, and the error reply goes
// out after the slot has been released.
asio::awaitable<void> ChannelManager::handle_message(InboundMessage m) {
  std::optional<std::string> key;
  {
    std::string id = first_text(m.metadata, {"event_id", "message_id", "msg_id"});
    std::string ws = m.workspace_id.value_or(first_text(m.metadata, {"workspace_id", "team_id", "guild_id", "aibotid"}));
    if (!id.empty() && !ws.empty()) key = json::array({m.channel_name, ws, m.chat_id, id}).dump();
  }
  // With auth off each message belongs to the user "default", whatever owner it names. With auth
  // on, a missing or empty owner leaves the message as it was.
  const std::string effective_owner = options_.auth_disabled ? "default" : m.owner_user_id.value_or("");
  if (!effective_owner.empty()) m.owner_user_id = effective_owner;

  if (m.msg_type == InboundMessageType::chat) {
    if (auto r = check_identity(m)) {
      co_await reject(m, *r);
      co_return;
    }
  }
  co_await slots_->acquire();
  Result<void> handled;
  // An exception becomes an error value here, so the slot below is released and the reply can be
  // sent; C++ does not allow co_await inside a catch block.
  try {
    // One co_await per statement: g++ 12 mis-compiles co_await inside a conditional expression.
    if (m.msg_type == InboundMessageType::command) {
      handled = co_await handle_command(m);
    } else {
      handled = co_await handle_chat(m, json::object(), true);
    }
  } catch (const std::exception& e) {
    handled = Error("RUNTIME_ERROR", e.what());
  }
  slots_->release();
  if (handled) co_return;
  const auto& e = handled.error();
  const std::string thread = lookup_thread(m).value_or("");
  // For these errors the detail itself goes back to the sender. The message key stays remembered,
  // so another delivery of the same message is not answered a second time.
  if (handled.is("INVALID_CHANNEL_SESSION_CONFIG") || handled.is("SLASH_SKILL")) {
    channel_log(30, "[Manager] " + e);
    co_await reply(m, std::string(handled.detail()), thread);
    co_return;
  }
  channel_log(40, "[Manager] error handling message: " + e);
  // Lets a redelivery of this message be tried again instead of being dropped as a duplicate.
  if (key) forget_key(*key);
  co_await reply(m, kInternalErrorText, thread);
}

// Messages with a connection are looked up in the connection repository when there is one, all
// others in the channel store. The topic is part of the lookup, so each topic of a chat can have
// its own thread. A failed repository lookup reads the same as no stored thread.
std::optional<std::string> ChannelManager::lookup_thread(const InboundMessage& m) {
  if (m.connection_id && options_.connection_repo != nullptr) {
    auto r = options_.connection_repo->get_thread_id(*m.connection_id, m.chat_id, m.topic_id);
    return r ? *r : std::nullopt;
  }
  return store_.get_thread_id(m.channel_name, m.chat_id, m.topic_id);
}

Result<void> ChannelManager::store_thread(const InboundMessage& m, const std::string& thread_id) {
  if (m.connection_id && m.owner_user_id && options_.connection_repo != nullptr)
    return options_.connection_repo->set_thread_id(*m.connection_id, *m.owner_user_id, m.channel_name, m.chat_id,
                                                   thread_id, m.topic_id);
  return store_.set_thread_id(m.channel_name, m.chat_id, thread_id, m.topic_id, m.user_id);
}

// Asks the server for a new thread and stores its id for the conversation, without looking for a
// stored one first. That is what the "new" command needs; chat turns go through
// get_or_create_thread instead.
asio::awaitable<Result<std::string>> ChannelManager::create_thread(const InboundMessage& m) {
  std::optional<std::string> preferred;
  if (auto p = first_text(m.metadata, {"preferred_thread_id"}); !p.empty()) preferred = p;
  auto made = co_await client().create_thread(source_metadata(m), preferred, owner_headers(m));
  if (!made) {
    // A conflict on a preferred id means that this thread exists already, so it is fetched and
    // adopted. Other errors, and a conflict when no id was preferred, go back to the caller. If
    // the fetch fails too, the caller gets the creation error and the fetch error is only logged.
    if (!made.is("CONFLICT") || !preferred) co_return std::move(made).take_error();
    auto existing = co_await client().get_thread(*preferred, owner_headers(m));
    if (!existing) {
      channel_log(30, "[Manager] preferred thread conflict could not be resolved: " + existing.error());
      co_return std::move(made).take_error();
    }
    LINVO_CO_TRY(store_thread(m, *preferred));
    channel_log(20, "[Manager] reusing preferred thread_id=" + *preferred);
    co_return *preferred;
  }
  const std::string thread_id = made->value("thread_id", "");
  // Checked before storing, since an empty id in the store would be found by later lookups as if
  // it were a thread.
  if (thread_id.empty()) co_return Error("HTTP_PROTOCOL", "thread creation answered no thread_id");
  LINVO_CO_TRY(store_thread(m, thread_id));
  channel_log(20, "[Manager] created thread_id=" + thread_id + " for channel=" + m.channel_name + ", chat_id=" + m.chat_id);
  co_return thread_id;
}

// Returns the thread id and whether this call created it. The first lookup takes no lock, so
// conversations that have a thread never wait here; only those without one queue on a lock per
// channel, chat and topic.
asio::awaitable<Result<std::pair<std::string, bool>>> ChannelManager::get_or_create_thread(const InboundMessage& m) {
  if (auto t = lookup_thread(m)) co_return std::make_pair(*t, false);
  const LockKey key{m.channel_name, m.chat_id, m.topic_id.value_or("")};
  const auto ex = co_await asio::this_coro::executor;
  auto& slot = creation_locks_[key];
  if (!slot) slot = std::make_shared<ThreadCreationLock>(ex);
  // The copy keeps the lock alive across the awaits below, during which other coroutines may
  // change the map.
  auto lock = slot;
  // Counted before waiting. Otherwise the holder could reach zero and erase the entry while this
  // coroutine still queues, and a newcomer would make a second lock for the same conversation.
  ++lock->users;
  co_await lock->lock();
  Result<std::pair<std::string, bool>> out = Error("RUNTIME_ERROR", "unset");
  // The second lookup, under the lock, prevents two threads for one conversation. If messages A
  // and B both find none, users rises to 2; A creates the thread, and B then finds it here and
  // returns it with false.
  if (auto t = lookup_thread(m)) {
    out = std::make_pair(*t, false);
  } else {
    auto made = co_await create_thread(m);
    out = made ? Result<std::pair<std::string, bool>>(std::make_pair(*made, true))
               : Result<std::pair<std::string, bool>>(std::move(made).take_error());
  }
  // The outcome waits in out, so that an error returned by create_thread also passes the unlock
  // and the count.
  lock->unlock();
  if (--lock->users == 0) creation_locks_.erase(key);
  co_return out;
}

bool ChannelManager::channel_streams(const std::string& channel) const {
  if (options_.find_channel)
    if (Channel* c = options_.find_channel(channel)) return c->supports_streaming();
  const auto it = streaming_table().find(channel);
  return it != streaming_table().end() && it->second;
}

// Splits the text into a command word and the rest and answers it. Most commands produce a text
// that is sent at the end; "bootstrap", a new goal and a skill name run a chat turn, which
// publishes for itself. An error returned here is worded by handle_message.
asio::awaitable<Result<void>> ChannelManager::handle_command(InboundMessage m) {
  if (auto r = check_identity(m)) {
    co_await reject(m, *r);
    co_return Result<void>();
  }
  const std::string original = m.text;
  const std::string trimmed(linvo::base::unicode_trim(m.text));
  std::string word = trimmed, rest;
  // For "/Goal  ship it" the word is "/Goal" and the rest "ship it"; lower-casing and dropping the
  // slash then give "goal". Without white space the whole text is the word and the rest stays
  // empty.
  if (const auto sp = trimmed.find_first_of(" \t\r\n"); sp != std::string::npos) {
    word = trimmed.substr(0, sp);
    rest = std::string(linvo::base::unicode_trim(std::string_view(trimmed).substr(sp)));
  }
  std::string command = linvo::base::ascii_lower(word);
  if (!command.empty() && command[0] == '/') command.erase(0, 1);
  if (trimmed.empty()) {
    co_await reply(m, "Unknown command. Available commands: " + available_commands(), lookup_thread(m).value_or(""));
    co_return Result<void>();
  }
  if (original.empty() || original[0] != '/') {
    co_await reply(m, "Unknown command: /" + command + ". Available commands: " + available_commands(), lookup_thread(m).value_or(""));
    co_return Result<void>();
  }
  if (command == "bootstrap") {
    // m is this coroutine's own copy, so the new text affects this turn only. The is_bootstrap
    // flag travels through handle_chat into the run's context.
    m.text = rest.empty() ? "Initialize workspace" : rest;
    json bootstrap{{"is_bootstrap", true}};
    co_return co_await handle_chat(m, std::move(bootstrap), true);
  }
  std::string text;
  if (command == "new") {
    LINVO_CO_TRY(co_await create_thread(m));
    text = "New conversation started.";
  } else if (command == "status") {
    const auto t = lookup_thread(m);
    text = t ? "Active thread: " + *t : "No active conversation.";
  } else if (command == "models") {
    text = co_await gateway_fetch(m, "/api/models", "models");
  } else if (command == "memory") {
    text = co_await gateway_fetch(m, "/api/memory", "memory");
  } else if (command == "goal") {
    auto answer = co_await goal_command(m, rest);
    // No text means that goal_command has already run a turn for the goal, so nothing more is
    // sent.
    if (!answer) co_return Result<void>();
    text = *answer;
  } else if (command == "help") {
    text = help_text();
  } else {
    // Reached only after the built-in names have been tried, so a skill that shares its name with
    // one of them cannot be activated this way.
    const SlashResolution skill = co_await resolve_slash_skill(m);
    if (skill.routed_to_chat) {
      // The lead agent's slash activation takes the skill over inside the turn.
      m.msg_type = InboundMessageType::chat;
      co_return co_await handle_chat(std::move(m), json::object(), true);
    }
    if (skill.failure) channel_log(30, "[Manager] slash skill refused: " + *skill.failure);
    text = skill.failure ? *skill.failure
                         : "Unknown command: /" + command + ". Available commands: " + available_commands();
  }
  // Looked up only now, because "new" and "goal" may have stored a thread since the command came
  // in.
  co_await reply(m, text, lookup_thread(m).value_or(""));
  co_return Result<void>();
}

// Status and clear need no request when the conversation has no thread. Setting a goal creates the
// thread if necessary, stores the objective at the gateway and then runs a chat turn with the
// objective as the user's text, so that work on it begins at once. Returns the text to send, or
// nothing once that turn has been run.
asio::awaitable<std::optional<std::string>> ChannelManager::goal_command(const InboundMessage& m, const std::string& rest) {
  const auto parsed = runtime::parse_goal_command(rest);
  Headers headers = owner_headers(m);
  // The gateway gets internal auth even when the message has no owner; the headers then name no
  // user.
  if (headers.empty())
    for (auto& [k, v] : gateway::auth::create_internal_auth_headers()) headers[k] = v;
  auto thread = lookup_thread(m);
  if (parsed.kind == "status") {
    if (!thread) co_return std::string("No active goal.");
    auto r = co_await client().request_json(std::string("GET"), goal_url_of(options_.gateway_url, *thread), std::nullopt, headers);
    if (!r) co_return std::string("Failed to fetch goal information.");
    // value throws on anything but an object, so the shape is tested first; a missing or null goal
    // ends in the "no active goal" answer.
    const json goal = r->is_object() ? r->value("goal", json()) : json();
    if (!goal.is_object()) co_return std::string("No active goal.");
    co_return "Goal: " + goal.value("objective", "");
  }
  if (parsed.kind == "clear") {
    if (!thread) co_return std::string("Goal cleared.");
    auto r = co_await client().request_json(std::string("DELETE"), goal_url_of(options_.gateway_url, *thread), std::nullopt, headers);
    co_return std::string(r ? "Goal cleared." : "Failed to clear goal.");
  }
  if (!thread) {
    auto made = co_await create_thread(m);
    if (!made) co_return std::string("Failed to set goal.");
    thread = *made;
  }
  const json body{{"objective", parsed.objective}};
  // The goal is stored before the turn begins, so a refused goal starts no run.
  auto r = co_await client().request_json(std::string("PUT"), goal_url_of(options_.gateway_url, *thread), body, headers);
  if (!r) co_return std::string("Failed to set goal.");
  InboundMessage turn = m;
  turn.text = parsed.objective;
  auto ran = co_await handle_chat(turn, json::object(), true);
  if (!ran) channel_log(40, "[Manager] goal turn failed: " + ran.error());
  co_return std::nullopt;
}

// Returns failures as a text, so the command still gets an answer. Each kind other than "models"
// is read as memory, of which only the number of facts is told; a missing list counts as 0.
asio::awaitable<std::string> ChannelManager::gateway_fetch(const InboundMessage& m, const std::string& path,
                                                           const std::string& kind) {
  Headers headers = owner_headers(m);
  if (headers.empty())
    for (auto& [k, v] : gateway::auth::create_internal_auth_headers()) headers[k] = v;
  std::string base = options_.gateway_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto r = co_await client().request_json(std::string("GET"), base + path, std::nullopt, headers);
  if (!r || !r->is_object()) co_return "Failed to fetch " + kind + " information.";
  if (kind == "models") {
    const json models = r->value("models", json::array());
    if (!models.is_array() || models.empty()) co_return std::string("No models configured.");
    std::string out = "Available models:";
    for (const auto& e : models) out += "\n\u2022 " + (e.is_object() ? e.value("name", "") : std::string());
    co_return out;
  }
  const json facts = r->value("facts", json::array());
  co_return "Memory contains " + std::to_string(facts.is_array() ? facts.size() : 0) + " fact(s).";
}

// Runs one chat turn: finds the thread, sends its source metadata where needed, waits for earlier
// turns if the policy serializes them, and hands over to run_turn. Pass identity_checked as true
// only when check_identity has already accepted the message.
asio::awaitable<Result<void>> ChannelManager::handle_chat(InboundMessage m, json extra_context, bool identity_checked) {
  if (!identity_checked) {
    if (auto r = check_identity(m)) {
      co_await reject(m, *r);
      co_return Result<void>();
    }
  }
  LINVO_CO_ASSIGN_OR_RETURN(const auto thread, co_await get_or_create_thread(m));
  const auto [thread_id, created] = thread;
  // A thread created just now already carries this metadata. Others get it once and are then
  // remembered in backfilled_; a failed update is only logged and not remembered, so the next
  // message tries again.
  if (!created && !backfilled_.count(thread_id)) {
    auto r = co_await client().update_thread_metadata(thread_id, source_metadata(m), owner_headers(m));
    if (r) {
      // Above 4096 ids the whole set is dropped. The forgotten threads merely get the same update
      // once more.
      if (backfilled_.size() > 4096) backfilled_.clear();
      backfilled_.insert(thread_id);
    } else {
      channel_log(10, "[Manager] thread metadata backfill failed: " + r.error());
    }
  }
  const auto* policy = channel_run_policy(m.channel_name);
  std::shared_ptr<SerializedRuns> state;
  bool queued = false;
  const std::pair<std::string, std::string> skey{m.channel_name, thread_id};
  if (policy != nullptr && policy->serialize_thread_runs) {
    const auto ex = co_await asio::this_coro::executor;
    auto& slot = serialized_[skey];
    if (!slot) slot = std::make_shared<SerializedRuns>(ex);
    // No suspension lies between finding the entry and raising its count, so on a shared executor
    // thread no finishing turn can erase it in between. Whether the lock is taken is read here as
    // well, before this turn asks for it.
    state = slot;
    queued = state->locked();
    ++state->count;
  }
  if (queued) co_await reply(m, kQueuedText, thread_id, false);
  if (state) {
    co_await state->lock();
    // Tells a sender who got the queued notice that the wait is over; others go straight to the
    // run.
    if (queued) co_await reply(m, "thinking...", thread_id, false);
  }
  Result<void> r;
  // An exception becomes an error so that the unlock below is reached and the next waiting turn
  // can run.
  try {
    r = co_await run_turn(m, thread_id, std::move(extra_context));
  } catch (const std::exception& e) {
    r = Error("RUNTIME_ERROR", e.what());
  }
  if (state) {
    state->unlock();
    // count includes the waiting turns, so zero means nobody needs the entry. Erasing it earlier
    // would give a newcomer a fresh, unlocked lock and let two runs of one thread overlap.
    if (--state->count == 0 && !state->locked()) serialized_.erase(skey);
  }
  co_return r;
}

// Collects settings, credentials and files into a run request, then takes one of three ways:
// stream it with live updates, start it without waiting, or wait for its final state. Streaming is
// tested first, so fire_and_forget counts only on channels that do not stream.
asio::awaitable<Result<void>> ChannelManager::run_turn(InboundMessage m, const std::string& thread_id,
                                                       json extra_context) {
  const std::optional<std::string> storage_user = co_await storage_user_of(m);
  const auto* policy = channel_run_policy(m.channel_name);
  LINVO_CO_ASSIGN_OR_RETURN(RunSettings settings, resolve_run_settings(m, thread_id, options_.sessions, storage_user, policy));
  if (policy != nullptr) {
    if (!policy->is_interactive) settings.context["disable_clarification"] = true;
    if (policy->credentials_provider) {
      try {
        co_await policy->credentials_provider(m, settings.context);
      } catch (const std::exception&) {
        channel_log(30, "[Manager] channel=" + m.channel_name +
                            " credentials_provider raised; run proceeds without injected credentials");
      }
    }
  }
  // The channel hands back the message that replaces m. This comes before own_text is taken, so
  // text the channel changes here counts as the user's own.
  if (!m.files.empty() && options_.find_channel)
    if (Channel* c = options_.find_channel(m.channel_name)) m = co_await c->receive_file(std::move(m), thread_id, storage_user);
  // Applied last, so these keys win over those from the session settings and the credentials
  // provider.
  if (extra_context.is_object())
    for (const auto& [k, v] : extra_context.items()) settings.context[k] = v;
  const std::string own_text = m.text;
  std::string text = m.text;
  if (!m.files.empty()) {
    // The step may refer to locals of this frame, because the coroutine stays suspended until the
    // work is done.
    std::function<std::vector<StoredFile>()> store_files = [this, &m, &thread_id, &storage_user] {
      return store_inbound_files(m, thread_id, storage_user, paths());
    };
    auto storing = runtime::run_file_io(std::move(store_files));
    const auto stored = co_await std::move(storing);
    if (!stored.empty())
      text = std::string(linvo::base::unicode_trim(uploaded_files_block(stored) + "\n\n" + text));
  }
  json human{{"role", "human"}, {"content", text}};
  // The history shows what the user typed, not the block about the files.
  if (own_text != text) human["additional_kwargs"] = json{{"original_user_content", own_text}};

  RunRequest run;
  run.assistant_id = settings.assistant_id;
  run.input = json{{"messages", json::array({std::move(human)})}};
  run.config = settings.config;
  run.context = settings.context;
  const Headers owner = owner_headers(m);

  if (channel_streams(m.channel_name)) {
    // The message events carry the text as it grows and feed the live updates; the "values" events
    // carry whole states, of which the last one feeds the final message.
    run.stream_mode = {"messages-tuple", "values"};
    StreamText buffers;
    std::string latest, published;
    json last_state;
    auto last_publish = std::chrono::steady_clock::time_point{};
    std::size_t published_len = 0;
    std::optional<std::string> run_failure;
    // Refers to the locals above, which outlive it because the stream is awaited in this same
    // frame. latest is the full text so far and published is what was last sent, so an event that
    // brings nothing new ends without a message.
    AgentRunsClient::ChunkSink on_event = [&](const std::string& event, const json& data) -> asio::awaitable<void> {
      // A run that fails ends its stream in good order after an "error" event; the turn
      // failed all the same.
      if (event == "error") run_failure = data.is_object() ? data.value("message", data.dump()) : data.dump();
      if (event == "messages-tuple" || event == "messages") {
        if (auto t = buffers.fold(data)) latest = *t;
      } else if (event == "values" && (data.is_object() || data.is_array())) {
        last_state = data;
        // When the run stops to ask something, the question is read from the state and takes the
        // place of the streamed text if the two differ.
        if (ends_with_clarification(data)) {
          const auto q = reply_text_of_state(data);
          if (!q.empty() && q != latest) latest = q;
        }
      }
      if (latest.empty() || latest == published) co_return;
      const auto now = std::chrono::steady_clock::now();
      // Limits how often the chat is updated. The first text goes out at once; later ones need a
      // full second since the last update or 60 more bytes. With 100 bytes published, 159 after
      // half a second must wait, while 160 go out. Text held back stays in latest for the next
      // event.
      if (!published.empty() && now - last_publish < std::chrono::seconds(1) && latest.size() < published_len + 60)
        co_return;
      published = latest;
      published_len = latest.size();
      last_publish = now;
      // The block character shows that the text is still growing. It is not part of latest, so
      // neither the comparison nor the length check sees it.
      co_await reply(m, latest + " \u2589", thread_id, false);
    };
    auto streaming = client().stream_run(thread_id, run, owner, std::move(on_event));
    auto streamed = co_await std::move(streaming);
    // Turns a stream that ended in order but carried an "error" event into a failure. An error of
    // the stream itself is kept as it is.
    if (streamed && run_failure) streamed = Error("RUN_FAILED", *run_failure);
    std::string fallback;
    if (!streamed) {
      if (is_busy(streamed.error())) {
        channel_log(30, "[Manager] thread busy: " + streamed.error());
        fallback = kBusyThreadText;
      } else {
        channel_log(40, "[Manager] streamed run failed: " + streamed.error());
        fallback = "An error occurred while processing your request. Please try again.";
      }
    }
    // Without a "values" event the streamed text is wrapped into a state with a single AI message,
    // so publish_final can treat both cases alike.
    if (last_state.is_null()) last_state = json::array({json{{"type", "ai"}, {"content", latest}}});
    if (fallback.empty()) fallback = latest.empty() ? "(No response from agent)" : latest;
    co_await publish_final(m, thread_id, storage_user, last_state, fallback);
    // Reports success even after a failed run, because the outcome has been published here; an
    // error would make handle_message send a second reply.
    co_return Result<void>();
  }

  // Only the start of the run is awaited. Apart from the busy notice nothing is published here, so
  // the run's result does not come back through this turn.
  if (policy != nullptr && policy->fire_and_forget) {
    auto made = co_await client().create_run(thread_id, run, owner);
    if (!made && is_busy(made.error())) {
      co_await reply(m, kBusyThreadText, thread_id);
      co_return Result<void>();
    }
    if (!made) co_return std::move(made).take_error();
    co_return Result<void>();
  }

  // Holds this coroutine, and with it the message's slot, until the run has ended. A busy thread
  // is answered here; other errors go back to the caller.
  auto state = co_await client().wait_run(thread_id, run, owner);
  if (!state && is_busy(state.error())) {
    co_await reply(m, kBusyThreadText, thread_id);
    co_return Result<void>();
  }
  if (!state) co_return std::move(state).take_error();
  co_await publish_final(m, thread_id, storage_user, *state, "(No response from agent)");
  co_return Result<void>();
}

// Decides whether an unknown command is the name of a skill, with three outcomes: routed_to_chat
// when the skill may run, a failure text when it exists but may not or the check broke down, and
// neither when there is no such skill, which handle_command answers as an unknown command.
asio::awaitable<ChannelManager::SlashResolution> ChannelManager::resolve_slash_skill(const InboundMessage& m) {
  const auto ref = agents::middlewares::parse_slash_skill_reference(m.text);
  if (!ref) co_return SlashResolution{};
  const std::optional<std::string> storage_user = co_await storage_user_of(m);
  const std::string thread_id = lookup_thread(m).value_or("");
  // The context the turn would get tells which agent runs it, and so which skills it may use.
  auto settings = resolve_run_settings(m, thread_id, options_.sessions, storage_user, channel_run_policy(m.channel_name));
  // Loading skills and agent settings can block, so it goes through run_file_io. An error in the
  // run settings is returned from inside the step, so that it shares the failure path at the end.
  std::function<Result<SlashResolution>()> resolve = [this, &ref, &settings, &storage_user]() -> Result<SlashResolution> {
    if (!settings) return Error(settings.error());
    std::shared_ptr<const skills::SkillStorage> storage = options_.skill_storage;
    if (!storage) {
      LINVO_ASSIGN_OR_RETURN(auto app_config, config::get_app_config());
      storage = skills::get_or_new_skill_storage(*app_config);
    }
    LINVO_ASSIGN_OR_RETURN(auto all, storage->load_skills(false));
    const auto found = std::find_if(all.begin(), all.end(), [&](const skills::Skill& s) { return s.name == ref->name; });
    if (found == all.end()) return SlashResolution{};
    // The list can contain disabled skills, which get an answer of their own instead of passing
    // for unknown commands.
    if (!found->enabled)
      return SlashResolution{false, "Skill `/" + ref->name +
                                        "` is installed but disabled. Enable it before using slash activation."};
    const json& context = settings->context;
    // Left without a value it restricts nothing. A bootstrap context allows the "bootstrap" skill
    // alone; otherwise the list of the agent named in the context applies, if it has one. An empty
    // list is still a list and allows no skill.
    std::optional<std::vector<std::string>> allowed;
    if (context.value("is_bootstrap", false) == true) {
      allowed = std::vector<std::string>{"bootstrap"};
    } else if (context.contains("agent_name") && context["agent_name"].is_string()) {
      // The agent's settings are read for the user the run context names, and for the storage user
      // when it names none.
      const auto user = context.contains("user_id") && context["user_id"].is_string()
                            ? std::optional<std::string>(context["user_id"].get<std::string>())
                            : storage_user;
      LINVO_ASSIGN_OR_RETURN(auto agent, config::load_agent_config(context["agent_name"].get<std::string>(), user));
      if (agent && agent->skills) allowed = agent->skills;
    }
    if (allowed && std::find(allowed->begin(), allowed->end(), ref->name) == allowed->end())
      return SlashResolution{false, "Skill `/" + ref->name + "` is not available for this agent."};
    return SlashResolution{true, std::nullopt};
  };
  auto resolving = runtime::run_file_io(std::move(resolve));
  auto resolved = co_await std::move(resolving);
  if (resolved) co_return *resolved;
  // The cause goes to the log only; the sender gets a fixed text.
  channel_log(40, "[Manager] slash skill resolution failed: " + resolved.error());
  co_return SlashResolution{false, "Failed to resolve slash skill command. Please check the skill configuration."};
}

// Gives the id under which this sender's files are kept, in the form used for folders: made from
// the owner, or from the platform user when no owner is set. If the folder cannot be prepared, the
// turn still goes on with the same id. Nothing is returned when there is no id or none can be made
// from it.
asio::awaitable<std::optional<std::string>> ChannelManager::storage_user_of(const InboundMessage& m) {
  const std::string raw = m.owner_user_id.value_or(m.user_id);
  if (raw.empty()) co_return std::nullopt;
  // Preparing the folder also moves this id's files from an older bucket name to the current one.
  std::function<Result<std::string>()> prepare = [this, raw]() -> Result<std::string> {
    auto dir = paths().prepare_user_dir_for_raw_id(raw);
    if (!dir) return std::move(dir).take_error();
    return config::make_safe_user_id(raw);
  };
  auto preparing = runtime::run_file_io(std::move(prepare));
  auto prepared = co_await std::move(preparing);
  if (prepared) co_return *prepared;
  channel_log(30, "[Manager] failed to prepare the user folder: " + prepared.error());
  auto safe = config::make_safe_user_id(raw);
  co_return safe ? std::optional<std::string>(*safe) : std::nullopt;
}

const config::Paths& ChannelManager::paths() const { return *options_.paths; }

// Turns the final state into the last message of the turn, with its text, the presented files and
// the attachments. The fallback is used only when the prepared delivery has no text, so a caller
// can pass one at all times.
asio::awaitable<void> ChannelManager::publish_final(const InboundMessage& m, const std::string& thread_id,
                                                    const std::optional<std::string>& storage_user,
                                                    const json& state, std::string fallback) {
  const bool clarification = ends_with_clarification(state);
  const auto presented = presented_files(state);
  // Refers to the state and to locals of this frame, which stay in place while the coroutine waits
  // for the result.
  std::function<Delivery()> prepare = [this, &state, &presented, &thread_id, &storage_user] {
    return prepare_delivery(reply_text_of_state(state), presented, thread_id, storage_user, paths());
  };
  auto preparing = runtime::run_file_io(std::move(prepare));
  Delivery delivery = co_await std::move(preparing);
  if (delivery.text.empty()) delivery.text = std::move(fallback);
  OutboundMessage out = answer_to(m, std::move(delivery.text));
  out.thread_id = thread_id;
  out.artifacts = presented;
  out.attachments = std::move(delivery.attachments);
  // Records in the outgoing metadata that the run ended with a question to the user.
  if (clarification) out.metadata[kPendingClarification] = true;
  co_await bus_.publish_outbound(std::move(out));
}

}  // namespace kestrum::channels
