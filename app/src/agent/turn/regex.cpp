// Wraps PCRE2 for searching and replacing in UTF-8 text, with byte offsets as results. The
// constructor compiles the pattern once, find_all walks the subject from match to match, and
// replace_all rebuilds the text from those offsets. The width macro has to stand before pcre2.h is
// included, since it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "turn/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace orv::turn {

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Subjects are outside text (tool results, model output) and may hold invalid UTF-8: such bytes
  // never match, and everything around them is still searched.
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!impl_->code) throw std::invalid_argument("bad pattern: " + std::string(pattern));
  // The result is not checked because pcre2_match falls back to the interpreter when no JIT code
  // exists.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
  if (impl_ && impl_->code) pcre2_code_free(impl_->code);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  std::size_t pos = 0;
  std::uint32_t options = 0;
  while (pos <= subject.size()) {
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                               options, md, nullptr);
    options = PCRE2_NO_UTF_CHECK;
    // No match and a matching error both end the search; matches found so far are still returned.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.push_back({ov[0], ov[1]});
    // An empty match must move on by one whole character or the loop would not end. With "a*" on
    // "é", the match at 0 moves pos to 1, then past the continuation byte to 2.
    if (ov[1] == ov[0]) {
      if (ov[1] >= subject.size()) break;
      pos = ov[1] + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = ov[1];
    }
  }
  pcre2_match_data_free(md);
  return out;
}

// The replacement is inserted literally, without group references.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start - last));
    out.append(replacement);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace orv::turn
