// Multi-shape model sets: one network exported once per input shape becomes the shape
// sets, the per-set constants and the order of the files, largest total input first.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/format.h"
#include "support/tensor_proto.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

// Merges several exports of one network into a single DynamicInf. _get_dynamic_inf loads each file
// in a child engine of its own, takes the prepared graph through _shape_set_graph and keeps a copy
// of its model. It then requires matching nodes, sizes each model's inputs with set_size and sorts
// the models by that size. Last, it compares the initializers position by position and keeps the
// values of those that arrays_differ tells apart.
bool carries_compared_data(const onnx::TensorProto& t) {
  return t.has_raw_data() || t.float_data_size() > 0 || t.int32_data_size() > 0 || t.int64_data_size() > 0;
}

// Element-wise inequality (NaN is unequal to everything) or another shape.
bool arrays_differ(const Array& a, const Array& b) {
  // Has to come first: equal shapes give both arrays the same length, which the indexing of y
  // below relies on.
  if (a.shape() != b.shape()) return true;
  // Bytes decide only for matching non-float dtypes. Floats need a comparison by value, since 0.0
  // and -0.0 are equal with different bytes and a NaN differs even from an identical copy.
  if (a.dtype() == b.dtype() && !is_float_dtype(a.dtype())) {
    const size_t n = a.nbytes();
    return n && std::memcmp(a.raw(), b.raw(), n) != 0;
  }
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i])) return true;
  return false;
}

// Sums the element counts of a set's inputs: [1, 3, 224, 224] and [1, 10] give 150528 + 10 =
// 150538. An entry without dimensions counts 1 and an empty set 0. A none entry, a dimension that
// is no integer or an overflow is an error, so the sort never sees a wrapped total.
int64_t set_size(const List& set, const std::string& file) {
  int64_t total = 0;
  for (const Value& entry : set) {
    int64_t n = 1;
    if (!entry.is_list()) fail(logged, "The input shape {:s} of the model {} has no fixed size!", entry, file);
    for (const Value& d : entry.as_list()) {
      if (!d.is_int()) fail(logged, "The input shape {:s} of the model {} has no fixed size!", entry, file);
      if (__builtin_mul_overflow(n, d.as_int(), &n)) fail(logged, "The inputs of {} are too large!", file);
    }
    if (__builtin_add_overflow(total, n, &total)) fail(logged, "The inputs of {} are too large!", file);
  }
  return total;
}

}  // namespace

std::unique_ptr<IRGraph> VEXABase::_shape_set_graph() {
  const BuildResult r = build(false, std::nullopt, std::nullopt, true);
  if (!r.opt_ir) fail(logged, "The model of the shape set could not be prepared!");
  // Moves the graph out, so the engine that built it holds none afterwards.
  return std::move(ir);
}

