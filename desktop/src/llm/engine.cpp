/*
 * Converts the engine descriptor between JSON and a variant type in two steps: a tag reader picks
 * the kind, then the member table of that kind fills the record. Input given as text and input
 * given as a value differ in the first step and in how errors are placed, and share the second.
 * engine_param chains a read and a write, so a command body receives a descriptor that has already
 * been checked.
 */
#include "desktop/src/llm/engine.hpp"

#include "base/record.hpp"
#include "desktop/src/records/neighbour_records.hpp"

namespace linvo::app::llm {

using json = nlohmann::json;

// The pointer argument only selects the overload and is not read, so callers pass a typed null.
// The table is built once, on first use, which the language makes safe between threads.
const base::RecordMembers<Engine::Api>& record_members(const Engine::Api*) {
  using A = Engine::Api;
  // In the array form only the provider may be left off; model and maxTokens need their place.
  static const auto members = base::RecordMembers<A>("Api")
                                  .variant_of("Engine")
                                  .optional("provider", &A::provider)
                                  .optional("model", &A::model)
                                  .needed_in_array()
                                  .optional("maxTokens", &A::maxTokens)
                                  .needed_in_array()
                                  .build();
  return members;
}

const base::RecordMembers<Engine::Acp>& record_members(const Engine::Acp*) {
  using A = Engine::Acp;
  static const auto members = base::RecordMembers<A>("Acp")
                                  .variant_of("Engine")
                                  .required("command", &A::command)
                                  .required("args", &A::args)
                                  .optional("timeoutSecs", &A::timeoutSecs)
                                  .needed_in_array()
                                  .defaulted("shareSession", &A::shareSession)
                                  .build();
  return members;
}

// maxTokens comes before model here, the reverse of Api. The array form goes by position, so
// reordering these calls would change which element each member takes.
const base::RecordMembers<Engine::Cloud>& record_members(const Engine::Cloud*) {
  using C = Engine::Cloud;
  static const auto members = base::RecordMembers<C>("Cloud")
                                  .variant_of("Engine")
                                  .every_member_in_array()
                                  .optional("maxTokens", &C::maxTokens)
                                  .optional("model", &C::model)
                                  .build();
  return members;
}

namespace {

template <class V>
base::Result<Engine> variant_of(const records::Tagged<records::EngineTag>& t) {
  // The member initialisers apply here, so shareSession is true before anything is read.
  V out{};
  const auto& members = record_members(static_cast<const V*>(nullptr));
  // The tag step leaves the rest of the record in elements for the array form and in members for
  // the object form; positional tells which one to read.
  auto st = t.positional ? members.read_elements(t.elements, out) : members.read_members(t.members, out);
  if (!st.ok()) return st.to_error();
  return Engine{std::move(out)};
}

base::Result<Engine> from_tagged(const records::Tagged<records::EngineTag>& t) {
  switch (t.kind) {
    case records::EngineTag::Api: return variant_of<Engine::Api>(t);
    case records::EngineTag::Acp: return variant_of<Engine::Acp>(t);
    case records::EngineTag::Cloud: return variant_of<Engine::Cloud>(t);
  }
  // Reached only when kind holds none of the three enumerators. As the switch has no default, a
  // compiler can warn about a kind that is not handled.
  return base::Error{"unreachable engine kind"};
}

}  // namespace

base::Result<Engine> engine_from_value(const json& v) {
  LINVO_ASSIGN_OR_RETURN(auto tagged, records::read_engine_tag(v));
  return from_tagged(tagged);
}

base::Result<Engine> engine_from_json(std::string_view text) {
  // The tag step reads the whole text; the variant's members are then checked as values, so a
  // variant error carries the position of the record's end, where it was detected.
  LINVO_ASSIGN_OR_RETURN(auto tagged, records::read_engine_tag_json(text));
  auto e = from_tagged(tagged);
  if (e.ok()) return e;
  base::JsonTextReader r(text);
  (void)r.ignore_value();
  return r.fix_position(base::JsonStatus::fail(e.error())).to_error();
}

json engine_to_value(const Engine& e) {
  return std::visit(
      [](const auto& v) {
        // The tag is not in the member tables, so it is added below. Without it engine_from_value
        // could not tell the kinds apart.
        json out = base::to_value(v);
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Engine::Api>) out["kind"] = "api";
        if constexpr (std::is_same_v<V, Engine::Acp>) out["kind"] = "acp";
        if constexpr (std::is_same_v<V, Engine::Cloud>) out["kind"] = "cloud";
        return out;
      },
      e.kind);
}

shell::Param engine_param() {
  return shell::arg("engine", shell::ArgKind::record([](const json& v) -> base::Result<json> {
               LINVO_ASSIGN_OR_RETURN(auto e, engine_from_value(v));
               // Returns the rewritten value rather than v, so a descriptor sent in the array form
               // reaches the body as an object with its kind.
               return engine_to_value(e);
             }));
}

}  // namespace linvo::app::llm
