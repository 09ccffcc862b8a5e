/*
 * Tests the status command in two halves: gathering a status from the settings, the database and
 * the runtime service, and writing it as JSON. The serializer is checked alone on hand-filled
 * structs, where key order and text are compared exactly. The command is then run on a real
 * environment before and after the runtime state is changed, to show which keys appear with which
 * state.
 */
#include "desktop/src/agent/commands/status.hpp"

#include "desktop/src/agent/commands/tests/commands_test_env.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
namespace rs = agent::runtime_service;

TEST(StatusCommand, ADisabledAgentAnswersDormantWithoutTouchingTheDatabase) {
  CommandsEnv env;
  env.set_settings(R"({"state":{"petAgentEnabled":false}})");
  auto s = cmd::pet_status(env.app, env.runtime());
  ASSERT_TRUE(s.ok()) << error_of(s);
  // A switched-off agent reports no owner, epoch or admission, since those would have to be read
  // from the database.
  EXPECT_EQ(cmd::serialize_pet_status(*s), R"({"enabled":false,"phase":"DORMANT"})");
  EXPECT_FALSE(std::filesystem::exists(env.db_path()));
}

// Every field in its place, the runtime control's owner and admission written by name.
TEST(StatusCommand, TheReplyFormWithEveryField) {
  cmd::PetStatus off;
  EXPECT_EQ(cmd::serialize_pet_status(off), R"({"enabled":false,"phase":"DORMANT"})");
  cmd::PetStatus on;
  on.enabled = true;
  // One optional value supplies three keys: owner, epoch and admission appear together or, as in
  // the struct above, not at all.
  on.control = agent::RuntimeControl{agent::RuntimeOwner::Kestrum2, 4, agent::RuntimeAdmission::Active};
  on.phase = "READY";
  on.sidecar_pid = 10;
  on.connector_pid = 11;
  on.driver_version = "d";
  on.kestrum_digest = "k";
  // A set count of zero is still written; the key is left out when the field has no value, not
  // when the value is 0.
  on.recovery_failure_count = 0;
  on.last_recovery_error = "e";
  on.sidecar_source = "packaged";
  on.sidecar_executable = "/x";
  on.sidecar_working_directory = "/w";
  EXPECT_EQ(cmd::serialize_pet_status(on),
            R"({"enabled":true,"owner":"KESTRUM2","epoch":4,"admission":"ACTIVE","phase":"READY",)"
            R"("sidecarPid":10,"connectorPid":11,"driverVersion":"d","kestrumDigest":"k",)"
            R"("recoveryFailureCount":0,"lastRecoveryError":"e","sidecarSource":"packaged",)"
            R"("sidecarExecutable":"/x","sidecarWorkingDirectory":"/w"})");
  // A path or an error text that is not UTF-8 is written with U+FFFD for each ill-formed
  // sequence, a cut-off one replaced once, as the page has always received it.
  cmd::PetStatus odd;
  // E4 B8 is a three-byte character without its last byte, so two bytes become one U+FFFD (EF BF
  // BD). FF can never occur in UTF-8 and is replaced alone, leaving the x and y beside it.
  odd.sidecar_executable = "/opt/\xE4\xB8";
  odd.last_recovery_error = "x\xFFy";
  EXPECT_EQ(cmd::serialize_pet_status(odd),
            "{\"enabled\":false,\"phase\":\"DORMANT\",\"lastRecoveryError\":\"x\xEF\xBF\xBDy\","
            "\"sidecarExecutable\":\"/opt/\xEF\xBF\xBD\"}");
}

TEST(StatusCommand, FieldsAppearOnlyWhenThereIsSomethingToShow) {
  CommandsEnv env;
  auto before = cmd::pet_status(env.app, env.runtime());
  ASSERT_TRUE(before.ok()) << error_of(before);
  // The pattern has to match the whole reply, so the brace right after the phase proves that no
  // optional key follows. The epoch is left open as digits.
  EXPECT_THAT(cmd::serialize_pet_status(*before),
              ::testing::MatchesRegex(R"(\{"enabled":true,"owner":"KESTRUM2","epoch":[0-9]+,"admission":"ACTIVE",)"
                                      R"("phase":"DORMANT"\})"));

  ASSERT_TRUE(rs::runtime_state_set_phase(env.runtime(), shell::RuntimePhase::DEGRADED).ok());
  // Two entries give a count of 2, and the text shown is that of the last one.
  ASSERT_TRUE(rs::runtime_state_set_entries(env.runtime(), {{"a1", "first failure"}, {"a2", "second failure"}}).ok());
  ASSERT_TRUE(rs::runtime_state_record_sidecar(env.runtime(), {"packaged", "/opt/sidecar", "/opt", "1.0.0", "sha256:x"}).ok());
  auto after = cmd::pet_status(env.app, env.runtime());
  ASSERT_TRUE(after.ok()) << error_of(after);
  auto j = nlohmann::json::parse(cmd::serialize_pet_status(*after));
  EXPECT_EQ(j.at("phase"), "DEGRADED");
  EXPECT_EQ(j.at("recoveryFailureCount"), 2);
  EXPECT_EQ(j.at("lastRecoveryError"), "second failure");
  EXPECT_EQ(j.at("sidecarSource"), "packaged");
  // The version recorded with the sidecar above does not fill this key; the record alone does not
  // count as a live runtime.
  EXPECT_FALSE(j.contains("driverVersion")) << "no running runtime";
  EXPECT_FALSE(j.contains("sidecarPid"));
}

}  // namespace
}  // namespace linvo::app::testing
