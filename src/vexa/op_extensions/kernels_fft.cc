// uxRfftn and uxIRfftn: torch's real N-dimensional FFT and its inverse (axes `dim`, signal
// sizes `s` that pad with zeros or trim, the norms "backward", "ortho" and "forward") on the
// shared transform, the complex values packed as [2, ...]: real parts, then imaginary parts.
#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <optional>

#include "evaluator/parallel.h"
#include "support/dft.h"
#include "support/format.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using namespace op_ext_detail;

namespace {

using Complex = Dft::Complex;

constexpr int64_t kMaxPoints = int64_t{1} << 24;  // the longest transform

// The transformed axes, in the order given (the last is the one-sided axis), and the signal
// size of each (none where the extent it defaults to is unknown).
struct FftAxes {
  std::vector<int64_t> dims;
  DimList sizes;
};

// torch's rule: `dim` and `s` as given; `s` alone transforms the last len(s) axes; `dim`
// alone keeps the extents; neither transforms every axis. An entry -1 of `s` keeps the
// default size: the extent, or for the inverse's last axis 2 * (extent - 1).
FftAxes fft_axes(const onnx::NodeProto& node, const DimList& shape, const std::vector<int64_t>& s,
                 const std::vector<int64_t>& dim, bool inverse) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  FftAxes a;
  if (!dim.empty()) {
    if (!s.empty() && s.size() != dim.size())
      fail("{}: {} signal sizes {} for {} axes {}", node_what(node), s.size(), s, dim.size(), dim);
    for (int64_t d : dim) {
      if (d < -rank || d >= rank) fail("{}: axis {} is out of range for an input of rank {}", node_what(node), d, rank);
      const int64_t n = d < 0 ? d + rank : d;
      if (std::find(a.dims.begin(), a.dims.end(), n) != a.dims.end())
        fail("{}: the axes {} name axis {} twice", node_what(node), dim, n);
      a.dims.push_back(n);
    }
  } else {
    const int64_t k = s.empty() ? rank : static_cast<int64_t>(s.size());
    if (k > rank) fail("{}: {} signal sizes {} for an input of rank {}", node_what(node), k, s, rank);
    for (int64_t d = rank - k; d < rank; ++d) a.dims.push_back(d);
  }
  if (a.dims.empty()) fail("{}: an input of rank 0 has no axis to transform", node_what(node));
  for (size_t i = 0; i < a.dims.size(); ++i) {
    const Dim& extent = shape[static_cast<size_t>(a.dims[i])];
    const int64_t given = s.empty() ? -1 : s[i];
    if (given != -1 && given < 1)
      fail("{}: the signal size {} of axis {} is not positive", node_what(node), given, a.dims[i]);
    if (given != -1)
      a.sizes.emplace_back(given);
    else if (!extent.has_value())
      a.sizes.emplace_back(std::nullopt);
    else if (inverse && i + 1 == a.dims.size())
      a.sizes.emplace_back(2 * (extent.value() - 1));
    else
      a.sizes.emplace_back(extent.value());
    if (a.sizes.back().value_or(1) < 1)
      fail("{}: the signal size {} of axis {} is not positive", node_what(node), a.sizes.back().value(), a.dims[i]);
    if (a.sizes.back().value_or(1) > kMaxPoints)
      fail("{}: the signal size {} of axis {} exceeds the transform's {} points", node_what(node),
           a.sizes.back().value(), a.dims[i], kMaxPoints);
  }
  return a;
}

// The half spectrum's length of n points.
Dim half(const Dim& n) { return n.has_value() ? Dim(n.value() / 2 + 1) : Dim(std::nullopt); }

std::string norm_attr(IRGraph& ir, const onnx::NodeProto& node) {
  const std::string norm = ir.get_attr_str(node, "norm");
  if (norm != "backward" && norm != "ortho" && norm != "forward")
    fail("{}: norm '{}' is none of backward, ortho and forward", node_what(node), norm);
  return norm;
}

// Complex values in C order over `shape`, in storage left uninitialised until written.
struct Field {
  Shape shape;
  std::unique_ptr<double[]> store;
  Complex* v() const { return reinterpret_cast<Complex*>(store.get()); }
  int64_t size() const {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
  }
};

Field make_field(Shape shape) {
  Field f{std::move(shape), nullptr};
  f.store = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(2 * f.size()));
  return f;
}

// What a line holds: complex points, real points (their spectrum's constant and middle terms
// are real), or a one-sided half of a spectrum whose inverse is real.
enum class Line { complex, real, half_spectrum };