DynamicInf VEXABase::_get_dynamic_inf(const List& models_path, const Value& inputs, const Value& input_size_list,
                                      const Value& input_initial_val, const Value& outputs) {
  TraceScope scope;
  if (inputs.truthy()) {
    if (!input_size_list.truthy()) fail(logged, "If 'inputs' set, the 'input_size_list' should be set also!");
    if (!input_size_list.is_list())
      fail(logged, "The input_size_list={:s} is invalid! need to be a list of list of list!", input_size_list);
  }
  if (input_initial_val.truthy() && !input_initial_val.is_list())
    fail(logged, "The input_initial_val is invalid! need to be a list of list of ndarray!");
  // models[0] and ordered[0] are read below without a further check and rely on this.
  if (models_path.empty()) fail(logged, "The list of model files is empty!");

  const size_t n = models_path.size();
  std::vector<onnx::ModelProto> models;
  for (size_t k = 0; k < n; ++k) {
    // Picks the entry of model file k, so each list runs parallel to models_path; a list that is
    // too short is refused before it is indexed.
    const auto entry = [&](const Value& list, std::string_view what) -> Value {
      const List& l = list.as_list();
      if (k >= l.size()) fail(logged, "The {} has no entry for model file {}!", what, k);
      return l[k];
    };
    // A fresh engine per file keeps the state of one load out of the next.
    VEXABase child(root_dir, false);
    child.check_dir = check_dir;
    child.config(args);
    const Value sizes = inputs.truthy() ? entry(input_size_list, "input_size_list") : Value();
    const Value values = input_initial_val.truthy() ? entry(input_initial_val, "input_initial_val") : Value();
    child.load_onnx(models_path[k], inputs, sizes, values, outputs);
    add_source_files(child.source_files);  // its model and external data
    std::unique_ptr<IRGraph> graph = child._shape_set_graph();
    // Only the model proto outlives this loop, so weights held in initializer_dat are written back
    // into it. Without that, the comparison at the end would not see their values.
    for (onnx::TensorProto& t : *graph->graph().mutable_initializer()) {
      if (!graph->initializer_dat) break;
      auto it = graph->initializer_dat->find(t.name());
      if (it == graph->initializer_dat->end()) continue;
      t.set_raw_data(to_tensor_proto(it->second, t.name()).raw_data());
    }
    // Copied before the graph and the child are released, so one child engine at a time is alive.
    models.push_back(graph->model);
    graph.reset();
    child.release();
  }

  const onnx::GraphProto& first = models[0].graph();
  for (int p = 0; p < first.node_size(); ++p) {
    const onnx::NodeProto& ref = first.node(p);
    // Nodes are matched by position, so the same nodes in another order are refused too.
    for (size_t k = 1; k < n; ++k) {
      const onnx::GraphProto& g = models[k].graph();
      if (p >= g.node_size())
        fail(logged, "Not all models are exactly the same! {}:{} unmatch nothing in the model {:s}!", ref.op_type(),
             ref.name(), models_path[k]);
      const onnx::NodeProto& other = g.node(p);
      if (other.op_type() != ref.op_type() || other.name() != ref.name())
        fail(logged, "Not all models are exactly the same! {}:{} unmatch {}:{}!", ref.op_type(), ref.name(),
             other.op_type(), other.name());
    }
  }

  std::set<std::string> ref_inits;
  for (const auto& t : first.initializer()) ref_inits.insert(t.name());
  std::vector<List> shape_sets;
  std::vector<int64_t> sizes;
  for (size_t k = 0; k < n; ++k) {
    List set;
    for (const auto& in : models[k].graph().input()) {
      // ONNX allows a weight to be listed among the graph inputs as well; such an entry is no part
      // of the shape set.
      if (ref_inits.count(in.name())) continue;
      const std::optional<DimList> shape = inf_shape(in);
      if (!shape) {
        set.emplace_back();  // no shape declared: none, which has no fixed size
        continue;
      }
      set.emplace_back(dims_list(*shape));
    }
    sizes.push_back(set_size(set, models_path[k].is_text() ? models_path[k].as_text() : std::string()));
    shape_sets.push_back(std::move(set));
  }

  DynamicInf out;
  // Holds positions in models_path: sizes 100, 400 and 200 give 1, 2, 0.
  out.sort_idx = config_steps::sort_by_size_desc(sizes);
  std::vector<const onnx::ModelProto*> ordered;
  for (int64_t k : out.sort_idx) {
    out.dynamic_input.emplace_back(shape_sets[static_cast<size_t>(k)]);
    ordered.push_back(&models[static_cast<size_t>(k)]);
  }

  // The reference is now the model with the largest input, not the first file, so values[0]
  // belongs to that model and the others follow in sort_idx order.
  const onnx::GraphProto& ref = ordered[0]->graph();
  for (int p = 0; p < ref.initializer_size(); ++p) {
    const onnx::TensorProto& t = ref.initializer(p);
    if (!carries_compared_data(t)) continue;
    ArraySets values{to_array(t)};
    bool differs = false;
    for (size_t k = 1; k < ordered.size(); ++k) {
      const onnx::GraphProto& g = ordered[k]->graph();
      if (p >= g.initializer_size() || g.initializer(p).name() != t.name())
        fail(logged, "Not all models are exactly the same!");
      const Array a = to_array(g.initializer(p));
      // Each array is compared with the first one only, but is appended even after a difference is
      // found, so a kept entry has one value per model.
      differs = differs || arrays_differ(*values[0], a);
      values.emplace_back(a);
    }
    // A weight equal in all models is left out, while a constant holding 28 in one and 14 in
    // another is kept with both values. A single model leaves dynamic_diff empty.
    if (differs) out.dynamic_diff.insert_or_assign(t.name(), std::move(values));
  }
  return out;
}

}  // namespace vexa
