/*
 * Steers rule distillation by text matching: regular expressions and markers over tool results and
 * stored progress tell which reads are done, which batches are staged and whether the counts
 * agree. Activation is decided first and sticks once true. wrap_model_call then sends the model a
 * compacted copy of the messages and repairs its reply, wrap_tool_call repairs the call again just
 * before it runs and records its result, and before_model ends the run when a receipt is due. The
 * recorded results sit in an entry shared through the journal under its lock, and both the history
 * text and the receipt read them after the messages they are given.
 */
#include "sidecar/linvo_kestrum/rule_fast_path.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace linvo_kestrum {

namespace graph = kestrum::graph;
using linvo::base::Regex;
using linvo::base::RegexOptions;
using linvo::base::Result;

namespace {

constexpr const char* kObjectiveMarker = "【蒸馏规则】";
// This marker and the manifest marker are written without spaces, so they match only text that
// went through ws_free or a compact JSON dump, as history_of produces.
constexpr const char* kSourceMarker = "\"kind\":\"rule_source_doc\"";
constexpr const char* kManifestMarker = "\"cause_batch_files\"";
constexpr const char* kRewriteDescription = "按规则快路径读取下一份完整扫描数据";
// Set on the receipt message so that before_model can tell its own receipt from a model reply with
// the same text.
constexpr const char* kReceiptFlag = "linvo_deterministic_receipt";
constexpr const char* kStageScript = "stage_rule_proposals.py";
constexpr const char* kFinalizeScript = "finalize_rule_proposals.py";
constexpr const char* kPrepareScript = "prepare_rule_source.py";

// The command must open the message and end at white space or the end of the text: "/linvo-cat
// run" matches, "/linvo-category" does not.
const Regex& slash_re() {
  static const Regex re = Regex::fixed(R"(\A\s*/linvo-cat(?:\s|$))");
  return re;
}
// Takes exactly two digits, the form two_digits gives for 0 to 99, so "rule_scan_batch_07.json"
// yields 7.
const Regex& declared_batch_re() {
  static const Regex re = Regex::fixed(R"(rule_scan_batch_(\d{2})\.json)");
  return re;
}
// Matches the body of a scan batch, not a mere mention of its number: "cause_clusters" must follow
// "batch_no" at once. The text must be free of white space first.
const Regex& batch_content_re() {
  static const Regex re = Regex::fixed(R"("batch_no":(\d+),"cause_clusters":\[)");
  return re;
}
// The dot also matches newlines, so the --batch option may stand on a continuation line after the
// script name. Both "--batch 3" and "--batch=3" give 3.
const Regex& staging_call_re() {
  static const Regex re = Regex::fixed(R"(stage_rule_proposals\.py\b.*?--batch[=\s](\d+))", RegexOptions{.dotall = true});
  return re;
}
const Regex& staging_result_re() {
  static const Regex re = Regex::fixed(R"(批次=(\d+);候选=(\d+);已暂存)");
  return re;
}
const Regex& finalising_result_re() {
  static const Regex re = Regex::fixed(R"(候选总数=(\d+);逐字证据通过=(\d+);部分通过=(\d+);无证据=(\d+))");
  return re;
}
const Regex& intake_token_re() {
  static const Regex re = Regex::fixed(R"(^intake_token:\s*([A-Za-z0-9_-]+)\s*$)", RegexOptions{.multiline = true});
  return re;
}
// Anchored at the start of the message, so a block quoted further down in the user's text is not
// taken for the upload list.
const Regex& upload_block_re() {
  static const Regex re = Regex::fixed(R"(\A<uploaded_files>.*?</uploaded_files>\s*)", RegexOptions{.dotall = true});
  return re;
}
const Regex& file_handle_re() {
  static const Regex re = Regex::fixed(R"(^\s*file_handle:\s*([A-Za-z0-9_-]+)\s*$)", RegexOptions{.multiline = true});
  return re;
}
// Group 1 keeps the separator and group 2 the optional opening quote, which \2 requires again at
// the end. The whole option, quotes included, can then be replaced in one piece.
const Regex& source_handle_option_re() {
  static const Regex re = Regex::fixed(R"(--source-file-handle([=\s])(["']?)([A-Za-z0-9_-]+)\2)");
  return re;
}

// Tools that repair_call may turn into a read_file call, besides bash and read_file themselves.
const std::set<std::string>& generic_probes() {
  static const std::set<std::string> s = {"linvo-cat_dataset_sample", "linvo-cat_candidates_mine",
                                          "linvo-cat_dataset_profile", "describe_skill"};
  return s;
}
// Plain substrings looked for in a command or path. They matter once the manifest has been read;
// before that, repair_call redirects without consulting them.
const std::vector<std::string>& read_probe_markers() {
  static const std::vector<std::string> v = {"rule_source_doc.ready.jsonl", "/linvo-cat/SKILL.md",
                                             "/linvo-cat/references/", "/linvo-cat/scripts/",
                                             "rule_scan_index.json", "rule_scan_batch_",
                                             "ls ", "head ", "tail "};
  return v;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Flattens message content to text. An object with a string "text" gives just that string; other
// objects and arrays give their values joined by newlines, recursively, so [{"text":"a"},"b"]
// becomes "a\nb". Null gives an empty string, and numbers and booleans their JSON form.
std::string content_text(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (c.is_null()) return "";
  if (c.is_array() || c.is_object()) {
    if (c.is_object())
      if (auto t = c.find("text"); t != c.end() && t->is_string()) return t->get<std::string>();
    std::string out;
    bool first = true;
    for (const auto& v : c) {
      if (!first) out += "\n";
      out += content_text(v);
      first = false;
    }
    return out;
  }
  return c.dump();
}

std::string ws_free(const std::string& s) { return linvo::base::strip_white_space(s); }

bool is_tool_message(const Json& m) { return m.is_object() && m.value("type", "") == "tool"; }
// A tool message without a status counts as successful; only an explicit "error" rules it out.
bool successful_tool(const Json& m) { return is_tool_message(m) && m.value("status", "success") != "error"; }
bool is_ai(const Json& m) { return m.is_object() && (m.value("type", "") == "ai" || m.value("type", "") == "assistant"); }
bool is_user(const Json& m) { return m.is_object() && (m.value("type", "") == "human" || m.value("type", "") == "user"); }

// The state's message list where it stands: the whole history, read by every model and tool call
// to decide whether the fast path is on (most often it is not).
const Json& state_messages_in(const Json* state) {
  static const Json empty = Json::array();
  if (!state || !state->is_object()) return empty;
  auto it = state->find("messages");
  return it != state->end() && it->is_array() ? *it : empty;
}

// A copy of it, for a caller that goes on with the list.
Json state_messages_of(const Json* state) { return state_messages_in(state); }

Json concat(const Json& a, const Json& b) {
  Json out = a.is_array() ? a : Json::array();
  if (b.is_array())
    for (const auto& m : b) out.push_back(m);
  return out;
}

// Gives nothing for a missing key or a value that is not an integer, such as "12" or 12.0, so a
// malformed payload cannot overwrite a count already found.
std::optional<long long> int_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}
std::optional<std::string> text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
bool is_true(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The patterns accept any number of digits, and std::stoll throws when they exceed long long. Such
// a number becomes nullopt instead of an exception leaving a hook.
std::optional<long long> to_number(std::string_view digits) {
  try {
    return std::stoll(std::string(digits));
  } catch (...) {
    return std::nullopt;
  }
}

// The structured content of the result's artifact, else its text parsed as a JSON object.
std::optional<Json> payload_of(const Json& m) {
  if (auto a = m.find("artifact"); a != m.end() && a->is_object())
    if (auto s = a->find("structured_content"); s != a->end() && s->is_object()) return *s;
  const std::string text(linvo::base::unicode_trim(content_text(m.value("content", Json()))));
  // With exceptions turned off, text that is not JSON yields a discarded value, the normal case
  // for plain script output.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string two_digits(long long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Here "batch_no" is followed by "staged_candidates", so batch_content_re does not match the
// marker and a compacted message is not compacted again. It also means that a marker does not
// count as a batch that was read.
std::string compaction_marker(long long batch, long long staged) {
  return "{\"batch_no\":" + std::to_string(batch) + ",\"staged_candidates\":" + std::to_string(staged) +
         ",\"batch_payload_compacted\":true}";
}

}  // namespace

// ---- journal ----

RuleReceiptJournal& RuleReceiptJournal::instance() {
  static RuleReceiptJournal j;
  return j;
}

// A lookup does not move a key, so eviction follows insertion and not use. Evicting drops just the
// journal's reference: a middleware that holds the entry keeps using it, while a later call with
// the same key starts an empty one.
std::shared_ptr<RuleReceiptEntry> RuleReceiptJournal::entry(const Key& key) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto& [k, e] : entries_)
    if (k == key) return e;
  if (entries_.size() >= max_keys) entries_.erase(entries_.begin());
  entries_.emplace_back(key, std::make_shared<RuleReceiptEntry>());
  return entries_.back().second;
}

bool RuleReceiptJournal::contains(const Key& key) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto& [k, e] : entries_)
    if (k == key) return true;
  return false;
}

