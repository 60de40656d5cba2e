/*
 * Builds random ONNX models around a given chain of op names, and derives from such a model a
 * second one that is checked at two sets of input shapes. generate turns away ops without a form
 * and calls build, which lets OpMaker append one node after another to the model held by Gen, the
 * output of one being the input of the next. A node is typed by one-node inference before it joins
 * the graph, so later draws can rely on concrete shapes. A draw that does not fit throws Fail,
 * which generate turns into an empty result with a reason. Random decisions come from Choices,
 * whose recorded stream replays a model only as long as the draws are made in the same order.
 */
#include "gen.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "support/dtype.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa::fuzz {

// Replays the recorded stream while it lasts and draws from the generator after that. The raw
// 32-bit value is stored and reduced only on return, so one entry serves whatever bound is asked
// for: a stored 10 gives 1 for n = 3 and 0 for n = 5.
uint32_t Choices::below(uint32_t n) {
  // A choice among one or none takes no entry from the stream, so it does not shift the choices
  // that follow. It also keeps the modulo below from dividing by zero.
  if (n <= 1) return 0;
  uint32_t v;
  if (pos_ < stream_.size()) {
    v = stream_[pos_];
  } else {
    v = static_cast<uint32_t>(rng_());
    // A fresh draw is appended, so after a run the stream holds each choice made and can be
    // replayed or mutated.
    stream_.push_back(v);
  }
  ++pos_;
  return v % n;
}

// Overwrites one to three entries, possibly the same one twice, and in a quarter of the cases cuts
// the tail off. The result depends on the stream and the seed alone. After a cut, below() draws
// new values past the end, so the start of the model is kept and the rest is made anew.
std::vector<uint32_t> Choices::mutate(const std::vector<uint32_t>& stream, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> s = stream;
  // This has to come before the draws below, which take a remainder by the stream's size.
  if (s.empty()) return s;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < n; ++k) s[rng() % s.size()] = static_cast<uint32_t>(rng());
  // The new length is between 0 and size - 1, so a cut shortens the stream in every case and can
  // empty it.
  if (rng() % 4 == 0) s.resize(rng() % s.size());
  return s;
}

namespace {

// A value of the graph as the generator knows it: `dims` holds concrete sizes even where the graph
// input declares an unknown dimension. typed() sets is_const when it describes a constant.
struct Val {
  std::string name;
  DType dtype;
  Shape dims;
  bool is_const = false;
};

// Thrown when a draw leads to a node that cannot be typed or has no form. It unwinds the whole
// build, so the half-made model is dropped and nothing has to be undone.
struct Fail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Marked noreturn so that callers such as typed() and OpMaker::make can end on it without
// returning a value.
[[noreturn]] void fail_gen(const std::string& why) { throw Fail(why); }

// The type field is set along with the value, since readers of an AttributeProto go by the type to
// know which field holds the value. The same holds for the three helpers below.
onnx::AttributeProto attr_i(const std::string& n, int64_t v) {
  onnx::AttributeProto a;
  a.set_name(n);
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(v);
  return a;
}
onnx::AttributeProto attr_f(const std::string& n, double v) {
  onnx::AttributeProto a;
  a.set_name(n);
  a.set_type(onnx::AttributeProto::FLOAT);
  a.set_f(static_cast<float>(v));
  return a;
}
onnx::AttributeProto attr_s(const std::string& n, const std::string& v) {
  onnx::AttributeProto a;
  a.set_name(n);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(v);
  return a;
}
onnx::AttributeProto attr_ints(const std::string& n, const Shape& v) {
  onnx::AttributeProto a;
  a.set_name(n);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
  return a;
}

// The product over no dimensions is 1, so a scalar counts as one element; {2, 3, 4} gives 24.
int64_t numel(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// float64 is not counted here; const_array tests for it separately.
bool is_float(DType t) { return t == DType::float32 || t == DType::float16; }

// The ops every float value accepts, for context nodes.
const std::vector<std::string> kFloatContext = {"Relu", "Sigmoid", "Abs", "Neg", "Identity", "Tanh"};

// The model under construction and what is known about its values. A name that a node reads is
// either in `values` (graph inputs and node outputs) or in `consts`; typed() fails on any other.
// It holds a reference to the Choices, which has to outlive it.
class Gen {
 public:
  Gen(Choices& c, int64_t opset) : c(c), opset(opset) {
    m.set_ir_version(8);
    auto* imp = m.add_opset_import();
    imp->set_domain("");
    imp->set_version(opset);
    m.mutable_graph()->set_name("fuzz");
  }

  Choices& c;
  int64_t opset;
  onnx::ModelProto m;
  // A copy of each initializer by name, so that typed() and infer() get type, shape and data
  // without decoding the tensors in the graph.
  std::map<std::string, Array> consts;
  std::vector<Val> values;  // every non-constant value, in creation order
  std::map<std::string, int> readers;
  std::map<std::string, std::vector<onnx::AttributeProto>> attrs_seen;  // op -> first attrs
  // The concrete shapes of the graph inputs that declare an unknown dimension. Inputs with numbers
  // alone are not listed.
  std::map<std::string, Shape> feed_shapes;
  int names = 0;

  onnx::GraphProto& g() { return *m.mutable_graph(); }
  // One counter serves all prefixes, so names such as in0, n1 and t2 cannot collide, whether they
  // name values, nodes or constants.
  std::string fresh(const std::string& p) { return p + std::to_string(names++); }

  // ---- values -------------------------------------------------------------------------

  Val input(DType t, const Shape& dims) {
    // The Val keeps the real sizes while the declared input may carry symbols, so inference on
    // later nodes goes on with numbers.
    Val v{fresh("in"), t, dims};
    auto* vi = g().add_input();
    vi->set_name(v.name);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(to_onnx(t));
    auto* s = tt->mutable_shape();
    bool sym = false;
    for (size_t k = 0; k < dims.size(); ++k) {
      auto* d = s->add_dim();
      // Unknown dimensions: the batch more often than the rest.
      if (c.chance(k == 0 ? 0.15 : 0.05)) {
        // The symbol is made of the axis and the input's name, for example d0_in0, so no two
        // unknown dimensions are declared equal, even where their sizes happen to agree.
        d->set_dim_param("d" + std::to_string(k) + "_" + v.name);
        sym = true;
      } else {
        d->set_dim_value(dims[k]);
      }
    }
    // An entry here also makes build() infer the declared output shapes again, since the static
    // ones no longer fit the symbolic input.
    if (sym) feed_shapes[v.name] = dims;
    values.push_back(v);
    return v;
  }

  std::string constant(const Array& a, const std::string& p = "c") {
    const std::string n = fresh(p);
    *g().add_initializer() = to_tensor_proto(a, n);
    consts.insert_or_assign(n, a);
    return n;
  }

  // A constant of `shape` in `t`: one special value everywhere or random values.
  Array const_array(DType t, const Shape& shape, bool nonzero = false, bool positive = false) {
    // Values are made in float64 whatever `t` is and converted once at the end, so the filling
    // code is the same for all element types.
    Array a(DType::float64, shape);
    auto v = a.mutable_values<double>();
    if (is_float(t) || t == DType::float64) {
      static const std::vector<double> special = {
          0, 1, 2, 0.5, -1, 3, 6, 1e-5, 0.7071067811865476, 0.044715, 1.702, 1.0 / 6, 0.79788456, 1e-12};
      // In one case of three the constant is uniform and takes the special value; otherwise its
      // elements are drawn one by one from -2 to 2. The special value is picked in either case.
      const int kind = static_cast<int>(c.below(3));
      const double s = c.pick(special);
      for (double& x : v) {
        x = kind == 0 ? s : c.real(-2, 2);
        // The shift by 0.1 keeps zero out as well: -1 becomes 1.1 and 0 becomes 0.1. Exponent
        // operands and batch variances ask for this.
        if (positive) x = std::abs(x) + 0.1;
        // Values close to zero are moved away from it with their sign kept: 0.05 becomes 0.5 and
        // -0.05 becomes -0.5.
        if (nonzero && std::abs(x) < 0.1) x = x < 0 ? -0.5 : 0.5;
      }
    } else if (t == DType::bool_) {
      for (double& x : v) x = c.below(2);
    } else {
      for (double& x : v) {
        // Integers stay between 0 and 3, so they fit the narrow and the unsigned types; the lower
        // bound rises to 1 where a zero is not wanted, as for an integer divisor.
        x = static_cast<double>(c.range(nonzero || positive ? 1 : 0, 3));
      }
    }
    return a.astype(t);
  }

  // Makes a rank 1 tensor of the list. The way through float64 is exact for small integers and for
  // the extremes that Slice passes: INT32_MAX and INT32_MIN fit its mantissa, and INT64_MIN is a
  // power of two.
  Array ints(const Shape& values_, DType t = DType::int64) {
    Array a(DType::float64, {static_cast<int64_t>(values_.size())});
    auto v = a.mutable_values<double>();
    for (size_t i = 0; i < values_.size(); ++i) v[i] = static_cast<double>(values_[i]);
    return a.astype(t);
  }
  std::string ints_const(const Shape& v) { return constant(ints(v), "i"); }

  // ---- nodes --------------------------------------------------------------------------

  // Adds the node, infers its outputs' types; Fail when inference rejects it.
  std::vector<Val> node(const std::string& op, const std::vector<std::string>& in,
                        const std::vector<onnx::AttributeProto>& attrs, int n_out = 1) {
    onnx::NodeProto n;
    n.set_op_type(op);
    n.set_name(fresh("n"));
    for (const auto& i : in) n.add_input(i);
    std::vector<std::string> outs;
    for (int k = 0; k < n_out; ++k) outs.push_back(fresh("t"));
    for (const auto& o : outs) n.add_output(o);
    for (const auto& a : attrs) *n.add_attribute() = a;
    // Inference comes before the node is added and before its outputs join `values`, so a later
    // draw can only pick outputs whose type and shape are known.
    std::vector<Val> out = infer(n);
    *g().add_node() = n;
    for (const auto& i : in)
      if (!i.empty()) readers[i] += 1;
    // From here on other_value() can pick these outputs as operands of later nodes.
    for (const Val& v : out) values.push_back(v);
    return out;
  }

  // The pointer goes into the vector and is invalid after the next value is added, so use it at
  // once. Constants are not found here; typed() covers both and returns a copy.
  const Val* find(const std::string& name) const {
    for (const Val& v : values)
      if (v.name == name) return &v;
    return nullptr;
  }

  Val typed(const std::string& name) const {
    if (const Val* v = find(name)) return *v;
    auto it = consts.find(name);
    if (it == consts.end()) fail_gen("unknown value " + name);
    return {name, it->second.dtype(), it->second.shape(), true};
  }

  // One-node ONNX inference on the static shapes the generator knows.
  std::vector<Val> infer(const onnx::NodeProto& n) {
    // Ops whose names start with ux are not in the ONNX schema registry, so their output shapes
    // are worked out by hand.
    if (n.op_type().rfind("ux", 0) == 0) return infer_own(n);
    onnx::ModelProto mm;
    mm.set_ir_version(8);
    *mm.mutable_opset_import() = m.opset_import();
    auto& gg = *mm.mutable_graph();
    gg.set_name("one");
    *gg.add_node() = n;
    std::set<std::string> seen;
    for (const auto& i : n.input()) {
      // Inputs left out are skipped, and a value read twice, as in Mul(x, x), is declared only
      // once, because graph input names must be unique.
      if (i.empty() || !seen.insert(i).second) continue;
      // Constants are added with their data, not just their type, because some output shapes
      // depend on the values: the target of a Reshape, the axes of a reduction, the repeats of a
      // Tile.
      if (auto it = consts.find(i); it != consts.end()) {
        *gg.add_initializer() = to_tensor_proto(it->second, i);
      }
      const Val v = typed(i);
      auto* vi = gg.add_input();
      vi->set_name(i);
      auto* tt = vi->mutable_type()->mutable_tensor_type();
      tt->set_elem_type(to_onnx(v.dtype));
      // Asking for the mutable shape creates it even for a scalar. Without it a rank 0 input would
      // count as having an unknown rank.
      auto* s = tt->mutable_shape();
      for (int64_t d : v.dims) s->add_dim()->set_dim_value(d);
    }
    // Outputs are declared by name alone; inference fills in their types, which are read back
    // below.
    for (const auto& o : n.output()) gg.add_output()->set_name(o);
    guard_library_inference();
    try {
      // Type checks and strict mode are switched on, so a node that does not fit its operands
      // throws instead of being left with an untyped output.
      onnx::shape_inference::InferShapes(mm, onnx::OpSchemaRegistry::Instance(), onnx::ShapeInferenceOptions(true, 1));
    } catch (const std::exception& e) {
      fail_gen(n.op_type() + ": " + e.what());
    }
    std::vector<Val> out;
    for (const auto& o : gg.output()) {
      const auto& tt = o.type().tensor_type();
      if (!o.type().has_tensor_type() || !tt.has_shape() || tt.elem_type() == 0)
        fail_gen(n.op_type() + ": output not inferred");
      Shape dims;
      for (const auto& d : tt.shape().dim()) {
        // Operand choices, broadcasting and kernel sizes are computed from numbers, so an output
        // whose size stays open, for example because it depends on data, ends the build.
        if (!d.has_dim_value()) fail_gen(n.op_type() + ": dimension not inferred");
        dims.push_back(d.dim_value());
      }
      // Empty outputs are refused, and outputs above 4096 elements too, which keeps a chain of
      // growing ops such as Tile and Expand small. Tiling 1024 elements by 3 along two axes gives
      // 9216 and fails here.
      if (std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d < 1; }) || numel(dims) > 4096)
        fail_gen(n.op_type() + ": empty or large output");
      out.push_back({o.name(), dtype_from_onnx(tt.elem_type()), dims});
    }
    return out;
  }

