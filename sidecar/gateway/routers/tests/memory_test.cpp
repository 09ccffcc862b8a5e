// The memory routes over a scripted back end: the reply shape, the owner choice and the mapping
// of the back end's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/agents/memory.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

namespace mem = agents::memory;
using Json = nlohmann::json;

// Keeps one document per owner; each fact operation can be told to fail.
class ScriptedMemory final : public mem::MemoryManager {
 public:
  using MemoryManager::MemoryManager;
  // The 501 reply names the back end by this text, and the table of refusals below expects it word
  // for word.
  std::string class_name() const override { return "ScriptedMemory"; }
  // The adding, context and search members are inert; the tests below check only the document and
  // fact operations.
  void add(const std::string&, const Json&, const mem::Opt&, const mem::Opt&, const mem::Opt&) override {}
  void add_nowait(const std::string&, const Json&, const mem::Opt&, const mem::Opt&) override {}
  std::string get_context(const mem::Opt&, const mem::Opt&, const mem::Opt&) override { return {}; }
  Json search(const std::string&, long long, const mem::Opt&, const mem::Opt&, const mem::Opt&) override {
    return Json::array();
  }
  // The second argument is ignored here and in the other document operations, so documents are
  // told apart by owner alone.
  Json get_memory(const mem::Opt& user, const mem::Opt&) override { return doc(user); }
  void delete_memory(const mem::Opt& user, const mem::Opt&) override { docs.erase(user.value_or("")); }
  // This signature has no error result, so a storage failure is thrown as a std::system_error; the
  // route is expected to turn it into a 500. On success the erased owner reads back as an empty
  // fact list.
  Json clear_memory(const mem::Opt& user, const mem::Opt&) override {
    if (fail_storage) throw std::system_error(std::make_error_code(std::errc::read_only_file_system));
    docs.erase(user.value_or(""));
    return doc(user);
  }
  // Stores the document exactly as received and adds nothing. Defaults found in docs after an
  // import were therefore put there by the route.
  Json import_memory(const Json& d, const mem::Opt& user, const mem::Opt&) override {
    docs[user.value_or("")] = d;
    return d;
  }
  Json export_memory(const mem::Opt& user, const mem::Opt&) override { return doc(user); }
  bool shutdown_flush(double) override { return true; }

  // One flag answers for all three operations, so switching fact_ops off makes the back end look
  // like one without any fact support.
  bool supports_create_fact() const override { return fact_ops; }
  bool supports_update_fact() const override { return fact_ops; }
  bool supports_delete_fact() const override { return fact_ops; }
  // A scripted error comes first, then a scripted refusal, and only then is a fact stored. The id
  // is built from the number of facts present: with none stored, the first becomes "fact-1", which
  // the tests below use in their targets.
  linvo::base::Result<CreatedFact> create_fact(const std::string& content, const std::string& category, double confidence,
                                               const mem::Opt&, const mem::Opt& user) override {
    // std::exchange reads the error and empties the slot in one step, so a scripted error hits a
    // single call and the next one works normally.
    if (next_error) return linvo::base::Error(*std::exchange(next_error, std::nullopt));
    // Declining is not an error: the result holds the unchanged document and no id. The missing id
    // is all that tells the caller that nothing was stored, and the route answers 409.
    if (decline) return CreatedFact{doc(user), std::nullopt};
    // operator[] creates the owner's entry as a JSON null, which turns into an object when "facts"
    // is assigned.
    Json& d = docs[user.value_or("")];
    if (!d.contains("facts")) d["facts"] = Json::array();
    const std::string id = "fact-" + std::to_string(d["facts"].size() + 1);
    d["facts"].push_back({{"id", id}, {"content", content}, {"category", category}, {"confidence", confidence}});
    return CreatedFact{d, id};
  }
  // Only the content can change here; category and confidence are accepted and ignored. For an
  // owner without a document, operator[] creates one whose "facts" is null. Looping over null
  // visits nothing, so the call ends in KEY_ERROR.
  linvo::base::Result<Json> update_fact(const std::string& id, const mem::Opt& content, const mem::Opt&,
                                        std::optional<double>, const mem::Opt&, const mem::Opt& user) override {
    if (next_error) return linvo::base::Error(*std::exchange(next_error, std::nullopt));
    for (auto& f : docs[user.value_or("")]["facts"])
      if (f["id"] == id) {
        // An absent content means "leave as it is", which differs from an empty one.
        if (content) f["content"] = *content;
        return docs[user.value_or("")];
      }
    // This code with the fact's id is what the routes answer as a 404 naming the fact.
    return linvo::base::Error("KEY_ERROR", id);
  }
  // Finds the fact by id in the caller's own document only, so another owner's fact is simply not
  // found. As in update_fact, a lookup for an unknown owner leaves an entry with a null "facts"
  // behind.
  linvo::base::Result<Json> delete_fact(const std::string& id, const mem::Opt&, const mem::Opt& user) override {
    if (next_error) return linvo::base::Error(*std::exchange(next_error, std::nullopt));
    Json& facts = docs[user.value_or("")]["facts"];
    for (auto it = facts.begin(); it != facts.end(); ++it)
      if ((*it)["id"] == id) {
        // Erasing invalidates the iterator, so the function returns at once instead of continuing
        // the loop.
        facts.erase(it);
        return docs[user.value_or("")];
      }
    return linvo::base::Error("KEY_ERROR", id);
  }

