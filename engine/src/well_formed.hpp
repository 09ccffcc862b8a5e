#pragma once
// The streaming well-formedness test the engine runs on every document it writes: what an XML
// reader with namespaces and default settings would refuse.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"

namespace linvo::engine {

// One left-to-right walk, with a stack of open element names and namespace scopes; a large text
// is walked in pieces on several threads, with the same result. Refused: broken markup (an
// unclosed tag, comment, CDATA section, processing instruction or document type; "<" without a
// name); an element or attribute name that is not an XML name; attributes not separated by white
// space; an end tag that does not match the open element, or with none open; a namespace declaration that rebinds `xml`, declares `xmlns`, binds the `xml` or `xmlns`
// namespace name to another prefix, or undeclares a prefix; an element name or attribute name
// whose prefix is not declared in scope (`xml` always is; unprefixed attributes take no
// namespace); an attribute without `=`, without a value or with an unquoted value; an entity or
// character reference, in text or in an attribute value, that is not one of the five predefined
// entities or a numeric reference to an XML character.
// Every character of the text must be one XML allows (no C0 control other than tab, line feed
// and carriage return, no U+FFFE or U+FFFF; the text must be UTF-8), text must not hold "]]>" and
// an attribute value must not hold "<": an XML reader refuses all of these.
// An element still open where the text ends is refused too: a document cut short at a tag's end
// (a copy or a download stopped midway) reads to its end without any other fault, and an XML
// reader that reads the whole document refuses it.
// Not inspected, as a reader with default settings does not: the content of comments, CDATA
// sections, declarations, processing instructions and the document type, duplicate attribute
// names, text outside the root element.
struct WellFormedResult {
  bool ok = true;
  std::size_t offset = 0;  // byte offset of the first fault
  std::string reason;      // short description of the fault
};
// Utf8::trusted: the caller has found the text to be valid UTF-8, so only the characters XML
// forbids are looked for.
WellFormedResult xml_well_formed(std::string_view text, base::Utf8 check = base::Utf8::validate);

// The same test taken apart, for a caller that reads the same pieces (parallel_read.hpp) for
// other ends on the same threads: walk(k) for every piece, in any order and on any threads, then
// result(), which gives what xml_well_formed gives. `text` must outlive the object.
class WellFormedPieces {
 public:
  WellFormedPieces(std::string_view text, base::Utf8 check);
  ~WellFormedPieces();
  // The number of pieces and the k-th: the cut of the text that cut_at_unit_ends gives.
  std::size_t pieces() const { return pieces_.size(); }
  std::string_view piece(std::size_t k) const { return pieces_[k]; }
  void walk(std::size_t k);
  // walk(k), noting in `lts` the offset in the piece of every "<" before the piece's end that the
  // walk passes, in order, for a caller that reads the same tags: returns the offset up to which
  // that list is complete (a walk stops at a fault). Nothing is noted for a piece of 4 GiB or more.
  std::size_t walk(std::size_t k, std::vector<std::uint32_t>& lts);
  WellFormedResult result();

  struct Walk;

 private:
  friend class WellFormedParts;
  std::size_t begin_of(std::size_t k) const;
  std::size_t walk_noting(std::size_t k, std::vector<std::uint32_t>* lts);
  std::string_view text_;
  base::Utf8 check_;
  std::vector<std::string_view> pieces_;
  std::unique_ptr<Walk[]> walks_;
};

// The same test over a text given in consecutive parts, for a writer that never holds the whole
// text: each part is walked (in pieces, on several threads) when it is given and may be let go
// after. Every part but the last must end just after a "</trans-unit>", as the pieces above are
// cut. ok() is true only when xml_well_formed of the whole text is ok; false can also mean that a
// part ended inside a construct (a comment holding "</trans-unit>", say), so a caller that finds
// false tests the whole text for the verdict and its fault.
class WellFormedParts {
 public:
  explicit WellFormedParts(base::Utf8 check);
  ~WellFormedParts();
  WellFormedParts(const WellFormedParts&) = delete;
  WellFormedParts& operator=(const WellFormedParts&) = delete;
  void feed(std::string_view part);
  // The same for a caller that walked the part's pieces itself (for other ends on the same
  // threads): `walks` was made over the part, and walk(k) has run for every piece.
  void feed_walked(const WellFormedPieces& walks);
  // True while the parts given so far hold no fault; an element may still be open.
  bool ok() const { return ok_; }
  // No element is open after the parts given so far: with ok(), the whole text is well-formed
  // once its last part is given.
  bool closed() const;

  struct Stack;

 private:
  base::Utf8 check_;
  bool ok_ = true;
  std::unique_ptr<Stack> stack_;
};

// Test hook: with the table road off every tag is read by the general, rule-by-rule road, the one
// the table road must agree with. Returns the setting it replaces.
bool TEST_set_table_road(bool on);

}  // namespace linvo::engine
