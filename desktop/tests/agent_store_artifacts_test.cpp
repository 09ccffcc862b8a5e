// Artifact host access (path mapping and the traversal table, previews, save grants, host path
// guards) and registration, loading and verified reads of content files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <unistd.h>

#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
using ::testing::HasSubstr;
using ::testing::StartsWith;
// A well-formed UUID, so the thread folder can be derived from it; PreviewLimitsAndSession binds
// "../../etc" instead to show the refused kind.
const std::string kThread = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The trailing slash is part of the prefix: cases append bare names to it, and the prefix alone
// counts as an empty path, not as the folder.
const std::string kP = "/mnt/user-data/outputs/";

// A conversation whose session runs in a sidecar thread, with its outputs folder on disk and a
// private runtime state directory.
struct OutputsEnv : StoreEnv {
  // Members initialise in declaration order, so this directory has to stand before env_state,
  // whose initialiser reads its path.
  TempDir state{"state"};
  ScopedEnv env_state{"LINVO_KESTRUM_RUNTIME_STATE_DIR", state.path().string()};
  std::string conv = "conv";
  std::filesystem::path outputs;
  TempDir outside{"outside"};

  // The StoreEnv base is complete by now, so the ledger can be used. The thread is bound to the
  // turn's session first; previews and saves by conversation id depend on that link to find the
  // outputs folder.
  OutputsEnv() {
    auto t = open_turn(conv);
    EXPECT_OK(agent::ledger_bind_session_thread(store, t.session_id, kThread, "1.0.0", kDigest));
    outputs = store::sidecar_thread_user_data_dir(state.path(), kThread) / "outputs";
    std::filesystem::create_directories(outputs / "sub");
    write_text(outputs / "a.txt", "hello");
    write_text(outputs / "sub" / "b.txt", "nested");
    write_text(outside.path() / "secret.txt", "secret");
    // Both links point out of the outputs folder at a readable file. If an open followed either of
    // them, the result would be the text "secret" rather than an error.
    std::filesystem::create_symlink(outside.path() / "secret.txt", outputs / "link.txt");
    std::filesystem::create_directory_symlink(outside.path(), outputs / "linkdir");
    // A directory and a FIFO both exist yet are not regular files. A plain blocking open of a FIFO
    // for reading waits for a writer, so an implementation that opened it that way would hang the
    // test here.
    std::filesystem::create_directory(outputs / "dir");
    ::mkfifo((outputs / "fifo").c_str(), 0600);
  }
};

// Each path goes through both ways of opening a file below the outputs folder, and both must give
// the same content or the same start of an error.
TEST(AgentStoreArtifacts, SandboxPathTraversalTable) {
  OutputsEnv env;
  struct Case {
    std::string path, want;  // want: the file's content, or the error's start
  };
  // Refusals come in two stages. Text that is not a plain relative path below the prefix fails as
  // out of scope, even where it would lead back to a real file, as "sub/../a.txt" does. Links,
  // non-regular files and missing names pass the text check and fail at the open. The NUL case
  // passes its length, 5 + 1 + 4 = 10, because a C string would stop at "a.txt" and name a file
  // that exists.
  const std::vector<Case> cases = {
      {kP + "a.txt", "hello"},
      {kP + "sub/b.txt", "nested"},
      {kP, "ARTIFACT_PATH_EMPTY"},
      {"/mnt/user-data/uploads/a.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {"/MNT/USER-DATA/OUTPUTS/a.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {"/mnt/user-data/outputs", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "../outputs/a.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "sub/../a.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "./a.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "sub//b.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "/etc/passwd", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "sub/", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "..\\..\\secret.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "C:\\secret.txt", "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + std::string("a.txt\0.png", 10), "ARTIFACT_PATH_OUT_OF_SCOPE"},
      {kP + "link.txt", "Too many levels of symbolic links"},
      {kP + "linkdir/secret.txt", "Too many levels of symbolic links"},
      {kP + "dir", "不是常规文件"},
      {kP + "fifo", "不是常规文件"},
      {kP + "missing.txt", "No such file or directory"},
  };
  for (bool fallback : {false, true}) {
    // The switch is global state that outlives the loop, hence the reset after it; otherwise later
    // tests in this process would run on the fallback walk.
    store::TEST_set_openat2_unavailable(fallback);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fallback ? "walk " : "openat2 ") + c.path);
      auto f = store::artifact_output_open(env.outputs, c.path);
      // The same want serves both branches: a refused case that opens by mistake compares file
      // content with an error text, and a good case that fails compares an error with content, so
      // either slip is reported.
      if (f.ok()) {
        auto bytes = store::read_capped(std::move(*f), 100);
        EXPECT_EQ(*bytes, c.want);
      } else {
        EXPECT_THAT(f.error(), StartsWith(c.want));
      }
    }
  }
  store::TEST_set_openat2_unavailable(false);
  // The mapping works on text alone: x/y.csv does not exist in the outputs folder and still maps.
  EXPECT_EQ(*store::sandbox_output_path_map(kP + "x/y.csv"), "x/y.csv");
}