// Every line along `axis` of the values read(k) (k the C-order index over `shape`): its first
// min(extent, len) points, zero-padded to len, transformed (inverse: scaled by 1 / len),
// keeping the first `keep` points. A half spectrum is first completed to its len points, so
// that the inverse is real. Lines run on the pool, each chunk with a plan of its own.
template <class Read>
Field along_axis(const Shape& shape, Read read, int64_t axis, int64_t len, int64_t keep, bool inverse,
                 Line line = Line::complex) {
  const bool hermitian = line == Line::half_spectrum;
  const size_t ax = static_cast<size_t>(axis);
  const int64_t n_in = shape[ax];
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < ax; ++d) outer *= shape[d];
  for (size_t d = ax + 1; d < shape.size(); ++d) inner *= shape[d];
  Shape out_shape = shape;
  out_shape[ax] = keep;
  Field out = make_field(out_shape);
  Complex* po = out.v();
  const int64_t take = std::min(n_in, hermitian ? len / 2 + 1 : len);
  const double log_len = std::log2(static_cast<double>(std::max<int64_t>(len, 2)));
  session::parallel_for(outer * inner, grain_for(static_cast<int64_t>(8 * len * log_len)), [&](int64_t l0, int64_t l1) {
    Dft dft(len, inverse);
    std::vector<Complex> buf(static_cast<size_t>(len));
    for (int64_t l = l0; l < l1; ++l) {
      const int64_t o = l / inner, i = l % inner;
      const int64_t src = o * n_in * inner + i;
      for (int64_t j = 0; j < take; ++j) buf[static_cast<size_t>(j)] = read(src + j * inner);
      std::fill(buf.begin() + take, buf.end(), Complex(0.0));
      if (hermitian)
        for (int64_t j = len / 2 + 1; j < len; ++j)
          buf[static_cast<size_t>(j)] = std::conj(buf[static_cast<size_t>(len - j)]);
      dft.run(buf.data());
      if (line == Line::real) {
        buf[0].imag(0.0);
        if (len % 2 == 0) buf[static_cast<size_t>(len / 2)].imag(0.0);
      }
      Complex* dst = po + o * keep * inner + i;
      for (int64_t j = 0; j < keep; ++j) dst[j * inner] = buf[static_cast<size_t>(j)];
    }
  });
  return out;
}

Field along_axis(const Field& f, int64_t axis, int64_t len, int64_t keep, bool inverse, Line line = Line::complex) {
  const Complex* v = f.v();
  return along_axis(
      f.shape, [v](int64_t k) { return v[k]; }, axis, len, keep, inverse, line);
}

// out[k] = part(v[k]) * scale in the element type T, on the pool.
template <class T, class Part>
void store_scaled(const Field& f, double scale, T* out, Part part) {
  const Complex* v = f.v();
  session::parallel_for(f.size(), 32768, [&](int64_t k0, int64_t k1) {
    for (int64_t k = k0; k < k1; ++k) out[k] = static_cast<T>(part(v[k]) * scale);
  });
}

double total_size(const FftAxes& a) {
  double n = 1;
  for (const Dim& d : a.sizes) n *= static_cast<double>(d.value());
  return n;
}

DType float_input(const onnx::NodeProto& node, const Array& a, const char* what) {
  if (!is_float_dtype(a.dtype()))
    fail("{}: the {} of element type {} is not a float array", node_what(node), what, dtype_name(a.dtype()));
  return a.dtype();
}

}  // namespace

ShapeInferResult rfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes) {
  const DimList& x = shape_at(node, in_shapes, 0);
  const FftAxes a = fft_axes(node, x, ir.get_attr_ints(node, "s"), ir.get_attr_ints(node, "dim"), false);
  DimList out = {2};
  out.insert(out.end(), x.begin(), x.end());
  for (size_t i = 0; i < a.dims.size(); ++i)
    out[static_cast<size_t>(a.dims[i]) + 1] = i + 1 == a.dims.size() ? half(a.sizes[i]) : a.sizes[i];
  return {{out}, {in_dtypes.at(0)}};
}

