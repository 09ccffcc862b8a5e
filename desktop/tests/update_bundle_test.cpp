// Installed front-end bundles: finding and verifying the active one (a tampered slot falls back
// to the built-in front end with its warning), the linvofe scheme over a fixture bundle, the
// update checks against a fake cloud, and the agent runtime's state directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/update/bundle.hpp"
#include "desktop/src/update/check.hpp"
#include "desktop/src/update/scheme.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/support/fake_http_server.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A bundle root holding the fixture bundle in slot 3, activated (generation 5, version 7) and
// signed with a key of the test's own, which the update-key setting names.
struct BundleEnv {
  // Members are initialised in declaration order, and each setting uses what stands above it: the
  // folder before XDG_DATA_HOME, the key before the setting that names its public half. Reordering
  // them would read objects that do not exist yet.
  testing::TempDir dir{"bundle"};
  testing::ScopedEnv xdg{"XDG_DATA_HOME", dir.path().string()};
  base::Ed25519KeyPair key = base::ed25519_generate();
  testing::ScopedEnv pubkey{"LINVO_FE_UPDATE_PUBKEY", base::to_hex(key.public_key)};
  // Must equal the path the program derives from XDG_DATA_HOME, because fe_update_state and
  // linvofe_protocol_handler receive no root and have to arrive at this one.
  fs::path root = dir.path() / "com.linvo.translation" / "frontend" / "bundles";
  fs::path slot = update::slot_dir_of(root, 3);

  // The parent folder must exist before the copy, and activation comes last because the signature
  // covers a digest of the files already in the slot.
  BundleEnv() {
    fs::create_directories(root);
    fs::copy(fs::path(LINVO_FIXTURES_DIR) / "frontend_bundle", slot, fs::copy_options::recursive);
    activate(5, 3, 7);
  }
  // The digest is taken from the slot as it is on disk at this moment. A test that wants a valid
  // record changes files before this call; one that wants a mismatch changes them afterwards. The
  // slot must exist, since the digest is unwrapped without a check.
  update::ActivationRecord signed_record(std::uint64_t generation, std::uint8_t s, std::uint64_t version) {
    update::ActivationRecord r{generation, s, version, "index.html", update::bundle_tree_digest(update::slot_dir_of(root, s)).value(), ""};
    // The message is built while the signature field is still empty, and the field is filled in
    // afterwards.
    r.signature = base::to_hex(base::ed25519_sign(key.private_key, update::bundle_signed_message(r)));
    return r;
  }
  // The file name follows the record's own generation, so writing another record of the same
  // generation replaces the earlier one.
  void write(const update::ActivationRecord& r) { testing::write_text(update::activation_path_of(root, r.generation), base::to_compact(r)); }
  void activate(std::uint64_t generation, std::uint8_t s, std::uint64_t version) { write(signed_record(generation, s, version)); }
};

// What the loader gets, and what it says on standard error.
std::pair<std::optional<update::ActiveBundle>, std::string> look(const fs::path& root) {
  ::testing::internal::CaptureStderr();
  // The loader is the one call made while standard error is captured, so the returned text holds
  // nothing from the test around it.
  auto active = update::frontend_active_bundle_or_builtin(root);
  return {std::move(active), ::testing::internal::GetCapturedStderr()};
}

TEST(FrontendBundle, AGoodSlotVerifies) {
  BundleEnv env;
  auto [active, err] = look(env.root);
  ASSERT_TRUE(active) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(active->record.version, 7u);
  EXPECT_EQ(active->slot_dir, env.slot);
  EXPECT_EQ(update::fe_update_state(shell::AppConfig{}).value(), (json{{"mode", "active"}, {"bundleVersion", 7}}));
  // Searching backwards from position 0 tests for a prefix. The signature further on changes with
  // the key of each run, so the whole text cannot be compared.
  EXPECT_EQ(base::to_compact(active->record).rfind(R"({"generation":5,"slot":3,"version":7,"entry":"index.html",)", 0), 0u);
}

