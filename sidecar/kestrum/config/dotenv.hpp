#pragma once
// A ".env" file of KEY=VALUE lines loaded into an environment view, the way a deployment's
// settings reach a program started by hand: a variable that is already set keeps its value. The
// values go into the view (for the process view, its in-memory layer), never into the process
// environment that child processes inherit: such a file holds secrets.
#include <filesystem>

#include "base/result.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::config {

// Lines: blank, "# comment", or [export ]KEY=VALUE with KEY of letters, digits and "_" (not
// starting with a digit). A value in single quotes is taken as written; in double quotes "\n",
// "\"" and "\\" are read as escapes; an unquoted value is trimmed and ends at " #". A missing file
// loads nothing. Errors: "DOTENV_UNREADABLE:<path>", "DOTENV_SYNTAX:<path>:<line>".
linvo::base::Result<void> load_dotenv(const std::filesystem::path& file, Environment& env);

}  // namespace kestrum::config