std::size_t RuleReceiptJournal::size() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return entries_.size();
}

void RuleReceiptJournal::clear() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  entries_.clear();
}

// The full text must stay the same for the same values, since before_model and wrap_model_call
// compare message content with it for equality.
std::string rule_receipt_text(long long source_rows, long long candidate_rows, long long verified,
                              const std::string& artifact_id, const std::string& draft_id, long long pending) {
  return "蒸馏完成。\n- 来源行数：" + std::to_string(source_rows) + "\n- 候选数：" + std::to_string(candidate_rows) +
         "\n- 逐字证据通过数：" + std::to_string(verified) + "\n- artifactId：" + artifact_id + "\n- draftId：" + draft_id +
         "\n- 待确认数：" + std::to_string(pending);
}

// ---- middleware ----

LinvoRuleFastPathMiddleware::LinvoRuleFastPathMiddleware(std::string objective, std::string intake_token, Json progress,
                                                         std::string execution_id, bool rule_distill)
    : intake_token_(std::move(intake_token)),
      progress_(progress.is_object() ? std::move(progress) : Json::object()),
      intake_dir_("/mnt/user-data/outputs/linvo-intake/" + intake_token_) {
  // The flag or the marker in the objective switches the path on from the start; otherwise
  // evaluate_activation looks for the slash command later. progress_ has been made an object by
  // now, which the value() lookups in receipt_over need.
  active_ = rule_distill || contains(objective, kObjectiveMarker);
  // Sharing needs both parts of the key. With either one empty, a private entry keeps unrelated
  // runs from meeting under the same incomplete key.
  if (!execution_id.empty() && !intake_token_.empty())
    receipts_ = RuleReceiptJournal::instance().entry({execution_id, intake_token_});
  else
    receipts_ = std::make_shared<RuleReceiptEntry>();
}

