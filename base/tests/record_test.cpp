/*
 * Checks how a struct described by one table of members is read from JSON text or from a parsed
 * value, and how it is written back as text or as a value. Each record type at namespace scope
 * supplies its table through a record_members overload; the tests then compare exact output or
 * exact error messages. Errors from text end in a line and column, while errors from a parsed
 * value have none, so the expected messages differ between the two. Later tests rewrite the
 * strings inside a record and split tagged records into a tag and the remaining parts.
 */
#include "base/record.hpp"
#include "base/record_ordered.hpp"

#include <gtest/gtest.h>

namespace rt {

using namespace linvo::base;

// The shortest written Rule has just label and text: enabled is left out while true, wholeWord
// while unset and tags while empty. Changing a default here therefore changes which members the
// expected texts contain.
struct Rule {
  std::string label;
  std::string text;
  bool enabled = true;
  std::optional<bool> wholeWord;
  std::vector<std::string> tags;
};

// The pointer only selects the overload for its type and is not read. The table is built on the
// first call and the same object is returned afterwards. The order of the member calls matters
// twice: it is the order of the written keys, and the order of the elements when a record is given
// as an array.
const RecordMembers<Rule>& record_members(const Rule*) {
  static const auto members = RecordMembers<Rule>("Rule")
                               .required("label", &Rule::label)
                               .required("text", &Rule::text)
                               .defaulted("enabled", &Rule::enabled, Emit::non_default)
                               .optional("wholeWord", &Rule::wholeWord)
                               .defaulted("tags", &Rule::tags, Emit::non_empty)
                               .build();
  return members;
}

// Required members at positions 0, 1 and 4, defaulted ones at 2 and 3.
struct Gap {
  std::string a, b;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  std::int32_t e = 0;
};
// No Emit argument is given for c and d, so both are written even at zero, unlike the members of
// Rule that name an omission rule.
const RecordMembers<Gap>& record_members(const Gap*) {
  static const auto members = RecordMembers<Gap>("Gap")
                               .required("a", &Gap::a)
                               .required("b", &Gap::b)
                               .defaulted("c", &Gap::c)
                               .defaulted<UsizeCodec>("d", &Gap::d)
                               .required("e", &Gap::e)
                               .build();
  return members;
}

enum class Color { red, green, blue };
// A name's place in the array must equal the enumerator's value, so "blue" at index 2 reads as
// Color::blue. The same order appears in the list of names in the unknown variant message.
std::span<const std::string_view> enum_names(const Color*) {
  static constexpr std::string_view names[] = {"red", "green", "blue"};
  return names;
}

struct Paint {
  Color color = Color::red;
  std::vector<Rule> rules;
  std::optional<Rule> main;
  std::map<std::string, std::int64_t> counts;
};
// An empty rules list is still written because it has no omission rule, whereas counts is left out
// when empty and main when unset.
const RecordMembers<Paint>& record_members(const Paint*) {
  static const auto members = RecordMembers<Paint>("Paint")
                               .defaulted("color", &Paint::color)
                               .defaulted("rules", &Paint::rules)
                               .optional("main", &Paint::main)
                               .defaulted("counts", &Paint::counts, Emit::non_empty)
                               .build();
  return members;
}

// Turns a read into one string, the marker for success or the message for failure, so a single
// comparison covers both outcomes and a table row can expect either.
template <class T>
std::string text_error(std::string_view text) {
  auto r = read_record_text<T>(text);
  return r.ok() ? "<ok>" : r.error();
}
template <class T>
std::string value_error(const json& v) {
  auto r = read_record<T>(v);
  return r.ok() ? "<ok>" : r.error();
}

TEST(Record, ReadsDefaultsAndWritesOmissions) {
  // The keys arrive out of declaration order, and "Label" is unknown because names are matched by
  // case. The unknown value under "deep" holds 1e400, which is too large for a double, yet the
  // read succeeds because skipped numbers are not held to that range.
  auto r = read_record_text<Rule>(R"({"text":"t","label":"l","Label":"x","deep":[[{"a":[1e400]}]]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->label, "l");
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->wholeWord.has_value());
  EXPECT_EQ(to_compact(*r), R"({"label":"l","text":"t"})");
  r->enabled = false;
  // A set optional is written even when its value is false; only the unset state leaves it out.
  r->wholeWord = false;
  r->tags = {"x"};
  EXPECT_EQ(to_compact(*r), R"({"label":"l","text":"t","enabled":false,"wholeWord":false,"tags":["x"]})");
  EXPECT_EQ(to_pretty(*r),
            "{\n  \"label\": \"l\",\n  \"text\": \"t\",\n  \"enabled\": false,\n"
            "  \"wholeWord\": false,\n  \"tags\": [\n    \"x\"\n  ]\n}");
  // The plain value form keeps its keys sorted, so enabled comes before label here although it is
  // declared after it.
  EXPECT_EQ(to_value(*r).dump(), R"({"enabled":false,"label":"l","tags":["x"],"text":"t","wholeWord":false})");
  // The ordered value form keeps the declaration order and the same omissions, and nlohmann's own
  // writer (which replaces ill-formed UTF-8) then writes what the compact writer writes.
  EXPECT_EQ(to_ordered_value(*r).dump(), to_compact(*r));
  // The byte 0xC3 starts a two-byte UTF-8 sequence that never continues, so the writer puts
  // U+FFFD, the bytes EF BF BD, in its place.
  r->label = "bad\xC3";
  EXPECT_EQ(dump_replacing_invalid(to_ordered_value(*r)),
            "{\"label\":\"bad\xEF\xBF\xBD\",\"text\":\"t\",\"enabled\":false,\"wholeWord\":false,\"tags\":[\"x\"]}");
  r->label = "l";
  // null is "unset" only for optional members.
  auto n = read_record<Rule>(json::parse(R"({"label":"l","text":"t","wholeWord":null})"));
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->wholeWord.has_value());
}