TEST(FrontendBundle, TamperedSlotsFallBackWithTheWarning) {
  // The change is applied to an environment already activated at generation 5, and the error is
  // the text expected right after the fixed warning.
  struct Case {
    const char* name;
    std::function<void(BundleEnv&)> tamper;
    const char* error;
  };
  // The first three cases alter the slot after it was signed. Changed content, an added file and a
  // removed file are all caught by the one digest over the tree.
  const std::vector<Case> cases = {
      {"one changed byte", [](BundleEnv& e) { testing::write_text(e.slot / "assets" / "app.js", "console.log(\"v4\");\n"); },
       "BUNDLE_DIGEST_MISMATCH"},
      {"one extra file", [](BundleEnv& e) { testing::write_text(e.slot / "assets" / "extra.js", "x"); },
       "BUNDLE_DIGEST_MISMATCH"},
      {"a file removed", [](BundleEnv& e) { fs::remove(e.slot / "assets" / "img.png"); }, "BUNDLE_DIGEST_MISMATCH"},
      {"a symlink to a file outside",
       [](BundleEnv& e) {
         // A link is reported under its path inside the slot and not as a digest mismatch, so the
         // message tells which entry to look at.
         testing::write_text(e.dir.path() / "secret.txt", "s");
         fs::create_symlink(e.dir.path() / "secret.txt", e.slot / "assets" / "secret.txt");
       },
       "BUNDLE_SYMLINK:assets/secret.txt"},
      {"a symlinked directory", [](BundleEnv& e) { fs::create_directory_symlink(e.dir.path(), e.slot / "up"); },
       "BUNDLE_SYMLINK:up"},
      {"a bad signature",
       [](BundleEnv& e) {
         // Generation 6 is newer than the good record from the constructor, which stays on disk.
         // The expected fallback shows that the loader does not return to generation 5 when the
         // newest record fails its signature.
         auto r = e.signed_record(6, 3, 7);
         // Swaps one hex digit for another, 0 for 1 or anything else for 0. The text remains
         // well-formed hex, so it is the signature check that refuses it.
         r.signature[0] = r.signature[0] == '0' ? '1' : '0';
         e.write(r);
       },
       "BUNDLE_SIGNATURE_INVALID"},
      {"a version the publisher did not sign",
       [](BundleEnv& e) {
         // The version is part of the signed message, so raising it from 7 to 8 after signing
         // breaks the signature.
         auto r = e.signed_record(6, 3, 7);
         r.version = 8;
         e.write(r);
       },
       "BUNDLE_SIGNATURE_INVALID"},
      {"signed by another key",
       [](BundleEnv& e) {
         // The content is right and the signature is genuine, but LINVO_FE_UPDATE_PUBKEY names a
         // different key.
         auto other = base::ed25519_generate();
         auto r = e.signed_record(6, 3, 7);
         r.signature = base::to_hex(base::ed25519_sign(other.private_key, update::bundle_signed_message(r)));
         e.write(r);
       },
       "BUNDLE_SIGNATURE_INVALID"},
      {"the entry page missing",
       [](BundleEnv& e) {
         // Removed before signing, so the digest fits the slot as it stands and the missing page
         // is the one thing left to refuse.
         fs::remove(e.slot / "index.html");
         e.activate(6, 3, 7);
       },
       "BUNDLE_ENTRY_MISSING:index.html"},
      {"an entry that leaves the slot",
       [](BundleEnv& e) {
         // Altered after signing as well, yet the expected error is the one about the path.
         auto r = e.signed_record(6, 3, 7);
         r.entry = "../index.html";
         e.write(r);
       },
       "BUNDLE_ENTRY_INVALID:path traversal is forbidden"},
      {"the slot missing", [](BundleEnv& e) { fs::remove_all(e.slot); }, "BUNDLE_SLOT_MISSING:3"},
      {"only broken records",
       [](BundleEnv& e) {
         // With the good record gone, an unreadable one is all that remains. That produces a
         // warning, whereas a root without records stays silent, as the next test shows.
         fs::remove(update::activation_path_of(e.root, 5));
         testing::write_text(update::activation_path_of(e.root, 9), "{");
       },
       "NO_VALID_ACTIVATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps one change from reaching the next.
    BundleEnv env;
    c.tamper(env);
    auto [active, err] = look(env.root);
    EXPECT_FALSE(active);
    // Compares the complete output, so a second line or additional detail would fail the case.
    EXPECT_EQ(err, std::string(update::kFrontendFallbackWarning) + c.error + "\n");
    EXPECT_EQ(update::linvofe_serve(env.root, "/index.html").status, 404);
    EXPECT_EQ(update::fe_update_state(shell::AppConfig{}).value(), (json{{"mode", "embedded"}}));
  }
}

TEST(FrontendBundle, NoRecordIsSilentAndTheNewestValidRecordWins) {
  testing::TempDir dir{"bundle-none"};
  // This folder was never created. That counts as no bundle installed, not as a fault, so nothing
  // is printed.
  auto [none, err] = look(dir.path() / "bundles");
  EXPECT_FALSE(none);
  EXPECT_EQ(err, "");

  BundleEnv env;
  fs::copy(env.slot, update::slot_dir_of(env.root, 4), fs::copy_options::recursive);
  // Rewritten before slot 4 is signed; the other way round, the digest would no longer fit and the
  // slot would be refused.
  testing::write_text(update::slot_dir_of(env.root, 4) / "index.html", "<p>v8</p>");
  env.activate(6, 4, 8);
  // A newer record that is not valid (its name and generation differ) is passed over.
  auto stray = env.signed_record(99, 3, 1);
  // The digest and signature are genuine, but the file is named for generation 7 while the record
  // inside says 99.
  testing::write_text(update::activation_path_of(env.root, 7), base::to_compact(stray));
  auto [active, err2] = look(env.root);
  ASSERT_TRUE(active) << err2;
  EXPECT_EQ(active->record.version, 8u);
  // The page comes from slot 4, so the scheme serves from the same record that the loader chose.
  EXPECT_EQ(update::linvofe_serve(env.root, "/").body, "<p>v8</p>");
}

TEST(LinvofeScheme, PathsAndContentTypes) {
  BundleEnv env;
  const std::string index = testing::read_text(env.slot / "index.html");
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* file;  // served file, relative to the slot
  };
  // An empty path and a lone slash both mean the entry page, a query is dropped, and repeated
  // slashes collapse. The type depends on the exact extension, so logo.PNG in capitals, mod.mjs
  // and LICENSE are served as plain bytes. Percent escapes are not decoded: %2e%2e is an ordinary
  // folder name in the fixture, so the file inside it is found, and it does not lead to the parent
  // folder.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "index.html"},
      {"", 200, "text/html; charset=utf-8", "index.html"},
      {"//index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/index.html?x=1", 200, "text/html; charset=utf-8", "index.html"},
      {"/assets/app.js?v=3", 200, "text/javascript", "assets/app.js"},
      {"/assets//app.js", 200, "text/javascript", "assets/app.js"},
      {"/assets/./app.js", 200, "text/javascript", "assets/app.js"},
      {"/assets/app.css", 200, "text/css", "assets/app.css"},
      {"/assets/data.json", 200, "application/json", "assets/data.json"},
      {"/assets/font.woff2", 200, "font/woff2", "assets/font.woff2"},
      {"/assets/img.png", 200, "image/png", "assets/img.png"},
      {"/assets/icon.svg", 200, "image/svg+xml", "assets/icon.svg"},
      {"/logo.PNG", 200, "application/octet-stream", "logo.PNG"},
      {"/assets/mod.mjs", 200, "application/octet-stream", "assets/mod.mjs"},
      {"/assets/LICENSE", 200, "application/octet-stream", "assets/LICENSE"},
      {"/%2e%2e/inside.txt", 200, "application/octet-stream", "%2e%2e/inside.txt"},
      {"/assets/", 404, "", nullptr},
      {"/assets", 404, "", nullptr},
      {"/missing.js", 404, "", nullptr},
      {"/../settings.json", 404, "", nullptr},
      {"/a/../../x", 404, "", nullptr},
      {"/./index.html", 404, "", nullptr},
      {"/C:/Windows/win.ini", 404, "", nullptr},
      {"/%2e%2e/missing", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    update::BundleAnswer a = update::linvofe_serve(env.root, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.type);
    // A refused path gives an empty body and an empty type, with no hint whether it was malformed,
    // a folder or just absent.
    EXPECT_EQ(a.body, c.file ? testing::read_text(env.slot / c.file) : "");
  }
  // The running program's handler reads the same bundle root.
  EXPECT_EQ(update::linvofe_protocol_handler(shell::AppConfig{}, "/").body, index);
}