void LinvoRuleFastPathMiddleware::set_tools(std::vector<std::shared_ptr<graph::Tool>> tools) { tools_ = std::move(tools); }

bool LinvoRuleFastPathMiddleware::active() const {
  std::lock_guard<std::mutex> lock(active_mu_);
  return active_;
}

// Once true, the answer holds for the life of the middleware, while false is worked out again on
// the next call. The state's list is searched first, from its end, because it comes after the
// request's.
bool LinvoRuleFastPathMiddleware::evaluate_activation(const Json& request_messages, const Json& state_messages) {
  std::lock_guard<std::mutex> lock(active_mu_);
  if (active_) return true;
  // The newest visible user message of the request's messages followed by the state's, read
  // where they are (the state's are the whole history).
  for (const Json* list : {&state_messages, &request_messages}) {
    if (!list->is_array()) continue;
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      const Json& m = *it;
      if (!is_user(m) || !m.value("content", Json()).is_string()) continue;
      const Json kw = m.value("additional_kwargs", Json::object());
      // Hidden messages are passed over, so the newest message the user can see decides.
      if (kw.is_object() && kestrum::agents::truthy(kw.value("hide_from_ui", Json()))) continue;
      // The first eligible message settles the answer even when it does not match: an older slash
      // command followed by an ordinary message leaves the path off.
      active_ = slash_re().is_match(m["content"].get<std::string>());
      return active_;
    }
  }
  return false;
}

