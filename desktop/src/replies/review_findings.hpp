#pragma once
// The findings of a review job as the front end sees them: an ordinary finding on one segment
// is carried to every segment of the job with the same source and target, review-only findings
// follow unchanged, and every finding is numbered by its place in the list.
#include <vector>

#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app::replies {

// Segments group by (trimmed src, trimmed tgtPlain); copies take each segment's own mid, src and
// tgtPlain. Ids are "<mid>#<position>", so they do not survive from one publication to the next.
std::vector<records::ReviewFinding> finalize_review_findings(const std::vector<records::ReviewSeg>& segments,
                                                    const std::vector<records::ReviewFinding>& findings);

}  // namespace linvo::app::replies
