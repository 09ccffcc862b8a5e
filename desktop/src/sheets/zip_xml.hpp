#pragma once
// The zip container of xlsx and ods workbooks, and streaming XML over its parts: a part is
// inflated in small chunks straight into the XML parser, so neither the compressed nor the
// decompressed part is ever held whole, and a part that inflates past its byte limit (a zip bomb)
// ends the read. Entity declarations are refused.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::sheets {

class ZipArchive {
 public:
  // Error: "zip: <reason>".
  static base::Result<ZipArchive> open(const std::filesystem::path& path);

  // Part names are matched exactly first, then with ASCII case folded (OPC names are
  // case-insensitive).
  bool has(std::string_view name) const;
  // The whole part, at most max_bytes of it decompressed.
  base::Result<std::string> read_all(std::string_view name, std::uint64_t max_bytes) const;
  // The decompressed bytes of every part read so far through this archive.
  std::uint64_t inflated_bytes() const;

  struct Impl;

 private:
  explicit ZipArchive(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend class XmlSax;
  std::shared_ptr<Impl> impl_;
};

// A SAX handler. Names arrive as "namespace-uri|local" ("local" alone for names without a
// namespace); `attrs` is expat's null-terminated list of name/value pairs.
class XmlSax {
 public:
  virtual ~XmlSax() = default;
  virtual void on_start(std::string_view name, const char** attrs) = 0;
  virtual void on_end(std::string_view name) = 0;
  virtual void on_text(std::string_view text) = 0;

  // Streams the part through this handler. Errors: "<part>: <reason>" for XML, zip and size
  // failures, and the text given to fail().
  base::Result<void> parse(const ZipArchive& zip, std::string_view part, std::uint64_t max_bytes);

 protected:
  // Stops the parse; parse() then returns this text.
  void fail(std::string text);
  // Stops the parse without an error (the handler has all it needs).
  void finish_early();
  bool failed() const { return error_.has_value(); }

 private:
  void* parser_ = nullptr;
  std::optional<std::string> error_;
  bool stopped_early_ = false;
};

// The local part of a name ("uri|row" gives "row").
std::string_view local_name(std::string_view name);
// The value of the attribute whose local name is `local`, or null.
const char* attr_local(const char** attrs, std::string_view local);

}  // namespace linvo::app::sheets
