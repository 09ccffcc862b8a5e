/*
 * Inflates one zip entry at a time through a 64 KiB buffer into a sink: one sink appends to a
 * string, the other feeds expat, whose callbacks go to the virtual handlers of XmlSax. A handler
 * ends a parse by recording an error or an early finish and stopping expat; the failing XML_Parse
 * then unwinds the read loop, and parse() chooses between success and error. Copies of a
 * ZipArchive share one Impl, and so the open handle and the byte count.
 */
#include "desktop/src/sheets/zip_xml.hpp"

#include <expat.h>
#include <zip.h>

namespace linvo::app::sheets {

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  // Mutable because reading is const. A part read twice counts twice, and the chunk that breaks a
  // limit counts too.
  mutable std::uint64_t inflated = 0;
  ~Impl() {
    if (za) zip_discard(za);
  }
  std::optional<zip_uint64_t> locate(std::string_view name) const {
    const std::string n(name);
    zip_int64_t i = zip_name_locate(za, n.c_str(), 0);
    if (i < 0) i = zip_name_locate(za, n.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }
  // Calls sink with each decompressed chunk; stops at the first failure.
  template <class Sink>
  base::Result<void> stream(std::string_view name, std::uint64_t max_bytes, Sink&& sink) const {
    auto index = locate(name);
    if (!index) return base::Error{std::string(name) + ": part missing"};
    zip_file_t* f = zip_fopen_index(za, *index, 0);
    if (!f) return base::Error{std::string(name) + ": " + zip_strerror(za)};
    char buf[64 * 1024];
    std::uint64_t total = 0;
    base::Result<void> r;
    for (;;) {
      const zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        r = base::Error{std::string(name) + ": " + zip_file_strerror(f)};
        break;
      }
      total += static_cast<std::uint64_t>(n);
      inflated += static_cast<std::uint64_t>(n);
      // Checked before the sink sees the chunk. With a limit of 100000 and full reads, 65536 bytes
      // pass and the next read makes 131072, so that second chunk is not delivered; a part of
      // exactly max_bytes passes.
      if (total > max_bytes) {
        r = base::Error{std::string(name) + ": part larger than " + std::to_string(max_bytes) + " bytes"};
        break;
      }
      // The end of the part reaches the sink as an empty chunk with last set; expat needs that
      // final call to report a document cut off in the middle.
      const bool last = n == 0;
      r = sink(std::string_view(buf, static_cast<std::size_t>(n)), last);
      if (!r || last) break;
    }
    zip_fclose(f);
    return r;
  }
};

base::Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // Copied before zip_error_fini, which frees the text.
    std::string text = std::string("zip: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error{std::move(text)};
  }
  auto impl = std::make_shared<Impl>();
  impl->za = za;
  return ZipArchive(std::move(impl));
}

bool ZipArchive::has(std::string_view name) const { return impl_->locate(name).has_value(); }

std::uint64_t ZipArchive::inflated_bytes() const { return impl_->inflated; }

base::Result<std::string> ZipArchive::read_all(std::string_view name, std::uint64_t max_bytes) const {
  std::string out;
  LINVO_TRY(impl_->stream(name, max_bytes, [&](std::string_view chunk, bool) -> base::Result<void> {
    out.append(chunk);
    return {};
  }));
  return out;
}

// ---- XML ----

namespace {

struct Callbacks {
  static void start(void* ud, const XML_Char* name, const XML_Char** attrs) {
    static_cast<XmlSax*>(ud)->on_start(name, attrs);
  }
  static void end(void* ud, const XML_Char* name) { static_cast<XmlSax*>(ud)->on_end(name); }
  static void text(void* ud, const XML_Char* s, int len) {
    static_cast<XmlSax*>(ud)->on_text(std::string_view(s, static_cast<std::size_t>(len)));
  }
};

}  // namespace

void XmlSax::fail(std::string text) {
  // The first text wins, as expat may still deliver a callback after the stop, such as the end of
  // an empty element.
  if (!error_) error_ = std::move(text);
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void XmlSax::finish_early() {
  stopped_early_ = true;
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

base::Result<void> XmlSax::parse(const ZipArchive& zip, std::string_view part, std::uint64_t max_bytes) {
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  if (!p) return base::Error{"out of memory"};
  parser_ = p;
  error_.reset();
  stopped_early_ = false;
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &Callbacks::start, &Callbacks::end);
  XML_SetCharacterDataHandler(p, &Callbacks::text);
  XML_SetEntityDeclHandler(p, [](void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlSax*>(ud)->fail("entity declarations are not allowed");
  });
  const std::string part_name(part);
  auto r = zip.impl_->stream(part, max_bytes, [&](std::string_view chunk, bool last) -> base::Result<void> {
    if (XML_Parse(p, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK)
      return {};
    if (error_) return base::Error{part_name + ": " + *error_};
    if (stopped_early_) return base::Error{""};  // not a failure; unwound below
    return base::Error{part_name + ": XML error at line " + std::to_string(XML_GetCurrentLineNumber(p)) +
                       ", column " + std::to_string(XML_GetCurrentColumnNumber(p)) + ": " +
                       XML_ErrorString(XML_GetErrorCode(p))};
  });
  XML_ParserFree(p);
  parser_ = nullptr;
  // After finish_early() r holds the sink's empty error, which becomes success here; a text set by
  // fail() takes precedence.
  if (stopped_early_ && !error_) return {};
  return r;
}

std::string_view local_name(std::string_view name) {
  // The last bar counts, since a namespace URI may contain one but a local name cannot: "a|b|row"
  // gives "row".
  const auto bar = name.rfind('|');
  return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

const char* attr_local(const char** attrs, std::string_view local) {
  // Names sit at even indexes, each followed by its value. The namespace is ignored, so the first
  // of two attributes with the same local name wins.
  for (std::size_t i = 0; attrs[i]; i += 2)
    if (local_name(attrs[i]) == local) return attrs[i + 1];
  return nullptr;
}

}  // namespace linvo::app::sheets