  // Types the single output of a ux op. Unless a case below says otherwise, the output has the
  // type and shape of input 0.
  std::vector<Val> infer_own(const onnx::NodeProto& n) {
    const Val x = typed(n.input(0));
    if (n.op_type() == "uxMatMul") {
      const Val w = typed(n.input(1));
      // The last axis of x moves to place 1 and the last axis of w ends the shape: x {2, 3, 1, 5}
      // with w {1, 3, 1, 4} gives {2, 5, 1, 4}. Both have to be of rank 4, which rank_range and
      // make() see to.
      return {{n.output(0), x.dtype, {x.dims[0], x.dims[3], 1, w.dims[3]}}};
    }
    if (n.op_type() == "uxDtypeCast") {
      // A cast keeps the shape and takes its element type from o_dtype; i_dtype is not consulted
      // here.
      for (const auto& a : n.attribute())
        if (a.name() == "o_dtype") return {{n.output(0), dtype_from_name(a.s()), x.dims}};
    }
    return {{n.output(0), x.dtype, x.dims}};
  }

  // ---- operands -----------------------------------------------------------------------

  // A constant that broadcasts against `dims`: a scalar, one element of rank 1 to 4, a
  // per-channel vector, a shape with some dimensions set to 1, the full shape, or an
  // existing constant of a fitting shape (shared by two readers).
  std::string broadcast_const(DType t, const Shape& dims, bool nonzero = false, bool positive = false) {
    const size_t r = dims.size();
    // In one case of ten an existing one-element constant of the type is shared, the first in name
    // order. When there is none, a new constant is made below.
    if (c.chance(0.1)) {
      for (const auto& [name, a] : consts)
        if (a.dtype() == t && a.size() == 1) return name;
    }
    Shape s;
    switch (c.below(7)) {
      // The empty shape is left as it is, which makes a rank 0 scalar.
      case 0: break;
      case 1: s.assign(static_cast<size_t>(c.range(1, 4)), 1); break;
      case 2:
        if (r >= 2) {
          s.assign(r - static_cast<size_t>(c.below(2)), 1);
          // Places the channel count so that it lines up with axis 1 when aligned from the right.
          // For dims {2, 3, 4, 5} the rank 4 form is {1, 3, 1, 1}, written at index 1, and the
          // rank 3 form is {3, 1, 1}, written at index 0.
          s[s.size() - (r - 1)] = dims[1];
        }
        break;
      case 3:
        // Takes the trailing axes from a random one on, each kept or set to 1: dims {2, 3, 4} from
        // axis 1 can give {3, 1}. As only trailing axes are taken, the result still broadcasts.
        for (size_t k = c.below(static_cast<uint32_t>(r)); k < r; ++k) s.push_back(c.chance(0.5) ? dims[k] : 1);
        break;
      case 4: s = dims; break;
      case 5:
        // A vector as long as the last axis, the form that lines up without any unit axes.
        if (r >= 1) s = {dims.back()};
        break;
      default: s.assign(r, 1); break;
    }
    return constant(const_array(t, s, nonzero, positive));
  }

  // A second non-constant value of `t` that broadcasts with `dims`, other than `not_name`:
  // an earlier value or a new graph input.
  // Values a chain matched along the node list joins again: its input and the outputs of its
  // elements that read two producers (the forks of normalisation chains).
  std::set<std::string> prefer;

  std::string other_value(DType t, const Shape& dims, const std::string& not_name, bool exact_shape = false) {
    std::vector<std::string> cand;
    for (const Val& v : values) {
      if (v.name == not_name || v.dtype != t) continue;
      // Concat operands, ScatterND updates and matrix operands need the exact shape; elementwise
      // operands only have to broadcast. An empty not_name excludes no value, since names are
      // never empty.
      if (exact_shape ? v.dims == dims : broadcasts(v.dims, dims)) {
        // A candidate is listed once for each point of weight, so a plain pick becomes a weighted
        // one. A preferred value of full rank is listed 1 + 4 + 1 = 6 times, a low-rank value
        // outside `prefer` once.
        const int weight = 1 + (prefer.count(v.name) ? 4 : 0) + (v.dims.size() >= dims.size() ? 1 : 0);
        for (int k = 0; k < weight; ++k) cand.push_back(v.name);
      }
    }
    // Even with candidates at hand, one draw in five makes a new graph input instead.
    if (!cand.empty() && c.chance(0.8)) return c.pick(cand);
    Shape s = dims;
    // Where broadcasting is enough, some axes of the new input may shrink to 1, so the other
    // operand has to be stretched.
    if (!exact_shape && c.chance(0.3))
      for (auto& d : s) d = c.chance(0.3) ? 1 : d;
    return input(t, s).name;
  }

  // Compares the axes from the right; leading axes that only one side has are accepted. {2, 3, 4}
  // and {3, 1} fit, {2, 3} and {2} do not, and a scalar fits everything. The test is symmetric, so
  // the result may be larger than either side.
  static bool broadcasts(const Shape& a, const Shape& b) {
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
      const int64_t x = a[a.size() - 1 - k], y = b[b.size() - 1 - k];
      if (x != y && x != 1 && y != 1) return false;
    }
    return true;
  }
};

// Favours floats: with floats and other types to choose from, a float is taken in 85 percent of
// the cases. When both float types are allowed, float16 gets 30 percent of those. An empty list
// gives float32.
DType pick_type(Choices& c, const std::vector<DType>& allowed) {
  std::vector<DType> floats, others;
  for (DType t : allowed) (is_float(t) ? floats : others).push_back(t);
  if (!floats.empty() && (others.empty() || c.chance(0.85))) {
    return floats.size() > 1 && c.chance(0.3) ? DType::float16 : (floats.size() == 1 ? floats[0] : DType::float32);
  }
  return others.empty() ? DType::float32 : c.pick(others);
}

// The element types an ONNX op takes at input 0 (of those the generator draws).
std::vector<DType> schema_types(const std::string& op, int64_t opset) {
  static const std::vector<DType> drawn = {DType::float32, DType::float16, DType::int32, DType::int64,
                                           DType::int8,    DType::uint8,   DType::bool_};
  if (op.rfind("ux", 0) == 0) return {DType::float32, DType::float16};
  // The lookup gives null for an op that the opset does not have; float32 is then assumed, and
  // inference has the last word once the node is made.
  const auto* schema = onnx::OpSchemaRegistry::Schema(op, static_cast<int>(opset), "");
  if (!schema || schema->inputs().empty()) return {DType::float32};
  // For most ops this is a type parameter such as T, and the matching constraint lists the element
  // types it may stand for.
  const std::string tv = schema->inputs()[0].GetTypeStr();
  std::vector<DType> out;
  for (const auto& cons : schema->typeConstraintParams()) {
    if (cons.type_param_str != tv) continue;
    for (DType t : drawn) {
      // Builds the name as ONNX schemas write it, for example tensor(float) for float32, since the
      // constraint lists are compared as strings.
      const std::string want = "tensor(" +
                               std::string(t == DType::bool_     ? "bool"
                                           : t == DType::float32 ? "float"
                                           : t == DType::float16 ? "float16"
                                                                 : dtype_name(t)) +
                               ")";
      if (std::find(cons.allowed_type_strs.begin(), cons.allowed_type_strs.end(), want) != cons.allowed_type_strs.end())
        out.push_back(t);
    }
  }
  if (out.empty()) {
    const auto& s = schema->inputs()[0].GetTypes();
    for (DType t : drawn) {
      (void)t;
    }
    if (!s.empty()) out.push_back(DType::float32);
  }
  // The result is never empty, so callers can pick from it without a check.
  return out.empty() ? std::vector<DType>{DType::float32} : out;
}

// Rank range an op takes at its data input.
std::pair<int, int> rank_range(const std::string& op) {
  // Ops not listed take rank 1 to 5. build() draws the rank of the first op from this range and
  // make() checks the following ones against it. Some forms depend on a bound: conv() and pool()
  // subtract two for the spatial axes, and the Einsum table has rows for ranks 2 to 4 only.
  static const std::map<std::string, std::pair<int, int>> r = {
      {"Conv", {3, 5}},
      {"ConvTranspose", {3, 5}},
      {"MaxPool", {3, 5}},
      {"AveragePool", {3, 5}},
      {"GlobalAveragePool", {3, 5}},
      {"GlobalMaxPool", {3, 5}},
      {"BatchNormalization", {2, 5}},
      {"InstanceNormalization", {3, 5}},
      {"Resize", {3, 5}},
      {"SpaceToDepth", {4, 4}},
      {"DepthToSpace", {4, 4}},
      {"LSTM", {3, 3}},
      {"GRU", {3, 3}},
      {"Gemm", {2, 2}},
      {"ReverseSequence", {2, 4}},
      {"uxMatMul", {4, 4}},
      {"Einsum", {2, 4}},
      {"MatMul", {1, 5}},
      {"LpNormalization", {2, 5}},
      {"Flatten", {1, 5}},
      {"PRelu", {2, 5}},
  };
  if (auto it = r.find(op); it != r.end()) return it->second;
  return {1, 5};
}