// A stored document held as ordered_json keeps the order it was read in, except in the value form.
struct Stored {
  std::string id;
  nlohmann::ordered_json doc;
};
const RecordMembers<Stored>& record_members(const Stored*) {
  static const auto members =
      RecordMembers<Stored>("Stored").required("id", &Stored::id).required("doc", &Stored::doc).build();
  return members;
}

TEST(Record, OrderedDocumentMemberKeepsItsKeyOrder) {
  const std::string text = R"({"id":"s","doc":{"z":1,"a":{"y":[2.5,null],"b":"x"}}})";
  auto r = read_record_text<Stored>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_compact(*r), text);
  EXPECT_EQ(to_ordered_value(*r).dump(), text);
  EXPECT_EQ(to_value(*r).dump(), R"({"doc":{"a":{"b":"x","y":[2.5,null]},"z":1},"id":"s"})");
  // Parsing into a plain json value has already sorted the document's keys, so the read can't
  // bring back z before a. The outer keys still come out as id, then doc, because that order is
  // taken from the member table.
  auto v = read_record<Stored>(json::parse(text));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(to_compact(*v), R"({"id":"s","doc":{"a":{"b":"x","y":[2.5,null]},"z":1}})");
}

TEST(Record, SkipsDeeplyNestedUnknownValues) {
  std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(text_error<Rule>(R"({"label":"l","text":"t","x":)" + deep + "}"), "<ok>");
}

