#pragma once
// Forward declaration of the record member table (base/record.hpp), for record headers that
// let other records nest theirs: `const base::RecordSpec<T>& record_spec(const T*);`.
namespace linvo::base {
template <class T>
class RecordSpec;
}  // namespace linvo::base