// Copies the messages under the journal's lock, as another middleware with the same key may be
// recording into the same entry.
Json LinvoRuleFastPathMiddleware::journal_messages() const {
  std::lock_guard<std::recursive_mutex> lock(RuleReceiptJournal::instance().lock());
  Json out = Json::array();
  for (const auto& [id, m] : receipts_->results) out.push_back(m);
  return out;
}

// A result can arrive as the output's message or inside a command's state update, and both are
// gathered. Error results are kept too; the readers filter them with successful_tool.
void LinvoRuleFastPathMiddleware::record(const graph::ToolOutput& out) {
  std::vector<Json> results;
  if (is_tool_message(out.message)) results.push_back(out.message);
  if (out.command && out.command->update.is_object())
    if (auto ms = out.command->update.find("messages"); ms != out.command->update.end() && ms->is_array())
      for (const auto& m : *ms)
        if (is_tool_message(m)) results.push_back(m);
  std::lock_guard<std::recursive_mutex> lock(RuleReceiptJournal::instance().lock());
  for (const auto& m : results) {
    // Without a call id there is nothing to recognise a repeat by, so the message is left out.
    const std::string id = m.value("tool_call_id", Json()).is_string() ? m["tool_call_id"].get<std::string>() : "";
    if (id.empty()) continue;
    auto& rs = receipts_->results;
    auto it = std::find_if(rs.begin(), rs.end(), [&](const auto& p) { return p.first == id; });
    // A repeated id replaces the message but keeps its first position, so a retried call does not
    // appear twice.
    if (it != rs.end()) it->second = m;
    else rs.emplace_back(id, m);
  }
}

// Messages present in both the request and the journal appear twice, which does no harm: the text
// is searched for markers and its batch numbers go into sets. The progress is added as a compact
// dump, so the space-free markers can match there as well.
std::string LinvoRuleFastPathMiddleware::history_of(const Json& request_messages) const {
  std::string out;
  bool first = true;
  for (const auto& m : concat(request_messages, journal_messages())) {
    if (!successful_tool(m)) continue;
    if (!first) out += "\n";
    out += ws_free(content_text(m.value("content", Json())));
    first = false;
  }
  return out + "\n" + progress_.dump();
}

// Searches from the newest message for one that carries this intake token and opens with an upload
// block. Repeats of one handle count once; with two different handles the choice would be
// ambiguous, so the message is skipped and older ones are tried.
std::optional<std::string> LinvoRuleFastPathMiddleware::current_handle(const Json& messages) const {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& m = *it;
    if (!is_user(m) || !m.value("content", Json()).is_string()) continue;
    const std::string text = m["content"];
    bool ours = false;
    for (const auto& t : intake_token_re().find_all(text))
      if (t.group(text, 1) == intake_token_) ours = true;
    if (!ours) continue;
    auto block = upload_block_re().find(text);
    if (!block) continue;
    const std::string block_text(block->str(text));
    std::vector<std::string> handles;
    for (const auto& h : file_handle_re().find_all(block_text)) {
      std::string v(*h.group(block_text, 1));
      if (std::find(handles.begin(), handles.end(), v) == handles.end()) handles.push_back(v);
    }
    if (handles.size() == 1) return handles.front();
  }
  return std::nullopt;
}