TEST(Record, ErrorTable) {
  // The column is where the reader stood when it knew of the fault. A missing member is known only
  // at the closing brace, so {"text":"t"} gives column 12, its length. A duplicate is known once
  // the second key is read: in the third row that key's closing quote is at column 31, before its
  // value. Faults are met in text order, so the row with a bad tags and a bad label reports tags.
  const std::pair<const char*, const char*> text_cases[] = {
      {"{}", "missing field `label` at line 1 column 2"},
      {R"({"text":"t"})", "missing field `label` at line 1 column 12"},
      {R"({"label":"a","text":"b","label":"c"})", "duplicate field `label` at line 1 column 31"},
      {R"({"label":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"label":"a","text":"b","enabled":null})", "invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"tags":"x","label":1})", "invalid type: string \"x\", expected a sequence at line 1 column 11"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"[]", "invalid length 0, expected struct Rule with 5 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Rule with 5 elements at line 1 column 5"},
      {R"(["a","b",true,null,[],1])", "trailing characters at line 1 column 23"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rule at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Rule at line 1 column 1"},
      {R"({"label":"a","text":"b"} x)", "trailing characters at line 1 column 26"},
  };
  for (auto [text, want] : text_cases) EXPECT_EQ(text_error<Rule>(text), want) << text;

  // A sixth element in an array is a length error here, but trailing characters in the text table,
  // where column 23 is that element's first character.
  const std::pair<const char*, const char*> value_cases[] = {
      {"{}", "missing field `label`"},
      {R"({"text":"t","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"tags":null,"enabled":"x"})", "invalid type: string \"x\", expected a boolean"},  // first key
      {R"(["a","b",true,null,[],1])", "invalid length 6, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct Rule with 5 elements"},
      {"[\"a\",\"b\",null]", "invalid type: null, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected struct Rule"},
  };
  for (auto [text, want] : value_cases) EXPECT_EQ(value_error<Rule>(json::parse(text)), want) << text;
}

TEST(Record, PositionalShortArrayFailsAtFirstRequiredMemberPastItsEnd) {
  // Elements 0 and 1 are given, and 2 and 3 fall back to their defaults, so reading first fails at
  // e, position 4. The reported length is that position and not the two elements present. With one
  // element, b at position 1 fails first.
  EXPECT_EQ(value_error<Gap>(json::parse(R"(["a","b"])")), "invalid length 4, expected struct Gap with 5 elements");
  EXPECT_EQ(value_error<Gap>(json::parse(R"(["a"])")), "invalid length 1, expected struct Gap with 5 elements");
  EXPECT_EQ(text_error<Gap>(R"(["a","b",1,2,-3])"), "<ok>");
}

TEST(Record, IntegerWidthsAndKinds) {
  // A whole number outside the range is an invalid value, while 1.0 is an invalid type although it
  // equals an integer. The values sit just past or well past the limits: 2147483648 is one more
  // than the largest i32, and 5000000000 exceeds the u32 limit of 4294967295.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":"","b":"","e":0,"c":5000000000})", "invalid value: integer `5000000000`, expected u32"},
      {R"({"a":"","b":"","e":0,"c":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"a":"","b":"","e":0,"c":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"a":"","b":"","e":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"a":"","b":"","e":0,"d":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"a":"","b":"","e":"1"})", "invalid type: string \"1\", expected i32"},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(value_error<Gap>(json::parse(text)), want) << text;
    // The text route adds a position to the message, so only the leading part is compared with the
    // row.
    EXPECT_EQ(text_error<Gap>(text).substr(0, std::string(want).size()), want) << text;
  }
  EXPECT_EQ(text_error<Gap>(R"({"a":"","b":"","e":0,"c":5000000000})"),
            "invalid value: integer `5000000000`, expected u32 at line 1 column 35");
  // The lowest i32 and the highest 64-bit unsigned value must survive reading and writing without
  // loss.
  auto g = read_record_text<Gap>(R"({"a":"","b":"","e":-2147483648,"d":18446744073709551615})");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(to_compact(*g), R"({"a":"","b":"","c":0,"d":18446744073709551615,"e":-2147483648})");
}