  // Uses find and not operator[], so reading never creates an entry. An unknown owner gets
  // {"facts": []}, and a call without a user reads the entry under the empty string.
  Json doc(const mem::Opt& user) const {
    auto it = docs.find(user.value_or(""));
    return it == docs.end() ? Json{{"facts", Json::array()}} : it->second;
  }
  // Keyed by owner id. It is public so that tests can plant documents and inspect them without
  // passing through the routes' validation and defaults.
  std::map<std::string, Json> docs;
  // decline makes create_fact store nothing, and fail_storage makes clear_memory throw. Unlike
  // next_error, these flags stay set until a test resets them.
  bool fact_ops = true, decline = false, fail_storage = false;
  std::optional<std::string> next_error;
};

// Filled by the registered factory and shared with the memory manager, which gives the tests a
// handle on the very object the routes talk to.
std::shared_ptr<ScriptedMemory> g_backend;

// Requests go in through the routes while the back end behind them is arranged and inspected
// directly. It is built lazily: SetUp only registers a factory and selects it in the
// configuration, and the first request that needs memory creates the object, which backend() then
// hands out.
class MemoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRUM_HOME", dir_.path().c_str(), 1);
    // The pointer outlives a test. Emptying it lets backend() notice that this test's back end has
    // not been built yet.
    g_backend.reset();
    // The factory runs when a manager is first needed, not here, and leaves a second owner of the
    // object in g_backend.
    mem::register_backend("scripted", "tests.memory:ScriptedMemory", [](Json cfg) {
      g_backend = std::make_shared<ScriptedMemory>(std::move(cfg));
      return g_backend;
    });
    config::MemoryConfig c;
    c.manager_class = "scripted";
    config::set_memory_config(c);
    // Dropped after the configuration is set, so the next request builds a manager from "scripted"
    // and does not reuse one made under earlier settings.
    mem::reset_memory_manager();
    mount_memory(app_.app, services::RuntimeAccess{});
    app_.sign_in("alice");
  }
  // Manager, settings and KESTRUM_HOME are all process-wide, so each is put back for whatever test
  // runs next.
  void TearDown() override {
    mem::reset_memory_manager();
    config::set_memory_config(config::MemoryConfig{});
    ::unsetenv("KESTRUM_HOME");
  }
  // The GET is sent only for its side effect of building the manager, which runs the factory.
  // Later calls in the same test return the same object.
  ScriptedMemory& backend() {
    if (!g_backend) app_.call("GET", "/api/memory");
    return *g_backend;
  }
  runtime::testing::TempDir dir_;
  stock_testing::StockApp app_;
};

TEST_F(MemoryRoutesTest, AnEmptyBackendAnswersTheFullDefaultDocument) {
  stock_testing::Answer a = app_.call("GET", "/api/memory");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json empty{{"summary", ""}, {"updatedAt", ""}};
  // The back end returned no more than {"facts": []}; every other section here is filled in on the
  // way to the client.
  EXPECT_EQ(a.json(), (Json{{"version", "1.0"},
                           {"lastUpdated", ""},
                           {"user", {{"workContext", empty}, {"personalContext", empty}, {"topOfMind", empty}}},
                           {"history", {{"recentMonths", empty}, {"earlierContext", empty}, {"longTermBackground", empty}}},
                           {"facts", Json::array()}}));
  // The key order is the model's.
  EXPECT_EQ(a.body.rfind("{\"version\":\"1.0\",\"lastUpdated\"", 0), 0u) << a.body;
}

