#pragma once
// The model's reply to correction merging: the object it was asked for, narrowed out of the
// reply text and read strictly; a reply without a readable object still gives a record whose
// report says why.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}  // namespace linvo::base

namespace linvo::app::records {

inline constexpr const char* kReplyNoJsonObject = "未从模型输出中找到 JSON 对象";
inline constexpr const char* kMergeParseFailed = "合并 JSON 解析失败:";
inline constexpr const char* kDistillParseFailed = "规则 JSON 解析失败:";

struct MergedGroup {
  std::string name;
  std::string kind;  // requested as "term", "typo" or "style"; any text accepted
  std::string reprOld;
  std::string reprNew;
  std::string coreOld;
  std::string coreNew;
  std::vector<std::uint32_t> memberIds;
  std::string note;
  bool operator==(const MergedGroup&) const = default;
};
const base::RecordMembers<MergedGroup>& record_members(const MergedGroup*);

struct MergeResult {
  std::vector<MergedGroup> groups;
  std::vector<std::string> report;
  bool operator==(const MergeResult&) const = default;
};
const base::RecordMembers<MergeResult>& record_members(const MergeResult*);

base::Result<MergeResult> merge_result_from_json(std::string_view text);
base::Result<MergedGroup> merged_group_from_json(std::string_view text);
std::string serialize_merge_result(const MergeResult& r);

// The whole reply handling of `merge_corrections`: narrow, read, or substitute.
MergeResult merge_reply_to_result(std::string_view reply);

}  // namespace linvo::app::records
