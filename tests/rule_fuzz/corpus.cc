/*
 * Reads ONNX models with their text rows from a directory and makes random variants of them.
 * load_corpus pairs each model with the .rows file of the same stem. mutate_case copies one case,
 * infers the types of its values, applies a few tweaks drawn through Choices and infers the types
 * again for the outputs. The tweaks report whether they applied, which decides how many more are
 * tried. Feed shapes travel with the model, so a tweak that changes an input's extents must keep
 * them in step.
 */
#include "corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/dtype.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa::fuzz {

namespace fs = std::filesystem;

std::vector<CorpusCase> load_corpus(const std::string& dir) {
  std::vector<CorpusCase> out;
  // A missing directory gives an empty corpus; directory_iterator would throw on it.
  if (dir.empty() || !fs::is_directory(dir)) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".onnx") files.push_back(e.path());
  // Directory order is unspecified; sorting gives the cases the same order on every run.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    CorpusCase c;
    c.name = f.stem().string();
    std::ifstream in(f, std::ios::binary);
    // A file that does not parse as a model is skipped without a message.
    if (!c.model.ParseFromIstream(&in)) continue;
    // For net.onnx this is net.rows. If it does not exist, the loop below reads nothing and the
    // case is dropped for having no rows.
    fs::path rows = f;
    rows.replace_extension(".rows");
    std::ifstream r(rows);
    std::string line;
    while (std::getline(r, line)) {
      // "feed x 1 3 8 8" sets the shape of x to {1, 3, 8, 8}; a name with no numbers after it gets
      // the empty shape of a scalar. A later line for the same name replaces the earlier one.
      if (line.rfind("feed ", 0) == 0) {
        std::stringstream ss(line.substr(5));
        std::string name;
        ss >> name;
        Shape s;
        int64_t d;
        while (ss >> d) s.push_back(d);
        c.feed_shapes[name] = s;
      } else if (line.rfind("passes", 0) == 0) {
        // The words after "passes" become the list; a second such line replaces the first.
        std::stringstream ss(line.substr(6));
        std::vector<std::string> keys;
        std::string k;
        while (ss >> k) keys.push_back(k);
        c.passes = keys;
      } else if (!line.empty()) {
        // Any other line that is not empty is kept word for word.
        c.rows.push_back(line);
      }
    }
    if (!c.rows.empty()) out.push_back(std::move(c));
  }
  return out;
}