TEST_F(MemoryRoutesTest, FactsTakeTheirDefaultsAndANullSourceErrorIsLeftOut) {
  // Written straight into docs, past the routes, so the first fact really lacks the fields whose
  // defaults are expected below.
  backend().docs["alice"] = Json{{"facts",
                                  {{{"id", "f1"}, {"content", "likes tea"}},
                                   {{"id", "f2"}, {"content", "x"}, {"sourceError", "wrong path"}, {"confidence", 0.9}}}}};
  Json facts = app_.call("GET", "/api/memory").json()["facts"];
  // Comparing the whole object also proves that sourceError is absent and not present as null.
  EXPECT_EQ(facts[0], (Json{{"id", "f1"}, {"content", "likes tea"}, {"category", "context"}, {"confidence", 0.5},
                            {"createdAt", ""}, {"source", "unknown"}}));
  EXPECT_EQ(facts[1]["sourceError"], "wrong path");
  EXPECT_EQ(facts[1]["confidence"], 0.9);
}

TEST_F(MemoryRoutesTest, FactRoutesAnswerEachRefusalWithItsDetail) {
  backend();
  // A case without arrange uses the back end as it is, and a null body means the request is sent
  // without one.
  struct Case {
    const char* name;
    std::function<void(ScriptedMemory&)> arrange;
    std::string method, target;
    Json body;
    int status;
    std::string detail;  // empty: a 422 list
  };
  // A confidence of 1.5 in the body is stopped with 422 by validation, so the back end's own
  // INVALID_CONFIDENCE is scripted behind a valid body. VALUE_ERROR leads to two details depending
  // on its text: "confidence" gives the confidence message, "blank" the one about empty content.
  // Two spaces pass validation because they are not an empty string.
  const std::vector<Case> cases = {
      {"confidence above one", nullptr, "POST", "/api/memory/facts", {{"content", "a"}, {"confidence", 1.5}}, 422, ""},
      {"empty content", nullptr, "POST", "/api/memory/facts", {{"content", ""}}, 422, ""},
      {"missing content", nullptr, "POST", "/api/memory/facts", Json::object(), 422, ""},
      {"patch with empty content", nullptr, "PATCH", "/api/memory/facts/f1", {{"content", ""}}, 422, ""},
      {"declined by the size limit", [](ScriptedMemory& m) { m.decline = true; }, "POST", "/api/memory/facts",
       {{"content", "a"}}, 409, "Fact was not stored because memory.max_facts kept higher-confidence facts"},
      {"confidence value error", [](ScriptedMemory& m) { m.next_error = "INVALID_CONFIDENCE:1.5"; }, "POST",
       "/api/memory/facts", {{"content", "a"}}, 400, "Invalid confidence value; must be between 0 and 1."},
      {"value error about the confidence", [](ScriptedMemory& m) { m.next_error = "VALUE_ERROR:confidence"; }, "PATCH",
       "/api/memory/facts/f1", {{"confidence", 0.5}}, 400, "Invalid confidence value; must be between 0 and 1."},
      {"other value error", [](ScriptedMemory& m) { m.next_error = "VALUE_ERROR:blank"; }, "PATCH",
       "/api/memory/facts/f1", {{"content", "  "}}, 400, "Memory fact content cannot be empty."},
      {"storage failure on create", [](ScriptedMemory& m) { m.next_error = "OS_ERROR:disk full"; }, "POST",
       "/api/memory/facts", {{"content", "a"}}, 500, "Failed to create memory fact."},
      {"storage failure on delete", [](ScriptedMemory& m) { m.next_error = "OS_ERROR:disk full"; }, "DELETE",
       "/api/memory/facts/f1", nullptr, 500, "Failed to delete memory fact."},
      {"missing fact on delete", nullptr, "DELETE", "/api/memory/facts/nope", nullptr, 404,
       "Memory fact 'nope' not found."},
      {"missing fact on patch", nullptr, "PATCH", "/api/memory/facts/nope", {{"content", "b"}}, 404,
       "Memory fact 'nope' not found."},
      {"back end without fact operations", [](ScriptedMemory& m) { m.fact_ops = false; }, "DELETE",
       "/api/memory/facts/f1", nullptr, 501, "Operation 'delete fact' not supported by memory backend 'ScriptedMemory'."},
      {"clear failing on storage", [](ScriptedMemory& m) { m.fail_storage = true; }, "DELETE", "/api/memory", nullptr,
       500, "Failed to clear memory data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One back end serves the whole table, so every switch is set back before a case arranges its
    // own; a decline left over from one case would change the next.
    ScriptedMemory& m = backend();
    m.fact_ops = true;
    m.decline = m.fail_storage = false;
    m.next_error.reset();
    // Calling an empty std::function throws, hence the check for cases that arrange nothing.
    if (c.arrange) c.arrange(m);
    stock_testing::Answer a = c.body.is_null() ? app_.call(c.method, c.target) : app_.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.detail.empty())
      EXPECT_TRUE(a.json()["detail"].is_array()) << a.body;
    else
      EXPECT_EQ(a.detail(), c.detail);
  }
  // Nothing of the refused requests was stored.
  const Json facts = backend().doc("alice")["facts"];
  // Both forms mean that nothing is stored: the lookups for the missing fact "nope" leave "facts"
  // as null, because update_fact and delete_fact reach it through operator[].
  EXPECT_TRUE(facts.is_null() || facts.empty()) << facts;
}

