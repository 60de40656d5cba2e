// The one error type the system raises for bad input and aborted operations.
#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace vexa {

// Reaches Python as ValueError.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ValueError with a "{}"-formatted message.
template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  throw ValueError(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vexa
