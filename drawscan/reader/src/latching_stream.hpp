#pragma once
// The common shape of the readers' entity streams: after the first error the stream stays
// failed and repeats that error, so a caller cannot read past damage by asking again.

#include <string>

#include "drawscan/entity.hpp"

namespace drawscan::detail {

class LatchingEntityStream : public EntityStream {
 public:
  orv::Result<bool> next(Entity& out) final {
    if (failed_) return orv::fail(error_);
    auto result = advance(out);
    if (!result) {
      failed_ = true;
      error_ = result.error();
      return orv::fail(error_);
    }
    return *result;
  }

 protected:
  // The next entity, as next() promises; called until it fails or returns false.
  virtual orv::Result<bool> advance(Entity& out) = 0;

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace drawscan::detail
