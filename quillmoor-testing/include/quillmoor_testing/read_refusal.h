// A system whose reads fail, for tests of how a read error met after opening is reported.
#pragma once

#include <cstdint>

namespace quillmoor::dat {
class Env;
}

namespace quillmoor::testing {

// For its life, the library's positional reads that start at or past `from` fail with the error
// number `error`; reads before it go through. Not nestable.
class ReadRefusal {
 public:
  ReadRefusal(std::uint64_t from, int error);
  ~ReadRefusal();
  ReadRefusal(const ReadRefusal&) = delete;
  ReadRefusal& operator=(const ReadRefusal&) = delete;

 private:
  dat::Env* previous_;
};

}  // namespace quillmoor::testing
