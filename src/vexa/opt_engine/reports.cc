// Graph reports: weights with outlier values, tensors without a shape.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/format.h"
#include "support/thread_pool.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Bytes of the weights (8 per element at most) from which the outlier test takes them one at a time.
constexpr int64_t kOneByOne = int64_t{64} << 20;

// The soft-max of the magnitudes (along the first axis of a one-dimensional array), in the
// array's precision: each value's share of the energy.
// Held in pages of their own, which go back to the system with them (the tests run on the
// pool's threads, whose heaps would keep them).
template <class T>
Array softmax_of_magnitudes(std::span<const T> x) {
  T m = 0;
  for (size_t i = 0; i < x.size(); ++i) m = i == 0 || std::abs(x[i]) > m ? std::abs(x[i]) : m;
  const LongLivedBuffers own_pages;
  Array energy = Array::uninitialized(dtype_v<T>, {static_cast<int64_t>(x.size())});
  T* e = energy.mutable_data<T>();
  T s = 0;
  for (size_t i = 0; i < x.size(); ++i) s += e[i] = std::exp(std::abs(x[i]) - m);
  for (size_t i = 0; i < x.size(); ++i) e[i] /= s;
  return energy;
}

// The values whose share of the energy exceeds `limit_energy`; the mean and deviation of the
// other magnitudes are taken only when there are such values.
template <class T>
OutlierStats outliers_of(std::span<const T> flat, double limit_energy) {
  const Array energies = softmax_of_magnitudes(flat);
  const T* energy = energies.data<T>();
  const T limit = static_cast<T>(limit_energy);
  std::vector<double> outside;
  for (size_t i = 0; i < flat.size(); ++i)
    if (energy[i] > limit) outside.push_back(static_cast<double>(flat[i]));
  OutlierStats st;
  if (outside.empty()) return st;
  std::stable_sort(outside.begin(), outside.end(), [](double a, double b) { return std::abs(a) > std::abs(b); });
  if (outside.size() > 5) outside.resize(5);
  double mean = 0;
  size_t inside = 0;
  for (size_t i = 0; i < flat.size(); ++i)
    if (!(energy[i] > limit)) mean += static_cast<double>(std::abs(flat[i])), ++inside;
  mean /= static_cast<double>(inside);
  double var = 0;
  for (size_t i = 0; i < flat.size(); ++i)
    if (!(energy[i] > limit)) {
      const double v = static_cast<double>(std::abs(flat[i]));
      var += (v - mean) * (v - mean);
    }
  st.outside = true;
  st.value = outside;
  st.abs_mean = mean;
  st.abs_std = std::sqrt(var / static_cast<double>(inside));
  return st;
}

}  // namespace

OutlierStats _outlier_value_in_tensor(const std::optional<Array>& tensor) {
  if (!tensor) return {};
  const int64_t numel = tensor->size();
  if (numel <= 200) return {};
  const double limit_rate = std::pow(0.2, std::log(static_cast<double>(numel) / 200) / std::log(10.0)) * 0.005;
  const double limit_energy = 1.0 / (static_cast<double>(numel) * limit_rate);
  if (tensor->dtype() == DType::float32) return outliers_of(tensor->values<float>(), limit_energy);
  const std::vector<double> values = tensor->to_vector<double>();
  return outliers_of(std::span<const double>(values), limit_energy);
}

void _check_outlier_value(const IRGraph& ir) {
  // The weights tested in parallel, one each; the rows in node order.
  std::vector<const onnx::NodeProto*> convs;
  for (const onnx::NodeProto& n : ir.node())
    if (n.op_type() == "Conv" && n.input_size() >= 2) convs.push_back(&n);
  std::vector<OutlierStats> stats(convs.size());
  // The large ones one after another: each test holds its weight's energies beside it.
  std::vector<size_t> small, large;
  for (size_t i = 0; i < convs.size(); ++i) {
    const onnx::TensorProto* w = ir.get_const_tensor(convs[i]->input(1));
    int64_t n = 1;
    if (w)
      for (int64_t d : w->dims()) n = d > 0 && n <= (int64_t{1} << 40) / d ? n * d : n;
    (w && n * 8 >= kOneByOne ? large : small).push_back(i);
  }
  parallel_for(static_cast<int64_t>(small.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      const size_t i = small[static_cast<size_t>(k)];
      stats[i] = _outlier_value_in_tensor(ir.get_const(convs[i]->input(1)));
    }
  });
  for (const size_t i : large) stats[i] = _outlier_value_in_tensor(ir.get_const(convs[i]->input(1)));
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < convs.size(); ++i) {
    const onnx::NodeProto& n = *convs[i];
    const OutlierStats& st = stats[i];
    if (!st.outside) continue;
    std::string values;
    for (size_t i = 0; i < st.value.size(); ++i) values += (i ? ", " : "") + fmt::format("{:.3f}", st.value[i]);
    rows.push_back({n.input(1), fmt::format("{:.2f}", st.abs_mean), fmt::format("{:.2f}", st.abs_std), values});
  }
  if (rows.empty()) return;
  const size_t indent_keep = 12;
  size_t longest = 0;
  for (const auto& r : rows) longest = std::max(longest, r[0].size());
  rows.insert(rows.begin(), {"const name", "abs_mean", "abs_std", "outlier value"});
  std::string s = "found outlier value, this may affect quantization accuracy";
  for (const auto& r : rows) {
    s += fmt::format("\n                        {:<{}}", r[0], longest + indent_keep / 2);
    for (size_t c = 1; c < r.size(); ++c) s += fmt::format("{:<{}}", r[c], indent_keep);
  }
  VEXALog::w(s);
}

void _shape_missing_check(IRGraph& ir, std::string_view loop_cnt, bool rebuild, const std::string& dir) {
  std::unique_ptr<IRGraph> copy;
  IRGraph* ir2 = &ir;
  if (rebuild) {
    copy = ir.deepcopy();
    copy->rebuild();
    ir2 = copy.get();
  }
  const onnx::GraphProto& g = ir2->graph();
  std::vector<std::string> shape_missing;
  const auto examine = [&](const onnx::ValueInfoProto& inf) {
    if (std::find(ir2->consts.begin(), ir2->consts.end(), inf.name()) != ir2->consts.end()) return;
    const auto& tt = inf.type().tensor_type();
    if (tt.shape().dim_size() == 0 && !tt.has_elem_type()) shape_missing.push_back(inf.name());
  };
  for (const auto& v : g.input()) examine(v);
  for (const auto& v : g.value_info()) examine(v);
  for (const auto& v : g.output()) examine(v);
  if (shape_missing.empty()) return;
  std::string text = fmt::format("\nmissing shape: {}\n", shape_missing);
  if (!rebuild)
    text += fmt::format("Current loop_cnt={}, Please set 'debug_loop_idx={}' for detail check!\n", loop_cnt, loop_cnt);
  VEXALog::p(text.substr(0, text.size() - 1));
  const std::string file = "check3_fuse_ops_missing_shape.onnx";
  ir2->save_onnx(dir.empty() ? file : path_join(dir, file));
  fail("Tensors without shape: {}", shape_missing);
}

}  // namespace vexa
