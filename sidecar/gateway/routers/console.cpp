// Module "console": read-only reporting for an operations dashboard (headline counters, a
// cross-thread run history, a daily token-usage series with a per-model breakdown and an
// estimated spend), from the runs and threads_meta tables with short read-only queries.
#include <cmath>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/config/agent_config.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers {

namespace console_routes {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using linvo::base::Result;
using linvo::base::SqliteStatement;

// Three GET handlers load run rows through select_runs and do their sums in memory, so counters,
// costs and daily buckets come from C++ and not from SQL aggregates. Each request passes
// with_database first, which checks the permission and resolves the database, and then reads the
// price table anew from the configuration. run_cost joins the two: it prices a run from its
// per-model breakdown, or from the run's totals when that yields nothing. An unknown cost stays
// null on its way to the answer and is kept apart from a cost of zero. Nothing is shared between
// requests.
constexpr const char* kLogger = "kestrum.gateway.routers.console";

// Prices are per million tokens. An empty cache_hit means that cached input is charged at the
// normal input price, which differs from an explicit 0.
struct Price {
  double input = 0, output = 0;
  std::optional<double> cache_hit;
  std::string currency = "USD";
};
struct Prices {
  // The order matters beyond duplicates, because currency() takes the first entry as the one for
  // the whole report.
  std::vector<std::pair<std::string, Price>> entries;  // first claim of a key wins
  // The pointer leads into the vector, so it holds only while no entry is added. The handlers
  // finish loading before they look anything up.
  const Price* find(const std::string& key) const {
    for (const auto& [k, p] : entries)
      if (k == key) return &p;
    return nullptr;
  }
  // Tries the exact spelling, then lower case. As load_prices also stores each key in lower case,
  // a run recorded as "My-Model" still finds a model configured as "MY-MODEL".
  const Price* lookup(const std::string& model) const {
    if (const Price* p = find(model)) return p;
    std::string lower = linvo::base::ascii_lower(model);
    return find(lower);
  }
  std::optional<std::string> currency() const {
    if (entries.empty()) return std::nullopt;
    return entries.front().second.currency;
  }
};

// A configuration that can't be read gives an empty table and not an error, so the reports still
// work and show their costs as null.
Prices load_prices() {
  Prices prices;
  auto cfg = config::get_app_config();
  if (!cfg) {
    http::log_line(kLogger, http::LogLevel::warning, "console: failed to load model pricing from config");
    return prices;
  }
  // Models are taken in configuration order, which decides who keeps a key that two of them share.
  for (const auto& m : (*cfg)->models) {
    const auto& extra = m.extra.get();
    // Reading a missing key with [] on a const Json is undefined, so contains has to come first
    // here and in the reads below.
    if (!extra.is_object() || !extra.contains("pricing") || !extra["pricing"].is_object()) continue;
    const auto& p = extra["pricing"];
    // A missing or null price counts as 0. A value of another type also returns 0 but clears ok,
    // so the whole model is dropped below and not priced in part.
    auto number = [&](const char* k, bool& ok) -> double {
      if (!p.contains(k) || p[k].is_null()) return 0;
      if (!p[k].is_number()) ok = false;
      return p[k].is_number() ? p[k].get<double>() : 0;
    };
    bool ok = true;
    Price price;
    price.input = number("input_per_million", ok);
    price.output = number("output_per_million", ok);
    // Tested apart from the other two so that a missing value leaves cache_hit empty and does not
    // turn cached input into free input.
    if (p.contains("input_cache_hit_per_million") && !p["input_cache_hit_per_million"].is_null())
      price.cache_hit = number("input_cache_hit_per_million", ok);
    if (!ok) {
      http::log_line(kLogger, http::LogLevel::warning, "console: ignoring malformed pricing on model " + m.name);
      continue;
    }
    // A model with neither price above 0 gets no entry, so its runs have an unknown cost and not a
    // cost of 0.
    if (price.input <= 0 && price.output <= 0) continue;
    if (p.contains("currency") && p["currency"].is_string()) {
      price.currency = p["currency"].get<std::string>();
      price.currency = linvo::base::ascii_upper(price.currency);
    }
    // The loop variable is a copy, so it can be lowered in place. A model named "Fast" with model
    // "Vendor-X" claims Fast, fast, Vendor-X and vendor-x, except for those already taken.
    for (std::string key : {m.name, m.model}) {
      for (int pass = 0; pass < 2; ++pass) {
        if (!key.empty() && !prices.find(key)) prices.entries.emplace_back(key, price);
        key = linvo::base::ascii_lower(key);
      }
    }
  }
  return prices;
}

// Rounds to six decimals, halves away from zero: 0.12345678 becomes 0.123457.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// Cached tokens are part of the input, not added to it. With prices 2 for input, 4 for output and
// 0.5 for cache hits, 1,000,000 input tokens, 400,000 of them cached, and 500,000 output tokens
// cost 1.2 + 0.2 + 2 = 3.4.
double token_cost(std::int64_t input, std::int64_t output, const Price& price, std::int64_t cache_read = 0) {
  input = std::max<std::int64_t>(input, 0);
  output = std::max<std::int64_t>(output, 0);
  // Needs the input already raised to at least 0, since clamp is undefined when its upper bound is
  // below its lower one. It also keeps the uncached share from going negative.
  cache_read = std::clamp<std::int64_t>(cache_read, 0, input);
  const double hit = price.cache_hit.value_or(price.input);
  return static_cast<double>(input - cache_read) / 1e6 * price.input + static_cast<double>(cache_read) / 1e6 * hit +
         static_cast<double>(output) / 1e6 * price.output;
}

// Gives 0 for a value that is not an object, a missing key or a non-number, so callers can read
// loosely shaped usage data without checks of their own.
std::int64_t int_of(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_number() ? obj[key].get<std::int64_t>() : 0;
}

// One row of select_runs. The optional fields keep a database NULL apart from an empty text, so it
// can reach the answer as null. by_model may hold a discarded value when the stored text is not
// valid JSON, so test is_object() before using it.
struct RunRow {
  std::string run_id, thread_id, status;
  std::optional<std::string> thread_title, assistant_id, model_name, error, created_at, updated_at;
  std::int64_t total_tokens = 0, input_tokens = 0, output_tokens = 0, message_count = 0;
  Json by_model;
};

// Nullopt means that no price applied. Models without a price or without tokens are skipped, so a
// sum may cover only part of the run. Only when no model in the breakdown could be priced does the
// run's own model_name with its totals decide, and then all input is charged at the full input
// price.
std::optional<double> run_cost(const RunRow& r, const Prices& prices) {
  if (r.by_model.is_object()) {
    // Kept beside the sum because a sum of 0 alone can't tell a priced run from one where nothing
    // matched.
    bool priced = false;
    double sum = 0;
    for (auto it = r.by_model.begin(); it != r.by_model.end(); ++it) {
      if (!it.value().is_object()) continue;
      const Price* p = prices.lookup(it.key());
      const auto in = int_of(it.value(), "input_tokens"), out = int_of(it.value(), "output_tokens");
      if (!p || (in == 0 && out == 0)) continue;
      sum += token_cost(in, out, *p, int_of(it.value(), "cache_read_tokens"));
      priced = true;
    }
    if (priced) return sum;
  }
  if (!r.model_name) return std::nullopt;
  const Price* p = prices.lookup(*r.model_name);
  if (!p || (r.input_tokens == 0 && r.output_tokens == 0)) return std::nullopt;
  return token_cost(r.input_tokens, r.output_tokens, *p);
}

std::optional<std::string> text_col(const SqliteStatement& st, int i) {
  if (st.column_is_null(i)) return std::nullopt;
  return st.column_text(i);
}

// The runs of the scope, with the thread's display name; `where` and `tail` are fixed texts of
// this file, every value is bound.
Result<std::vector<RunRow>> select_runs(const runtime::Database& db, const std::optional<std::string>& user,
                                        std::string where, const std::vector<Json>& args, const std::string& tail) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db.connect());
  // The caller's values come first, so the ?1, ?2 and so on already written in its where and tail
  // keep their numbers.
  std::vector<Json> bound = args;
  // The left join keeps runs whose thread has no threads_meta row; their title is null. WHERE 1=1
  // lets each further condition start with AND.
  std::string sql =
      "SELECT r.run_id, r.thread_id, t.display_name, r.assistant_id, r.status, r.model_name, r.created_at, "
      "r.updated_at, r.total_tokens, r.total_input_tokens, r.total_output_tokens, r.message_count, r.error, "
      "r.token_usage_by_model FROM runs r LEFT JOIN threads_meta t ON t.thread_id = r.thread_id WHERE 1=1";
  if (user) {
    bound.push_back(*user);
    // The user is bound last and numbered by the new size. With status, limit and offset from the
    // caller it becomes ?4, although it stands before them in the SQL text.
    sql += " AND r.user_id = ?" + std::to_string(bound.size());
  }
  sql += where + tail;
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  for (std::size_t i = 0; i < bound.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    // Arguments must be strings or integers, as everything that is not a string is read as an
    // integer.
    if (bound[i].is_string()) {
      LINVO_TRY(st.bind(at, bound[i].get<std::string>()));
    } else {
      LINVO_TRY(st.bind(at, bound[i].get<std::int64_t>()));
    }
  }
  std::vector<RunRow> rows;
  while (true) {
    // An error in mid-read returns at once and drops the rows gathered so far, so callers never
    // get a partial list.
    LINVO_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    RunRow r;
    // Column numbers follow the order of the SELECT list, counted from 0, so the two have to
    // change together.
    r.run_id = st.column_text(0);
    r.thread_id = st.column_text(1);
    r.thread_title = text_col(st, 2);
    r.assistant_id = text_col(st, 3);
    r.status = st.column_text(4);
    r.model_name = text_col(st, 5);
    r.created_at = text_col(st, 6);
    r.updated_at = text_col(st, 7);
    r.total_tokens = st.column_int64(8);
    r.input_tokens = st.column_int64(9);
    r.output_tokens = st.column_int64(10);
    r.message_count = st.column_int64(11);
    r.error = text_col(st, 12);
    // Parsing with exceptions off turns invalid text into a discarded value. That is not an
    // object, so run_cost falls back to the run's totals.
    r.by_model = Json::parse(st.column_text(13), nullptr, false);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Counts threads_meta itself and not the threads seen in runs, so a thread without a run is
// included.
Result<std::int64_t> count_threads(const runtime::Database& db, const std::optional<std::string>& user) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db.connect());
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(user ? "SELECT COUNT(*) FROM threads_meta WHERE user_id = ?1"
                                                    : "SELECT COUNT(*) FROM threads_meta"));
  if (user) LINVO_TRY(st.bind(1, *user));
  LINVO_ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.column_int64(0) : 0;
}

