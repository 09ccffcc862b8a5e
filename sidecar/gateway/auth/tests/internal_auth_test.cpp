// The internal token, the internal user with its owner, and the route guards.
#include "sidecar/gateway/auth/internal_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/block_on.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::gateway::auth {
namespace {

// The token is fixed at first use: every test of this binary sees "s3cret".
class Token : public ::testing::Environment {
 public:
  void SetUp() override {
    // The environment must be installed before the first call of internal_auth_token(), because
    // that call fixes the token for the whole process.
    config::set_current_environment(&env_);
    ASSERT_EQ(internal_auth_token(), "s3cret");
    // Changed only after the token was read. The row "changed" in the token test then shows that
    // the new value is not accepted.
    env_.set("KESTRUM_INTERNAL_AUTH_TOKEN", "changed");
  }
  // A member, not a local of SetUp, because the current environment is held by address and must
  // outlive the tests.
  config::MapEnvironment env_{{{"KESTRUM_INTERNAL_AUTH_TOKEN", "s3cret"}}};
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kToken = ::testing::AddGlobalTestEnvironment(new Token);

TEST(InternalToken, ExactConstantValueOnly) {
  for (auto [text, valid] : {std::pair{"s3cret", true}, {"S3CRET", false}, {" s3cret", false}, {"", false},
                             {"s3cre", false}, {"changed", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_valid_internal_auth_token(text), valid);
  }
  auto h = create_internal_auth_headers("alice");
  EXPECT_EQ(h["X-Kestrum-Internal-Token"], "s3cret");
  EXPECT_EQ(h["X-Kestrum-Owner-User-Id"], "alice");
  // An empty owner is treated as none: the token header is the only one left.
  EXPECT_EQ(create_internal_auth_headers("").size(), 1u);
}

TEST(InternalUser, OwnerIsMadeSafe) {
  EXPECT_EQ(get_internal_user()->id, "default");
  EXPECT_EQ(get_internal_user("alice")->id, "alice");
  EXPECT_EQ(get_internal_user("alice")->system_role, "internal");
  auto odd = get_internal_user("a/b");
  ASSERT_TRUE(odd.ok());
  // An id with a character unfit for a path gets that character replaced and 16 hex digits added,
  // so "a/b" becomes "a-b-" and the digits, while "alice" stays as it is.
  EXPECT_THAT(odd->id, ::testing::MatchesRegex("a-b-[0-9a-f]{16}"));
}

// Builds the request state that the guards read. The AuthContext is stored only with `set_auth`;
// the ownership rows leave it out and still get as far as the owner check.
http::Request with_user(std::optional<User> user, std::vector<std::string> permissions = {}, bool set_auth = false) {
  http::Request r;
  r.path_params["thread_id"] = "t1";
  if (user) r.state[kStateUser] = *user;
  if (set_auth) r.state[kStateAuth] = AuthContext{user, std::move(permissions)};
  return r;
}

// Runs the guard's coroutine to its end on the spot. The request is passed by reference, so it has
// to live until block_on returns.
http::Response call(const http::Handler& h, http::Request& r) { return linvo::platform::block_on(h(r)); }

TEST(Guards, AnswersOfEachRefusal) {
  auto ok = [](http::Request&) { return http::json_response(200, "{}"); };
  // Stands in for the thread store: "bob" owns t1, and "open" plays a thread without a row. For
  // "open" the answer is true when require_existing is false and false when it is true, which
  // gives the 200 and the 404 in the table.
  set_thread_access_check([](std::string thread, std::string user,
                              bool require_existing) -> boost::asio::awaitable<std::optional<bool>> {
    if (thread != "t1") co_return false;
    if (user == "bob") co_return true;
    co_return !require_existing && user == "open";
  });
  struct Case {
    std::string name;
    http::Request request;
    http::Handler guard;
    int status;
    std::string body;
  } cases[] = {
      {"no user", with_user(std::nullopt), require_auth(ok), 401, R"({"detail":"Authentication required"})"},
      {"user", with_user(User{"x", "internal"}), require_auth(ok), 200, "{}"},
      {"missing permission", with_user(User{"x", "internal"}, {"runs:read"}, true),
       require_permission("runs", "cancel", false, false, ok), 403, R"({"detail":"Permission denied: runs:cancel"})"},
      {"not the owner", with_user(User{"x", "user"}), require_permission("runs", "read", true, false, ok), 404,
       R"({"detail":"Thread t1 not found"})"},
      {"owner", with_user(User{"bob", "user"}), require_permission("runs", "read", true, true, ok), 200, "{}"},
      {"missing row, not required", with_user(User{"open", "user"}), require_permission("runs", "read", true, false, ok), 200, "{}"},
      {"missing row, required", with_user(User{"open", "user"}), require_permission("runs", "read", true, true, ok), 404,
       R"({"detail":"Thread t1 not found"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = call(c.guard, c.request);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }

  // An internal caller acting for an owner passes the owner check as that owner.
  http::Request internal = with_user(User{"default", "internal"});
  internal.state[kStateOwnerUserId] = std::string("bob");
  // The id "default" would get false from the check above, so a 200 shows that the guard asked for
  // "bob".
  EXPECT_EQ(call(require_permission("runs", "read", true, true, ok), internal).status, 200);
  EXPECT_EQ(get_trusted_internal_owner_user_id(internal), "bob");
  http::Request session = with_user(User{"carol", "user"});
  session.state[kStateOwnerUserId] = std::string("bob");
  // The same state key is ignored for a caller whose role is not internal, so an ordinary session
  // cannot act for somebody else.
  EXPECT_EQ(get_trusted_internal_owner_user_id(session), std::nullopt);

  // Without a check the guard cannot decide: even "bob", who passed before, gets 503. This also
  // clears the process-wide check for later tests.
  set_thread_access_check(nullptr);
  http::Request r = with_user(User{"bob", "user"});
  EXPECT_EQ(call(require_permission("runs", "read", true, false, ok), r).status, 503);
}

// The caller travels in the request, not in the thread: a guarded handler that resumes on
// another thread after its first wait still sees who it acts for.
TEST(CurrentUser, TravelsWithTheRequestAcrossThreads) {
  boost::asio::thread_pool other(1);
  std::optional<std::string> seen;
  http::Handler hop = [&](http::Request& r) -> boost::asio::awaitable<http::Response> {
    auto to_other = boost::asio::post(other.get_executor(), boost::asio::use_awaitable);
    co_await std::move(to_other);
    // Looked up after the wait, through the request that the guard handed on.
    if (const User* u = request_user(r)) seen = u->id;
    co_return http::json_response(200, "{}");
  };
  http::Request r = with_user(User{"bob", "internal"});
  EXPECT_EQ(call(require_auth(hop), r).status, 200);
  EXPECT_EQ(seen, "bob");
  other.join();
}

}  // namespace
}  // namespace kestrum::gateway::auth
