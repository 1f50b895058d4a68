/*
 * Appends numbers to a string as JSON text, using std::to_chars so that the locale has no
 * influence. Doubles are split into digits and a decimal exponent, from which the plain or the
 * scientific form is put together.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orv::records::json_text {

void append_u64(std::string& out, std::uint64_t value) {
  // The longest value has 20 digits, so the conversion cannot run out of room and its error code
  // is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which comes out as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // For 1234.5 the text is "1.2345e+03": digits "12345", exponent 3.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // 1200 has digits "12" and int_len 4, giving "12", "00" and ".0"; 1234.5 is cut after four
      // digits instead.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // 0.00012 has exponent -4, so three zeros come before "12".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Written from the number, so to_chars' padding goes: "e-07" becomes "e-7".
  append_u64(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

}  // namespace orv::records::json_text