Shape random_shape(Choices& c, int rank, const std::string& op) {
  Shape s;
  // A small pool of sizes, so that axes of equal sizes meet often.
  static const std::vector<int64_t> pool = {1, 2, 3, 4, 2, 3, 4, 5, 6, 8};
  for (int k = 0; k < rank; ++k) s.push_back(c.pick(pool));
  const bool spatial = op == "Conv" || op == "ConvTranspose" || op == "MaxPool" || op == "AveragePool" ||
                       op == "Resize" || op == "SpaceToDepth" || op == "DepthToSpace";
  // Ops that work on spatial axes get larger sizes from axis 2 on, so that kernels, strides and
  // block sizes have room.
  if (spatial)
    for (int k = 2; k < rank; ++k) s[static_cast<size_t>(k)] = c.pick(std::vector<int64_t>{4, 5, 6, 8, 9, 12, 16});
  // With three spatial axes the sizes are drawn again from a smaller pool, to hold the element
  // count down.
  if (spatial && rank == 5)
    for (int k = 2; k < rank; ++k) s[static_cast<size_t>(k)] = c.pick(std::vector<int64_t>{2, 3, 4});
  // Halves the largest axis until at most 1024 elements remain. {8, 8, 16, 16} goes through {8, 8,
  // 8, 16}, {8, 8, 8, 8} and {4, 8, 8, 8} to {4, 4, 8, 8}. Above 1024 the largest axis is greater
  // than 1, so the loop ends.
  while (numel(s) > 1024) {
    auto it = std::max_element(s.begin(), s.end());
    *it = std::max<int64_t>(1, *it / 2);
  }
  return s;
}

// Turns a negative axis into the index used on `dims`: -1 at rank 4 becomes 3. The range is not
// checked.
int64_t norm_axis(int64_t a, size_t r) { return a < 0 ? a + static_cast<int64_t>(r) : a; }

// A random axis of rank r, negative half the time.
int64_t rand_axis(Choices& c, size_t r) {
  // The rank must be at least 1. At rank 4 axis 2 comes back as 2 or, with chance 0.4, as -2, so
  // both ways of writing an axis reach the rules.
  const int64_t a = c.range(0, static_cast<int64_t>(r) - 1);
  return c.chance(0.4) ? a - static_cast<int64_t>(r) : a;
}

// Context of an n_pre_nodes chain element: how many further producers it must read.
struct Step {
  int extra = 0;       // producers besides the current value
  bool n_pre = false;  // the row is matched along the node list
};

// Knows for each op which attributes and operands make a node that fits the current value. It
// keeps no state of its own: nodes, constants and remembered attributes go into the Gen it refers
// to.
class OpMaker {
 public:
  OpMaker(Gen& g) : g(g), c(g.c) {}

  // Places `op` reading `cur`; the output the chain goes on with (first of several).
  std::vector<Val> make(const std::string& op, const Val& cur, const Step& st, std::string* next_input_hint);

 private:
  Gen& g;
  Choices& c;

  std::string second_operand(const Val& cur, const Step& st, bool nonzero = false, bool positive = false) {
    // An element that must read a further producer gets a non-constant value for certain, as a
    // constant would not count as one.
    if (st.extra > 0) return g.other_value(cur.dtype, cur.dims, cur.name);
    // For rows matched along the node list this choice is off: an element listed with one producer
    // would otherwise read two.
    if (!st.n_pre && c.chance(0.15)) return g.other_value(cur.dtype, cur.dims, cur.name);
    // Reading the current value on both sides, as in Mul(x, x), still leaves the node with a
    // single producer.
    if (c.chance(0.08)) return cur.name;
    return g.broadcast_const(cur.dtype, cur.dims, nonzero, positive);
  }

  std::vector<Val> binary(const std::string& op, const Val& cur, const Step& st) {
    const bool div = op == "Div" || op == "Mod";
    // An integer divisor is asked for without zeros, and the exponent of Pow is asked for as
    // positive.
    std::string other = second_operand(cur, st, div && !is_float(cur.dtype), op == "Pow");
    if (op == "Pow" && c.chance(0.6) && st.extra == 0) {
      Array e = g.const_array(cur.dtype, {}, false, false);
      // Most Pow nodes get a scalar exponent from a short list with 2 in it twice, so squares are
      // the most common. For an integer type the 0.5 is truncated to 0.
      e = Array::scalar<double>(c.pick(std::vector<double>{2, 2, 0.5, 3, 1})).astype(cur.dtype);
      other = g.constant(e);
    }
    const bool commutes = !(op == "Sub" || op == "Div" || op == "Pow" || op == "Mod");
    // A value joined again along the chain comes first more often (x - mean, d / root).
    bool cur_first = div ? !c.chance(0.25) : (commutes ? c.chance(0.7) : c.chance(0.5));
    // With a second producer the other value leads in seven of ten cases. This gives x - mean(x),
    // where the chain carries the mean and x is joined again.
    if (st.extra > 0) cur_first = c.chance(0.3);
    // Decided last, so it overrides the rules above: the current value is the base nine times out
    // of ten.
    if (op == "Pow") cur_first = c.chance(0.9);
    std::vector<std::string> in =
        cur_first ? std::vector<std::string>{cur.name, other} : std::vector<std::string>{other, cur.name};
    // In integer Div and Mod the current value stays the dividend, because nothing keeps zeros out
    // of it, while the other operand was asked for without them.
    if (div && !cur_first && !is_float(cur.dtype)) in = {cur.name, other};
    std::vector<onnx::AttributeProto> attrs;
    // ONNX requires fmod = 1 when Mod works on floats.
    if (op == "Mod" && is_float(cur.dtype)) attrs.push_back(attr_i("fmod", 1));
    return g.node(op, in, attrs);
  }

  Shape reduce_axes(const Val& cur, bool* none) {
    const size_t r = cur.dims.size();
    *none = c.chance(0.1);
    Shape axes;
    // Four ways to choose axes: a random one, the last one, axis 1, or a random subset. Rank 1 has
    // no axis 1, so it goes on to the subset.
    const int kind = static_cast<int>(c.below(4));
    if (kind == 0) {
      axes = {rand_axis(c, r)};
    } else if (kind == 1) {
      axes = {static_cast<int64_t>(r) - 1};
      if (c.chance(0.5)) axes[0] = -1;
    } else if (kind == 2 && r >= 2) {
      // Axis 1 is written from either end: at rank 4 as 1 or as -3.
      axes = {c.chance(0.5) ? 1 : -static_cast<int64_t>(r) + 1};
    } else {
      for (size_t k = 0; k < r; ++k)
        if (c.chance(0.5)) axes.push_back(c.chance(0.3) ? static_cast<int64_t>(k) - static_cast<int64_t>(r) : k);
      // An empty list would by default mean a reduction over all axes, which is what `none` stands
      // for, so one axis is put in.
      if (axes.empty()) axes = {static_cast<int64_t>(r) - 1};
    }
    return axes;
  }

  std::vector<Val> reduce(const std::string& op, const Val& cur, const Step& st) {
    // A second reduction of the same type in the model takes the first one's axes often.
    std::vector<onnx::AttributeProto> attrs;
    std::vector<std::string> in = {cur.name};
    // ReduceSum takes its axes as an input from opset 13, the lowest used here; the other
    // reductions do so from opset 18. Below that their axes are an attribute.
    const bool axes_input = op == "ReduceSum" || g.opset >= 18;
    // Three times in four a reduction repeats the attributes remembered for its op type, so that
    // chains such as mean, subtract, square, mean reduce over the same axes twice.
    if (auto it = g.attrs_seen.find(op); it != g.attrs_seen.end() && c.chance(0.75)) {
      attrs = it->second;
      // axes as an input are kept in a pseudo attribute
      std::vector<onnx::AttributeProto> real;
      for (const auto& a : attrs) {
        if (a.name() == "axes" && axes_input) {
          in.push_back(g.ints_const(Shape(a.ints().begin(), a.ints().end())));
        } else {
          real.push_back(a);
        }
      }
      // The value may have changed its rank since the attributes were remembered. Axis 2 recorded
      // at rank 4 is out of range at rank 2, in which case new attributes are drawn below.
      bool fits = true;
      for (const auto& a : attrs)
        if (a.name() == "axes")
          for (int64_t x : a.ints())
            fits = fits && x < static_cast<int64_t>(cur.dims.size()) && x >= -static_cast<int64_t>(cur.dims.size());
      if (fits) return g.node(op, in, real);
      in = {cur.name};
      attrs.clear();
    }
    bool none = false;
    const Shape axes = reduce_axes(cur, &none);
    const int64_t keep = c.chance(0.7) ? 1 : 0;
    std::vector<onnx::AttributeProto> record = {attr_i("keepdims", keep)};
    if (!none) record.push_back(attr_ints("axes", axes));
    // The record keeps the axes as an attribute even where the node takes them as an input, so one
    // form serves both cases; the code above splits them again on reuse.
    g.attrs_seen[op] = record;
    std::vector<onnx::AttributeProto> real = {attr_i("keepdims", keep)};
    if (!none) {
      if (axes_input)
        in.push_back(g.ints_const(axes));
      else
        real.push_back(attr_ints("axes", axes));
    }
    (void)st;
    return g.node(op, in, real);
  }

  Shape reshape_target(const Shape& d) {
    const size_t r = d.size();
    Shape s = d;
    // Each case keeps the number of elements, so the target is valid before placeholders are put
    // in.
    switch (c.below(7)) {
      case 0:  // merge two neighbours
        if (r >= 2) {
          const size_t k = c.below(static_cast<uint32_t>(r - 1));
          // The axis takes in its right neighbour, which is then erased: {2, 3, 4} with k = 1
          // gives {2, 12}.
          s[k] *= s[k + 1];
          s.erase(s.begin() + static_cast<long>(k) + 1);
        }
        break;
      case 1: {  // split one axis into two factors
        std::vector<size_t> cand;
        for (size_t k = 0; k < r; ++k)
          if (d[k] % 2 == 0 || d[k] % 3 == 0) cand.push_back(k);
        if (cand.empty() || r >= 6) break;
        const size_t k = c.pick(cand);
        // The factor 2 is taken before 3, and either factor may come first: an axis of 6 becomes
        // 2, 3 or 3, 2.
        const int64_t f = d[k] % 2 == 0 ? 2 : 3;
        const bool first = c.chance(0.5);
        s[k] = first ? f : d[k] / f;
        s.insert(s.begin() + static_cast<long>(k) + 1, first ? d[k] / f : f);
        break;
      }
      case 2: s = {d.empty() ? 1 : d[0], numel(d) / (d.empty() ? 1 : d[0])}; break;
      case 3: s.insert(s.begin() + c.below(static_cast<uint32_t>(r + 1)), 1); break;
      case 4: {
        // Drops the unit axes; a shape of ones alone would end up empty, so it becomes {1}.
        s.erase(std::remove(s.begin(), s.end(), 1), s.end());
        if (s.empty()) s = {1};
        break;
      }
      case 5: s = {numel(d)}; break;
      default: {
        // window split: two axes each into two factors
        s.clear();
        for (int64_t x : d) {
          // An even axis above 2 is halved: 8 becomes 4, 2. An axis of 2 stays whole, since
          // halving it would only add a unit axis.
          if (x % 2 == 0 && x > 2 && c.chance(0.7)) {
            s.push_back(x / 2);
            s.push_back(2);
          } else {
            s.push_back(x);
          }
        }
      }
    }
    // Splitting several axes can go past rank 6; the target then falls back to the input's own
    // shape.
    if (s.size() > 6) s = d;
    // placeholders: 0 keeps, -1 infers
    if (c.chance(0.2) && !s.empty()) s[c.below(static_cast<uint32_t>(s.size()))] = -1;
    // A 0 copies the input's dimension at the same index, so it is right only where both sizes
    // agree. If the -1 landed on index 0, the comparison fails and no 0 is written.
    if (c.chance(0.15) && !s.empty() && s.size() <= r && s[0] == d[0]) s[0] = 0;
    return s;
  }

