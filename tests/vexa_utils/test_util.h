// Helpers shared by the utilities' tests.
#pragma once

#include <string>

#include "support/error.h"

namespace vexa::test {

// The message of the ValueError that f() throws, "<no error>" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace vexa::test
