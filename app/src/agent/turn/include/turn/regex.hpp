#pragma once
// A compiled PCRE2 pattern (UTF, Unicode properties, JIT when available) with the two
// operations the turn runner needs: all matches, and replace-all. Subjects need not be valid
// UTF-8: invalid bytes match nothing and are kept as they are.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::turn {

struct RegexMatch {
  std::size_t start;
  std::size_t end;
};

class Regex {
 public:
  // Throws std::invalid_argument on a bad pattern (the patterns are fixed texts).
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::vector<RegexMatch> find_all(std::string_view subject) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::turn