  Shape perm_of(size_t r) {
    Shape p(r);
    std::iota(p.begin(), p.end(), 0);
    // Swaps the last two axes, converts between channel-first and channel-last at rank 4, swaps
    // two inner neighbours, or shuffles. A kind that does not suit the rank ends in the shuffle,
    // which may give the identity.
    const int kind = static_cast<int>(c.below(5));
    if (kind == 0 && r >= 2) {
      std::swap(p[r - 1], p[r - 2]);
    } else if (kind == 1 && r == 4) {
      p = c.chance(0.5) ? Shape{0, 2, 3, 1} : Shape{0, 3, 1, 2};
    } else if (kind == 2 && r >= 4) {
      // swap two inner axes (a window transpose)
      const size_t k = 1 + c.below(static_cast<uint32_t>(r - 3));
      // k runs from 1 to r - 3, so neither the first nor the last axis is touched. At rank 4 only
      // k = 1 is possible, giving {0, 2, 1, 3}; swapping the ends as well makes it {3, 2, 1, 0}.
      std::swap(p[k], p[k + 1]);
      if (c.chance(0.3)) std::swap(p[0], p[r - 1]);
    } else {
      // A Fisher-Yates shuffle from the back: each place swaps with itself or an earlier one, so
      // the result stays a permutation.
      for (size_t k = r; k > 1; --k) std::swap(p[k - 1], p[c.below(static_cast<uint32_t>(k))]);
    }
    return p;
  }

  std::vector<Val> conv(const std::string& op, const Val& cur) {
    const size_t r = cur.dims.size();
    // rank_range gives Conv and ConvTranspose at least rank 3, so there is at least one spatial
    // axis and the subtraction cannot wrap.
    const size_t sp = r - 2;
    const int64_t C = cur.dims[1];
    std::vector<int64_t> divs;
    for (int64_t d = 1; d <= C; ++d)
      if (C % d == 0) divs.push_back(d);
    // Seven in ten convolutions are ungrouped. The rest are split between one group for each
    // channel and a random divisor of C, as the group count has to divide the channels.
    const int64_t group = c.chance(0.7) ? 1 : (c.chance(0.5) ? C : c.pick(divs));
    int64_t M = c.pick(std::vector<int64_t>{1, 2, 3, 4, 6, 8});
    if (c.chance(0.3)) M = C;
    // The output channels must be a multiple of the group count, so this overrides the free draws
    // above.
    if (group > 1) M = group * c.range(1, 2);
    Shape k(sp), strides(sp, 1), dil(sp, 1), pads(2 * sp, 0);
    const bool onebyone = c.chance(0.35);
    for (size_t i = 0; i < sp; ++i) {
      const int64_t in = cur.dims[2 + i];
      // The kernel is cut to the size of its axis, so without dilation it fits even when no
      // padding is given.
      k[i] = onebyone ? 1 : std::min<int64_t>(in, c.pick(std::vector<int64_t>{1, 2, 3, 3, 5, 7, 15, 16, 17}));
      if (c.chance(0.3)) strides[i] = c.pick(std::vector<int64_t>{2, 3, 8});
      if (c.chance(0.15) && k[i] > 1) dil[i] = 2;
    }
    if (c.chance(0.4))
      for (size_t i = 0; i < sp; ++i) {
        // The padding is normally smaller than the kernel; one draw in ten allows 17 more. Kernel
        // 3 gives 0 to 2, or then 0 to 19. The end padding repeats the start or is drawn apart,
        // which makes it asymmetric.
        pads[i] = c.range(0, std::max<int64_t>(0, k[i] - 1) + (c.chance(0.1) ? 17 : 0));
        pads[i + sp] = c.chance(0.5) ? pads[i] : c.range(0, std::max<int64_t>(0, k[i] - 1));
      }
    std::vector<onnx::AttributeProto> attrs = {attr_ints("kernel_shape", k), attr_ints("strides", strides)};
    if (c.chance(0.7)) attrs.push_back(attr_ints("dilations", dil));
    if (group != 1 || c.chance(0.3)) attrs.push_back(attr_i("group", group));
    // Three values in ten set auto_pad; only the others may write `pads`, because ONNX does not
    // allow the two together. With neither, the padding is zero.
    const int ap = static_cast<int>(c.below(10));
    if (ap == 0)
      attrs.push_back(attr_s("auto_pad", "SAME_UPPER"));
    else if (ap == 1)
      attrs.push_back(attr_s("auto_pad", "SAME_LOWER"));
    else if (ap == 2)
      attrs.push_back(attr_s("auto_pad", "VALID"));
    else if (c.chance(0.8))
      attrs.push_back(attr_ints("pads", pads));
    Shape wshape;
    if (op == "Conv") {
      // Conv weights start with the output channels, ConvTranspose weights with the input
      // channels. With C = 6, group = 2 and M = 4 they begin {4, 3} and {6, 2}.
      wshape = {M, C / group};
    } else {
      wshape = {C, M / std::max<int64_t>(1, group) * 1};
      if (group > 1) wshape = {C, M / group};
      if (c.chance(0.3)) {
        Shape opad(sp, 0);
        // Output padding has to stay below the stride, so an axis with stride 1 gets 0.
        for (size_t i = 0; i < sp; ++i) opad[i] = strides[i] > 1 ? c.range(0, strides[i] - 1) : 0;
        attrs.push_back(attr_ints("output_padding", opad));
      }
    }
    for (int64_t x : k) wshape.push_back(x);
    std::vector<std::string> in = {cur.name, g.constant(g.const_array(cur.dtype, wshape), "w")};
    // The bias has one element for each output channel, which is M for Conv and the second weight
    // dimension times the group count for ConvTranspose.
    if (c.chance(0.6)) in.push_back(g.constant(g.const_array(cur.dtype, {op == "Conv" ? M : wshape[1] * group}), "b"));
    return g.node(op, in, attrs);
  }

  std::vector<Val> pool(const std::string& op, const Val& cur) {
    const size_t sp = cur.dims.size() - 2;
    Shape k(sp), strides(sp, 1), pads(2 * sp, 0);
    for (size_t i = 0; i < sp; ++i) {
      // The window is cut to the axis, so a draw of 16 on an axis of 6 pools the whole axis.
      k[i] = std::min<int64_t>(cur.dims[2 + i], c.pick(std::vector<int64_t>{1, 2, 3, 3, 5, 8, 15, 16}));
      // The list includes the kernel size, which gives windows that lie side by side without
      // overlap.
      strides[i] = c.chance(0.5) ? 1 : c.pick(std::vector<int64_t>{2, 3, k[i]});
      if (c.chance(0.4)) {
        // Padding goes up to half the window, so a window does not lie wholly in the padding: size
        // 3 allows 0 or 1.
        pads[i] = c.range(0, k[i] / 2);
        pads[i + sp] = c.chance(0.7) ? pads[i] : c.range(0, k[i] / 2);
      }
    }
    std::vector<onnx::AttributeProto> attrs = {attr_ints("kernel_shape", k), attr_ints("strides", strides)};
    if (c.chance(0.8)) attrs.push_back(attr_ints("pads", pads));
    if (c.chance(0.2)) attrs.push_back(attr_i("ceil_mode", 1));
    if (op == "AveragePool" && c.chance(0.4)) attrs.push_back(attr_i("count_include_pad", 1));
    if (c.chance(0.08)) {
      attrs.push_back(attr_s("auto_pad", c.chance(0.5) ? "SAME_UPPER" : "VALID"));
      // auto_pad and explicit pads exclude each other, so pads drawn above are taken out again.
      attrs.erase(std::remove_if(attrs.begin(), attrs.end(), [](const auto& a) { return a.name() == "pads"; }),
                  attrs.end());
    }
    return g.node(op, {cur.name}, attrs);
  }
};

