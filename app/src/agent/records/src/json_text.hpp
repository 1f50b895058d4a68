#pragma once
// Small writers for the compact JSON texts this subsystem fixes byte for byte (events and
// transcript lines): integers and doubles. Strings go through orv::json::append_quoted_bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::records::json_text {

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
// Shortest round-trip decimal; plain notation for exponents -5..15 ("2.0", "0.00001"),
// otherwise "1e+16" / "1.5e-7"; non-finite values are written as null.
void append_f64(std::string& out, double value);

}  // namespace orv::records::json_text
