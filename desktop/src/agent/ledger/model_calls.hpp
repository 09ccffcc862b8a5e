#pragma once
// The billing record of the agent's model calls, written by the connector worker process: a
// logical call per position in an execution's sequence (one request id for its whole life), at
// most two physical attempts, and a settlement exactly once. A repeat of the same body within one
// run attempt after it went out is refused, so a retried request is never charged twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/records/model_usage.hpp"

namespace linvo::app::agent {

inline constexpr std::int64_t kModelCallMaxAttempts = 2;

struct LogicalModelCall {
  std::string logical_call_id;
  std::string execution_id;
  std::int64_t call_ordinal = 0;
  std::optional<std::string> run_attempt_id;
  std::string request_id;
  std::string request_body_hash;
  std::string state;
  std::string hold_state;
  std::optional<records::ModelUsage> usage;
};

struct ModelCallAttempt {
  std::string attempt_id;
  std::string logical_call_id;
  std::string request_id;
  std::string request_body_hash;
  std::int64_t attempt_no = 0;
  std::string state;
  std::optional<std::string> outcome;
  std::optional<std::string> upstream_request_id;
  bool headers_received = false;
  std::uint64_t response_bytes = 0;
  bool saw_done = false;
  std::optional<records::ModelUsage> usage;
  std::optional<std::string> error_code;
};

enum class ModelAttemptOutcome { DefinitelyNotSent, ResponseComplete, StreamDropped, TransportError, HttpError };
std::string_view model_attempt_outcome_text(ModelAttemptOutcome o);

struct ModelAttemptFinish {
  std::optional<records::ModelUsage> usage;
  std::optional<std::string> upstream_request_id;
  std::optional<std::string> error_code;
  std::uint64_t response_bytes = 0;
  bool headers_received = false;
  bool saw_done = false;
  ModelAttemptOutcome outcome = ModelAttemptOutcome::TransportError;
};

// "<execution_id>:model:<ordinal>"
std::string logical_model_call_id(std::string_view execution_id, std::int64_t ordinal);

// The hash under which the ledger knows a request body: the SHA-256 of its canonical text. A
// caller that runs several steps for one body (the allocation, the attempt, a resend) takes it
// once: at a long conversation the body is a few hundred KB, and each hash reads it three times.
struct ModelCallBodyHash {
  std::string hex;
};
base::Result<ModelCallBodyHash> ledger_model_call_body_hash(const nlohmann::json& body);
// The same hash for a body whose canonical text the caller has: that text as
// base::canonical_json_string writes the value base::canonical_json_read gives (which read and
// written again is the same text), or a text base::canonical_json_scan finds canonical already.
ModelCallBodyHash ledger_model_call_body_hash_of_canonical_text(std::string_view canonical_text);

base::Result<LogicalModelCall> ledger_model_call_begin(const RuntimeStore& store, std::string_view execution_id,
                                                       std::string_view run_attempt_id, const nlohmann::json& body);
base::Result<LogicalModelCall> ledger_model_call_begin_hashed(const RuntimeStore& store, std::string_view execution_id,
                                                              std::string_view run_attempt_id, const ModelCallBodyHash& body);
base::Result<ModelCallAttempt> ledger_model_call_dispatch(const RuntimeStore& store, std::string_view logical_call_id,
                                                          const nlohmann::json& body);
base::Result<ModelCallAttempt> ledger_model_call_dispatch_hashed(const RuntimeStore& store, std::string_view logical_call_id,
                                                                 const ModelCallBodyHash& body);
base::Result<LogicalModelCall> ledger_model_call_finish(const RuntimeStore& store, std::string_view request_id,
                                                        std::int64_t attempt_no, const ModelAttemptFinish& finish);
// Compiles the statements of a call's begin, dispatch and finish on `conn`, a connection that
// keeps its statements (store.hpp's thread keeping), so that its first call does not: their
// triggers and references make compiling them the larger part of a first call's steps.
base::Result<void> ledger_model_call_prepare(base::SqliteConnection& conn);
base::Result<LogicalModelCall> ledger_load_model_call(base::SqliteConnection& conn, std::string_view logical_call_id);
base::Result<ModelCallAttempt> ledger_load_model_attempt(base::SqliteConnection& conn, std::string_view request_id,
                                                         std::int64_t attempt_no);

}  // namespace linvo::app::agent
