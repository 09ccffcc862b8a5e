#pragma once
// The preview that stands in for a tool output saved to a file: what kind of text it is (JSON,
// XML, a CSV or TSV table, YAML, code or prose), its shape in a few lines, a raw head-and-tail
// sample, and how to read the rest. No model; the same input always gives the same preview.
#include <string>
#include <vector>

namespace kestrum::agents::middlewares {

struct ToolOutputSynopsis {
  std::string kind;  // "json", "csv", "tsv", "yaml", "xml", "code", "text" or "unknown"
  std::string title;
  std::vector<std::string> summary;
  std::vector<std::string> structure;
  std::vector<std::string> notable_items;
  std::string sample;
};

ToolOutputSynopsis build_tool_output_synopsis(const std::string& text, const std::string& tool_name = "");
std::string render_tool_output_preview(const std::string& text, const std::string& tool_name,
                                       const std::string& virtual_path, long long head_chars, long long tail_chars);

}  // namespace kestrum::agents::middlewares