TEST(Record, NameEnumsNestedRecordsAndMaps) {
  // The second rule is given as an array shorter than its five members, which works because the
  // members past its end have defaults or are optional. It is written back in object form.
  auto p = read_record_text<Paint>(R"({"color":"blue","rules":[{"label":"a","text":"b"},["c","d",false]],"main":null})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->color, Color::blue);
  ASSERT_EQ(p->rules.size(), 2u);
  EXPECT_FALSE(p->rules[1].enabled);
  EXPECT_EQ(to_compact(*p), R"({"color":"blue","rules":[{"label":"a","text":"b"},{"label":"c","text":"d","enabled":false}]})");
  // Nested records, in lists and optionals too, keep their declaration order in the ordered
  // value form, as the compact writer writes them.
  p->main = Rule{"m", "t", false, true, {}};
  p->counts = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(to_ordered_value(*p).dump(), to_compact(*p));

  EXPECT_EQ(text_error<Paint>(R"({"color":"Blue"})"),
            "unknown variant `Blue`, expected one of `red`, `green`, `blue` at line 1 column 15");
  EXPECT_EQ(text_error<Paint>(R"({"color":3})"), "invalid type: integer `3`, expected variant identifier at line 1 column 10");
  EXPECT_EQ(text_error<Paint>(R"({"rules":["x"]})"), "invalid type: string \"x\", expected struct Rule at line 1 column 13");
  // The inner record reports its own missing member at its own closing brace, column 21, not at
  // the outer one in column 22.
  EXPECT_EQ(text_error<Paint>(R"({"main":{"label":"a"}})"), "missing field `text` at line 1 column 21");
  // A repeated key is accepted in a map, although a repeated member of a record is an error.
  EXPECT_EQ(text_error<Paint>(R"({"counts":{"a":1,"a":-2}})"), "<ok>");

  // From a parsed value a name may also be {"name": null}.
  EXPECT_EQ(read_record<Paint>(json::parse(R"({"color":{"green":null}})"))->color, Color::green);
  EXPECT_EQ(value_error<Paint>(json::parse(R"({"color":{"green":true}})")), "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(value_error<Paint>(json::parse(R"({"color":{}})")), "invalid value: map, expected map with a single key");
  // The same wrong type reads differently by route: text expects a variant identifier, while a
  // parsed value expects a string or map because it also takes the object form.
  EXPECT_EQ(value_error<Paint>(json::parse(R"({"color":1})")), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(value_error<Paint>(json::parse(R"({"counts":[]})")), "invalid type: sequence, expected a map");
}

TEST(Record, ListsReadOnTheirOwn) {
  auto l = read_text_as<std::vector<Rule>>(R"([{"label":"a","text":"b"},["c","d"]])");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->size(), 2u);
  EXPECT_EQ(write_as(*l), R"([{"label":"a","text":"b"},{"label":"c","text":"d"}])");
  auto bad = read_as<std::vector<Rule>>(json::parse(R"([{"label":"a","text":"b"},"x"])"));
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected struct Rule");
}

// Keys whose byte order is not their declaration order: capitals before small letters, and a
// key that is not ASCII after them all.
struct Keys {
  std::string b;
  std::uint64_t B = 0;
  std::string accented;
  Paint paint;
  std::optional<Rule> rule;
  std::map<std::string, Rule> by_name;
  nlohmann::ordered_json doc;
  double a = 0;
};
const RecordMembers<Keys>& record_members(const Keys*) {
  // Sorted by bytes the keys run B, a, b, byName, doc, paint, rule and then the accented one,
  // whose first byte is above ASCII. Writing in declaration order would therefore fail the
  // comparison below.
  static const auto members = RecordMembers<Keys>("Keys")
                                  .required("b", &Keys::b)
                                  .required("B", &Keys::B)
                                  .required("\u00e9t\u00e9", &Keys::accented)
                                  .required("paint", &Keys::paint)
                                  .optional("rule", &Keys::rule, Emit::always)
                                  .defaulted("byName", &Keys::by_name)
                                  .required("doc", &Keys::doc)
                                  .required("a", &Keys::a)
                                  .build();
  return members;
}

// write_as_value writes what the writer writes of to_value, nested records, lists, optionals and
// maps of records, omitted members, and a member of another codec included.
TEST(Record, ValueTextIsTheTextOfTheValue) {
  // The values include a quote and a control byte that need escaping, lists and maps of records,
  // and map keys given out of order.
  Keys full;
  full.b = "x\"\x01";
  full.B = 18446744073709551615u;
  full.accented = "\xe5\xa5\xbd";
  full.paint.color = Color::blue;
  full.paint.rules = {Rule{"l", "t", false, true, {"z", "a"}}, Rule{"m", "u", true, std::nullopt, {}}};
  full.paint.main = Rule{"n", "v", true, false, {}};
  full.paint.counts = {{"b", -2}, {"A", 1}};
  full.rule = Rule{"o", "w", false, std::nullopt, {"q"}};
  full.by_name = {{"y", Rule{"p", "x", true, std::nullopt, {}}}, {"X", Rule{}}};
  full.doc = nlohmann::ordered_json::parse(R"({"z":1,"a":[{"y":2,"b":null}]})");
  full.a = 1.5;
  // The second case uses an untouched record, so that omitted members and empty containers are
  // compared as well.
  const std::vector<std::pair<const char*, Keys>> cases = {{"every member set", full}, {"defaults", Keys{}}};
  for (const auto& [label, rec] : cases) {
    for (JsonStyle style : {JsonStyle::compact, JsonStyle::pretty}) {
      SCOPED_TRACE(std::string(label) + (style == JsonStyle::pretty ? ", pretty" : ", compact"));
      JsonWriter direct(style);
      // This writer is given the record itself and the other one the json value made from it; both
      // texts must match byte for byte in each style.
      write_as_value(direct, rec);
      JsonWriter by_value(style);
      by_value.value(to_value(rec));
      EXPECT_EQ(direct.take(), by_value.take());
    }
  }
}

// Every string a record holds is offered once, under the key it has in the value form (empty in
// a list), and the text given takes its place; numbers, booleans and names are not offered.
TEST(Record, RewriteOffersEveryStringUnderItsKey) {
  // The list is mutable because both hooks are const. An entry with an equals sign came through
  // the string hook and one with a colon through the value hook, which shows which of them a
  // member reached.
  struct Offered final : StringRewrite {
    mutable std::vector<std::string> seen;
    std::optional<std::string> string(std::string_view key, const std::string& s) const override {
      seen.push_back(std::string(key) + "=" + s);
      if (s == "keep") return std::nullopt;
      return "<" + s + ">";
    }
    void value(std::string_view key, json& v) const override {
      seen.push_back(std::string(key) + ":" + v.dump());
      v = "seen";
    }
  };
  // The members differ in kind so that one pass covers plain and optional strings, lists, maps,
  // nested records and a json value, with n and color present to show that they are passed over.
  struct Holder {
    std::string text;
    std::optional<std::string> by;
    std::optional<std::string> unset;
    std::vector<std::string> tags;
    std::map<std::string, std::string> attrs;
    std::optional<Rule> rule;
    std::vector<Rule> more;
    json extra;
    std::uint32_t n = 0;
    Color color = Color::red;
  };
  static const auto members = RecordMembers<Holder>("Holder")
                                  .required("text", &Holder::text)
                                  .optional("by", &Holder::by)
                                  .optional("unset", &Holder::unset)
                                  .required("tags", &Holder::tags)
                                  .required("attrs", &Holder::attrs)
                                  .optional("rule", &Holder::rule)
                                  .required("more", &Holder::more)
                                  .required("extra", &Holder::extra)
                                  .required("n", &Holder::n)
                                  .required("color", &Holder::color)
                                  .build();
  Holder h{"t", "b", std::nullopt, {"x", "keep"}, {{"k1", "v1"}, {"k0", "keep"}},
           Rule{"rl", "rt", true, true, {"rg"}}, {Rule{"ml", "mt", false, std::nullopt, {}}},
           json{{"s", "j"}}, 7, Color::green};
  Offered offered;
  members.rewrite_strings(h, offered);
  // Members come in declaration order, but the map gives k0 before k1 because it is sorted,
  // whatever order it was filled in. Strings in nested records carry only their own key, such as
  // label, with no mention of the outer member. The unset optional adds no entry.
  EXPECT_EQ(offered.seen, (std::vector<std::string>{"text=t", "by=b", "=x", "=keep", "k0=keep", "k1=v1", "label=rl",
                                                    "text=rt", "=rg", "label=ml", "text=mt", R"(extra:{"s":"j"})"}));
  EXPECT_EQ(h.text, "<t>");
  EXPECT_EQ(h.by, "<b>");
  EXPECT_FALSE(h.unset.has_value());
  EXPECT_EQ(h.tags, (std::vector<std::string>{"<x>", "keep"}));
  EXPECT_EQ(h.attrs, (std::map<std::string, std::string>{{"k0", "keep"}, {"k1", "<v1>"}}));
  EXPECT_EQ(h.rule->label, "<rl>");
  EXPECT_EQ(h.rule->tags, std::vector<std::string>{"<rg>"});
  EXPECT_EQ(h.more[0].text, "<mt>");
  EXPECT_EQ(h.extra, json("seen"));
  EXPECT_EQ(h.n, 7u);

  // The members that are strings themselves, in declaration order.
  std::vector<std::string> keys;
  // Each entry pairs a key with a pointer to member, which is applied to h here. The optional, the
  // list and the map are not listed, since only members of plain string type count.
  for (const auto& m : members.string_members()) keys.push_back(m.key + "=" + h.*m.member);
  EXPECT_EQ(keys, std::vector<std::string>{"text=<t>"});
}

// A pair of texts held as a two-element array, through a codec with no walk of its own; it
// refuses a first text in brackets.
struct Couple {
  std::string first, second;
};
// The value form is an array of exactly two strings, and from_value must accept what to_value
// makes, because a rewrite sends the member out and back through them.
struct CoupleCodec {
  static std::string expected() { return "a couple"; }
  static JsonStatus from_value(const json& v, Couple& out) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string())
      return JsonStatus::fail("not a couple");
    if (v[0].get<std::string>().starts_with("[")) return JsonStatus::fail("bracketed");
    // The output is assigned only after the checks have passed, so a refusal leaves it as it was.
    out = Couple{v[0].get<std::string>(), v[1].get<std::string>()};
    return {};
  }
  // Text is first read into a json value and then checked by from_value, so both routes refuse the
  // same couples.
  static JsonStatus from_text(JsonTextReader& r, Couple& out) {
    json v;
    LINVO_JSON_TRY(r.read_value(v));
    return from_value(v, out);
  }
  static void write(JsonWriter& w, const Couple& v) { w.value(to_value(v)); }
  static json to_value(const Couple& v) { return json::array({v.first, v.second}); }
};