// Checks rank and element type, then goes by the op's name to the form that builds it. Outputs
// come back in the op's own order, already added to the graph. Each refusal throws Fail. The forms
// index `dims` on the strength of the rank check, so an op whose form reads a certain axis needs a
// fitting entry in rank_range.
std::vector<Val> OpMaker::make(const std::string& op, const Val& cur, const Step& st, std::string*) {
  const size_t r = cur.dims.size();
  const DType t = cur.dtype;
  const auto [lo, hi] = rank_range(op);
  if (static_cast<int>(r) < lo || static_cast<int>(r) > hi)
    fail_gen(op + ": the value is of rank " + std::to_string(r));
  if (r == 0) fail_gen(op + ": a scalar value");
  const std::vector<DType> types = schema_types(op, g.opset);
  // The list describes input 0, which for Where is the bool condition, while the current value may
  // also join as one of the branches. Cast is left out of the check too.
  if (std::find(types.begin(), types.end(), t) == types.end() && op != "Cast" && op != "Where")
    fail_gen(op + ": does not take " + std::string(dtype_name(t)));
  static const std::set<std::string> unary = {"Relu", "Sigmoid", "Tanh",  "Exp",    "Log",        "Sqrt",
                                              "Abs",  "Neg",     "Floor", "Erf",    "Reciprocal", "Softplus",
                                              "Sin",  "Cos",     "Atan",  "Not",    "BitwiseNot", "Identity",
                                              "Ceil", "Round",   "Sign",  "uxGelu", "uxMish"};
  static const std::set<std::string> binary_ops = {
      "Add", "Sub", "Mul", "Div",        "Pow",       "Equal",      "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
      "And", "Or",  "Xor", "BitwiseAnd", "BitwiseOr", "BitwiseXor", "Mod"};
  static const std::set<std::string> reductions = {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin",
                                                   "ReduceL2",   "ReduceL1",  "ReduceProd"};
  if (unary.count(op)) {
    std::vector<onnx::AttributeProto> attrs;
    return g.node(op, {cur.name}, attrs);
  }
  if (binary_ops.count(op)) return binary(op, cur, st);
  if (reductions.count(op)) return reduce(op, cur, st);
  if (op == "HardSigmoid")
    return g.node(op, {cur.name}, {attr_f("alpha", c.chance(0.5) ? 1.0 / 6 : 0.2), attr_f("beta", 0.5)});
  if (op == "Elu" || op == "LeakyRelu")
    return g.node(op, {cur.name}, {attr_f("alpha", c.pick(std::vector<double>{0.01, 0.1, 1.0, 0.2}))});
  if (op == "Dropout") return g.node(op, {cur.name}, {});
  if (op == "uxSwish") return g.node(op, {cur.name}, {attr_f("beta", c.chance(0.5) ? 1.0 : 1.702), attr_f("gamma", 0)});
  if (op == "uxSoftmaxV13") return g.node(op, {cur.name}, {attr_i("axis", rand_axis(c, r))});
  if (op == "uxDtypeCast") {
    const std::string to = c.chance(0.5) ? "float16" : "float32";
    // i_dtype is taken from the value itself, so it matches the input. The target may be the same
    // type, which makes a cast without effect.
    return g.node(op, {cur.name}, {attr_s("i_dtype", std::string(dtype_name(t))), attr_s("o_dtype", to)});
  }
  if (op == "PRelu") {
    Shape s = c.chance(0.5) ? Shape{cur.dims[1]} : Shape{};
    // Unit axes after the channel count line the slope up with axis 1: {3, 1, 1} for an input {2,
    // 3, 4, 5}. At rank 2 a plain {C} does so already.
    if (r >= 3 && c.chance(0.6)) {
      s.assign(r - 1, 1);
      s[0] = cur.dims[1];
    }
    return g.node(op, {cur.name, g.constant(g.const_array(t, s))}, {});
  }
  if (op == "Clip") {
    std::vector<std::string> in = {cur.name};
    const int kind = static_cast<int>(c.below(4));
    const auto sc = [&](double v) { return g.constant(Array::scalar<double>(v).astype(t)); };
    if (kind == 0) {
      in.push_back(sc(0));
      in.push_back(sc(6));
    } else if (kind == 1) {
      in.push_back(sc(-1));
      in.push_back(sc(1));
    } else if (kind == 2) {
      in.push_back(sc(0));
    } else {
      // The empty name holds the place of the minimum, so the constant lands in the third input
      // and acts as the maximum.
      in.push_back("");
      in.push_back(sc(c.real(-1, 1)));
    }
    return g.node(op, in, {});
  }
  if (op == "Cast") {
    static const std::vector<DType> to = {DType::float32, DType::float16, DType::int32, DType::int64,
                                          DType::int8,    DType::uint8,   DType::bool_};
    return g.node(op, {cur.name}, {attr_i("to", to_onnx(c.pick(to)))});
  }
  if (op == "Softmax" || op == "LogSoftmax") {
    std::vector<onnx::AttributeProto> attrs;
    // Without the attribute the default applies, which is the last axis from opset 13 on.
    if (c.chance(0.85)) attrs.push_back(attr_i("axis", c.chance(0.6) ? -1 : rand_axis(c, r)));
    return g.node(op, {cur.name}, attrs);
  }
  if (op == "ArgMax" || op == "ArgMin")
    return g.node(
        op, {cur.name},
        {attr_i("axis", rand_axis(c, r)), attr_i("keepdims", c.below(2)), attr_i("select_last_index", c.chance(0.2))});
  if (op == "Transpose") {
    std::vector<onnx::AttributeProto> attrs;
    // A Transpose without perm reverses the axes; one in twenty is left that way.
    if (c.chance(0.95)) attrs.push_back(attr_ints("perm", perm_of(r)));
    return g.node(op, {cur.name}, attrs);
  }
  if (op == "Reshape") return g.node(op, {cur.name, g.ints_const(reshape_target(cur.dims))}, {});
  // Flatten accepts an axis equal to the rank, hence the inclusive upper bound; all sizes then go
  // to the first output dimension and the second is 1.
  if (op == "Flatten") return g.node(op, {cur.name}, {attr_i("axis", c.range(-static_cast<int64_t>(r), r))});
  if (op == "Squeeze") {
    Shape axes;
    for (size_t k = 0; k < r; ++k)
      if (cur.dims[k] == 1 && c.chance(0.7)) axes.push_back(c.chance(0.4) ? k - r : k);
    // Without axes Squeeze drops all unit dimensions. That is allowed as a form here only if there
    // is at least one to drop.
    if (axes.empty() && std::count(cur.dims.begin(), cur.dims.end(), 1) == 0) fail_gen("Squeeze: no unit axis");
    std::vector<std::string> in = {cur.name};
    if (!axes.empty()) in.push_back(g.ints_const(axes));
    return g.node(op, in, {});
  }
  if (op == "Unsqueeze") {
    // The axis counts in the output, which has rank r + 1, so r itself is valid. The negative form
    // subtracts r + 1: at input rank 3, axis 3 becomes -1.
    Shape axes = {c.range(0, r)};
    if (c.chance(0.3)) axes[0] -= static_cast<int64_t>(r) + 1;
    return g.node(op, {cur.name, g.ints_const(axes)}, {});
  }
  if (op == "Expand") {
    Shape s = cur.dims;
    // Only unit axes can grow. The others keep their size, as Expand follows the broadcasting
    // rules.
    for (auto& d : s)
      if (d == 1 && c.chance(0.6)) d = c.range(2, 4);
    if (c.chance(0.3)) s.insert(s.begin(), c.range(1, 3));
    // A 1 in the target keeps the input's own size, so the target may be smaller than the output
    // on these axes.
    if (c.chance(0.2))
      for (auto& d : s)
        if (c.chance(0.5)) d = 1;
    return g.node(op, {cur.name, g.ints_const(s)}, {});
  }
  if (op == "Tile") {
    Shape rep(r, 1);
    for (auto& x : rep)
      if (c.chance(0.4)) x = c.range(1, 3);
    return g.node(op, {cur.name, g.ints_const(rep)}, {});
  }
  if (op == "Slice") {
    Shape starts, ends, axes, steps;
    const bool int32 = c.chance(0.15);
    for (size_t k = 0; k < r; ++k) {
      if (!c.chance(r == 1 ? 1.0 : 0.45)) continue;
      const int64_t d = cur.dims[k];
      const int64_t step = c.chance(0.7) ? 1 : c.pick(std::vector<int64_t>{-1, 2, -2, 3});
      // The end is at least one past the start, so a forward slice with these bounds takes at
      // least one element.
      int64_t s = c.range(0, d - 1), e = c.range(s + 1, d);
      // INT32_MAX is clamped to the end of the axis. An end of -1 stops before the last element
      // and leaves nothing if the slice starts there; infer() refuses that case.
      if (c.chance(0.2)) e = c.chance(0.5) ? INT32_MAX : -1;
      // Going backwards the end lies before the start, so both are drawn again.
      if (step < 0) {
        s = c.range(0, d - 1);
        e = c.chance(0.4) ? (int32 ? INT32_MIN : INT64_MIN) : c.range(-1, s - 1);
        // An end of -1 would be read as the last element. To run through element 0 the end must
        // still be negative after the size is added: for d = 5 it is written -6, which becomes -1.
        if (e == -1) e = -d - 1;
      }
      // The same start counted from the end: element 1 of 5 becomes -4.
      if (c.chance(0.2)) s -= d;
      starts.push_back(s);
      ends.push_back(e);
      axes.push_back(c.chance(0.3) ? static_cast<int64_t>(k) - static_cast<int64_t>(r) : k);
      steps.push_back(step);
    }
    // If no axis was chosen, axis 0 loses its last element, or is kept whole when it has just one.
    if (starts.empty()) {
      starts = {0};
      ends = {cur.dims[0] > 1 ? cur.dims[0] - 1 : 1};
      axes = {0};
      steps = {1};
    }
    // Starts, ends, axes and steps share one type parameter in ONNX, so all of them are made in
    // the same integer type.
    const DType it = int32 ? DType::int32 : DType::int64;
    std::vector<std::string> in = {cur.name, g.constant(g.ints(starts, it), "i"), g.constant(g.ints(ends, it), "i")};
    const bool all_steps_one = std::all_of(steps.begin(), steps.end(), [](int64_t x) { return x == 1; });
    const bool keep_axes = !(axes.size() == r && c.chance(0.3));
    if (keep_axes || !all_steps_one) in.push_back(g.constant(g.ints(axes, it), "i"));
    if (!all_steps_one || c.chance(0.5)) in.push_back(g.constant(g.ints(steps, it), "i"));
    return g.node(op, in, {});
  }
  if (op == "Split") {
    // Half the draws take axis 1; the remainder turns that into axis 0 for a rank 1 value.
    const int64_t axis = c.chance(0.5) ? 1 % static_cast<int64_t>(r) : rand_axis(c, r);
    const int64_t d = cur.dims[static_cast<size_t>(norm_axis(axis, r))];
    if (d < 2) fail_gen("Split: axis of size 1");
    int n = static_cast<int>(c.range(2, std::min<int64_t>(4, d)));
    std::vector<std::string> in = {cur.name};
    // Without explicit sizes the parts are meant to be equal, so a size that n does not divide
    // needs them written out.
    if (d % n != 0 || c.chance(0.4)) {
      Shape sizes(static_cast<size_t>(n), 1);
      int64_t left = d - n;
      // Each part starts at 1, so none is empty, and the rest is handed out along the way. With d
      // = 7 and n = 3 there are 4 left: adding 2, 1 and 0 gives {3, 2, 1}, and the last part takes
      // the remaining 1, making {3, 2, 2}.
      for (auto& s : sizes) {
        const int64_t add = c.range(0, left);
        s += add;
        left -= add;
      }
      sizes.back() += left;
      in.push_back(g.ints_const(sizes));
    }
    std::vector<onnx::AttributeProto> attrs = {attr_i("axis", axis)};
    // num_outputs exists from opset 18 and may not be given together with explicit sizes.
    if (g.opset >= 18 && in.size() == 1) attrs.push_back(attr_i("num_outputs", n));
    return g.node(op, in, attrs, n);
  }
  if (op == "Concat") {
    const int64_t axis = rand_axis(c, r);
    std::vector<std::string> in = {cur.name};
    const int more = static_cast<int>(c.range(1, 2));
    for (int k = 0; k < more; ++k) {
      Shape s = cur.dims;
      // Concat operands may differ only along the joined axis, so only that size is drawn anew.
      s[static_cast<size_t>(norm_axis(axis, r))] = c.range(1, 4);
      // The first st.extra operands must come from other producers; the rest may be the value
      // itself, a constant or another value.
      const int kind = st.extra > k ? 3 : static_cast<int>(c.below(4));
      if (kind == 0)
        in.push_back(cur.name);
      else if (kind == 1)
        in.push_back(g.constant(g.const_array(t, s)));
      else
        in.push_back(g.other_value(t, s, cur.name, true));
    }
    if (c.chance(0.4)) std::swap(in[0], in[1]);
    return g.node(op, in, {attr_i("axis", axis)});
  }
  if (op == "Sum" || op == "Max" || op == "Min" || op == "Mean") {
    std::vector<std::string> in = {cur.name, second_operand(cur, st)};
    if (c.chance(0.2)) in.push_back(g.broadcast_const(t, cur.dims));
    if (c.chance(0.3)) std::swap(in[0], in[1]);
    return g.node(op, in, {});
  }
  if (op == "Where") {
    // A bool value becomes the condition, and the branches are floats made for it. A value of
    // another type becomes one of the branches further down and needs a condition of its own.
    if (t == DType::bool_) {
      const DType vt = c.chance(0.7) ? DType::float32 : DType::float16;
      const std::string a = c.chance(0.5) ? g.broadcast_const(vt, cur.dims) : g.other_value(vt, cur.dims, "");
      const std::string b = g.broadcast_const(vt, cur.dims);
      return g.node(
          op, c.chance(0.5) ? std::vector<std::string>{cur.name, a, b} : std::vector<std::string>{cur.name, b, a}, {});
    }
    const std::string cond =
        c.chance(0.6) ? g.broadcast_const(DType::bool_, cur.dims) : g.other_value(DType::bool_, cur.dims, "");
    const std::string other = second_operand(cur, st);
    return g.node(op,
                  c.chance(0.5) ? std::vector<std::string>{cond, cur.name, other}
                                : std::vector<std::string>{cond, other, cur.name},
                  {});
  }
  if (op == "Gather") {
    const int64_t axis = rand_axis(c, r);
    const int64_t d = cur.dims[static_cast<size_t>(norm_axis(axis, r))];
    Shape is;
    // The rank of the indices replaces the gathered axis: kind 0 leaves a scalar, which drops the
    // axis, a list keeps it, and kind 2 puts two axes in its place.
    const int kind = static_cast<int>(c.below(4));
    if (kind == 1) is = {c.range(1, 4)};
    if (kind == 2) is = {c.range(1, 3), c.range(1, 3)};
    if (kind == 3) is = {1};
    Array idx(DType::float64, is);
    // Indices from -d to d - 1 are valid, the negative ones counting from the end.
    for (double& x : idx.mutable_values<double>()) x = static_cast<double>(c.range(-d, d - 1));
    return g.node(op, {cur.name, g.constant(idx.astype(c.chance(0.2) ? DType::int32 : DType::int64), "i")},
                  {attr_i("axis", axis)});
  }
  if (op == "GatherElements") {
    const int64_t axis = rand_axis(c, r);
    const size_t a = static_cast<size_t>(norm_axis(axis, r));
    Shape is = cur.dims;
    // Off the gathered axis the indices may be smaller than the data but not larger. Along it any
    // length will do, since an element can be taken more than once; it is drawn again below.
    for (size_t k = 0; k < r; ++k)
      if (c.chance(0.3)) is[k] = c.range(1, cur.dims[k]);
    if (c.chance(0.3)) is[a] = c.range(1, 4);
    Array idx(DType::float64, is);
    for (double& x : idx.mutable_values<double>()) x = static_cast<double>(c.range(-cur.dims[a], cur.dims[a] - 1));
    return g.node(op, {cur.name, g.constant(idx.astype(DType::int64), "i")}, {attr_i("axis", axis)});
  }
  if (op == "ScatterND") {
    // An index tuple addresses the first k axes; the remaining axes are written as whole blocks.
    const int64_t k = c.range(1, static_cast<int64_t>(r));
    Shape lead = c.chance(0.3) ? Shape{} : Shape{c.range(1, 3)};
    if (c.chance(0.2)) lead = {1, c.range(1, 2)};
    // distinct index tuples
    const int64_t n = std::max<int64_t>(1, numel(lead));
    std::vector<Shape> tuples;
    // Tuples must differ, because two updates of the same place leave the result undefined. The
    // number of tries is bounded, since small axes may not offer n different tuples: an axis of
    // size 1 has just one.
    for (int tries = 0; static_cast<int64_t>(tuples.size()) < n && tries < 50; ++tries) {
      Shape tup;
      for (int64_t j = 0; j < k; ++j) tup.push_back(c.range(0, cur.dims[static_cast<size_t>(j)] - 1));
      if (std::find(tuples.begin(), tuples.end(), tup) == tuples.end()) tuples.push_back(tup);
    }
    if (static_cast<int64_t>(tuples.size()) < n) fail_gen("ScatterND: too few distinct indices");
    Shape is = lead;
    is.push_back(k);
    Array idx(DType::float64, is);
    auto v = idx.mutable_values<double>();
    for (size_t i = 0; i < tuples.size(); ++i)
      for (int64_t j = 0; j < k; ++j)
        v[i * static_cast<size_t>(k) + static_cast<size_t>(j)] = static_cast<double>(tuples[i][static_cast<size_t>(j)]);
    // Updates have the leading index dimensions followed by the axes not indexed. For data {4, 5,
    // 6} with k = 1 and lead {3}, the indices are {3, 1} and the updates {3, 5, 6}.
    Shape us = lead;
    for (size_t j = static_cast<size_t>(k); j < r; ++j) us.push_back(cur.dims[j]);
    const std::string upd = c.chance(0.7) ? g.constant(g.const_array(t, us)) : g.other_value(t, us, cur.name, true);
    return g.node(op, {cur.name, g.constant(idx.astype(DType::int64), "i"), upd}, {});
  }
  if (op == "Pad") {
    Shape pads(2 * r, 0);
    for (size_t k = 0; k < r; ++k)
      if (c.chance(0.5)) {
        // All start values come first and the end values after them, so the end of axis k is at k
        // + r.
        pads[k] = c.range(0, 3);
        pads[k + r] = c.chance(0.6) ? pads[k] : c.range(0, 3);
        // A negative pad crops; the size check leaves at least one element on the axis.
        if (c.chance(0.1) && cur.dims[k] > 1) pads[k + r] = -1;
      }
    const std::string mode = c.chance(0.7) ? "constant" : (c.chance(0.5) ? "reflect" : "edge");
    // Reflection does not repeat the border element, so an axis of 3 can give at most 2 on each
    // side. Crops are raised to 0.
    if (mode == "reflect")
      for (size_t k = 0; k < r; ++k) {
        pads[k] = std::min(std::max<int64_t>(pads[k], 0), cur.dims[k] - 1);
        pads[k + r] = std::min(std::max<int64_t>(pads[k + r], 0), cur.dims[k] - 1);
      }
    std::vector<std::string> in = {cur.name, g.ints_const(pads)};
    if (mode == "constant" && c.chance(0.5))
      in.push_back(g.constant(Array::scalar<double>(c.chance(0.5) ? 0 : -1).astype(t)));
    return g.node(op, in, {attr_s("mode", mode)});
  }
  if (op == "Conv" || op == "ConvTranspose") return conv(op, cur);
  if (op == "MaxPool" || op == "AveragePool") return pool(op, cur);
  if (op == "GlobalAveragePool" || op == "GlobalMaxPool") return g.node(op, {cur.name}, {});
  if (op == "BatchNormalization") {
    // Scale, bias, mean and variance each have one element for each channel. The last of them, the
    // variance, is asked for as positive, since its square root is divided by.
    const Shape s = {cur.dims[1]};
    return g.node(op,
                  {cur.name, g.constant(g.const_array(t, s)), g.constant(g.const_array(t, s)),
                   g.constant(g.const_array(t, s)), g.constant(g.const_array(t, s, false, true))},
                  {attr_f("epsilon", c.chance(0.5) ? 1e-5 : 1e-3)});
  }
  if (op == "InstanceNormalization") {
    const Shape s = {cur.dims[1]};
    return g.node(op, {cur.name, g.constant(g.const_array(t, s)), g.constant(g.const_array(t, s))},
                  {attr_f("epsilon", 1e-5)});
  }
  if (op == "LayerNormalization") {
    const int64_t axis = c.chance(0.6) ? -1 : rand_axis(c, r);
    // Scale and bias cover the normalised axes, from `axis` to the end: for {2, 3, 4} with axis 1
    // that is {3, 4}.
    Shape s(cur.dims.begin() + norm_axis(axis, r), cur.dims.end());
    std::vector<std::string> in = {cur.name, g.constant(g.const_array(t, s))};
    if (c.chance(0.7)) in.push_back(g.constant(g.const_array(t, s)));
    return g.node(op, in, {attr_i("axis", axis), attr_f("epsilon", 1e-5)});
  }
  if (op == "LpNormalization")
    return g.node(op, {cur.name}, {attr_i("axis", c.chance(0.5) ? -1 : 1), attr_i("p", c.chance(0.8) ? 2 : 1)});
  if (op == "MatMul") {
    const int64_t k = cur.dims.back();
    // A rank 1 value always goes on the left, because the right-hand form below needs a second
    // axis from the end.
    if (c.chance(0.75) || r < 2) {
      Shape ws = {k, c.pick(std::vector<int64_t>{1, 2, 3, 4, 8})};
      // A weight of rank 3 takes the value's own batch size, so the batch axes match.
      if (c.chance(0.2) && r >= 3) ws.insert(ws.begin(), cur.dims[r - 3]);
      // A vector on the right removes the last axis from the result.
      if (c.chance(0.1)) ws = {k};
      const std::string w =
          st.extra > 0 || c.chance(0.2) ? g.other_value(t, ws, cur.name, true) : g.constant(g.const_array(t, ws), "w");
      return g.node(op, {cur.name, w}, {});
    }
    // As the right operand the value is summed over its second axis from the end: {2, 3, 4} with a
    // weight {2, 3} gives {2, 2, 4}.
    Shape ws = {c.range(1, 4), cur.dims[r - 2]};
    return g.node(op, {g.constant(g.const_array(t, ws), "w"), cur.name}, {});
  }
  if (op == "Gemm") {
    const bool ta = c.chance(0.2), tb = c.chance(0.4);
    // K is the axis summed over and M the one kept; transA exchanges them. A value {3, 4} with
    // transA has M = 4 and K = 3, so an untransposed weight is {3, N}.
    const int64_t M = ta ? cur.dims[1] : cur.dims[0], K = ta ? cur.dims[0] : cur.dims[1];
    const int64_t N = c.pick(std::vector<int64_t>{1, 2, 3, 4, 8});
    std::vector<std::string> in = {cur.name, g.constant(g.const_array(t, tb ? Shape{N, K} : Shape{K, N}), "w")};
    if (c.chance(0.7)) in.push_back(g.constant(g.const_array(t, c.chance(0.5) ? Shape{N} : Shape{M, N})));
    std::vector<onnx::AttributeProto> attrs = {attr_i("transA", ta), attr_i("transB", tb)};
    if (c.chance(0.3)) attrs.push_back(attr_f("alpha", 0.5));
    if (c.chance(0.3)) attrs.push_back(attr_f("beta", 2.0));
    return g.node(op, in, attrs);
  }
  if (op == "Einsum") {
    static const std::vector<std::vector<std::string>> eqs = {
        {"ij,jk->ik", "ij->ji", "ij,j->i", "ij->i"},
        {"bij,bjk->bik", "bij->bji", "bij,jk->bik", "bij->bj"},
        {"bhij,bhjk->bhik", "bhij->bhji", "bhij,bhkj->bhik", "bhij->bij"},
    };
    // The rows are ordered by the rank of the first term, from 2 to 4, which is the range
    // rank_range gives for Einsum.
    const std::string eq = c.pick(eqs[r - 2]);
    std::vector<std::string> in = {cur.name};
    const auto arrow = eq.find("->");
    const auto comma = eq.find(',');
    if (comma != std::string::npos) {
      const std::string a = eq.substr(0, comma), b = eq.substr(comma + 1, arrow - comma - 1);
      std::map<char, int64_t> size;
      // Binds the letters of the first term to the value's sizes. For bij,bjk->bik and {2, 3, 4}
      // this sets b = 2 and j = 4, so the second operand is {2, 4, k} with k drawn freely.
      for (size_t i = 0; i < a.size(); ++i) size[a[i]] = cur.dims[i];
      Shape s;
      for (char ch : b) s.push_back(size.count(ch) ? size[ch] : c.range(1, 4));
      in.push_back(st.extra > 0 || c.chance(0.3) ? g.other_value(t, s, cur.name, true)
                                                 : g.constant(g.const_array(t, s)));
    }
    return g.node(op, in, {attr_s("equation", eq)});
  }
  if (op == "Resize") {
    const int m = static_cast<int>(c.below(3));
    const std::string mode = m == 0 ? "nearest" : (m == 1 ? "linear" : "cubic");
    static const std::vector<std::string> coords = {"half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel",
                                                    "tf_half_pixel_for_nearest"};
    std::vector<onnx::AttributeProto> attrs = {attr_s("mode", mode)};
    if (c.chance(0.8)) attrs.push_back(attr_s("coordinate_transformation_mode", c.pick(coords)));
    if (mode == "nearest" && c.chance(0.5))
      attrs.push_back(attr_s("nearest_mode", c.pick(std::vector<std::string>{"floor", "round_prefer_floor", "ceil"})));
    // The second input is roi, left out or given as an empty tensor, so that the scales come
    // third.
    std::vector<std::string> in = {cur.name, c.chance(0.7) ? "" : g.constant(Array(DType::float32, {0}))};
    if (c.chance(0.7)) {
      Array sc(DType::float64, {static_cast<int64_t>(r)});
      auto v = sc.mutable_values<double>();
      const double s = c.pick(std::vector<double>{2, 2, 1, 0.5, 1.2, 3});
      // Batch and channels keep a scale of 1. The spatial axes share one factor, but now and then
      // one of them stays at 1.
      for (size_t k = 0; k < r; ++k) v[k] = k < 2 ? 1 : (c.chance(0.85) ? s : 1);
      in.push_back(g.constant(sc.astype(DType::float32), "s"));
    } else {
      // Exactly one of scales and sizes may carry data, so here the scales are left out or empty,
      // and the sizes follow as the fourth input.
      in.push_back(c.chance(0.5) ? "" : g.constant(Array(DType::float32, {0})));
      Shape sz = cur.dims;
      for (size_t k = 2; k < r; ++k) sz[k] = c.chance(0.5) ? sz[k] * 2 : sz[k] + c.range(-1, 2);
      in.push_back(g.ints_const(sz));
    }
    return g.node(op, in, attrs);
  }
  if (op == "SpaceToDepth" || op == "DepthToSpace") {
    const int64_t b = c.chance(0.7) ? 2 : 3;
    std::vector<onnx::AttributeProto> attrs = {attr_i("blocksize", b)};
    if (op == "DepthToSpace" && c.chance(0.5)) attrs.push_back(attr_s("mode", c.chance(0.5) ? "DCR" : "CRD"));
    return g.node(op, {cur.name}, attrs);
  }
  if (op == "TopK") {
    const int64_t axis = c.chance(0.5) ? -1 : rand_axis(c, r);
    const int64_t d = cur.dims[static_cast<size_t>(norm_axis(axis, r))];
    // k stays within the axis, as TopK cannot return more elements than there are. The second
    // output holds the indices, so a chain going on from it continues with int64.
    return g.node(op, {cur.name, g.ints_const({c.range(1, d)})},
                  {attr_i("axis", axis), attr_i("largest", c.chance(0.8)), attr_i("sorted", 1)}, 2);
  }
  if (op == "CumSum") {
    // The axis of a CumSum is a scalar input and not an attribute.
    return g.node(op, {cur.name, g.constant(Array::scalar<int64_t>(rand_axis(c, r)), "i")},
                  {attr_i("exclusive", c.chance(0.2)), attr_i("reverse", c.chance(0.2))});
  }
  if (op == "ReverseSequence") {
    // Batch and time are the first two axes in either order, which is why the op needs rank 2.
    const int64_t ba = c.chance(0.5) ? 1 : 0, ta = 1 - ba;
    // One length for each batch entry, between 1 and the size of the time axis; the full length is
    // the most common.
    Array lens(DType::float64, {cur.dims[static_cast<size_t>(ba)]});
    for (double& x : lens.mutable_values<double>())
      x = static_cast<double>(c.chance(0.6) ? cur.dims[static_cast<size_t>(ta)]
                                            : c.range(1, cur.dims[static_cast<size_t>(ta)]));
    return g.node(op, {cur.name, g.constant(lens.astype(DType::int64), "i")},
                  {attr_i("batch_axis", ba), attr_i("time_axis", ta)});
  }
  if (op == "LSTM" || op == "GRU") {
    // The weights stack one block for each gate, four for LSTM and three for GRU. The value is
    // {time, batch, I}. A forward LSTM with H = 2 and I = 3 has weights {1, 8, 3} and {1, 8, 2}
    // and a bias {1, 16}.
    const int64_t gates = op == "LSTM" ? 4 : 3;
    const int64_t H = c.range(1, 4), I = cur.dims[2], B = cur.dims[1];
    const std::string dir = c.chance(0.7) ? "forward" : (c.chance(0.5) ? "reverse" : "bidirectional");
    const int64_t D = dir == "bidirectional" ? 2 : 1;
    std::vector<std::string> in = {cur.name, g.constant(g.const_array(t, {D, gates * H, I}), "w"),
                                   g.constant(g.const_array(t, {D, gates * H, H}), "w")};
    if (c.chance(0.7)) in.push_back(g.constant(g.const_array(t, {D, 2 * gates * H})));
    // Inputs go by position: a missing bias is filled with an empty name, and one more stands for
    // the sequence lengths, so the initial state lands in place six.
    if (c.chance(0.3)) {
      while (in.size() < 4) in.push_back("");
      in.push_back("");
      in.push_back(g.constant(g.const_array(t, {D, B, H})));
      if (op == "LSTM" && c.chance(0.5)) in.push_back(g.constant(g.const_array(t, {D, c.chance(0.8) ? B : 1, H})));
    }
    std::vector<onnx::AttributeProto> attrs = {attr_i("hidden_size", H), attr_s("direction", dir)};
    if (op == "GRU" && c.chance(0.5)) attrs.push_back(attr_i("linear_before_reset", 1));
    return g.node(op, in, attrs, op == "LSTM" ? 3 : 2);
  }
  if (op == "uxMatMul") {
    // The shape rule in infer_own writes 1 at this place, so a value with another size there has
    // no form.
    if (cur.dims[2] != 1) fail_gen("uxMatMul: dimension 2 is not 1");
    const std::string w = g.constant(g.const_array(t, {1, cur.dims[1], 1, c.range(1, 4)}), "w");
    return g.node(op, {cur.name, w}, {});
  }
  // Reached only by an op that known() lists but no branch above handles.
  fail_gen("no form of op " + op);
}

