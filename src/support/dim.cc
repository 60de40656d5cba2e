/*
 * Checked access to a dimension's size or name, and the text form that error messages use for one
 * dimension or a whole list.
 */
#include "support/dim.h"

#include "support/error.h"

namespace vexa {

int64_t Dim::value() const {
  // Tested before std::get, whose own exception would not name the dimension.
  if (!has_value()) fail("The dimension {} has no fixed size!", repr());
  return std::get<1>(*this);
}

const std::string& Dim::symbol() const {
  if (!is_symbol()) fail("The dimension {} is no symbolic name!", repr());
  return std::get<2>(*this);
}

std::string Dim::repr() const {
  if (has_value()) return std::to_string(std::get<1>(*this));
  if (is_symbol()) return "'" + std::get<2>(*this) + "'";
  return "None";
}

std::string dims_str(const DimList& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += dims[i].repr();
  }
  return s + "]";
}

// An empty list gives true, as no dimension fails the test.
bool all_values(const DimList& dims) noexcept {
  for (const Dim& d : dims)
    if (!d.has_value()) return false;
  return true;
}

}  // namespace vexa