// A member whose codec has no walk of its own is still offered, as its value form, and read back
// when the rewrite changed it; a rewritten value its codec refuses leaves the member at its
// default, never at the text that was to be replaced. A kept document keeps its key order.
TEST(Record, RewriteReachesMembersWithoutAWalkOfTheirOwn) {
  // The replacement starts with a bracket on purpose: CoupleCodec refuses it as a first text but
  // takes it as a second one.
  struct Redact final : StringRewrite {
    std::optional<std::string> string(std::string_view, const std::string& s) const override {
      if (s == "secret") return std::string("[x]");
      return std::nullopt;
    }
    void value(std::string_view, json& v) const override { walk(v); }
    // Replaces matching strings in place at any depth. The loop visits the values of objects and
    // arrays, so object keys are not changed.
    static void walk(json& v) {
      if (v == "secret") v = "[x]";
      if (v.is_structured())
        for (auto& e : v) walk(e);
    }
  };
  struct Holder {
    Couple plain, refused, untouched;
    nlohmann::ordered_json doc;
  };
  static const auto members = RecordMembers<Holder>("Holder")
                                  .required<CoupleCodec>("plain", &Holder::plain)
                                  .required<CoupleCodec>("refused", &Holder::refused)
                                  .required<CoupleCodec>("untouched", &Holder::untouched)
                                  .required("doc", &Holder::doc)
                                  .build();
  Holder h{{"a", "secret"},
           {"secret", "b"},
           {"c", "d"},
           nlohmann::ordered_json::parse(R"({"z":1,"y":["secret",{"b":"secret","a":2}],"x":"keep"})")};
  members.rewrite_strings(h, Redact{});
  EXPECT_EQ(h.plain.first, "a");
  EXPECT_EQ(h.plain.second, "[x]");
  // The rewritten pair starts with "[x]" and is refused, so both halves end up empty, including
  // "b", which was not itself to be replaced.
  EXPECT_EQ(h.refused.first, "");
  EXPECT_EQ(h.refused.second, "");
  EXPECT_EQ(h.untouched.first, "c");
  EXPECT_EQ(h.untouched.second, "d");
  EXPECT_EQ(h.doc.dump(), R"({"z":1,"y":["[x]",{"b":"[x]","a":2}],"x":"keep"})");
}