OJson cost_json(std::optional<double> c) { return c ? OJson(round6(*c)) : OJson(); }
// Without a value, select_runs and count_threads leave out their user condition and cover all
// users.
std::optional<std::string> scope_of(const http::Request& r) { return owner_user_id(r); }

// Reads every run in scope, with no time limit, because the cost depends on each run's breakdown.
// The work grows with the number of stored runs.
http::Response stats(http::Request& req, const runtime::Database& db) {
  const auto user = scope_of(req);
  auto rows = select_runs(db, user, "", {}, "");
  if (!rows) return http::detail_response(500, "Internal Server Error");
  auto threads = count_threads(db, user);
  if (!threads) return http::detail_response(500, "Internal Server Error");
  const Prices prices = load_prices();
  std::int64_t active = 0, failed = 0, tokens = 0;
  double cost = 0;
  for (const auto& r : *rows) {
    // Each comparison adds 0 or 1. A run in another status shows up only in total_runs.
    active += r.status == "pending" || r.status == "running";
    failed += r.status == "error" || r.status == "timeout";
    tokens += r.total_tokens;
    // Runs of unknown cost add nothing. The sum is rounded once, when the answer is built.
    if (auto c = run_cost(r, prices)) cost += *c;
  }
  const std::int64_t agents = static_cast<std::int64_t>(config::list_custom_agents(effective_user_id(req)).size());
  // total_cost is null when no prices are configured, but 0 when prices exist and no run matched
  // one.
  return ordered_answer(200, OJson{{"total_runs", rows->size()},
                                   {"active_runs", active},
                                   {"failed_runs", failed},
                                   {"total_threads", *threads},
                                   {"total_agents", agents},
                                   {"total_tokens", tokens},
                                   {"total_cost", prices.entries.empty() ? OJson() : OJson(round6(cost))},
                                   {"currency", prices.currency() ? OJson(*prices.currency()) : OJson()}});
}

