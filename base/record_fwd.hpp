#pragma once
// Forward declaration of the record member table (base/record.hpp), for record headers that
// let other records nest theirs: `const base::RecordMembers<T>& record_members(const T*);`.
namespace linvo::base {
template <class T>
class RecordMembers;
class StringRewrite;
}  // namespace linvo::base
