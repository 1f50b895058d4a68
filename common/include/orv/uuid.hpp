#pragma once
// Random identifiers.

#include <string>

namespace orv {

// A new random UUID version 4 in its usual text form (36 characters, lower-case, 8-4-4-4-12).
// The bytes come from OpenSSL's RAND_bytes, or from std::random_device should that ever fail.
std::string new_uuid_v4();

}  // namespace orv
