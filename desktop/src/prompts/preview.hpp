#pragma once
// The prompt preview: for one segment, the sections and texts that the translation or review job
// would send, which optional blocks are absent and why, and the punctuation note. Built with the
// jobs' own builders; no engine, file or translation memory is touched.
#include "desktop/src/records/job_inputs.hpp"
#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app::prompts {

// Reasons of `skipped`.
inline constexpr const char* kSkipNoHit = "no_hit";
inline constexpr const char* kSkipEmptySource = "empty_source";
inline constexpr const char* kSkipDisabled = "disabled";

records::PromptPreview preview_prompt(const records::PreviewPromptInput& input);

}  // namespace linvo::app::prompts
