#pragma once
// Whether a JSON text is exactly what one of our compact writers writes for the value it reads
// as, told without building the value: a caller that holds such a text can pass it on, hash it or
// take a member's text from it as it is, where it would otherwise read the value and write it again.
//
// The writers write alike in all but the points of JsonWriting: no white space; object keys in
// ascending byte order of their characters, each once; strings escape '"', '\\' and the
// characters below U+0020 (\b \t \n \f \r by letter, the others as \u00xx in lower-case hex) and
// keep every other character as raw UTF-8; integers as their decimal digits, without a sign on 0.
#include <string>
#include <string_view>
#include <vector>

namespace linvo::base {

// The points in which the writers differ.
struct JsonWriting {
  enum class Numbers {
    // canonical_json_write (base/canonical_json.hpp): numbers as the canonical reader reads them,
    // floats in canonical_float_text's layout.
    canonical,
    // nlohmann::json's dump: numbers as that library reads them and writes them again.
    dump,
  };
  Numbers numbers = Numbers::canonical;
  // Whether a key may hold an escape (its place among the keys is then that of its decoded
  // characters); without, a key with an escape refuses the text.
  bool escaped_keys = true;
  // The most containers one inside another; a text nested deeper is refused.
  int max_nesting = 127;
};

// A member of an object as written, within the scanned text: its key between the quotes, escapes
// as written (json_written_key decodes it), and its value.
struct JsonWrittenMember {
  std::string_view key, value;
};

// What the caller wants of a scan, and what the scan found besides its answer.
struct JsonWritingScan {
  // Where the text is an object: its members in their order, where this is not null.
  std::vector<JsonWrittenMember>* members = nullptr;
  // And the members of its member `nested`, where that holds an object, read in the same pass
  // (left empty otherwise), where this is not null.
  std::string_view nested;
  std::vector<JsonWrittenMember>* nested_members = nullptr;

  // The text is an object.
  bool object = false;
  // Numbers::canonical only: to_json_text (base/json.hpp) writes the value otherwise than the
  // text. Only a float can differ, whose positive exponent the canonical form signs ("1e+16").
  bool compact_differs = false;
};

// True where `text` is exactly what the writer `how` describes writes for the value the text reads
// as; false for any other text (white space, keys out of order or repeated, another spelling of a
// string or a number, nesting past the limit, ill-formed UTF-8, text that is not JSON), which says
// nothing of whether it reads: its caller takes the road through the value. `scan`'s lists are
// filled as the scan goes, so they are whole only where the answer is true.
bool json_writing_scan(std::string_view text, const JsonWriting& how, JsonWritingScan& scan);

// The characters of a key or string written as the scan accepts it (between its quotes).
std::string json_written_key(std::string_view written);

}  // namespace linvo::base