std::vector<Array> rfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>&, const QuantTab*) {
  const std::vector<int64_t> s = ir.get_attr_ints(node, "s");
  const std::vector<int64_t> dim = ir.get_attr_ints(node, "dim");
  const std::string norm = norm_attr(ir, node);
  const Array& x = input_at(node, inputs, 0);
  const DType dtype = float_input(node, x, "input");
  const FftAxes a = fft_axes(node, to_dims(x.shape()), s, dim, false);
  const int64_t last = a.dims.back(), n_last = a.sizes.back().value();
  const double n = total_size(a);
  const double scale = norm == "backward" ? 1.0 : norm == "ortho" ? 1.0 / std::sqrt(n) : 1.0 / n;
  return {naming_node(node, [&] {
    return visit_dtype<kFloatCompute>(dtype, [&]<class T>() {
      const Array xs = x.dtype() == dtype_v<T> ? x : x.astype(dtype_v<T>);
      const T* px = xs.data<T>();
      // The one-sided axis first (its input is real), then the others.
      Field f = along_axis(
          xs.shape(), [px](int64_t k) { return Complex(static_cast<double>(px[k]), 0.0); }, last, n_last,
          n_last / 2 + 1, false, Line::real);
      for (size_t i = 0; i + 1 < a.dims.size(); ++i) {
        const int64_t len = a.sizes[i].value();
        f = along_axis(f, a.dims[i], len, len, false);
      }
      Shape packed = {2};
      packed.insert(packed.end(), f.shape.begin(), f.shape.end());
      Array out = Array::uninitialized(dtype_v<T>, packed);
      T* po = out.mutable_data<T>();
      store_scaled(f, scale, po, [](Complex c) { return c.real(); });
      store_scaled(f, scale, po + f.size(), [](Complex c) { return c.imag(); });
      return out.dtype() == dtype ? out : out.astype(dtype);
    });
  })};
}

// The output shape from the signal sizes of input 1 when the graph holds them as a constant;
// otherwise every extent of the complex input but the last transformed axis, whose default
// inverse length 2 * (extent - 1) it takes.
ShapeInferResult irfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<std::optional<DType>>& in_dtypes) {
  const DimList& p = shape_at(node, in_shapes, 0);
  if (p.empty()) fail("{}: a packed input of rank 0 holds no real and imaginary parts", node_what(node));
  const DimList spectrum(p.begin() + 1, p.end());
  const std::vector<int64_t> dim = ir.get_attr_ints(node, "dim");
  DimList out = spectrum;
  if (const std::optional<Array> sizes = shape_const_input(ir, node, 1)) {
    const FftAxes a = fft_axes(node, spectrum, sizes->to_vector<int64_t>(), dim, true);
    for (size_t i = 0; i < a.dims.size(); ++i) out[static_cast<size_t>(a.dims[i])] = a.sizes[i];
  } else {
    const FftAxes a = fft_axes(node, spectrum, {}, dim, true);
    out[static_cast<size_t>(a.dims.back())] = a.sizes.back();
  }
  return {{out}, {in_dtypes.at(0)}};
}

std::vector<Array> irfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>&, const QuantTab*) {
  const std::vector<int64_t> dim = ir.get_attr_ints(node, "dim");
  const std::string norm = norm_attr(ir, node);
  const Array& p = input_at(node, inputs, 0);
  const DType dtype = float_input(node, p, "packed input");
  if (p.ndim() < 2 || p.dim(0) < 2)
    fail("{}: the packed input of shape {} does not hold real and imaginary parts along a first axis of 2",
         node_what(node), shape_str(p.shape()));
  const Array& sizes_in = input_at(node, inputs, 1);
  if (!in_mask(kIntTypes, sizes_in.dtype()) || sizes_in.ndim() > 1)
    fail("{}: the signal sizes must be a list of integers, not a {} array of shape {}", node_what(node),
         dtype_name(sizes_in.dtype()), shape_str(sizes_in.shape()));
  const Shape spectrum(p.shape().begin() + 1, p.shape().end());
  const FftAxes a = fft_axes(node, to_dims(spectrum), sizes_in.to_vector<int64_t>(), dim, true);
  const double n = total_size(a);
  const double scale = norm == "backward" ? 1.0 : norm == "ortho" ? std::sqrt(n) : n;
  return {naming_node(node, [&] {
    return visit_dtype<kFloatCompute>(dtype, [&]<class T>() {
      const Array ps = p.dtype() == dtype_v<T> ? p : p.astype(dtype_v<T>);
      const T* re = ps.data<T>();
      const T* im = re + ps.size() / ps.dim(0);
      const auto read = [re, im](int64_t k) { return Complex(static_cast<double>(re[k]), static_cast<double>(im[k])); };
      // The complex axes first, then the one-sided axis back to real.
      std::optional<Field> f;
      for (size_t i = 0; i + 1 < a.dims.size(); ++i) {
        const int64_t len = a.sizes[i].value();
        f = f ? along_axis(*f, a.dims[i], len, len, true) : along_axis(spectrum, read, a.dims[i], len, len, true);
      }
      const int64_t n_last = a.sizes.back().value();
      f = f ? along_axis(*f, a.dims.back(), n_last, n_last, true, Line::half_spectrum)
            : along_axis(spectrum, read, a.dims.back(), n_last, n_last, true, Line::half_spectrum);
      Array out = Array::uninitialized(dtype_v<T>, f->shape);
      store_scaled(*f, scale, out.mutable_data<T>(), [](Complex c) { return c.real(); });
      return out.dtype() == dtype ? out : out.astype(dtype);
    });
  })};
}

}  // namespace vexa::kernels