// The position of a name is the tag number that read_tagged reports, so "cloud" gives 2.
constexpr std::string_view kEngineNames[] = {"api", "acp", "cloud"};
const TagTable kEngine{"kind", kEngineNames, "internally tagged enum Engine"};

TEST(Record, TaggedRecords) {
  TaggedParts parts;
  // The tag may stand anywhere in the object and is taken out of the members. The two left are a
  // and x, in the sorted order of the parsed value.
  ASSERT_TRUE(read_tagged(json::parse(R"({"x":1,"kind":"cloud","a":"b"})"), kEngine, parts).ok());
  EXPECT_EQ(parts.tag, 2u);
  ASSERT_EQ(parts.members.size(), 2u);
  EXPECT_EQ(parts.members[0].first, "a");

  // The same parts object is used again after an object was read into it. In an array the tag is
  // the first element, and elements holds just the two after it.
  ASSERT_TRUE(read_tagged(json::parse(R"(["cloud",1,2])"), kEngine, parts).ok());
  EXPECT_TRUE(parts.positional);
  EXPECT_EQ(parts.elements.size(), 2u);

  auto err = [&](const char* text) {
    TaggedParts p;
    auto st = read_tagged(json::parse(text), kEngine, p);
    return st.ok() ? std::string("<ok>") : st.text();
  };
  EXPECT_EQ(err("[]"), "missing field `kind`");
  EXPECT_EQ(err(R"({"a":1})"), "missing field `kind`");
  EXPECT_EQ(err(R"({"kind":3})"), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(err(R"({"kind":"Cloud"})"), "unknown variant `Cloud`, expected one of `api`, `acp`, `cloud`");
  EXPECT_EQ(err("\"api\""), "invalid type: string \"api\", expected internally tagged enum Engine");

  auto text_err = [&](std::string_view text) {
    JsonTextReader r(text);
    // The callback receives the parts without the tag and reads a Rule from them, by position or
    // by key as the input was written.
    auto st = read_tagged_text(r, kEngine, [&](const TaggedParts& p) {
      Rule rule;
      return p.positional ? members_of<Rule>().read_elements(p.elements, rule)
                          : members_of<Rule>().read_members(p.members, rule);
    });
    // Looking for trailing text only after success keeps the first error from being replaced by a
    // later one.
    if (st.ok()) st = r.end();
    return st.ok() ? std::string("<ok>") : st.text();
  };
  EXPECT_EQ(text_err(R"({"kind":"api","kind":"api"})"), "duplicate field `kind` at line 1 column 20");
  EXPECT_EQ(text_err(R"({"kind":"api","label":"a","text":"b"})"), "<ok>");
  EXPECT_EQ(text_err(R"({"kind":"api","label":"a"})"), "missing field `text` at line 1 column 26");
  // The repeated label is reported at column 48, the closing brace, because the members are handed
  // to Rule only once the object has been gathered. A repeated tag is caught at its second key,
  // column 20 in the first row.
  EXPECT_EQ(text_err(R"({"label":"a","label":"b","text":"","kind":"api"})"), "duplicate field `label` at line 1 column 48");
  EXPECT_EQ(text_err(R"(["acp","a","b"])"), "<ok>");
  EXPECT_EQ(text_err("[]"), "missing field `kind` at line 1 column 2");
}

}  // namespace rt
