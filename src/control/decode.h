// Record decoding over base::json: an absent or null member leaves the zero
// value, a member of the wrong kind fails the whole record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace control::decode {

using base::Result;
using base::json::Value;

// Parses `raw` as an object; null gives an empty record, other kinds fail.
Result<Value> object(std::string_view raw);

// The member as an object (null or absent: an empty record).
Result<Value> object(const Value& record, std::string_view name);

Result<std::string> text(const Value& record, std::string_view name);
Result<std::uint64_t> uint(const Value& record, std::string_view name);

// The member's exact bytes, empty when absent.
std::string raw(const Value& record, std::string_view name);

}  // namespace control::decode