// Parses and formats again so that clients see one layout; a time that can't be parsed becomes
// null.
OJson iso_or_null(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  auto p = runtime::parse_iso(*t);
  return p ? OJson(runtime::format_iso(*p)) : OJson();
}

http::Response runs(http::Request& req, const runtime::Database& db) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const auto limit = q.integer("limit", {.min = 1, .max = 100}).value_or(20);
  const auto offset = q.integer("offset", {.min = 0}).value_or(0);
  const auto status = q.text("status");
  // Problems from all parameters are gathered first and reported together, before any query runs.
  if (!issues.empty()) return http::validation_response(issues);
  std::vector<Json> args;
  std::string where;
  if (status) {
    args.push_back(*status);
    where = " AND r.status = ?" + std::to_string(args.size());
  }
  // One row more than the page holds shows whether another page follows. For a limit of 20, 21
  // rows are asked for; if all 21 come back, has_more is true and the loop below still lists only
  // 20.
  args.push_back(limit + 1);
  args.push_back(offset);
  // The numbers depend on whether a status was pushed: LIMIT ?2 OFFSET ?3 with it, ?1 and ?2
  // without. run_id settles ties between equal created_at values, so the order stays the same from
  // page to page.
  const std::string tail = " ORDER BY r.created_at DESC, r.run_id DESC LIMIT ?" + std::to_string(args.size() - 1) +
                           " OFFSET ?" + std::to_string(args.size());
  auto rows = select_runs(db, scope_of(req), where, args, tail);
  if (!rows) return http::detail_response(500, "Internal Server Error");
  const Prices prices = load_prices();
  // Taken once, so all live runs on the page are measured against the same moment.
  const auto now = runtime::utc_now();
  OJson list = OJson::array();
  for (std::size_t i = 0; i < rows->size() && static_cast<std::int64_t>(i) < limit; ++i) {
    const RunRow& r = (*rows)[i];
    // Starts as null and stays so when the created time is unusable, or when a finished run has no
    // usable updated time.
    OJson duration;
    auto created = r.created_at ? runtime::parse_iso(*r.created_at) : std::nullopt;
    auto updated = r.updated_at ? runtime::parse_iso(*r.updated_at) : std::nullopt;
    const bool live = r.status == "pending" || r.status == "running";
    if (created && (live || updated)) {
      // A pending or running run is measured up to now, since its updated time does not mark an
      // end.
      const auto end = live ? now : *updated;
      // An end before the start, as when clocks disagree, gives 0 and not a negative duration.
      duration = std::max(0.0, std::chrono::duration<double>(end - *created).count());
    }
    list.push_back(OJson{{"run_id", r.run_id},
                         {"thread_id", r.thread_id},
                         {"thread_title", r.thread_title ? OJson(*r.thread_title) : OJson()},
                         {"assistant_id", r.assistant_id ? OJson(*r.assistant_id) : OJson()},
                         {"status", r.status},
                         {"model_name", r.model_name ? OJson(*r.model_name) : OJson()},
                         {"created_at", iso_or_null(r.created_at)},
                         {"updated_at", iso_or_null(r.updated_at)},
                         {"duration_seconds", duration},
                         {"total_tokens", r.total_tokens},
                         {"message_count", r.message_count},
                         {"cost", cost_json(run_cost(r, prices))},
                         {"error", r.error ? OJson(r.error->substr(0, 300)) : OJson()}});
  }
  return ordered_answer(200, OJson{{"runs", list}, {"has_more", static_cast<std::int64_t>(rows->size()) > limit}});
}

