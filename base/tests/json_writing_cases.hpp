#pragma once
// Texts that tell a writer's own JSON from every other spelling, with the answer for each of our
// two compact writers: the canonical writer (base/canonical_json.hpp) and nlohmann's dump, as the
// sidecar's checkpoints are stored (keys with an escape refused, nesting followed to 512). The
// scanner's own tests, the canonical scan's and the checkpoint reader's all run this one table.
#include <string>
#include <vector>

namespace linvo::base::testdata {

struct JsonWritingCase {
  std::string text;
  bool canonical;  // the canonical writer's own text
  bool stored;     // the dump's own text, as the checkpoints' reader takes it
};

inline std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline const std::vector<JsonWritingCase>& json_writing_cases() {
  static const std::vector<JsonWritingCase> cases = {
      // Each writer's own.
      {R"({"max_tokens":256,"messages":[{"content":"正极","role":"user"}],"model":"m"})", true, true},
      {R"({"a":1,"b":[true,false,null],"c":"中文\n\"q\"\\ \t\b\f\r"})", true, true},
      {"{}", true, true},
      {"[]", true, true},
      {R"("")", true, true},
      {"null", true, true},
      {R"([{"k":[]},{"k":{}}])", true, true},
      {"\"\\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u000b\\u001f\x7F/\xE2\x80\xA8\"", true, true},
      {R"("\u0001\u001f\u0000")", true, true},
      {"\"\x7f/\xf0\x9f\x98\x80\"", true, true},
      {R"({"":1,"A":2,"a":3,"aa":4,"é":5})", true, true},
      {"0", true, true},
      {"-12", true, true},
      {"18446744073709551615", true, true},
      {"-9223372036854775808", true, true},
      {"1.5", true, true},
      {"-0.25", true, true},
      {"1.0", true, true},
      {"-0.0", true, true},
      {"100.0", true, true},
      {"1e+16", true, true},
      {"1e+20", true, true},
      {"1.8446744073709552e+19", true, true},
      {nested_arrays(127), true, true},
      // Where the writers differ: small floats (the dump writes "1e-05" and "1e-06"), keys with an
      // escape (in the order of their characters, not of their escapes: "\n" (0x0A) before "!"),
      // and nesting past the canonical reader's depth.
      {"0.00001", true, false},
      {"1e-6", true, false},
      {R"({"\n":1,"!":2})", true, false},
      {R"({"a\n":1})", true, false},
      {nested_arrays(128), false, true},
      {nested_arrays(512), false, true},
      {nested_arrays(513), false, false},
      // JSON that both write otherwise.
      {R"({"!":1,"\n":2})", false, false},
      {R"({"a":1,"a":1})", false, false},
      {R"({"b":1,"a":2})", false, false},
      {R"({"a":1} )", false, false},
      {R"( {"a":1})", false, false},
      {R"({ "a":1})", false, false},
      {R"({"a" :1})", false, false},
      {R"({"a": 1})", false, false},
      {"[1, 2]", false, false},
      {" 1", false, false},
      {R"("\/")", false, false},
      {R"("\u0061")", false, false},
      {R"({"\u0061":1})", false, false},
      {R"("\u000A")", false, false},
      {R"("\u000a")", false, false},
      {R"("\u001F")", false, false},
      {R"("\u00e9")", false, false},
      {"-0", false, false},
      {"1.50", false, false},
      {"1E2", false, false},
      {"1.0E2", false, false},
      {"1e2", false, false},
      {"1e16", false, false},
      {"0.000001", false, false},
      {"1e400", false, false},
      {"18446744073709551616", false, false},
      {"-9223372036854775809", false, false},
      // Not JSON.
      {"\"a\tb\"", false, false},
      {"\"\xC3\"", false, false},
      {"\"\xe4\xb8\"", false, false},
      {"\"\xff\"", false, false},
      {"\"\xc0\x80\"", false, false},
      {"\"\xED\xA0\x80\"", false, false},
      {"\"\xf4\x90\x80\x80\"", false, false},
      {"01", false, false},
      {"1.", false, false},
      {"[1,]", false, false},
      {"[,1]", false, false},
      {R"({"a":1)", false, false},
      {R"({"a"})", false, false},
      {R"({"a":})", false, false},
      {R"({,"a":1})", false, false},
      {"nul", false, false},
      {"true1", false, false},
      {"{}{}", false, false},
      {"", false, false},
      {R"("open)", false, false},
      {R"("\)", false, false},
      {R"("\u00)", false, false},
  };
  return cases;
}

}  // namespace linvo::base::testdata