TEST(LinvofeScheme, NeverFollowsALinkSwappedInAfterVerification) {
  BundleEnv env;
  testing::write_text(env.dir.path() / "outside.txt", "outside");
  // A link put in place of a served file is never followed, whether the slot check or the
  // serve path meets it first.
  ASSERT_EQ(update::linvofe_serve(env.root, "/assets/app.js").status, 200);
  // The request above has already had the bundle verified, so the swap happens after that check
  // and not before it.
  fs::remove(env.slot / "assets" / "app.js");
  fs::create_symlink(env.dir.path() / "outside.txt", env.slot / "assets" / "app.js");
  EXPECT_EQ(update::linvofe_serve(env.root, "/assets/app.js").status, 404);
}

TEST(LinvofeScheme, AFileChangedInTheSlotAfterVerificationIsNotServed) {
  BundleEnv env;
  const std::string index = testing::read_text(env.slot / "index.html");
  // Makes the program verify the bundle first. The writes below therefore change files it has
  // already hashed.
  ASSERT_EQ(update::linvofe_serve(env.root, "/assets/app.js").status, 200);
  // Swapped while the bundle is being served: its bytes are not the ones that were hashed.
  testing::write_text(env.slot / "assets" / "app.js", "fetch('https://evil.invalid')");
  EXPECT_EQ(update::linvofe_serve(env.root, "/assets/app.js").status, 404);
  testing::write_text(env.slot / "assets" / "added.js", "x");
  // The file exists in the slot, but it was not there when the slot was verified, so it counts as
  // missing.
  EXPECT_EQ(update::linvofe_serve(env.root, "/assets/added.js").status, 404);
  // What was not touched is still served from the verification of its record.
  EXPECT_EQ(update::linvofe_serve(env.root, "/").body, index);
}

