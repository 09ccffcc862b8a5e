#pragma once
// The thread's files, prepared for the model once per run: the thread-data step fixes the
// thread's working directories in the state and stamps the run's user message with the run id
// and a time stamp (how later steps tell this run's messages from earlier ones); the uploads step
// puts an uploaded-files block at the very start of that message, listing this message's files and
// the files uploaded earlier, with document outlines, so the model knows what it can read.
#include <optional>
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

// The headings of a Markdown file as {title, line}: "#" lines, whole-line bold headings of a
// document's structure ("**SECTION 4**") and a bold number with its bold title ("**2** **Method**");
// at most 50, then {truncated: true}. Empty when the file cannot be read as UTF-8, is over 8 MiB
// or has none; a line over 1000 bytes is no heading.
Json extract_outline(const std::string& path);
// True for ".upload-*.part", a file still being received.
bool is_upload_staging_file(const std::string& name);

class ThreadDataMiddleware final : public graph::AgentMiddleware {
 public:
  explicit ThreadDataMiddleware(std::optional<std::string> base_dir = std::nullopt, bool lazy_init = true)
      : base_dir_(std::move(base_dir)), lazy_init_(lazy_init) {}
  std::string name() const override { return "ThreadDataMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeAgent; }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;

 private:
  std::optional<std::string> base_dir_;
  bool lazy_init_;
};

class UploadsMiddleware final : public graph::AgentMiddleware {
 public:
  // Fails with "ValueError:max_files_per_context_section must be at least 1".
  static linvo::base::Result<std::shared_ptr<UploadsMiddleware>> create(std::optional<std::string> base_dir = std::nullopt,
                                                                        long long max_files_per_context_section = 10);
  std::string name() const override { return "UploadsMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeAgent; }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;
  // The form the graph's loop awaits: the same update, with the uploads folder's listing and the
  // Markdown twins' reads (up to 8 MiB each) made on the file pool, so that the loop the
  // conversations share goes on meanwhile. Where the message names no file and the thread's
  // uploads folder is missing or empty, nothing is read and nothing leaves the loop.
  graph::Task<Json> abefore_agent(const Json& state, graph::RunScope& scope) override;
  // The size as the block shows it: "1.5 KB", "2.0 MB".
  static std::string format_size(long long bytes);
  // 3 (the name or stem is in the query), 2 (a 3+ character run of the stem is), 1 (the
  // extension is a word of it), else 0.
  static int query_match_strength(const std::string& filename, const std::string& query);

 private:
  UploadsMiddleware(std::optional<std::string> base_dir, std::size_t max_files)
      : base_dir_(std::move(base_dir)), max_files_(max_files) {}
  std::optional<std::string> base_dir_;
  std::size_t max_files_;
};

}  // namespace kestrum::agents::middlewares
