// Facts of the engine object for the modules that should not know its layout. Written over
// any engine type with the fields `ir` (pointer-like, tested for truth; the graph has
// `dynamic_shapes` and `expand_batch_size`), `dynamic_shapes`, `expand_batch_size` and
// `vexa_model` (std::optional<std::string>: the device model bytes, none until read).
#pragma once

#include <string>

#include "support/files.h"

namespace vexa {

// The graph's dynamic input-shape sets when the engine holds a graph, else its own.
template <class Base>
const auto& dym_shapes(const Base& base) {
  if (base.ir) return base.ir->dynamic_shapes;
  return base.dynamic_shapes;
}

// The graph's batch size when the engine holds a graph, else its own.
template <class Base>
const auto& batch_size(const Base& base) {
  if (base.ir) return base.ir->expand_batch_size;
  return base.expand_batch_size;
}

// True once the device model bytes are held (empty bytes included).
template <class Base>
bool is_vexa_model_set(const Base& base) {
  return base.vexa_model.has_value();
}

// Maps the device model file once; later calls keep the first bytes and open nothing.
// An unreadable path throws ValueError naming it and leaves `vexa_model` unset.
template <class Base>
void set_vexa_model(Base& base, const std::string& path) {
  if (is_vexa_model_set(base)) return;
  base.vexa_model.emplace(path);
}

}  // namespace vexa