// First corrects the tool name and the upload handle, then decides whether the call is an
// exploratory read to redirect. The call id is left alone, so the result still pairs with the
// model's call. While the history is unchanged, a redirected call passes through again with the
// same target, which matters because both wrap hooks apply this.
graph::ToolCall LinvoRuleFastPathMiddleware::repair_call(const graph::ToolCall& given, const Json& handle_messages,
                                                         const std::string& history) const {
  graph::ToolCall call = given;
  if (call.name == "linvo-cat-draft-create") call.name = "linvo-cat_draft_create";
  if (auto handle = current_handle(handle_messages)) {
    if (call.name == "bash" && call.args.is_object() && call.args.value("command", Json()).is_string()) {
      const std::string command = call.args["command"];
      if (contains(command, kPrepareScript))
        if (auto m = source_handle_option_re().find(command)) {
          const std::string replaced = command.substr(0, m->start()) + "--source-file-handle" +
                                       std::string(*m->group(command, 1)) + "\"" + *handle + "\"" + command.substr(m->end());
          call.args["command"] = replaced;
        }
    } else if (call.name == "linvo-cat_dataset_ingest" && call.args.is_object() &&
               call.args.value("kind", Json()) == "rule_source_doc") {
      const Json want = Json::array({*handle});
      if (call.args.value("source_file_handles", Json()) != want) call.args["source_file_handles"] = want;
    }
  }
  const bool considered = call.name == "bash" || call.name == "read_file" || generic_probes().count(call.name);
  // Until a source document shows up in the tool results or the progress there is no scan data to
  // read, so the call goes through with just the corrections above.
  if (!considered || !contains(history, kSourceMarker)) return call;
  const char* key = call.name == "bash" ? "command" : "path";
  const std::string requested =
      call.args.is_object() && call.args.value(key, Json()).is_string() ? call.args[key].get<std::string>() : "";
  // Staging and finalizing are the productive steps of the flow, and redirecting them to a read
  // would keep it from advancing.
  if (contains(requested, kFinalizeScript) || contains(requested, kStageScript)) return call;
  std::optional<std::string> target;
  // Without the manifest the batches are unknown, so the call becomes a read of the index whatever
  // it asked for.
  if (!contains(history, kManifestMarker)) {
    target = intake_dir_ + "/rule_scan_index.json";
  } else {
    // The sets are ordered, so the loop finds the lowest declared batch whose content has not been
    // seen: declared {1,2,3} and seen {1} give 2, hence rule_scan_batch_02.json.
    std::set<long long> declared, seen;
    for (const auto& m : declared_batch_re().find_all(history))
      if (auto n = to_number(*m.group(history, 1))) declared.insert(*n);
    for (const auto& m : batch_content_re().find_all(history))
      if (auto n = to_number(*m.group(history, 1))) seen.insert(*n);
    std::optional<long long> next;
    for (long long n : declared)
      if (!seen.count(n)) {
        next = n;
        break;
      }
    const bool probe = std::any_of(read_probe_markers().begin(), read_probe_markers().end(),
                                   [&](const std::string& p) { return contains(requested, p); });
    // With every declared batch seen, or a request that matches no probe marker, the call stays as
    // it is.
    if (next && probe) target = intake_dir_ + "/rule_scan_batch_" + two_digits(*next) + ".json";
  }
  if (!target) return call;
  if (call.name == "bash") {
    call.args["command"] = "cat \"" + *target + "\"";
    call.args["description"] = kRewriteDescription;
  } else {
    call.name = "read_file";
    // The arguments are replaced as a whole because those of the former tool need not fit
    // read_file.
    call.args = Json{{"path", *target}, {"description", kRewriteDescription}};
  }
  return call;
}

