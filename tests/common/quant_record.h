// Hand-set quantisation records for tests, always in one key order: name, dtype, qmethod,
// qtype, min, max, scale, zero_point.
#pragma once

#include <optional>
#include <string>

#include "lists.h"
#include "vexa/quant_vocab/record.h"

namespace vexa::test {

// The fields of a hand-set record. The texts are always written; a list only when given
// (`.scale = {}` leaves the key out, `.scale = Doubles{}` writes an empty list).
struct RecordFields {
  std::string dtype = "int8";
  std::string qmethod = std::string(qval::layer);
  std::string qtype = std::string(qval::asym);
  std::optional<Doubles> min = std::nullopt;
  std::optional<Doubles> max = std::nullopt;
  std::optional<Doubles> scale = std::nullopt;
  std::optional<Ints> zero_point = std::nullopt;
};

inline QuantRecord quant_record(const std::string& name, const RecordFields& f = {}) {
  QuantRecord par;
  set_text(par, qkey::name, name);
  set_text(par, qkey::dtype, f.dtype);
  set_text(par, qkey::qmethod, f.qmethod);
  set_text(par, qkey::qtype, f.qtype);
  if (f.min) set_reals(par, qkey::min, *f.min);
  if (f.max) set_reals(par, qkey::max, *f.max);
  if (f.scale) set_reals(par, qkey::scale, *f.scale);
  if (f.zero_point) set_ints(par, qkey::zero_point, *f.zero_point);
  return par;
}

}  // namespace vexa::test
