#pragma once
// Markdown twins of uploaded documents: "<dir>/<stem>.md" beside "<dir>/<stem>.<ext>". PDF files
// try the PDF converter first and fall back to the general document converter when its output is
// too sparse (a PDF of page images). Neither converter ships with this program, so a conversion
// here logs its failure and yields nothing; twins written by other means are still outlined
// (extract_outline in thread_data.hpp).
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::agents::middlewares {

const std::set<std::string>& convertible_extensions();  // lower case, with the dot

inline constexpr std::size_t CONVERSION_WORKER_THRESHOLD_BYTES = 1048576;

// The converters and the page counter: a file path in, Markdown text (or a page count) out.
struct DocumentConverters {
  std::function<linvo::base::Result<std::string>(const std::string&)> pdf;      // may be absent
  std::function<linvo::base::Result<std::string>(const std::string&)> general;  // may be absent
  std::function<linvo::base::Result<int>(const std::string&)> pdf_pages;        // may be absent
};
// The converters in use; none in this program.
void set_document_converters(DocumentConverters converters);

// "auto" (also for anything unknown, with a warning), "pdf" or "general", from the `uploads`
// section's `pdf_converter`.
std::string pdf_converter_setting(const config::AppConfig* app_config);

// The written twin's path, or nothing when no converter gave text (logged, never an error).
std::optional<std::string> convert_file_to_markdown(const std::string& path, const config::AppConfig* app_config);

}  // namespace kestrum::agents::middlewares