// Collects six values from the stored progress, then from the messages, then from the journal,
// with later finds overriding earlier ones. The receipt needs all six.
std::optional<std::string> LinvoRuleFastPathMiddleware::receipt_over(const Json& messages) const {
  std::optional<long long> source_rows, candidate_rows, verified, pending;
  std::optional<std::string> artifact_id, draft_id;
  const Json artifacts = progress_.value("artifacts", Json::array());
  if (artifacts.is_array()) {
    for (const auto& a : artifacts)
      if (a.is_object() && a.value("kind", Json()) == "rule_source_doc" && is_true(a, "complete") && int_of(a, "rows")) {
        source_rows = int_of(a, "rows");
        break;
      }
    // Searches from the end for the last complete candidates artifact; the draft below must name
    // this same artifact as its source.
    for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
      const Json& a = *it;
      auto id = text_of(a, "artifact_id");
      if (a.is_object() && a.value("kind", Json()) == "rule_candidates" && is_true(a, "complete") && int_of(a, "rows") &&
          id && !id->empty()) {
        candidate_rows = int_of(a, "rows");
        artifact_id = id;
        break;
      }
    }
  }
  const Json drafts = progress_.value("drafts", Json());
  if (candidate_rows && drafts.is_array()) {
    for (auto it = drafts.rbegin(); it != drafts.rend(); ++it) {
      const Json& d = *it;
      auto id = text_of(d, "draft_id");
      if (d.is_object() && d.value("kind", Json()) == "rules" && d.value("state", Json()) == "OPEN" &&
          d.value("source_artifact_id", Json()) == *artifact_id && id && !id->empty()) {
        draft_id = id;
        // The progress entry for a draft is not asked for counts: an open draft made from the
        // artifact is taken to cover all its rows. Later tool results can still correct both
        // numbers.
        verified = candidate_rows;
        pending = candidate_rows;
        break;
      }
    }
  }
  for (const auto& m : concat(messages, journal_messages())) {
    if (!successful_tool(m)) continue;
    const std::string text = content_text(m.value("content", Json()));
    // Group 2 is the number that passed verbatim evidence. For "候选总数=12;逐字证据通过=11;部分通过=1;无证据=0" it
    // is 11, which differs from 12 candidates and so holds the receipt back.
    if (auto f = finalising_result_re().find(text)) verified = to_number(*f->group(text, 2));
    auto payload = payload_of(m);
    if (!payload) continue;
    const Json kind = payload->value("kind", Json());
    if (kind == "rule_source_doc") {
      if (auto r = int_of(*payload, "rows")) source_rows = r;
    } else if (kind == "rule_candidates") {
      if (auto r = int_of(*payload, "rows")) candidate_rows = r;
      if (auto id = text_of(*payload, "artifactId")) artifact_id = id;
    } else if (kind == "rules" && is_true(*payload, "ok")) {
      if (auto id = text_of(*payload, "draftId")) draft_id = id;
      if (auto n = int_of(*payload, "items")) pending = n;
    }
  }
  if (!source_rows || !candidate_rows || !verified || !pending || !artifact_id || !draft_id) return std::nullopt;
  // Candidates, verified and pending must be equal. The source rows are reported but not compared,
  // as one row need not yield one candidate.
  if (*candidate_rows != *verified || *verified != *pending) return std::nullopt;
  return rule_receipt_text(*source_rows, *candidate_rows, *verified, *artifact_id, *draft_id, *pending);
}

// Works in three passes: find the staging calls, confirm them by their results, then shrink the
// batches concerned. A call "--batch 3" answered by "批次=3;候选=5;已暂存" turns the content of batch 3
// into a marker with 5 staged candidates. Batches without that confirmation stay whole, since the
// model still has to work on them.
Json LinvoRuleFastPathMiddleware::compact(const Json& messages) const {
  if (!messages.is_array()) return messages;
  std::map<std::string, long long> staging_calls;  // call id -> batch
  for (const auto& m : messages) {
    if (!is_ai(m)) continue;
    for (const auto& c : graph::tool_calls_of(m)) {
      if (c.name != "bash" || !c.args.is_object() || !c.args.value("command", Json()).is_string()) continue;
      const std::string command = c.args["command"];
      if (auto s = staging_call_re().find(command))
        if (auto n = to_number(*s->group(command, 1))) staging_calls[c.id] = *n;
    }
  }
  std::map<long long, long long> staged;  // batch -> candidates
  for (const auto& m : messages) {
    if (!successful_tool(m) || !m.value("tool_call_id", Json()).is_string()) continue;
    auto call = staging_calls.find(m["tool_call_id"].get<std::string>());
    if (call == staging_calls.end()) continue;
    const std::string text = content_text(m.value("content", Json()));
    if (auto r = staging_result_re().find(text)) {
      auto n = to_number(*r->group(text, 1));
      auto count = to_number(*r->group(text, 2));
      // The result must name the batch its own call asked for; otherwise it proves nothing about
      // that batch. If a batch is staged again, the later count wins.
      if (n && count && *n == call->second) staged[*n] = *count;
    }
  }
  if (staged.empty()) return messages;
  Json out = messages;
  bool changed = false;
  for (auto& m : out) {
    if (!successful_tool(m)) continue;
    const std::string text = ws_free(content_text(m.value("content", Json())));
    auto b = batch_content_re().find(text);
    if (!b) continue;
    auto n = to_number(*b->group(text, 1));
    if (!n || !staged.count(*n)) continue;
    m["content"] = compaction_marker(*n, staged[*n]);
    changed = true;
  }
  return changed ? out : messages;
}

