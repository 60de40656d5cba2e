// The message of the ValueError a call throws, for tests that check error texts.
#pragma once

#include <string>

#include "support/error.h"

namespace vexa::test {

// The message of the error of type E (ValueError unless given) that f() throws, "<no error>"
// when it returns.
template <class E = ValueError, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace vexa::test

namespace vexa {
namespace test_common = test;
}