// Has to be kept in step with OpMaker::make: an op missing here is turned away by generate() even
// if it has a form, and a name here without a form ends in a Fail during the build.
bool known(const std::string& op) {
  static const std::set<std::string> ops = {"Relu",
                                            "Sigmoid",
                                            "Tanh",
                                            "Exp",
                                            "Log",
                                            "Sqrt",
                                            "Abs",
                                            "Neg",
                                            "Floor",
                                            "Erf",
                                            "Reciprocal",
                                            "Softplus",
                                            "Sin",
                                            "Cos",
                                            "Atan",
                                            "Not",
                                            "BitwiseNot",
                                            "Identity",
                                            "Ceil",
                                            "Round",
                                            "Sign",
                                            "uxGelu",
                                            "uxMish",
                                            "Add",
                                            "Sub",
                                            "Mul",
                                            "Div",
                                            "Pow",
                                            "Equal",
                                            "Less",
                                            "Greater",
                                            "LessOrEqual",
                                            "GreaterOrEqual",
                                            "And",
                                            "Or",
                                            "Xor",
                                            "BitwiseAnd",
                                            "BitwiseOr",
                                            "BitwiseXor",
                                            "Mod",
                                            "ReduceMean",
                                            "ReduceSum",
                                            "ReduceMax",
                                            "ReduceMin",
                                            "ReduceL2",
                                            "ReduceL1",
                                            "ReduceProd",
                                            "HardSigmoid",
                                            "Elu",
                                            "LeakyRelu",
                                            "Dropout",
                                            "uxSwish",
                                            "uxSoftmaxV13",
                                            "uxDtypeCast",
                                            "PRelu",
                                            "Clip",
                                            "Cast",
                                            "Softmax",
                                            "LogSoftmax",
                                            "ArgMax",
                                            "ArgMin",
                                            "Transpose",
                                            "Reshape",
                                            "Flatten",
                                            "Squeeze",
                                            "Unsqueeze",
                                            "Expand",
                                            "Tile",
                                            "Slice",
                                            "Split",
                                            "Concat",
                                            "Sum",
                                            "Max",
                                            "Min",
                                            "Mean",
                                            "Where",
                                            "Gather",
                                            "GatherElements",
                                            "ScatterND",
                                            "Pad",
                                            "Conv",
                                            "ConvTranspose",
                                            "MaxPool",
                                            "AveragePool",
                                            "GlobalAveragePool",
                                            "GlobalMaxPool",
                                            "BatchNormalization",
                                            "InstanceNormalization",
                                            "LayerNormalization",
                                            "LpNormalization",
                                            "MatMul",
                                            "Gemm",
                                            "Einsum",
                                            "Resize",
                                            "SpaceToDepth",
                                            "DepthToSpace",
                                            "TopK",
                                            "CumSum",
                                            "ReverseSequence",
                                            "LSTM",
                                            "GRU",
                                            "uxMatMul"};
  return ops.count(op) > 0;
}