namespace {

onnx::TypeProto tensor_type(int32_t elem, const std::vector<int64_t>& dims) {
  onnx::TypeProto t;
  t.mutable_tensor_type()->set_elem_type(elem);
  auto* s = t.mutable_tensor_type()->mutable_shape();
  for (int64_t d : dims) s->add_dim()->set_dim_value(d);
  return t;
}

// The types ONNX infers for every value of `m` (non-strict: the system's own ops type nothing).
std::map<std::string, onnx::TypeProto> infer_types(const onnx::ModelProto& m) {
  onnx::ModelProto typed = m;
  // Value infos stored in the model may describe it as it was before a tweak, so the inference
  // starts without them. The copy keeps `m` as it is.
  typed.mutable_graph()->clear_value_info();
  std::map<std::string, onnx::TypeProto> out;
  // A failed inference gives an empty map, which the callers read as "type unknown".
  if (!onnx_infer_shapes(typed, nullptr, true)) return out;
  for (const auto& v : typed.graph().input()) out[v.name()] = v.type();
  for (const auto& v : typed.graph().value_info()) out[v.name()] = v.type();
  for (const auto& v : typed.graph().output()) out[v.name()] = v.type();
  return out;
}

// Returns -1 for an unknown value or shape, and 0 for a scalar. The tweaks ask for a rank above 0,
// so both cases are turned away there.
int rank_of(const std::map<std::string, onnx::TypeProto>& types, const std::string& name) {
  auto it = types.find(name);
  if (it == types.end() || !it->second.tensor_type().has_shape()) return -1;
  return it->second.tensor_type().shape().dim_size();
}

bool attribute_tweak(onnx::ModelProto& m, Choices& c, const std::map<std::string, onnx::TypeProto>& types) {
  auto& g = *m.mutable_graph();
  // Pairs of node and attribute, so a node with many attributes is drawn more often than one with
  // few.
  std::vector<std::pair<int, int>> cand;
  for (int i = 0; i < g.node_size(); ++i)
    for (int k = 0; k < g.node(i).attribute_size(); ++k) cand.emplace_back(i, k);
  if (cand.empty()) return false;
  const auto [ni, ai] = c.pick(cand);
  onnx::NodeProto& n = *g.mutable_node(ni);
  onnx::AttributeProto& a = *n.mutable_attribute(ai);
  // Copied before the change, because Spread looks for the other nodes that still hold this value.
  const onnx::AttributeProto old = a;
  // Often the same change on every node of the op type that had the same value: models
  // repeat their structure (both means of a normalisation keep their axes or drop them).
  const bool coherent = c.chance(0.5);
  struct Spread {
    onnx::ModelProto& m;
    const onnx::NodeProto& n;
    const onnx::AttributeProto& old;
    onnx::AttributeProto& now;
    bool on;
    // Runs on whichever return leaves the function, so the branches below need not spread their
    // change themselves. The serialised bytes include the attribute's name, so only an attribute
    // equal in name, type and value is overwritten. After a return without a change, old and new
    // are the same and nothing is altered.
    ~Spread() {
      if (!on) return;
      for (auto& other : *m.mutable_graph()->mutable_node())
        if (other.op_type() == n.op_type())
          for (auto& b : *other.mutable_attribute())
            if (&b != &now && b.SerializeAsString() == old.SerializeAsString()) b = now;
    }
  } spread{m, n, old, a, coherent};
  const int r = n.input_size() > 0 ? rank_of(types, n.input(0)) : -1;
  const std::string& name = a.name();
  if (a.type() == onnx::AttributeProto::INT) {
    // Flags flip between 0 and 1. An axis is half the time respelt from the other end, so with
    // rank 4 axis 1 becomes 1 - 4 = -3 and -1 becomes 3, the same axis; otherwise it is drawn
    // anew. A group count becomes 1 or doubles, and other integers move by one.
    if (name == "keepdims" || name == "ceil_mode" || name == "count_include_pad" || name == "transA" ||
        name == "transB" || name == "exclusive" || name == "reverse" || name == "largest" ||
        name == "select_last_index" || name == "fmod" || name == "linear_before_reset")
      a.set_i(1 - a.i());
    else if (name == "axis" && r > 0)
      a.set_i(c.chance(0.5) ? a.i() - r * (a.i() >= 0 ? 1 : -1) : c.range(-r, r - 1));
    else if (name == "group")
      a.set_i(c.chance(0.5) ? 1 : a.i() * 2);
    else
      a.set_i(a.i() + (c.chance(0.5) ? 1 : -1));
    return true;
  }
  if (a.type() == onnx::AttributeProto::INTS && a.ints_size() > 0) {
    const int k = static_cast<int>(c.below(static_cast<uint32_t>(a.ints_size())));
    if (name == "perm") {
      std::vector<int64_t> p(a.ints().begin(), a.ints().end());
      // A Fisher-Yates shuffle, so the result is still a permutation; an independent draw per
      // entry could repeat an axis. It may also come out unchanged.
      for (size_t j = p.size(); j > 1; --j) std::swap(p[j - 1], p[c.below(static_cast<uint32_t>(j))]);
      a.clear_ints();
      for (int64_t x : p) a.add_ints(x);
    } else if (name == "strides" || name == "dilations") {
      a.set_ints(k, c.chance(0.7) ? 2 : 3);
    } else if (name == "pads") {
      a.set_ints(k, a.ints(k) + 1);
    } else if (name == "axes" && r > 0) {
      // The same axis counted from the other end: with rank 4, 2 becomes -2 and -1 becomes 3.
      a.set_ints(k, a.ints(k) >= 0 ? a.ints(k) - r : a.ints(k) + r);
    } else if (name == "kernel_shape") {
      // A Conv's kernel_shape has to agree with the extents of its weight. Returning false lets
      // mutate_case draw another tweak.
      return false;
    } else {
      a.set_ints(k, a.ints(k) + (c.chance(0.5) ? 1 : -1));
    }
    return true;
  }
  if (a.type() == onnx::AttributeProto::STRING) {
    // The values are listed by attribute name and not by operator. "mode" covers Resize, Pad and
    // DepthToSpace together, so a node can draw a value that its operator does not define.
    static const std::map<std::string, std::vector<std::string>> values = {
        {"auto_pad", {"NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"}},
        {"mode", {"nearest", "linear", "cubic", "constant", "reflect", "edge", "DCR", "CRD"}},
        {"coordinate_transformation_mode",
         {"half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel", "tf_half_pixel_for_nearest"}},
        {"nearest_mode", {"floor", "ceil", "round_prefer_floor", "round_prefer_ceil"}},
        {"direction", {"forward", "reverse", "bidirectional"}},
    };
    auto it = values.find(name);
    if (it == values.end()) return false;
    a.set_s(c.pick(it->second));
    return true;
  }
  if (a.type() == onnx::AttributeProto::FLOAT) {
    a.set_f(c.chance(0.5) ? a.f() * 2 : 0.5f);
    return true;
  }
  // Tensors, graphs, lists of floats or strings and empty integer lists are left as they are.
  return false;
}

bool int_const_tweak(onnx::ModelProto& m, Choices& c) {
  auto& g = *m.mutable_graph();
  std::vector<int> cand;
  for (int i = 0; i < g.initializer_size(); ++i) {
    const auto& t = g.initializer(i);
    if ((t.data_type() == onnx::TensorProto::INT64 || t.data_type() == onnx::TensorProto::INT32)) {
      // A scalar has no dims and counts as 1. An extent of zero makes the product 0 and rules the
      // constant out, so there is an element to pick below. The limit of 8 keeps to small
      // constants, the size of shapes, axes and pads.
      int64_t n = 1;
      for (int64_t d : t.dims()) n *= d;
      if (n >= 1 && n <= 8) cand.push_back(i);
    }
  }
  if (cand.empty()) return false;
  onnx::TensorProto& t = *g.mutable_initializer(c.pick(cand));
  // Doubles serve both integer types with one piece of code; the stored type is put back at the
  // end.
  Array a = to_array(t).astype(DType::float64).copy();
  auto v = a.mutable_values<double>();
  const size_t k = c.below(static_cast<uint32_t>(v.size()));
  // An entry of 64 becomes -64, 65, 63 or -1, and an entry of 0 or below becomes 1 in the last
  // case. In a Reshape's shape, -1 asks for the extent to be inferred.
  switch (c.below(4)) {
    case 0: v[k] = -v[k]; break;
    case 1: v[k] += 1; break;
    case 2: v[k] -= 1; break;
    default: v[k] = v[k] > 0 ? -1 : 1; break;
  }
  // Nodes refer to the initializer by name, so the new proto has to carry the old one.
  const std::string name = t.name();
  t = to_tensor_proto(a.astype(dtype_from_onnx(t.data_type())), name);
  return true;
}

bool float_const_tweak(onnx::ModelProto& m, Choices& c) {
  auto& g = *m.mutable_graph();
  std::vector<int> cand;
  for (int i = 0; i < g.initializer_size(); ++i) {
    const int32_t dt = g.initializer(i).data_type();
    if (dt == onnx::TensorProto::FLOAT || dt == onnx::TensorProto::FLOAT16) cand.push_back(i);
  }
  if (cand.empty()) return false;
  onnx::TensorProto& t = *g.mutable_initializer(c.pick(cand));
  Array a = to_array(t);
  const std::string name = t.name();
  // Only the rank changes here: with three axes drawn, a {1} constant becomes {1, 1, 1} with the
  // same value. No axes make it a scalar.
  if (a.size() == 1 && c.chance(0.6)) {
    // a one-element constant of another rank
    Shape s(static_cast<size_t>(c.range(0, 4)), 1);
    Array b = a.astype(DType::float64).copy().reshape(s);
    t = to_tensor_proto(b.astype(a.dtype()), name);
    return true;
  }
  Array b = a.astype(DType::float64).copy();
  static const std::vector<double> special = {0, 1, 2, 0.5, -1, 6, 1e-5};
  const double s = c.pick(special);
  const bool all = c.chance(0.5);
  // Either the whole constant takes the special value or each element is scaled by a factor of its
  // own, which leaves zeros at zero.
  for (double& x : b.mutable_values<double>()) x = all ? s : x * c.real(0.5, 1.5);
  t = to_tensor_proto(b.astype(a.dtype()), name);
  return true;
}

// Graph outputs are left out, so that a value is not declared as an output twice. An empty name
// marks an optional output that the node does not produce.
std::vector<std::string> intermediates(const onnx::GraphProto& g) {
  std::set<std::string> outs;
  for (const auto& o : g.output()) outs.insert(o.name());
  std::vector<std::string> v;
  for (const auto& n : g.node())
    for (const auto& o : n.output())
      if (!o.empty() && !outs.count(o)) v.push_back(o);
  return v;
}

void retype(onnx::ValueInfoProto& v, int32_t from, int32_t to) {
  if (v.type().tensor_type().elem_type() == from) v.mutable_type()->mutable_tensor_type()->set_elem_type(to);
}

// Every float32 tensor of the model made float16.
bool float16_twin(onnx::ModelProto& m) {
  auto& g = *m.mutable_graph();
  bool any = false;
  // Initializers, graph inputs and outputs and the targets of Cast change together, since most
  // ONNX operators want their operands in one type. Value infos are not touched because
  // mutate_case drops them.
  for (auto& t : *g.mutable_initializer())
    if (t.data_type() == onnx::TensorProto::FLOAT) {
      const std::string name = t.name();
      t = to_tensor_proto(to_array(t).astype(DType::float16), name);
      any = true;
    }
  for (auto& v : *g.mutable_input()) retype(v, onnx::TensorProto::FLOAT, onnx::TensorProto::FLOAT16);
  for (auto& v : *g.mutable_output()) retype(v, onnx::TensorProto::FLOAT, onnx::TensorProto::FLOAT16);
  for (auto& n : *g.mutable_node())
    for (auto& a : *n.mutable_attribute())
      if (a.name() == "to" && a.i() == onnx::TensorProto::FLOAT) a.set_i(onnx::TensorProto::FLOAT16);
  return any || g.input_size() > 0;
}

}  // namespace