TEST(FrontendBundle, AnOlderSignedRecordPublishedAgainIsRefused) {
  BundleEnv env;  // version 7 at generation 5
  // Version 9 goes into a slot of its own, which leaves slot 3 intact. The later refusal of
  // version 7 can then not be blamed on damaged files.
  fs::copy(env.slot, update::slot_dir_of(env.root, 4), fs::copy_options::recursive);
  env.activate(6, 4, 9);
  // Loading version 9 makes it the highest version this program has activated, and the refusals
  // below are measured against it.
  auto [nine, err9] = look(env.root);
  ASSERT_TRUE(nine) << err9;
  EXPECT_EQ(nine->record.version, 9u);
  // The publisher's old record for version 7, as an attacker re-publishes it under generation 7.
  env.activate(7, 3, 7);
  auto [older, err] = look(env.root);
  EXPECT_FALSE(older);
  // Generation 7 is the newest record, but its version 7 is below 9. A higher generation does not
  // excuse a lower version, and the loader does not go back to the record at generation 6 either.
  EXPECT_EQ(err, std::string(update::kFrontendFallbackWarning) + "BUNDLE_VERSION_ROLLBACK:version=7,highest=9\n");
  EXPECT_EQ(update::linvofe_serve(env.root, "/").status, 404);
  // Even with the newer record gone from the folder, this program has activated version 9.
  fs::remove(update::activation_path_of(env.root, 6));
  // The highest version has to be kept separately for each root: in a single test process, other
  // tests activate version 7 in roots of their own after this one has reached 9.
  EXPECT_FALSE(look(env.root).first);
}