// Picks the lowest opset from 13 on that has the chain's ops: LayerNormalization came with 17 and
// the bitwise ops with 18. Taking the maximum makes the order of the ops irrelevant.
int64_t opset_for(const ChainSpec& chain, Choices& c) {
  int64_t opset = 13;
  for (const auto& op : chain.ops) {
    if (op == "LayerNormalization") opset = std::max<int64_t>(opset, 17);
    if (op.rfind("Bitwise", 0) == 0) opset = std::max<int64_t>(opset, 18);
  }
  // Now and then a chain that would do with 13 is built at 17, so the rules also see that version.
  if (opset == 13 && c.chance(0.1)) opset = 17;
  return opset;
}

// Builds the whole model: input, optional context before, the chain, optional context after, extra
// outputs, then declared output shapes. The chain must not be empty. `cur` is the value the next
// node reads. Throws Fail as soon as a node does not fit.
GenModel build(const ChainSpec& chain, Choices& c) {
  Gen g(c, opset_for(chain, c));
  OpMaker mk(g);
  const std::string& first = chain.ops.front();
  const auto [lo, hi] = rank_range(first);
  const int rank = static_cast<int>(c.range(lo, hi));
  // Mostly an element type every op of the chain takes.
  std::vector<DType> types = schema_types(first, g.opset);
  // Without this an int32 value could often start a chain whose second op takes only floats, and
  // the build would fail. The remaining draws keep the first op's full list, so such mixes still
  // occur.
  if (c.chance(0.85)) {
    std::vector<DType> common;
    for (DType t : types) {
      bool all = true;
      for (const auto& op : chain.ops) {
        const std::vector<DType> o = schema_types(op, g.opset);
        all = all && (op == "Cast" || std::find(o.begin(), o.end(), t) != o.end());
      }
      if (all) common.push_back(t);
    }
    // If no type suits every op, as when one of them turns floats into bool, the first op's list
    // stands.
    if (!common.empty()) types = common;
  }
  const DType t = pick_type(c, types);
  Val cur = g.input(t, random_shape(c, rank, first));
  // The graph input is kept apart from `cur`, which moves on, for the unrelated branch added near
  // the end.
  const Val x = cur;

  // Unrelated nodes before: the chain reads a node's output, not the graph input.
  if (c.chance(0.25)) {
    const std::string op = is_float(t) ? c.pick(kFloatContext) : "Identity";
    cur = g.node(op, {cur.name}, {})[0];
  }
  // Holds the chain's input at index 0 and one value for each step after it; the extra outputs and
  // readers below are drawn from this list.
  std::vector<Val> chain_vals = {cur};
  std::vector<std::string> spare_outputs;
  for (size_t i = 0; i < chain.ops.size(); ++i) {
    Step st;
    st.n_pre = !chain.n_pre_nodes.empty();
    // The row counts all producers, the current value among them, so 2 means one more. The list is
    // indexed by the op's position and must be as long as the chain when it is not empty.
    if (st.n_pre) st.extra = std::max(0, chain.n_pre_nodes[i] - 1);
    std::vector<Val> outs = mk.make(chain.ops[i], cur, st, nullptr);
    if (outs.empty()) fail_gen("no output");
    // Remembers the chain's input and the outputs of elements that join two producers. In
    // ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div this makes the input likely for Sub, and
    // the output of Sub likely for Div.
    if (st.n_pre && (i == 0 || st.extra > 0)) g.prefer.insert(i == 0 ? cur.name : outs[0].name);
    // The next element reads output 0, or the chain goes on from another output; a variadic
    // next op reads them all.
    size_t pick = 0;
    if (outs.size() > 1 && c.chance(0.2)) pick = c.below(static_cast<uint32_t>(outs.size()));
    const bool next_variadic = i + 1 < chain.ops.size() && (chain.ops[i + 1] == "Concat" || chain.ops[i + 1] == "Sum" ||
                                                            chain.ops[i + 1] == "Max" || chain.ops[i + 1] == "Min");
    // Handles two chain elements at once, for instance a Split followed by a Concat of its parts;
    // `i` is advanced past the second one below.
    if (outs.size() > 1 && next_variadic && c.chance(0.6)) {
      // Concat/Sum of every output (maybe reordered) continues the chain.
      std::vector<std::string> in;
      for (const Val& v : outs) in.push_back(v.name);
      bool same = true;
      for (const Val& v : outs) same = same && v.dims == outs[0].dims;
      const std::string& nop = chain.ops[i + 1];
      if (c.chance(0.2)) std::swap(in[0], in[1]);
      std::vector<onnx::AttributeProto> attrs;
      if (nop == "Concat") {
        int64_t axis = 0;
        // The node just added is the last in the list, so its axis is read from there. Concat then
        // mostly joins along the axis that was split, which restores the original value.
        for (const auto& a : g.g().node(g.g().node_size() - 1).attribute())
          if (a.name() == "axis") axis = a.i();
        attrs.push_back(attr_i("axis", c.chance(0.85) ? axis : rand_axis(c, outs[0].dims.size())));
      } else if (!same) {
        // Parts of different sizes cannot be added or compared element by element, so an uneven
        // Split before a Sum ends the attempt.
        fail_gen("variadic over outputs of different shapes");
      }
      cur = g.node(nop, in, attrs)[0];
      chain_vals.push_back(cur);
      ++i;
      continue;
    }
    for (size_t k = 0; k < outs.size(); ++k)
      if (k != pick && c.chance(0.3)) spare_outputs.push_back(outs[k].name);
    cur = outs[pick];
    chain_vals.push_back(cur);
  }

  std::vector<std::string> outputs;
  // Unrelated nodes after the chain.
  if (c.chance(0.4)) {
    if (is_float(cur.dtype) && c.chance(0.6)) {
      cur = g.node(c.pick(kFloatContext), {cur.name}, {})[0];
    } else if (is_float(cur.dtype)) {
      cur = g.node("Add", {cur.name, g.broadcast_const(cur.dtype, cur.dims)}, {})[0];
    } else {
      cur = g.node("Identity", {cur.name}, {})[0];
    }
  }
  // The end of the chain, or of the context after it, is a graph output in every model.
  outputs.push_back(cur.name);
  // An intermediate of the chain as a graph output; a second reader of one.
  if (chain_vals.size() > 2 && c.chance(0.12))
    outputs.push_back(chain_vals[1 + c.below(static_cast<uint32_t>(chain_vals.size() - 2))].name);
  // Any value but the last can get a second reader, including the chain's input. The reader's
  // output must be a graph output, or the node would be dead.
  if (chain_vals.size() > 1 && c.chance(0.12)) {
    const Val& v = chain_vals[c.below(static_cast<uint32_t>(chain_vals.size() - 1))];
    outputs.push_back(g.node(is_float(v.dtype) ? "Relu" : "Identity", {v.name}, {})[0].name);
  }
  // An unrelated branch from a graph input.
  if (c.chance(0.1) && is_float(x.dtype)) outputs.push_back(g.node("Sigmoid", {x.name}, {})[0].name);
  for (const auto& s : spare_outputs) outputs.push_back(s);

  std::set<std::string> seen;
  for (const std::string& o : outputs) {
    // The draws above can name the same value twice, while graph output names must be unique.
    if (!seen.insert(o).second) continue;
    const Val* v = g.find(o);
    auto* vi = g.g().add_output();
    vi->set_name(o);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(to_onnx(v->dtype));
    auto* s = tt->mutable_shape();
    for (int64_t d : v->dims) s->add_dim()->set_dim_value(d);
  }
  // Outputs of graph inputs with unknown dimensions: their declared shapes inferred.
  if (!g.feed_shapes.empty()) {
    // The shapes just written are static, but the inputs declare symbols. They are cleared and
    // inferred again, so the outputs say no more than the inputs allow.
    for (auto& o : *g.g().mutable_output()) o.mutable_type()->mutable_tensor_type()->clear_shape();
    // Inference runs on a copy and only the outputs are taken over, so the model does not carry
    // the inferred shapes of its intermediates.
    onnx::ModelProto inferred = g.m;
    std::string err;
    if (!onnx_infer_shapes(inferred, &err, true)) fail_gen("inference with unknown dimensions: " + err);
    *g.g().mutable_output() = inferred.graph().output();
  }
  // Comes last, because the Concat step above relies on the newest node standing at the end of the
  // list.
  if (c.chance(0.15)) reorder_nodes(g.g(), c);
  return {g.m, g.feed_shapes};
}

}  // namespace