std::optional<GenModel> mutate_case(const CorpusCase& cc, Choices& c, std::string* why) {
  // Works on copies, so the corpus case can be mutated again.
  GenModel out{cc.model, cc.feed_shapes};
  onnx::ModelProto& m = out.model;
  auto& g = *m.mutable_graph();
  // Inferred once, before the tweaks. Names that a tweak adds are not in this map, which is why
  // the cases below check each lookup.
  const std::map<std::string, onnx::TypeProto> types = infer_types(m);
  const int n = static_cast<int>(c.range(1, 3));
  int done = 0;
  // A tweak that does not apply uses up a try, so the loop ends even if nothing fits: with n = 2
  // there are at most six tries. The mutant may then hold fewer than n changes, or none.
  for (int k = 0; k < n * 3 && done < n; ++k) {
    bool ok = false;
    switch (c.below(12)) {
      case 0:
      case 1:
      case 2: ok = attribute_tweak(m, c, types); break;
      case 3: ok = int_const_tweak(m, c); break;
      case 4: ok = float_const_tweak(m, c); break;
      // An intermediate value also becomes a graph output, so a rewrite can no longer drop it
      // unseen.
      case 5: {
        const auto v = intermediates(g);
        if (v.empty()) break;
        const std::string o = c.pick(v);
        auto it = types.find(o);
        if (it == types.end()) break;
        auto* vi = g.add_output();
        vi->set_name(o);
        *vi->mutable_type() = it->second;
        ok = true;
        break;
      }
      // An intermediate value gets a second reader, an Identity whose result is a new graph
      // output. The try number k keeps the names apart when this is drawn twice.
      case 6: {
        const auto v = intermediates(g);
        if (v.empty()) break;
        const std::string o = c.pick(v);
        auto it = types.find(o);
        if (it == types.end()) break;
        onnx::NodeProto* r = g.add_node();
        r->set_op_type("Identity");
        r->set_name("fuzz_reader_" + std::to_string(k));
        r->add_input(o);
        r->add_output("fuzz_read_" + std::to_string(k));
        auto* vi = g.add_output();
        vi->set_name(r->output(0));
        *vi->mutable_type() = it->second;
        ok = true;
        break;
      }
      case 7:
        reorder_nodes(g, c);
        ok = g.node_size() > 1;
        break;
      case 8: ok = float16_twin(m); break;
      case 9: {
        if (g.input_size() == 0) break;
        auto& in = *g.mutable_input(static_cast<int>(c.below(static_cast<uint32_t>(g.input_size()))));
        static const std::vector<int32_t> to = {onnx::TensorProto::INT32, onnx::TensorProto::INT64,
                                                onnx::TensorProto::INT8, onnx::TensorProto::BOOL,
                                                onnx::TensorProto::FLOAT16};
        // Only the declared type of the input changes; the nodes that read it stay as they are.
        in.mutable_type()->mutable_tensor_type()->set_elem_type(c.pick(to));
        ok = true;
        break;
      }
      case 10: {
        // An extent of an input takes the size of another (batch = channels).
        if (g.input_size() == 0) break;
        auto& in = *g.mutable_input(static_cast<int>(c.below(static_cast<uint32_t>(g.input_size()))));
        auto* s = in.mutable_type()->mutable_tensor_type()->mutable_shape();
        if (s->dim_size() < 2) break;
        // The first axis is favoured. Copying axis 1 to axis 0 turns {1, 3, 8, 8} into {3, 3, 8,
        // 8}.
        const int to = c.chance(0.6) ? 0 : static_cast<int>(c.below(static_cast<uint32_t>(s->dim_size())));
        const int from = static_cast<int>(c.below(static_cast<uint32_t>(s->dim_size())));
        // Symbolic or equal extents, which includes an axis paired with itself, would leave
        // nothing changed, so the try does not count.
        if (!s->dim(to).has_dim_value() || !s->dim(from).has_dim_value() ||
            s->dim(to).dim_value() == s->dim(from).dim_value())
          break;
        s->mutable_dim(to)->set_dim_value(s->dim(from).dim_value());
        // The recorded feed shape describes the old extents and would contradict the new
        // declaration.
        out.feed_shapes.erase(in.name());
        ok = true;
        break;
      }
      // A known extent becomes symbolic while the feed keeps its size: {1, 3, 8, 8} may be
      // declared as {1, 3, fuzz_d2, 8} and still be fed as {1, 3, 8, 8}.
      default: {
        if (g.input_size() == 0) break;
        auto& in = *g.mutable_input(static_cast<int>(c.below(static_cast<uint32_t>(g.input_size()))));
        auto* s = in.mutable_type()->mutable_tensor_type()->mutable_shape();
        if (s->dim_size() == 0) break;
        Shape actual;
        for (const auto& d : s->dim()) actual.push_back(d.has_dim_value() ? d.dim_value() : -1);
        // The feed shape has to be concrete, so an input that already has an unknown extent is
        // passed over.
        if (std::count(actual.begin(), actual.end(), -1) > 0) break;
        const int d = static_cast<int>(c.below(static_cast<uint32_t>(s->dim_size())));
        s->mutable_dim(d)->set_dim_param("fuzz_d" + std::to_string(d));
        out.feed_shapes[in.name()] = actual;
        ok = true;
        break;
      }
    }
    done += ok;
  }
  // Types afresh: the value infos dropped, the outputs inferred where ONNX can.
  g.clear_value_info();
  const std::map<std::string, onnx::TypeProto> now = infer_types(m);
  // An inferred type replaces the declared one. Where inference finds none, a value known before
  // the tweaks keeps the type it has, while an output that was not typed then, such as that of an
  // added Identity, makes the whole mutant be rejected.
  for (auto& o : *g.mutable_output()) {
    auto it = now.find(o.name());
    if (it != now.end() && it->second.tensor_type().elem_type() != 0) {
      *o.mutable_type() = it->second;
    } else if (!types.count(o.name())) {
      // The reason is optional: `why` may be null.
      if (why) *why = "mutant: an output is not typed";
      return std::nullopt;
    }
  }
  (void)tensor_type;
  return out;
}

}  // namespace vexa::fuzz