TEST(AgentStoreArtifacts, PreviewLimitsAndSession) {
  OutputsEnv env;
  // The preview limit is 256 * 1024 = 262,144 bytes. One file lies above it and one exactly on it,
  // to pin down the boundary.
  write_text(env.outputs / "big.txt", std::string(300'000, 'x'));
  write_text(env.outputs / "exact.txt", std::string(262'144, 'y'));
  auto big = store::artifact_preview(env.path(), env.conv, kP + "big.txt");
  ASSERT_OK(big);
  // The preview answers with the sandbox path it was asked for, not the host path it read.
  EXPECT_EQ(big->path, kP + "big.txt");
  EXPECT_EQ(big->text.size(), 262'144u);
  EXPECT_TRUE(big->truncated);
  auto exact = store::artifact_preview(env.path(), env.conv, kP + "exact.txt");
  // Truncated means that bytes were left out, not that the limit was reached: a file of exactly
  // 262,144 bytes is whole.
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->text.size(), 262'144u);
  // The outputs folder is resolved first: no session beats an out-of-scope path.
  EXPECT_EQ(err(store::artifact_preview(env.path(), "other", "/elsewhere")), "ARTIFACT_NO_SESSION");
  // The turn opens a session but binds no thread, which gives a different error from a
  // conversation that has no session at all.
  const auto t = env.open_turn("nothread");
  (void)t;
  EXPECT_EQ(err(store::artifact_preview(env.path(), "nothread", kP + "a.txt")), "ARTIFACT_NO_THREAD");
  const auto u = env.open_turn("badthread");
  // Binding accepts this id as it is. The check falls to the code that turns the id into a folder,
  // so that step must keep refusing ids that would climb out of the state directory.
  ASSERT_OK(agent::ledger_bind_session_thread(env.store, u.session_id, "../../etc", "1.0.0", kDigest));
  EXPECT_EQ(err(store::artifact_preview(env.path(), "badthread", kP + "a.txt")), "ARTIFACT_THREAD_ID_INVALID:../../etc");
}

// A grant ties one token to a conversation, an artifact path and a destination. The clock is
// passed in as milliseconds, so expiry is tested without waiting.
TEST(AgentStoreArtifacts, SaveGrantsAreOneTime) {
  OutputsEnv env;
  store::HostWriteGrants grants;
  TempDir dest{"dest"};
  const std::string denied = "ARTIFACT_SAVE_GRANT_DENIED: ";
  auto g = store::artifact_save_grant_prepare(env.path(), grants, env.conv, kP + "a.txt", dest.path() / "out.txt", 1000);
  ASSERT_OK(g);
  // 1,000 + 300,000 = 301,000: a grant lasts five minutes from its issue.
  EXPECT_EQ(g->expires_at, 301'000);
  // Without a token the save is refused outright, so a caller cannot get round the dialog by
  // leaving it out.
  EXPECT_EQ(err(store::artifact_save_to_host(env.path(), grants, env.conv, kP + "a.txt", std::nullopt, 1000)),
            "ARTIFACT_SAVE_GRANT_REQUIRED: 落盘位置必须由灵沃自己打开的「另存为」对话框签发,不接受调用方给的路径");
  // The token is real and in time, but the conversation differs from the one it was issued for.
  EXPECT_EQ(err(store::artifact_save_to_host(env.path(), grants, "other", kP + "a.txt", g->token, 1000)),
            denied + "凭证绑的是另一次下载(会话或产出对不上)");
  // The mismatched attempt used the grant up: the user picks the location again.
  EXPECT_EQ(err(store::artifact_save_to_host(env.path(), grants, env.conv, kP + "a.txt", g->token, 1000)),
            denied + "凭证不存在或已被用掉,请重新选择保存位置");
  auto again = store::artifact_save_grant_prepare(env.path(), grants, env.conv, kP + "a.txt", dest.path() / "out.txt", 1000);
  ASSERT_OK(again);
  // At 2,000 the new grant, which runs to 301,000, is still valid. The destination comes from the
  // grant; the save call itself names none.
  auto saved = store::artifact_save_to_host(env.path(), grants, env.conv, kP + "a.txt", again->token, 2000);
  ASSERT_OK(saved);
  EXPECT_EQ(read_text(dest.path() / "out.txt"), "hello");
  // Success uses the token up just as a mismatch does, and the error is the same one an unknown
  // token gets.
  EXPECT_EQ(err(store::artifact_save_to_host(env.path(), grants, env.conv, kP + "a.txt", again->token, 2000)),
            denied + "凭证不存在或已被用掉,请重新选择保存位置");
  auto late = store::artifact_save_grant_prepare(env.path(), grants, env.conv, kP + "a.txt", dest.path() / "late.txt", 0);
  // Issued at 0, the grant expires at 300,000, and a check at exactly that time already fails: it
  // holds only while now is below the expiry.
  EXPECT_EQ(err(store::artifact_save_grant_check(grants, late->token, env.conv, kP + "a.txt", 300'000)),
            denied + "凭证已过期,请重新选择保存位置");
  // Nothing is left behind: the first token went with the mismatch, the second with the save and
  // the third with the failed expiry check.
  EXPECT_TRUE(grants.grants.empty());
  // A save through a link inside the outputs is refused and leaves no temporary file behind.
  auto link = store::artifact_save_grant_prepare(env.path(), grants, env.conv, kP + "link.txt", dest.path() / "l.txt", 0);
  EXPECT_THAT(err(store::artifact_save_to_host(env.path(), grants, env.conv, kP + "link.txt", link->token, 1)),
              HasSubstr("symbolic links"));
  // The one entry is out.txt. late.txt was never saved, l.txt was refused, and a leftover
  // temporary file would make the count 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.path()), {}), 1);

  struct Case {
    std::filesystem::path dest;
    std::string want;
  };
  // Destinations are checked when the grant is prepared, before any token exists: a bare name has
  // no parent folder, a missing parent cannot be resolved, and neither the folder of the store's
  // database nor the runtime state directory may be written to.
  const std::vector<Case> refusals = {
      {"out.txt", "ARTIFACT_DEST_NO_PARENT"},
      {dest.path() / "missing" / "x.txt", "ARTIFACT_DEST_PARENT_UNRESOLVED: "},
      {env.path().parent_path() / "agent.sqlite", "HOST_PATH_IN_LINVO_TREE: "},
      {env.state.path() / "x.txt", "HOST_PATH_IN_LINVO_TREE: "},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.dest.string());
    EXPECT_THAT(err(store::artifact_save_grant_prepare(env.path(), grants, env.conv, kP + "a.txt", c.dest, 0)),
                StartsWith(c.want));
  }
  // The artifact path is checked at this stage too, so a good destination does not make up for a
  // source outside the outputs.
  EXPECT_EQ(err(store::artifact_save_grant_prepare(env.path(), grants, env.conv, "/tmp/a", dest.path() / "y", 0)),
            "ARTIFACT_PATH_OUT_OF_SCOPE");
}

TEST(AgentStoreArtifacts, HostPathGuardTable) {
  StoreEnv env;
  TempDir state{"state"};
  ScopedEnv env_state{"LINVO_KESTRUM_RUNTIME_STATE_DIR", state.path().string()};
  TempDir other{"other"};
  const auto app = env.path().parent_path();
  // A link from an unrelated folder into the app's own one: comparing the paths as written would
  // miss it, so the guard has to resolve links first.
  std::filesystem::create_directory_symlink(app, other.path() / "to-app");
  struct Case {
    std::filesystem::path path;
    bool refused;
  };
  // The existing part of a path is resolved through links and the rest is normalised as text. So
  // to-app/missing/../agent.sqlite becomes the app folder's agent.sqlite and is refused. The
  // fourth case climbs from one temporary folder to the next and reaches the app folder only if
  // both share a parent, so its expectation is computed. The "-sibling" case shares leading text
  // but not a whole path component, so it is allowed.
  const std::vector<Case> cases = {
      {app / "agent.sqlite", true},
      {app, true},
      {app / "missing" / "deeper.txt", true},
      {other.path() / "missing" / ".." / ".." / app.filename() / "agent.sqlite", other.path().parent_path() == app.parent_path()},
      {app / "missing" / ".." / "agent.sqlite", true},
      {other.path() / "to-app" / "agent.sqlite", true},
      {other.path() / "to-app" / "missing" / ".." / "agent.sqlite", true},
      {state.path() / "users", true},
      {other.path() / "fine.txt", false},
      {std::filesystem::path(app.string() + "-sibling") / "f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = store::host_source_path_resolve(env.path(), c.path);
    EXPECT_EQ(!r.ok(), c.refused) << err(r);
    if (!r.ok()) {
      EXPECT_THAT(r.error(), StartsWith("HOST_PATH_IN_LINVO_TREE: "));
    }
  }
  // The unresolved rest is normalised before comparing: ".." cannot lead back out of a check.
  const auto via_missing = app.parent_path() / "missing" / ".." / app.filename() / "agent.sqlite";
  EXPECT_FALSE(store::host_source_path_resolve(env.path(), via_missing).ok());
  // Windows forms: case-insensitive in that mode only.
  EXPECT_TRUE(store::host_path_within("C:/Users/A/AppData/Linvo/agent.sqlite", "c:/users/a/appdata/linvo", true));
  EXPECT_FALSE(store::host_path_within("C:/Users/A/AppData/Linvo/agent.sqlite", "c:/users/a/appdata/linvo", false));
  // The dots are resolved before comparing: /a/b/../b/c becomes /a/b/c, which lies inside /a/b.
  EXPECT_TRUE(store::host_path_within("/a/b/../b/c", "/a/b", false));
  // Whole components are compared; as a mere string prefix, /a/b would also match /a/bc.
  EXPECT_FALSE(store::host_path_within("/a/bc", "/a/b", false));
}

store::ArtifactRegistration reg(const std::string& content, std::vector<std::string> inputs = {}) {
  store::ArtifactRegistration r;
  r.conversation_id = "c1";
  r.kind = "units";
  r.content = content;
  // The keys are out of order at both levels on purpose, so that RegistrationCompleteness can see
  // them stored in sorted form.
  r.producer_version_json = R"({"z":1,"a":{"y":2,"b":3}})";
  r.params_hash = "p";
  r.inputs = std::move(inputs);
  return r;
}

TEST(AgentStoreArtifacts, RegistrationCompleteness) {
  struct Case {
    std::string name;
    std::function<void(store::ArtifactCoverage&)> edit;
    bool complete;
  };
  // Coverage left at its defaults counts as complete. An expected count must equal the processed
  // one (10 against 9 fails, 9 against 9 passes), and any missing or unknown item, limit or error
  // makes the artifact incomplete. Duplicates do not.
  const std::vector<Case> cases = {
      {"perfect", [](auto&) {}, true},
      {"expected differs", [](auto& c) { c.expected_count = 10, c.processed_count = 9; }, false},
      {"expected matches", [](auto& c) { c.expected_count = 9, c.processed_count = 9; }, true},
      {"duplicates only", [](auto& c) { c.duplicate_count = 5; }, true},
      {"missing", [](auto& c) { c.missing_count = 1; }, false},
      {"unknown", [](auto& c) { c.unknown_count = 1; }, false},
      {"limit", [](auto& c) { c.limit_reason = "{}"; }, false},
      {"error", [](auto& c) { c.error_reason = "x"; }, false},
  };
  StoreEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg(c.name);
    c.edit(r.coverage);
    auto a = store::artifact_register(env.path(), r);
    ASSERT_OK(a);
    EXPECT_EQ(a->complete, c.complete);
  }
  auto incomplete = reg("in");
  incomplete.coverage.missing_count = 1;
  auto in = store::artifact_register(env.path(), incomplete);
  // The child's own coverage is perfect, but it was built from an incomplete input, and
  // incompleteness carries over to whatever is derived from it.
  auto child = store::artifact_register(env.path(), reg("child", {in->id}));
  EXPECT_FALSE(child->complete);
  // Producer JSON is stored with its keys sorted at every level, so the same version written in
  // another key order gives the same text.
  EXPECT_EQ(child->producer_version, R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(env.one("SELECT input_artifact_id FROM artifact_input WHERE artifact_id = '" + child->id + "'"), in->id);
  // An input of another conversation is refused before anything is written, file included.
  env.artifact_row("foreign", "c2");
  // Counted before the refused call. The content "never" has not been registered before, so a file
  // written too early would raise the number.
  const auto files = std::distance(std::filesystem::directory_iterator(env.path().parent_path() / "agent-artifacts"),
                                   std::filesystem::directory_iterator{});
  EXPECT_EQ(err(store::artifact_register(env.path(), reg("never", {"foreign"}))), "CAPABILITY_DENIED: 未知 artifact_id");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.path().parent_path() / "agent-artifacts"),
                          std::filesystem::directory_iterator{}),
            files);
  // An artifact of another conversation and one that does not exist give the same error, so the
  // answer does not reveal that a foreign id exists.
  EXPECT_EQ(err(store::artifact_load(env.path(), "c1", "foreign")), "CAPABILITY_DENIED: 未知 artifact_id");
  EXPECT_EQ(err(store::artifact_load(env.path(), "c1", "nothing")), "CAPABILITY_DENIED: 未知 artifact_id");
}

TEST(AgentStoreArtifacts, ContentFilesAndVerifiedReads) {
  StoreEnv env;
  auto a = store::artifact_register(env.path(), reg("same bytes"));
  auto b = store::artifact_register(env.path(), reg("same bytes"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Each registration is a record of its own, while equal content shares one file named after its
  // SHA-256. Damage to that file therefore affects every artifact with the same bytes.
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->path, b->path);
  EXPECT_EQ(std::filesystem::path(a->path).filename(), base::sha256_hex("same bytes") + ".bin");
  EXPECT_EQ(*store::artifact_read_verified(*a), "same bytes");
  write_text(a->path, "same");  // truncated: the next registration writes it anew
  // An existing file is not taken as good because of its name: 4 bytes where 10 belong make the
  // registration write it again, which also mends the artifact registered earlier.
  ASSERT_OK(store::artifact_register(env.path(), reg("same bytes")));
  EXPECT_EQ(read_text(a->path), "same bytes");
  // Empty content is valid and still gets a file, of zero bytes.
  auto empty = store::artifact_register(env.path(), reg(""));
  EXPECT_EQ(std::filesystem::path(empty->path).filename(), base::sha256_hex("") + ".bin");
  EXPECT_EQ(std::filesystem::file_size(empty->path), 0u);

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  // The cases share one file and run in order, each overwriting the damage before it, with removal
  // last. "same bytez" keeps the length of 10, so a size check alone would miss it. A file that is
  // gone is reported as lost, not as a mismatch.
  const std::vector<Case> cases = {
      {"one byte changed", [&] { write_text(a->path, "same bytez"); }, "ARTIFACT_HASH_MISMATCH"},
      {"grown", [&] { write_text(a->path, "same bytes!"); }, "ARTIFACT_HASH_MISMATCH"},
      {"gone", [&] { std::filesystem::remove(a->path); }, "ARTIFACT_LOST: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(err(store::artifact_read_verified(*a)), c.want);
  }
}

TEST(AgentStoreArtifacts, ProvenancePinsOriginsAndReceipts) {
  StoreEnv env;
  const auto t = env.running_turn("c1");
  env.exec("UPDATE acl_execution SET state = 'RUNNING'");
  auto grant = store::intake_grant_issue(env.conn(), env.path(), std::nullopt, t.execution_id);
  ASSERT_OK(grant);
  // No refcount is given, so the rows start at the column's default, and the counts below come
  // from the registrations alone.
  for (const auto& [handle, state] : {std::pair{"sealed", "SEALED"}, std::pair{"deleted", "DELETED"}})
    env.exec("INSERT INTO staged_file (handle, conversation_id, display_name, staging_path, state, created_at) "
             "VALUES ('" + std::string(handle) + "', 'c1', 'f', '/x', '" + state + "', 0)");
  // Every call passes the same intake token and the second and third versions still register, so
  // this grant, unlike a save grant, can be used repeatedly.
  auto with = [&](const std::string& content, std::optional<std::string> supersedes) {
    auto r = reg(content);
    r.provenance = store::ArtifactProvenanceInput{};
    r.provenance->origin = "agent";
    r.provenance->source_label = "terms.csv";
    r.provenance->kind = "units";
    r.provenance->intake_id = grant->token;
    r.provenance->supersedes_artifact_id = std::move(supersedes);
    r.pins = {{"sealed", "raw"}, {"deleted", "raw"}};
    // The hash goes in as upper-case hex and is expected back in lower case, so lookups need not
    // care about the caller's spelling.
    r.origins = {{"sealed", std::string(64, 'A'), 1, 0, 10}};
    // The reference id is left empty because the artifact has no id yet; registration fills it in,
    // as the query on receipt_event shows.
    r.receipt = store::ReceiptEventInput{"c1", "ARTIFACT_INGESTED", "", "detail", 3};
    return store::artifact_register(env.path(), r);
  };
  auto first = with("v1", std::nullopt);
  ASSERT_OK(first);
  EXPECT_EQ(env.one("SELECT state || '|' || refcount FROM staged_file WHERE handle = 'sealed'"), "PINNED|1");
  EXPECT_EQ(env.one("SELECT segment_hash FROM correction_origin_map"), std::string(64, 'a'));
  EXPECT_EQ(env.one("SELECT ref_id FROM receipt_event"), first->id);
  EXPECT_EQ(env.one("SELECT normalized_content_hash FROM artifact_provenance"), first->content_hash);
  auto second = with("v2", first->id);
  ASSERT_OK(second);
  EXPECT_EQ(env.one("SELECT state || '|' || refcount FROM staged_file WHERE handle = 'sealed'"), "PINNED|2");
  // Pinning counts references on a deleted file too but does not bring it back: its state stays
  // DELETED, while the sealed one moves to PINNED.
  EXPECT_EQ(env.one("SELECT state || '|' || refcount FROM staged_file WHERE handle = 'deleted'"), "DELETED|2");
  // Versions form a line: v2 already replaced the first artifact, so only v2 may be superseded
  // next. The refused attempt leaves nothing in the way, and the same content registers below with
  // the right predecessor.
  EXPECT_EQ(err(with("v3", first->id)), "SUPERSEDES_NOT_LEAF: artifact " + first->id +
                                            " 已被替代(线性替代族仅当前叶子可再被替代)");
  ASSERT_OK(with("v3", second->id));
  const auto rows = env.count("SELECT COUNT(*) FROM artifact");
  // This repeats the first call exactly. Plain registrations may repeat content, but here a unique
  // constraint fails, and the unchanged row count shows that the artifact row was rolled back with
  // the rest.
  EXPECT_THAT(err(with("v1", std::nullopt)), HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM artifact"), rows);
}

}  // namespace
}  // namespace linvo::app::testing