// Tests the stored flag without looking at the messages, so a path switched on by the slash
// command takes effect here after one of the wrap hooks has found it. A null result leaves the
// state as it is.
Result<Json> LinvoRuleFastPathMiddleware::before_model(const Json& state, graph::RunScope&) {
  if (!active()) return Json();
  const Json messages = state_messages_of(&state);
  auto receipt = receipt_over(messages);
  if (!receipt) return Json();
  if (!messages.empty()) {
    const Json& last = messages.back();
    const Json kw = last.value("additional_kwargs", Json::object());
    // When the last message already is this receipt, the run ends without adding a second copy.
    if (is_ai(last) && last.value("content", Json()) == *receipt && kw.is_object() && is_true(kw, kReceiptFlag))
      return Json{{"jump_to", "end"}};
  }
  Json message = graph::make_message("ai", *receipt, "rule-receipt-" + linvo::base::uuid_v4(),
                                     Json{{kReceiptFlag, true}});
  return Json{{"messages", Json::array({message})}, {"jump_to", "end"}};
}

graph::Task<graph::ModelResponse> LinvoRuleFastPathMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                               graph::ModelHandler next) {
  if (!evaluate_activation(request.messages, state_messages_in(request.state))) co_return co_await next(std::move(request));
  const Json state_messages = state_messages_of(request.state);
  // The uncompacted messages are kept for the steps after the model call. Compaction removes the
  // batch bodies that repair_call counts as seen, so a history built from the compacted list could
  // send the model back to a staged batch.
  const Json original = request.messages;
  request.messages = compact(original);
  auto r = co_await next(std::move(request));
  if (!r.ok()) co_return r;
  const Json receipt_messages = state_messages.empty() ? original : state_messages;
  const auto receipt = receipt_over(receipt_messages);
  // The history serves repair_call alone, which is not reached when a receipt is due.
  const std::string history = receipt ? std::string() : history_of(original);
  bool changed = false;
  Json messages = r->messages;
  for (auto& m : messages) {
    if (!is_ai(m)) continue;
    const auto calls = graph::tool_calls_of(m);
    if (receipt) {
      // With the flow finished, the reply must be exactly the receipt and must ask for no more
      // tools, so that nothing runs after it.
      if (m.value("content", Json()) != *receipt || !calls.empty()) {
        m = kestrum::agents::middlewares::clone_ai_message_with_tool_calls(m, Json::array(), Json(*receipt));
        changed = true;
      }
      continue;
    }
    for (const auto& c : calls) {
      graph::ToolCall repaired = repair_call(c, original, history);
      if (repaired.same_form(c)) continue;
      // The first call that needs repair becomes the message's only call. Later calls were chosen
      // without the data this read brings, and two probes in one reply would both be redirected to
      // the same file.
      m = kestrum::agents::middlewares::clone_ai_message_with_tool_calls(m, Json::array({repaired.dump()}));
      changed = true;
      break;
    }
  }
  if (!changed) co_return r;
  graph::ModelResponse out = *r;
  out.messages = std::move(messages);
  co_return out;
}

graph::Task<graph::ToolOutput> LinvoRuleFastPathMiddleware::wrap_tool_call(graph::ToolRequest request,
                                                                           graph::ToolHandler next) {
  // No request messages exist at this point, so activation rests on the state alone.
  if (!evaluate_activation(Json::array(), state_messages_in(request.state))) co_return co_await next(std::move(request));
  const Json state_messages = state_messages_of(request.state);
  graph::ToolCall repaired = repair_call(request.call, state_messages, history_of(state_messages));
  if (!repaired.same_form(request.call)) {
    if (repaired.name != request.call.name) {
      // The tool found for the old name must not run with arguments meant for another, so it is
      // cleared before the lookup by the new name.
      request.tool = nullptr;
      for (const auto& t : tools_)
        if (t && t->name() == repaired.name) request.tool = t;
    }
    request.call = std::move(repaired);
  }
  auto r = co_await next(std::move(request));
  // Recorded after the call has run, so the next history_of or receipt_over sees this result even
  // if the messages passed to it do not contain it yet.
  if (r.ok()) record(*r);
  co_return r;
}

}  // namespace linvo_kestrum
