/*
 * Turns a document into a Markdown file beside it. convert_file_to_markdown reads the setting,
 * takes a copy of the registered converters, lets convert choose between them and writes the text
 * through a temporary file. The converters sit in one process-wide slot behind a mutex, so they
 * have to be registered before a conversion that needs them. Failures reported by a step are
 * logged and end in an empty result.
 */
#include "sidecar/kestrum/agents/middlewares/file_conversion.hpp"

#include <filesystem>
#include <future>
#include <mutex>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"

namespace kestrum::agents::middlewares {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

std::mutex& converters_mu() {
  static std::mutex mu;
  return mu;
}
// Read or replace the slot just while holding converters_mu.
DocumentConverters& converters_slot() {
  static DocumentConverters c;
  return c;
}

std::string lower_trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  s = s.substr(b);
  s = linvo::base::ascii_lower(s);
  return s;
}

// The PDF converter runs for ".pdf" files unless the setting is "general". Its failure is merely a
// warning: control drops to the general converter, even under the setting "pdf".
Result<std::string> convert(const std::string& path, const std::string& setting, const DocumentConverters& c) {
  std::string ext = linvo::base::ascii_lower(fs::path(path).extension().string());
  if (ext == ".pdf" && setting != "general") {
    std::optional<std::string> text;
    if (c.pdf) {
      auto t = c.pdf(path);
      if (t) text = *t;
      else mw_log(LogLevel::warning, "PDF converter failed for " + fs::path(path).filename().string() + ": " + t.error());
    }
    if (text) {
      // With "pdf" chosen outright, the text is taken as it is, however short.
      if (setting == "pdf") return *text;
      const std::size_t chars = linvo::base::utf8_count(lower_trimmed(*text));
      std::optional<int> pages;
      if (c.pdf_pages)
        if (auto p = c.pdf_pages(path); p && *p > 0) pages = *p;
      // With a page count the test is characters per page: 900 over 30 pages is 30, below 50 and
      // so sparse, while 900 over 10 pages is 90 and kept. Without a count, fewer than 200 in
      // total is sparse. Page counts of zero or less were dropped above, which keeps the division
      // valid.
      const bool sparse = pages ? static_cast<double>(chars) / *pages < 50.0 : chars < 200;
      if (!sparse) return *text;
      mw_log(LogLevel::warning, "PDF converter output is sparse (" + std::to_string(chars) +
                                    " chars); falling back to the general converter");
    }
  }
  if (!c.general) return Error("ImportError", "no document converter is available in this build");
  return c.general(path);
}

}  // namespace

const std::set<std::string>& convertible_extensions() {
  static const std::set<std::string> s = {".doc", ".ppt", ".xls", ".docx", ".pptx", ".xlsx", ".pdf"};
  return s;
}

void set_document_converters(DocumentConverters converters) {
  std::lock_guard<std::mutex> lock(converters_mu());
  converters_slot() = std::move(converters);
}

// A missing config, section or key gives "auto" silently; a value that is not a string or not
// known gives it with a warning. Case and outer whitespace don't matter: " PDF " reads as "pdf".
std::string pdf_converter_setting(const config::AppConfig* app_config) {
  if (!app_config) return "auto";
  const auto& extra = app_config->extra.get();
  if (!extra.is_object() || !extra.contains("uploads") || !extra["uploads"].is_object()) return "auto";
  const auto& uploads = extra["uploads"];
  if (!uploads.contains("pdf_converter")) return "auto";
  const auto& v = uploads["pdf_converter"];
  const std::string s = v.is_string() ? lower_trimmed(v.get<std::string>()) : std::string();
  if (s == "auto" || s == "pdf" || s == "general") return s;
  mw_log(LogLevel::warning, "Unknown uploads.pdf_converter value; using auto");
  return "auto";
}

// The call blocks until the conversion ends, even on the worker thread, which is why the lambda
// may capture locals by reference.
std::optional<std::string> convert_file_to_markdown(const std::string& path, const config::AppConfig* app_config) {
  const std::string name = fs::path(path).filename().string();
  const std::string setting = pdf_converter_setting(app_config);
  // Copying under the lock and converting after its release keeps a slow document from blocking
  // other callers; a converter set meanwhile applies to later calls.
  DocumentConverters c;
  {
    std::lock_guard<std::mutex> lock(converters_mu());
    c = converters_slot();
  }
  std::error_code ec;
  // The error_code overload turns an unreadable path into a logged failure instead of an
  // exception.
  const auto size = fs::file_size(path, ec);
  if (ec) {
    mw_log(LogLevel::error, "Failed to convert " + name + " to markdown: " + ec.message());
    return std::nullopt;
  }
  // Large files are converted on a thread of their own.
  Result<std::string> text = size > CONVERSION_WORKER_THRESHOLD_BYTES
                                 ? std::async(std::launch::async, [&] { return convert(path, setting, c); }).get()
                                 : convert(path, setting, c);
  if (!text) {
    mw_log(LogLevel::error, "Failed to convert " + name + " to markdown: " + text.error());
    return std::nullopt;
  }
  // "report.docx" becomes "report.md", with "report.md.tmp" in the same directory as the temporary
  // file; the lambda ignores its argument, so that name doesn't vary.
  const fs::path twin = fs::path(path).replace_extension(".md");
  linvo::base::DurableWrite how;
  how.temp_path = [twin](int) { return fs::path(twin.string() + ".tmp"); };
  how.exclusive = false;
  if (auto w = linvo::base::durable_write(twin, *text, how); !w) {
    mw_log(LogLevel::error, "Failed to convert " + name + " to markdown: " + w.error());
    return std::nullopt;
  }
  mw_log(LogLevel::info, "Converted " + name + " to markdown: " + twin.filename().string() + " (" +
                             std::to_string(text->size()) + " chars)");
  return twin.string();
}

}  // namespace kestrum::agents::middlewares