namespace {

// The graph's nodes in a topological order: `pick` chooses among the nodes whose inputs are
// made (in list order) the one that comes next.
void topological_order(onnx::GraphProto& g, const std::function<int(const std::vector<int>& ready)>& pick_of) {
  const int n = g.node_size();
  std::map<std::string, int> producer;
  // Graph inputs and initializers get no producer entry, so reading them never holds a node back.
  for (int i = 0; i < n; ++i)
    for (const auto& o : g.node(i).output()) producer[o] = i;
  std::vector<std::set<int>> deps(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    for (const auto& in : g.node(i).input())
      if (auto it = producer.find(in); it != producer.end()) deps[static_cast<size_t>(i)].insert(it->second);
  std::vector<int> order;
  std::vector<bool> done(static_cast<size_t>(n), false);
  while (static_cast<int>(order.size()) < n) {
    // Filled in list order, so its last element is the ready node that stood latest in the graph.
    // As long as the graph has no cycle it is not empty while nodes remain; both callers count on
    // that.
    std::vector<int> ready;
    for (int i = 0; i < n; ++i) {
      if (done[static_cast<size_t>(i)]) continue;
      bool ok = true;
      for (int d : deps[static_cast<size_t>(i)]) ok = ok && done[static_cast<size_t>(d)];
      if (ok) ready.push_back(i);
    }
    // The callback returns a node index taken from `ready`, not a position in it.
    const int pick = pick_of(ready);
    done[static_cast<size_t>(pick)] = true;
    order.push_back(pick);
  }
  // The new list is built from copies and then replaces the old one, since the nodes are still
  // read in their old order while it is filled.
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (int i : order) *nodes.Add() = g.node(i);
  *g.mutable_node() = nodes;
}

}  // namespace

// Picks at random among the ready nodes. Where just one is ready no choice is used up, so a
// straight chain costs nothing from the stream.
void reorder_nodes(onnx::GraphProto& g, Choices& c) {
  topological_order(g,
                    [&](const std::vector<int>& ready) { return ready[c.below(static_cast<uint32_t>(ready.size()))]; });
}

// Takes the ready node that stands last in the list, without any random choice. Two independent
// chains listed a0, a1, b0, b1 come out as b0, b1, a0, a1.
void latest_ready_order(onnx::GraphProto& g) {
  topological_order(g, [](const std::vector<int>& ready) { return ready.back(); });
}

bool knows_op(const std::string& op) { return known(op); }

// Returns a copy of the model with the shapes of the named inputs replaced and the output shapes
// inferred to match, or nothing when inference fails or leaves an output without a shape. The
// model passed in is not changed.
std::optional<onnx::ModelProto> model_at(const onnx::ModelProto& model, const ShapeSet& shapes) {
  onnx::ModelProto m = model;
  auto& g = *m.mutable_graph();
  for (auto& in : *g.mutable_input()) {
    const auto it = shapes.find(in.name());
    // An input that the set does not name keeps its declared shape.
    if (it == shapes.end()) continue;
    auto* s = in.mutable_type()->mutable_tensor_type()->mutable_shape();
    s->clear_dim();
    for (const int64_t d : it->second) s->add_dim()->set_dim_value(d);
  }
  // Recorded shapes of intermediates and outputs belong to the old input sizes and would
  // contradict the new ones during inference.
  g.clear_value_info();
  for (auto& o : *g.mutable_output()) o.mutable_type()->mutable_tensor_type()->clear_shape();
  // The inferred copy only lends its outputs, so the returned model has no shapes for its
  // intermediates. A caller that needs them has to infer again, as two_shape_sets does.
  onnx::ModelProto inferred = m;
  if (!onnx_infer_shapes(inferred, nullptr, true)) return std::nullopt;
  *g.mutable_output() = inferred.graph().output();
  for (const auto& o : g.output())
    if (!o.type().tensor_type().has_shape()) return std::nullopt;
  return m;
}

// Varies one axis of one input and returns the model declared at the larger size, with both sets.
// Returns nothing when no axis can vary, the input is too big, or either size fails inference or
// leaves a value empty.
std::optional<GenModel> two_shape_sets(const GenModel& gm, Choices& c) {
  const auto& g = gm.model.graph();
  std::set<std::string> inits;
  for (const auto& t : g.initializer()) inits.insert(t.name());
  // Every fed input's size in the model as generated.
  ShapeSet sizes;
  std::vector<std::string> ranked;
  for (const auto& in : g.input()) {
    // An initializer may also be listed among the graph inputs; it has its data already and is not
    // fed.
    if (inits.count(in.name())) continue;
    Shape shape;
    // For an input with an unknown dimension the size used during generation is the only number
    // there is. Other inputs must be declared with numbers.
    if (const auto it = gm.feed_shapes.find(in.name()); it != gm.feed_shapes.end()) {
      shape = it->second;
    } else {
      for (const auto& d : in.type().tensor_type().shape().dim()) {
        if (!d.has_dim_value()) return std::nullopt;
        shape.push_back(d.dim_value());
      }
    }
    // A scalar has no axis to change, but its entry in `sizes` is still needed, because the sets
    // name each fed input.
    if (!shape.empty()) ranked.push_back(in.name());
    sizes[in.name()] = shape;
  }
  if (ranked.empty()) return std::nullopt;
  const std::string& name = c.pick(ranked);
  const size_t axis = c.below(static_cast<uint32_t>(sizes[name].size()));
  const int64_t v = sizes[name][axis];
  // For a size of 4 the candidates are 8, 5, 3 and 1; for a size of 1 they are 2, 2, 3 and 2, as
  // there is nothing smaller to go to.
  const std::vector<int64_t> others = {2 * v, v + 1, v > 1 ? v - 1 : 3, v > 1 ? 1 : 2};
  const int64_t w = c.pick(others);
  if (w == v || w < 1) return std::nullopt;
  ShapeSet large = sizes, small = sizes;
  // Whichever way the size moved, the larger one is what the model declares, and the two sets
  // differ in this one axis.
  large[name][axis] = std::max(v, w);
  small[name][axis] = std::min(v, w);
  // A model of a million input elements and more runs twice as long with a second set, past
  // a worker's time: it is fuzzed with one.
  int64_t elements = 0;
  for (const auto& [n, shape] : large)
    elements += std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
  // The limit is 1048576 elements, summed over all fed inputs at the larger size.
  if (elements >= (int64_t{1} << 20)) return std::nullopt;
  // Fails for many draws, for example when the changed axis no longer broadcasts with a constant
  // or breaks a fixed Reshape target.
  std::optional<onnx::ModelProto> declared = model_at(gm.model, large);
  std::optional<onnx::ModelProto> smaller = model_at(gm.model, small);
  // The second inference fills in the intermediates that model_at leaves out; the search for empty
  // values below needs them.
  if (!declared || !smaller || !onnx_infer_shapes(*smaller, nullptr, true)) return std::nullopt;
  // A set that empties a value (a slice of its one element, or one that a start counted from
  // the end leaves empty at the larger length) is none a build is given.
  onnx::ModelProto larger = *declared;
  if (!onnx_infer_shapes(larger, nullptr, true)) return std::nullopt;
  for (const onnx::ModelProto* set : {&larger, &*smaller})
    for (const auto* list : {&set->graph().value_info(), &set->graph().output()})
      for (const auto& v : *list)
        for (const auto& d : v.type().tensor_type().shape().dim())
          if (d.has_dim_value() && d.dim_value() == 0) return std::nullopt;
  // The feed shapes stay empty because the declared model has numbers alone. The larger set comes
  // first and is the one the model declares.
  return GenModel{std::move(*declared), {}, {large, small}};
}

// Returns a model, or nothing with the reason in `why`, which may be null. Exceptions derived from
// std::exception do not leave this function, so a caller can simply try again with other choices.
std::optional<GenModel> generate(const ChainSpec& chain, Choices& c, std::string* why) {
  for (const auto& op : chain.ops)
    if (!known(op)) {
      // Unknown ops are refused before the first draw, so no choices are used up on a chain that
      // cannot be built.
      if (why) *why = "the generator has no form of op " + op;
      return std::nullopt;
    }
  try {
    return build(chain, c);
  } catch (const Fail& e) {
    // Fail derives from std::runtime_error, so it has to be caught before the general handler. Its
    // text is passed on as it is, while other exceptions get a prefix that tells an error in the
    // generator from a draw that did not fit.
    if (why) *why = e.what();
  } catch (const std::exception& e) {
    if (why) *why = std::string("generator error: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace vexa::fuzz