// Formats the day of the time as given, so a caller who wants a local date adds the offset first.
std::string date_of(runtime::TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

http::Response usage(http::Request& req, const runtime::Database& db) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const auto days = q.integer("days", {.min = 1, .max = 90}).value_or(14);
  // The offset is added to UTC, so zones east of it are positive: 120 stands for UTC+2. The bounds
  // are 14 hours either way.
  const auto tz = q.integer("tz_offset_minutes", {.min = -840, .max = 840}).value_or(0);
  if (!issues.empty()) return http::validation_response(issues);
  const std::chrono::minutes offset(tz);
  // Days are cut at the client's midnight. At 23:30 UTC on 4 May with an offset of 120, today is 5
  // May; 14 days then begin on 22 April, and the window starts at 22:00 UTC on 21 April.
  const auto today = std::chrono::floor<std::chrono::days>(runtime::utc_now() + offset);
  const auto first = today - std::chrono::days(days - 1);
  const runtime::TimePoint window_start = std::chrono::time_point_cast<std::chrono::microseconds>(first - offset);
  // ?1 is this single argument; a user condition added by select_runs becomes ?2.
  auto rows = select_runs(db, scope_of(req), " AND r.created_at >= ?1", {runtime::format_db_time(window_start)}, "");
  if (!rows) return http::detail_response(500, "Internal Server Error");
  const Prices prices = load_prices();
  const bool priced = !prices.entries.empty();
  // Each day gets its bucket in advance, oldest first, so days without runs appear with zeros and
  // the series has no gaps.
  std::vector<std::pair<std::string, OJson>> buckets;
  for (auto d = first; d <= today; d += std::chrono::days(1))
    buckets.emplace_back(date_of(runtime::TimePoint(d)), OJson{{"date", date_of(runtime::TimePoint(d))},
                                                               {"total_tokens", 0}, {"input_tokens", 0},
                                                               {"output_tokens", 0}, {"runs", 0}, {"cost", 0.0}});
  OJson by_model = OJson::object();
  std::int64_t total_tokens = 0, total_runs = 0;
  double total_cost = 0;
  for (const RunRow& r : *rows) {
    auto created = r.created_at ? runtime::parse_iso(*r.created_at) : std::nullopt;
    if (!created) continue;
    const std::string date = date_of(*created + offset);
    auto b = std::find_if(buckets.begin(), buckets.end(), [&](const auto& e) { return e.first == date; });
    // A run dated outside the buckets, such as one in the future, is skipped before any counter
    // moves. The token and run totals therefore match the sums over the days.
    if (b == buckets.end()) continue;
    OJson& day = b->second;
    day["total_tokens"] = day["total_tokens"].get<std::int64_t>() + r.total_tokens;
    day["input_tokens"] = day["input_tokens"].get<std::int64_t>() + r.input_tokens;
    day["output_tokens"] = day["output_tokens"].get<std::int64_t>() + r.output_tokens;
    day["runs"] = day["runs"].get<std::int64_t>() + 1;
    total_tokens += r.total_tokens;
    ++total_runs;
    const auto cost = priced ? run_cost(r, prices) : std::nullopt;
    if (cost) {
      // Rounding after each addition keeps floating-point residue out of the day's figure and the
      // total.
      day["cost"] = round6(day["cost"].get<double>() + *cost);
      total_cost = round6(total_cost + *cost);
    }
    // Creates the model's entry on first use, with a null cost until something priced is added.
    // ordered_json stores its members in a vector, so a new model can invalidate references
    // returned earlier; finish with one before calling again.
    auto breakdown = [&](const std::string& model) -> OJson& {
      if (!by_model.contains(model))
        by_model[model] = OJson{{"tokens", 0}, {"runs", 0}, {"input_tokens", 0}, {"cache_read_tokens", 0}, {"cost", nullptr}};
      return by_model[model];
    };
    // The first priced amount turns null into a number, so a model that was never priced stays
    // null.
    auto add_cost = [&](OJson& m, double c) { m["cost"] = round6((m["cost"].is_null() ? 0.0 : m["cost"].get<double>()) + c); };
    if (r.by_model.is_object() && !r.by_model.empty()) {
      for (auto it = r.by_model.begin(); it != r.by_model.end(); ++it) {
        OJson& m = breakdown(it.key());
        // A run that used two models counts once under each, so these counts can add up to more
        // than total_runs.
        m["runs"] = m["runs"].get<std::int64_t>() + 1;
        if (!it.value().is_object()) continue;
        m["tokens"] = m["tokens"].get<std::int64_t>() + int_of(it.value(), "total_tokens");
        m["input_tokens"] = m["input_tokens"].get<std::int64_t>() + int_of(it.value(), "input_tokens");
        m["cache_read_tokens"] = m["cache_read_tokens"].get<std::int64_t>() + int_of(it.value(), "cache_read_tokens");
        // Each model is priced from its own tokens, so one without a price does not hide the cost
        // of the others.
        if (const Price* p = prices.lookup(it.key()))
          add_cost(m, token_cost(int_of(it.value(), "input_tokens"), int_of(it.value(), "output_tokens"), *p,
                                 int_of(it.value(), "cache_read_tokens")));
      }
    } else if (r.model_name && r.total_tokens > 0) {
      // Without a usable breakdown the whole run goes to its one recorded model. Its cached tokens
      // are unknown, so cache_read_tokens is left as it is.
      OJson& m = breakdown(*r.model_name);
      m["tokens"] = m["tokens"].get<std::int64_t>() + r.total_tokens;
      m["input_tokens"] = m["input_tokens"].get<std::int64_t>() + r.input_tokens;
      m["runs"] = m["runs"].get<std::int64_t>() + 1;
      if (cost) add_cost(m, *cost);
    }
  }
  OJson day_list = OJson::array();
  for (auto& [_, d] : buckets) day_list.push_back(d);
  return ordered_answer(200, OJson{{"days", day_list},
                                   {"by_model", by_model},
                                   {"total_tokens", total_tokens},
                                   {"total_runs", total_runs},
                                   {"total_cost", priced ? OJson(total_cost) : OJson()},
                                   {"currency", prices.currency() ? OJson(*prices.currency()) : OJson()}});
}

using ConsoleRoute = http::Response (*)(http::Request&, const runtime::Database&);

// Turns a plain report function into a handler. The access object is copied into the lambda
// because the handler outlives this call, and the database is resolved per request, so a report
// function can rely on having one.
http::Handler with_database(ConsoleAccess access, ConsoleRoute route) {
  return auth::require_permission("runs", "read", false, false, [access, route](http::Request& req) {
    auto db = access.database ? access.database() : nullptr;
    if (!db)
      return http::detail_response(
          503, "Console requires a SQL database backend; set database.backend to sqlite or postgres in config.yaml.");
    return route(req, *db);
  });
}

}  // namespace console_routes

// A further report mounted through with_database gets the same permission check and the same 503
// answer.
void mount_console(http::App& app, const services::RuntimeAccess&, const ConsoleAccess& access) {
  using namespace console_routes;
  app.add_route({"GET"}, "/api/console/stats", with_database(access, stats));
  app.add_route({"GET"}, "/api/console/runs", with_database(access, runs));
  app.add_route({"GET"}, "/api/console/usage", with_database(access, usage));
}

}  // namespace kestrum::gateway::routers