TEST_F(MemoryRoutesTest, FactsAreCreatedPatchedAndDeletedInTheCallersDocument) {
  // Only the content is sent. The back end's create_fact takes category and confidence as plain
  // values, so "context" and 0.5 are supplied before it is called.
  stock_testing::Answer made = app_.call("POST", "/api/memory/facts", Json{{"content", "prefers metric units"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["facts"][0]["confidence"], 0.5);
  EXPECT_EQ(made.json()["facts"][0]["category"], "context");
  stock_testing::Answer patched = app_.call("PATCH", "/api/memory/facts/fact-1", Json{{"content", "prefers SI units"}});
  EXPECT_EQ(patched.json()["facts"][0]["content"], "prefers SI units");
  // Another user sees none of it, and cannot reach the fact.
  app_.sign_in("bob");
  EXPECT_EQ(app_.call("GET", "/api/memory").json()["facts"], Json::array());
  // The lookup runs in bob's own document, so the answer is 404, as for an id that does not exist.
  EXPECT_EQ(app_.call("DELETE", "/api/memory/facts/fact-1").status, 404);
  app_.sign_in("alice");
  // The delete succeeds for alice, which also shows that bob's attempt left her fact in place.
  EXPECT_EQ(app_.call("DELETE", "/api/memory/facts/fact-1").json()["facts"], Json::array());
}

TEST_F(MemoryRoutesTest, OnlyTheInternalCallerChoosesTheOwnerByHeader) {
  backend().docs["carol"] = Json{{"facts", {{{"id", "c1"}, {"content", "carol's"}}}}};
  const std::map<std::string, std::string> as_carol{{"X-Kestrum-Owner-User-Id", "carol"}};
  // A normal user's header is ignored: the caller's own memory.
  EXPECT_EQ(app_.call("GET", "/api/memory", "", as_carol).json()["facts"], Json::array());
  // Same request and same header as before; only the kind of caller changes, and with it the
  // owner.
  app_.sign_in_internal();
  EXPECT_EQ(app_.call("GET", "/api/memory", "", as_carol).json()["facts"][0]["id"], "c1");
}

TEST_F(MemoryRoutesTest, ImportValidatesTheDocumentAndStatusCarriesTheSettings) {
  // A fact without an id fails validation, so the import is refused as a whole with 422.
  stock_testing::Answer bad = app_.call("POST", "/api/memory/import", Json{{"facts", {{{"content", "no id"}}}}});
  EXPECT_EQ(bad.status, 422) << bad.body;
  stock_testing::Answer ok = app_.call("POST", "/api/memory/import",
                        Json{{"version", "2"}, {"facts", {{{"id", "i1"}, {"content", "imported"}}}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // A version sent by the client is kept; "1.0" is only the default.
  EXPECT_EQ(ok.json()["version"], "2");
  EXPECT_EQ(backend().doc("alice")["facts"][0]["source"], "unknown");  // stored with the defaults

  stock_testing::Answer status = app_.call("GET", "/api/memory/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["config"]["manager_class"], "scripted");
  // SetUp set only manager_class, so this is the configuration's default mode.
  EXPECT_EQ(status.json()["config"]["mode"], "middleware");
  EXPECT_EQ(status.json()["data"]["facts"][0]["id"], "i1");
  EXPECT_EQ(app_.call("GET", "/api/memory/config").json()["enabled"], true);
}

}  // namespace
}  // namespace kestrum::gateway::routers