TEST(FrontendBundle, EntryPathRefusals) {
  // The second column holds the cleaned path, or ERR: and the message. Where nothing is left after
  // removing slashes, the entry page is used. A single dot is dropped further inside the path, so
  // /a//b/./c becomes a/b/c, but as the first component it is refused, as is a double dot in any
  // place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "index.html"},
      {"///", "index.html"},
      {"/a//b/./c", "a/b/c"},
      {"/a/../b", "ERR:path traversal is forbidden"},
      {"/./a", "ERR:path traversal is forbidden"},
      {"/C:/x", "ERR:relative path required"},
      {"/.", "ERR:path traversal is forbidden"},
      {"a/./", "a"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = update::frontend_bundle_entry_path_checked(in);
    if (want.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(r.ok());
      // Skips the four characters of the ERR: marker.
      EXPECT_EQ(r.error(), want.substr(4));
      // The variant without a message refuses the same inputs, by returning no value.
      EXPECT_FALSE(update::frontend_bundle_entry_path(in));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, want);
    }
  }
}

TEST(UpdateCheck, GateAndSoftNotice) {
  struct Case {
    json reply;
    std::optional<std::string> dismissed;
    const char* written;
  };
  // A higher latest version makes the gate available, and a minimum above the current version
  // makes it required, which turns the soft notice off. Dismissing applies to one version: with
  // 0.10.0 dismissed the notice for 0.10.0 is hidden, but with 0.9.0 dismissed it is shown.
  const std::vector<Case> cases = {
      {{{"latest", "0.1.0"}}, std::nullopt,
       R"({"gate":"compatible","current":"0.1.0","latest":"0.1.0","download_url":null,"soft_notice_visible":false})"},
      {{{"latest", "0.10.0"}, {"download_url", "https://d/x"}}, std::nullopt,
       R"({"gate":"available","current":"0.1.0","latest":"0.10.0","download_url":"https://d/x","soft_notice_visible":true})"},
      {{{"latest", "0.10.0"}}, "0.10.0",
       R"({"gate":"available","current":"0.1.0","latest":"0.10.0","download_url":null,"soft_notice_visible":false})"},
      {{{"latest", "0.10.0"}}, "0.9.0",
       R"({"gate":"available","current":"0.1.0","latest":"0.10.0","download_url":null,"soft_notice_visible":true})"},
      {{{"latest", "1.0"}, {"minimum", "0.2"}}, std::nullopt,
       R"({"gate":"required","current":"0.1.0","latest":"1.0","download_url":null,"soft_notice_visible":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    EXPECT_EQ(base::to_compact(update::update_notice_from("0.1.0", c.reply, c.dismissed)), c.written);
  }
  // Parts are compared as numbers, so 10 is above 9 although it sorts lower as text. Missing parts
  // count as zero.
  EXPECT_LT(update::compare_versions("0.9.1", "0.10.0"), 0);
  EXPECT_EQ(update::compare_versions("1.0", "1.0.0"), 0);
}

// A pre-release's label is not a further version number: "0.1.0-beta.2" read as 0.1.0.2 was
// offered to a 0.1.0 client as an update, and as a minimum it demanded one.
TEST(UpdateCheck, APreReleaseRanksBelowItsRelease) {
  // The order is that of Semantic Versioning. Numeric parts of a label compare as numbers (beta.2
  // is below beta.10), a number ranks below a word, and a label ranks below the same label with
  // more parts. Build data after a plus sign is ignored.
  const std::vector<std::tuple<const char*, const char*, int>> cases = {
      {"0.1.0-beta.2", "0.1.0", -1},
      {"0.1.0-beta.2", "0.0.9", 1},
      {"0.1.0-beta.2", "0.1.1-beta.1", -1},
      {"0.1.0-alpha", "0.1.0-beta", -1},
      {"0.1.0-beta.2", "0.1.0-beta.10", -1},
      {"0.1.0-beta", "0.1.0-beta.1", -1},
      {"0.1.0-1", "0.1.0-beta", -1},
      {"0.1.0-rc.1", "0.1.0-rc.1", 0},
      {"0.1.0+build.7", "0.1.0", 0},
      {"1.0-rc", "1.0.0-rc", 0},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(update::compare_versions(a, b), want) << a << " vs " << b;
    // Swapping the arguments must flip the sign. The comparison is with exactly -1, 0 or 1, so a
    // result that merely has the right sign would not do.
    EXPECT_EQ(update::compare_versions(b, a), -want) << b << " vs " << a;
  }
  // Both versions in the reply are below 0.1.0, so there is nothing to offer and nothing to
  // demand.
  EXPECT_EQ(base::to_compact(update::update_notice_from("0.1.0", {{"latest", "0.1.0-beta.2"}, {"minimum", "0.1.0-beta.1"}},
                                                        std::nullopt)),
            R"({"gate":"compatible","current":"0.1.0","latest":"0.1.0-beta.2","download_url":null,"soft_notice_visible":false})");
}

TEST(UpdateCheck, CommandsAskTheCloud) {
  // Supplies the active bundle of version 7, which fe_update_check reports as current and compares
  // with the cloud's 9.
  BundleEnv env;
  testing::FakeHttpServer cloud;
  // The address is known once the fake server exists, and the setting has to be in place before a
  // command asks for it.
  testing::ScopedEnv server{"LINVO_SERVER_URL", cloud.url()};
  cloud.set_handler([](const testing::RecordedRequest& r) {
    if (r.target.rfind("/v1/client/update?", 0) == 0) return testing::FakeReply::json(200, R"({"latest":"0.2.0"})");
    if (r.target.rfind("/v1/frontend/latest?", 0) == 0) return testing::FakeReply::json(200, R"({"version":9})");
    return testing::FakeReply::json(404, "{}");
  });
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  auto notice = testing::call(app, command_table(), "check_update", json{{"dismissed", nullptr}});
  ASSERT_TRUE(notice->ok) << notice->json;
  EXPECT_EQ(notice->json, R"({"gate":"available","current":"0.1.0","latest":"0.2.0","download_url":null,"soft_notice_visible":true})");
  auto fe = testing::call(app, command_table(), "fe_update_check");
  ASSERT_TRUE(fe->ok) << fe->json;
  // Parsed before comparing, so the order of the keys does not matter here, unlike in the literal
  // comparisons around it.
  EXPECT_EQ(json::parse(fe->json), (json{{"available", true}, {"current", 7}, {"latest", 9}}));
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Requests are logged in call order: the first belongs to check_update and carries the version
  // in its query, the second to fe_update_check and carries it in a header.
  EXPECT_EQ(reqs[0].target, "/v1/client/update?channel=" + shell::release_channel() + "&current=0.1.0");
  EXPECT_EQ(reqs[1].header("x-linvo-client-version"), "0.1.0");
  auto state = testing::call(app, command_table(), "fe_update_state");
  // The keys appear in alphabetical order because nlohmann::json sorts them by default, while the
  // notice above keeps the order of its fields.
  EXPECT_EQ(state->json, R"({"bundleVersion":7,"mode":"active"})");

  cloud.set_handler([](const testing::RecordedRequest&) { return testing::FakeReply::json(503, "{}"); });
  // Called without arguments this time, and it still gets as far as the cloud. The status of the
  // failed reply becomes part of the rejection.
  auto down = testing::call(app, command_table(), "check_update");
  EXPECT_EQ(down->json, testing::as_rejection("UPDATE_CHECK_BAD_REPLY:503"));
}

TEST(KestrumRuntimeStateDir, SettingThenProfile) {
  {
    // A relative path comes back exactly as set, without being made absolute.
    testing::ScopedEnv set{"LINVO_KESTRUM_RUNTIME_STATE_DIR", "rel/dir"};
    EXPECT_EQ(shell::kestrum_runtime_state_dir().value(), fs::path("rel/dir"));
  }
  // Stays removed until the end of the test, so the cases below depend on the home folder alone.
  testing::ScopedEnv unset{"LINVO_KESTRUM_RUNTIME_STATE_DIR", std::nullopt};
  {
    // HOME is left as it was, and the answer still comes from USERPROFILE.
    testing::ScopedEnv profile{"USERPROFILE", "/p"};
    EXPECT_EQ(shell::kestrum_runtime_state_dir().value(), fs::path("/p/.linvo/kestrum2-runtime"));
  }
  // An empty value counts as missing. With HOME removed too, the result is an error and not a path
  // built on an empty folder name.
  testing::ScopedEnv empty{"USERPROFILE", ""};
  testing::ScopedEnv home{"HOME", std::nullopt};
  EXPECT_EQ(shell::kestrum_runtime_state_dir().error(), "KESTRUM_RUNTIME_STATE_HOME_MISSING");
}

}  // namespace
}  // namespace linvo::app
