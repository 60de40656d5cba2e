// Reshape propagation across a Concat or Split: the axis op is made to work on a common
// reshaped form of its branches, chosen among forms taken from the far sides of the
// Reshapes around it by how many time-costing Reshapes the rewrite leaves; the branches'
// Reshapes are then removed, merged or inserted, constants reshaped, and a Gather keeps the
// element order where the regrouping of the axis changes it.
#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/ranges.h>

#include "support/error.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/gather_gen.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa::rules {

namespace {

// Python's floor division; 0 for a zero divisor.
int64_t floor_div(int64_t a, int64_t b) {
  // A fully known template with a 0 extent makes the divisor 0, and the 0 returned here then goes
  // into the open extent instead of the division trapping.
  if (b == 0) return 0;
  int64_t q = a / b;
  // C++ division truncates toward zero, so a remainder with operands of unlike sign needs one step
  // down: -7 / 2 gives q = -3 and becomes -4.
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t product(const Shape& s) {
  // Starting at 1 gives an empty shape the one element a scalar holds.
  int64_t p = 1;
  for (int64_t d : s) p *= d;
  return p;
}

// The template with every open extent but the first filled as the element count of `other`
// requires (the first open extent only).
ShapeTemplate filled_from(const ShapeTemplate& t, const ShapeTemplate& other) {
  // An open extent of the other template counts as 1 in the total, so the result is meaningful
  // when that template is fully known. For "?,4" against "2,3,4" the total is 24, the known part
  // 4, and the open extent becomes 6.
  int64_t known = 1, total = 1;
  for (const auto& d : t.dims)
    if (d) known *= *d;
  for (const auto& d : other.dims) total *= d.value_or(1);
  ShapeTemplate r = t;
  for (auto& d : r.dims)
    if (!d) {
      d = floor_div(total, known);
      break;
    }
  return r;
}

DimList to_dim_list(const ShapeTemplate& t) {
  DimList out;
  for (const auto& d : t.dims) out.emplace_back(d);
  return out;
}

// A Reshape that reads `tensor` as its data.
bool reshapes(const onnx::NodeProto& n, const std::string& tensor) {
  // A Reshape may also read a tensor as its target, which is input 1, so being a reader of the
  // tensor is not enough and input 0 is compared by name.
  return n.op_type() == "Reshape" && n.input_size() > 0 && n.input(0) == tensor;
}

}  // namespace

// ---- shape templates and tags ---------------------------------------------------------

ShapeTemplate ShapeTemplate::parse(std::string_view text) {
  ShapeTemplate t;
  size_t start = 0;
  while (true) {
    // Without a further comma, find gives npos and the minimum turns it into the end of the text,
    // which marks the last piece.
    const size_t end = std::min(text.find(',', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    // The question mark is compared before blanks are trimmed, so " ?" takes the number path and
    // fails there, while " 4 " is read as 4.
    if (piece == "?") {
      t.dims.emplace_back();
    } else {
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      // std::from_chars accepts a minus sign but no leading plus, so the plus is dropped by hand.
      if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
      int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // The pointer has to reach the end of the piece, otherwise "4x" would pass as 4. Empty
      // pieces fail too, so an empty text and a trailing comma as in "2," are both rejected.
      if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size())
        fail("invalid extent '{}' in the shape '{}'", std::string(text.substr(start, end - start)), std::string(text));
      t.dims.emplace_back(v);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return t;
}

ShapeTemplate ShapeTemplate::of(const Shape& shape) {
  ShapeTemplate t;
  for (int64_t d : shape) t.dims.emplace_back(d);
  return t;
}

ShapeTemplate ShapeTemplate::open_at(const Shape& shape, size_t axis) {
  ShapeTemplate t = of(shape);
  // The at() call throws for an axis outside the shape, so a rank-0 shape has no open form.
  t.dims.at(axis).reset();
  return t;
}

std::string ShapeTemplate::str() const {
  // The text reads back through parse, except for a template without extents, whose empty text
  // parse rejects.
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ',';
    s += dims[i] ? std::to_string(*dims[i]) : "?";
  }
  return s;
}

std::optional<size_t> ShapeTemplate::open_axis() const {
  for (size_t i = 0; i < dims.size(); ++i)
    if (!dims[i]) return i;
  return std::nullopt;
}

ProcessTag ProcessTag::parse(std::string_view text) {
  if (text == "const") return {.kind = Kind::const_input};
  if (text == "insert_rs") return {.kind = Kind::insert_rs};
  if (text == "merge_rs") return {.kind = Kind::merge_rs};
  // The rest after the six characters of the prefix is the tensor name, taken unchanged, so a name
  // containing colons survives the round trip through str.
  if (text.substr(0, 6) == "mount:") return {.kind = Kind::mount, .mount = std::string(text.substr(6))};
  fail("unknown process type '{}'", std::string(text));
}

std::string ProcessTag::str() const {
  switch (kind) {
    case Kind::const_input: return "const";
    case Kind::insert_rs: return "insert_rs";
    case Kind::merge_rs: return "merge_rs";
    case Kind::mount: break;
  }
  return "mount:" + mount;
}

Shape fill_undifined_shape(const Shape& src, const ShapeTemplate& shape) {
  // The open extent is the element count divided by the known extents: {2,3,4} in the form "?,4"
  // gives 24 / 4 = 6, hence {6,4}. The division rounds down, so {5,3} gives {3,4} with 12 elements
  // instead of 15. Callers have to compare the products before they rely on the result, as
  // choose_form and new_shape_of do.
  int64_t known = 1;
  for (const auto& d : shape.dims)
    if (d) known *= *d;
  const int64_t open = floor_div(product(src), known);
  Shape out;
  for (const auto& d : shape.dims) out.push_back(d.value_or(open));
  return out;
}

bool _is_same_shape(const Shape& shape, const ShapeTemplate& shape_str) {
  if (shape.size() != shape_str.dims.size()) return false;
  // The open extent is matched by any value, so a match says nothing about element counts. A
  // template without one is a caller's error and fails loudly, but this is reached after the rank
  // test, so a shape of another rank returns false first.
  const std::optional<size_t> open = shape_str.open_axis();
  if (!open) fail("the shape '{}' has no open extent", shape_str.str());
  for (size_t i = 0; i < shape.size(); ++i)
    if (i != *open && shape_str.dims[i] != shape[i]) return false;
  return true;
}

bool _is_bypass_shape(const IRGraph& ir, const ShapeTemplate& in, const ShapeTemplate& out) {
  // With both sides open there is no element count to derive either extent from, so the answer is
  // the cautious one: no bypass. Otherwise the open side is filled from the closed one before the
  // two are compared.
  if (in.has_open() && out.has_open()) return false;
  const ShapeTemplate i = in.has_open() ? filled_from(in, out) : in;
  const ShapeTemplate o = out.has_open() ? filled_from(out, i) : out;
  return reshape_is_bypass(ir, to_dim_list(i), to_dim_list(o));
}

// ---- branch classification ------------------------------------------------------------

ProcessTypes _get_process_type(const IRGraph& ir, const onnx::NodeProto& nod, const ShapeTemplate& shape_str,
                               bool before) {
  ProcessTypes r;
  // Every Reshape found beside the axis op is entered as an origin one, and those the form makes
  // needless or newly necessary as removed or inserted. Each count has a bypass twin for Reshapes
  // that reshape_is_bypass reports as such, since these are left out of the time cost.
  ReshapeCounts& c = r.counts;
  const bool is_split = nod.op_type() == "Split";
  // Unknown shapes match nothing and are no bypass.
  const auto bypass = [&](const std::optional<Shape>& a, const std::optional<Shape>& b) {
    return a && b && _is_bypass_shape(ir, ShapeTemplate::of(*a), ShapeTemplate::of(*b));
  };
  const auto bypass_to = [&](const std::optional<Shape>& a) {
    return a && _is_bypass_shape(ir, ShapeTemplate::of(*a), shape_str);
  };
  const auto bypass_from = [&](const std::optional<Shape>& b) {
    return b && _is_bypass_shape(ir, shape_str, ShapeTemplate::of(*b));
  };
  // An unknown shape gives false here, so a tensor without a shape is never mounted.
  const auto same = [&](const std::optional<Shape>& a) { return a && _is_same_shape(*a, shape_str); };
  const auto insert = [&](std::vector<ProcessTag>& tags, bool new_shape_bypass) {
    tags.push_back({.kind = ProcessTag::Kind::insert_rs});
    ++c.ins_rs_num;
    c.ins_rs_bypass_num += new_shape_bypass;
  };

  // Each input gets the first treatment that fits: reshape a constant, read a sibling Reshape's
  // result, read the data of the Reshape before it, retarget that Reshape, or insert a new one.
  // The tags are pushed in input order because rewrite_inputs looks them up by index.
  for (int idx = 0; idx < nod.input_size(); ++idx) {
    const std::string& in = nod.input(idx);
    const std::optional<Shape> in_shape = known_dims(ir, in);
    const bool new_shape_bypass = bypass_to(in_shape);
    // The Split's lengths get no tag, and rewrite_inputs handles them before it looks one up. The
    // data at index 0 keep their place in the tag list.
    if (is_split && idx == 1) continue;
    if (ir.is_const(in)) {
      r.in_p_type.push_back({.kind = ProcessTag::Kind::const_input});
      continue;
    }
    // The Gather then works on the data in their old shape, so a Reshape has to stand between it
    // and the Split. Mounting or merging would leave no place for the Gather.
    if (is_split && idx == 0 && before) {
      insert(r.in_p_type, new_shape_bypass);
      continue;
    }
    const auto prev_nods = ir.pre_nodes(in);
    const auto parallel_nods = ir.next_nodes(in);
    if (parallel_nods.size() > 1) {
      std::optional<std::string> mount_name;
      for (const onnx::NodeProto* par : parallel_nods) {
        if (!reshapes(*par, in)) continue;
        const std::optional<Shape> p_out_shape = known_dims(ir, par->output(0));
        const bool p_bypass = bypass(in_shape, p_out_shape);
        ++c.origin_rs_num;
        c.origin_rs_bypass_num += p_bypass;
        if (same(p_out_shape)) {
          // A later match replaces the current one until a graph output is held. Reading a graph
          // output directly keeps its name written by its own Reshape, so no Identity is needed
          // for it.
          if (!mount_name || !ir.is_graph_output(*mount_name)) mount_name = par->output(0);
          ++c.rm_rs_num;
          c.rm_rs_bypass_num += p_bypass;
        }
      }
      if (mount_name) {
        r.in_p_type.push_back({.kind = ProcessTag::Kind::mount, .mount = *mount_name});
        continue;
      }
    }
    if (prev_nods.empty() || prev_nods[0]->op_type() != "Reshape") {
      insert(r.in_p_type, new_shape_bypass);
      continue;
    }
    const onnx::NodeProto& prev_nod = *prev_nods[0];
    const std::optional<Shape> prev_in_shape = known_dims(ir, prev_nod.input(0));
    const bool prev_nod_is_bypass = bypass(prev_in_shape, in_shape);
    ++c.origin_rs_num;
    c.origin_rs_bypass_num += prev_nod_is_bypass;
    // The data ahead of the Reshape already have the form, so the axis op can read them directly.
    // The Reshape itself can go when nothing else reads its result and that result is no graph
    // output.
    if (same(prev_in_shape)) {
      r.in_p_type.push_back({.kind = ProcessTag::Kind::mount, .mount = prev_nod.input(0)});
      if (parallel_nods.size() == 1 && !ir.is_graph_output(in)) {
        ++c.rm_rs_num;
        c.rm_rs_bypass_num += prev_nod_is_bypass;
      } else {
        ++c.ins_rs_num;
        c.ins_rs_bypass_num += new_shape_bypass;
      }
      continue;
    }
    // Retargeting the Reshape before this input would change the tensor for its other readers or
    // for the graph output, so it stays as it is and a new Reshape follows it.
    if (parallel_nods.size() > 1 || ir.is_graph_output(in)) {
      insert(r.in_p_type, new_shape_bypass);
      continue;
    }
    r.in_p_type.push_back({.kind = ProcessTag::Kind::merge_rs});
    // The merged Reshape stays but now runs from its own input to the form. The term is +1 when it
    // becomes a bypass by that, -1 when it stops being one, and 0 when nothing changes.
    c.merge_bypass_changed += static_cast<int64_t>(bypass_to(prev_in_shape)) - prev_nod_is_bypass;
  }

  // Outputs mirror the inputs: a following Reshape to the form is mounted, a sole Reshape to
  // another shape is merged, and anything else gets a Reshape back to the old shape.
  for (int idx = 0; idx < nod.output_size(); ++idx) {
    const std::string& out = nod.output(idx);
    const std::optional<Shape> out_shape = known_dims(ir, out);
    const bool new_shape_bypass = bypass_from(out_shape);
    const auto next_nods = ir.next_nodes(out);
    // With the Gather placed behind the Reshape, the Concat's result must first return to its old
    // shape, so a Reshape is inserted whatever the readers are.
    if (!is_split && idx == 0 && !before) {
      insert(r.out_p_type, new_shape_bypass);
      continue;
    }
    std::optional<std::string> mount_name;
    size_t mount_num = 0;
    bool has_other_reshape = false;
    for (const onnx::NodeProto* n : next_nods) {
      if (!reshapes(*n, out)) continue;
      const std::optional<Shape> n_out_shape = known_dims(ir, n->output(0));
      const bool n_is_bypass = bypass(out_shape, n_out_shape);
      ++c.origin_rs_num;
      c.origin_rs_bypass_num += n_is_bypass;
      if (same(n_out_shape)) {
        if (!mount_name || !ir.is_graph_output(*mount_name)) mount_name = n->output(0);
        ++mount_num;
        ++c.rm_rs_num;
        c.rm_rs_bypass_num += n_is_bypass;
      } else {
        has_other_reshape = true;
      }
    }
    if (mount_name) {
      r.out_p_type.push_back({.kind = ProcessTag::Kind::mount, .mount = *mount_name});
      // Readers other than the matching Reshapes, and a graph output, still need the old shape,
      // which costs one Reshape from the mounted tensor back to it.
      if (next_nods.size() != mount_num || ir.is_graph_output(out)) {
        ++c.ins_rs_num;
        c.ins_rs_bypass_num += new_shape_bypass;
      }
      continue;
    }
    // A lone Reshape can take the new form as its input directly. With a second reader, or with
    // the tensor being a graph output, the old shape must continue to exist.
    if (has_other_reshape && next_nods.size() == 1 && !ir.is_graph_output(out)) {
      const std::optional<Shape> next_rs_out_shape = known_dims(ir, next_nods[0]->output(0));
      r.out_p_type.push_back({.kind = ProcessTag::Kind::merge_rs});
      c.merge_bypass_changed +=
          static_cast<int64_t>(bypass_from(next_rs_out_shape)) - bypass(out_shape, next_rs_out_shape);
      continue;
    }
    insert(r.out_p_type, new_shape_bypass);
  }

  const int64_t final_rs_num = c.origin_rs_num + c.ins_rs_num - c.rm_rs_num;
  // The origin terms cancel in the difference, leaving inserted minus removed minus merge gains.
  // Two costly Reshapes removed and one inserted give 1 - 2 = -1.
  const int64_t final_time_cost_rs_num = (c.origin_rs_num - c.origin_rs_bypass_num) +
                                         (c.ins_rs_num - c.ins_rs_bypass_num) - (c.rm_rs_num - c.rm_rs_bypass_num) -
                                         c.merge_bypass_changed;
  const int64_t origin_time_cost_rs_num = c.origin_rs_num - c.origin_rs_bypass_num;
  r.time_cost_rs_change_num = final_time_cost_rs_num - origin_time_cost_rs_num;
  // At equal time cost the total number of Reshapes must fall, so taking away bypass Reshapes
  // still counts as progress. A form that merely trades one Reshape for another is refused, which
  // would otherwise let the rule apply without gain.
  r.valid = r.time_cost_rs_change_num < 0 || (r.time_cost_rs_change_num == 0 && final_rs_num < c.origin_rs_num);
  return r;
}

// ---- the rule's steps -----------------------------------------------------------------

namespace {

// One form the branches may take, with its Gather plan and how each branch gets there.
struct Choice {
  // This has exactly one open extent, and the position of that extent is the axis the Concat or
  // Split works on afterwards.
  ShapeTemplate shape;
  GatherPlan plan;
  ProcessTypes types;
  // False when the plan's index is the identity; the plan still says on which side a Gather would
  // stand, and the branch tags depend on that side.
  bool need_gather = false;
};

// The working values of one call.
struct AxisOp {
  const IRGraph& ir;
  const onnx::NodeProto& nod;  // the Concat or Split
  bool is_split = false;
  std::vector<const onnx::NodeProto*> prev_rs, next_rs;  // the Reshapes on its inputs and outputs
  // Input-side Reshapes contribute the shape they read, output-side ones the shape they write.
  std::vector<Shape> far_shapes;                         // their shapes away from it
  std::vector<ShapeTemplate> candidates;                 // the forms the branches may take
  Shape src_shape;                                       // the whole tensor: the Split's data, the Concat's result
  int64_t axis = 0;
  Ints chunk_size;  // the pieces' extents along the axis
  std::optional<Choice> chosen;
};

// A Concat, or a Split with constant lengths on computed data, every tensor of it a known
// shape of rank 1 or more.
std::optional<RuleResult> check_axis_op(AxisOp& c) {
  // In this and the following steps an empty result means that the next step may run, and a filled
  // one is the decline the rule hands back. The steps fill c for one another, so their order
  // matters.
  const IRGraph& ir = c.ir;
  const onnx::NodeProto& nod = c.nod;
  c.is_split = nod.op_type() == "Split";
  if (!c.is_split && nod.op_type() != "Concat")
    return decline("'{}' is a {}, neither a Concat nor a Split, the axis ops the Reshapes move around", nod.name(),
                   nod.op_type());
  if (c.is_split) {
    if (nod.input_size() < 2) return decline("the Split's lengths are no input, so the pieces to remap are unknown");
    if (!ir.is_const(nod.input(1)))
      return decline("the Split's lengths are computed, so the pieces to remap are unknown");
    if (ir.is_const(nod.input(0))) return decline("the Split's data are a constant, which constant folding takes");
  }
  // Later steps dereference known_dims of these tensors without a test, which rests on this loop
  // having seen every input and output.
  for (const auto* names : {&nod.input(), &nod.output()})
    for (const std::string& t : *names) {
      const auto s = known_dims(ir, t);
      if (!s) return decline("'{}' has no known shape", t);
      if (s->empty()) return decline("'{}' is a scalar, so it has no axis to regroup", t);
    }
  return std::nullopt;
}

// The Reshapes around the axis op, each regrouping axes to a constant target, making at
// least half of its connections.
std::optional<RuleResult> find_reshapes(AxisOp& c) {
  const IRGraph& ir = c.ir;
  const onnx::NodeProto& nod = c.nod;
  for (const onnx::NodeProto* n : ir.pre_nodes(nod))
    if (n->op_type() == "Reshape") c.prev_rs.push_back(n);
  for (const onnx::NodeProto* n : ir.next_nodes(nod))
    if (n->op_type() == "Reshape") c.next_rs.push_back(n);
  for (const auto* list : {&c.prev_rs, &c.next_rs})
    for (const onnx::NodeProto* n : *list) {
      const auto around = get_op_type_around_node(ir, *n);
      if (around.contains("Reshape")) return decline("'{}' has a Reshape beside it", n->name());
      if (ir.get_shape(n->input(0)) == ir.get_shape(n->output(0)))
        return decline("'{}' keeps its shape, so it regroups no axes", n->name());
      // The rewrite reads the Reshapes' data sides and rewrites their targets.
      if (list == &c.next_rs && !contains(nod.output(), n->input(0)))
        return decline("'{}' reads the {} as its target", n->name(), nod.op_type());
      const std::optional<Array> target = ir.const_input(*n, 1);
      if (!target) return decline("'{}' has a computed target", n->name());
      // A 0 copies an extent from the Reshape's input, and that input takes another shape when the
      // axis op changes form. A -1 may stay, because the element count is kept.
      for (int64_t d : target->to_vector<int64_t>())
        if (d == 0) return decline("'{}' copies an extent of its input", n->name());
      const auto far = known_dims(ir, list == &c.prev_rs ? n->input(0) : n->output(0));
      if (!far) return decline("the far side of '{}' has no known shape", n->name());
      c.far_shapes.push_back(*far);
    }
  const size_t n_rs = c.prev_rs.size() + c.next_rs.size();
  if (n_rs < 2) return decline("fewer than two Reshapes around it");

  // Connections are the producing and reading nodes plus computed graph inputs and graph outputs.
  // A Concat with three producers and one reader has 4, so two Reshapes are enough; with one more
  // producer it has 5 and 2 * 2 < 5 declines.
  int64_t feature_num = static_cast<int64_t>(ir.pre_nodes(nod).size() + ir.next_nodes(nod).size());
  for (const std::string& t : nod.input()) feature_num += ir.is_graph_input(t) && !ir.is_const(t);
  for (const std::string& t : nod.output()) feature_num += ir.is_graph_output(t);
  feature_num -= c.is_split;
  if (2 * static_cast<int64_t>(n_rs) < feature_num)
    return decline("its {} Reshapes are fewer than half of its {} connections", n_rs, feature_num);
  return std::nullopt;
}

// The candidate forms: each far shape with one of its axes left open.
std::optional<RuleResult> list_forms(AxisOp& c) {
  // A far shape {2,3,4} yields "?,3,4", "2,?,4" and "2,3,?". Reshapes that regroup alike yield
  // equal templates, and these are entered once so that no form is evaluated twice.
  for (const Shape& s : c.far_shapes)
    for (size_t i = 0; i < s.size(); ++i) {
      ShapeTemplate t = ShapeTemplate::open_at(s, i);
      if (!contains(c.candidates, t)) c.candidates.push_back(std::move(t));
    }
  if (c.candidates.empty()) return decline("every far side is a scalar, so there is no form for the branches to take");
  return std::nullopt;
}

// The axis in range of the whole tensor, and the pieces along it covering it.
std::optional<RuleResult> read_pieces(AxisOp& c) {
  const IRGraph& ir = c.ir;
  const onnx::NodeProto& nod = c.nod;
  c.src_shape = *known_dims(ir, c.is_split ? nod.input(0) : nod.output(0));
  const std::optional<int64_t> stored_axis = int_attr(ir, nod, "axis");
  if (!stored_axis) return decline("'{}' has no axis, so the axis to remap is unknown", nod.name());
  const int64_t rank = static_cast<int64_t>(c.src_shape.size());
  // A negative axis counts from the end: -1 at rank 4 becomes 3, while -5 becomes -1 and is
  // declined below.
  c.axis = *stored_axis < 0 ? *stored_axis + rank : *stored_axis;
  if (c.axis < 0 || c.axis >= rank) return decline("the axis {} is out of range for rank {}", *stored_axis, rank);
  if (c.is_split) {
    c.chunk_size = ir.get_const(nod.input(1))->to_vector<int64_t>();
    if (c.chunk_size.size() != static_cast<size_t>(nod.output_size())) return decline("a length per output is missing");
  } else {
    for (const std::string& t : nod.input()) c.chunk_size.push_back((*known_dims(ir, t))[static_cast<size_t>(c.axis)]);
  }
  // Pieces of zero length are declined as well, even when the sum fits. For an axis of extent 5
  // the lengths {2,3} pass and {5,0} do not.
  if (std::any_of(c.chunk_size.begin(), c.chunk_size.end(), [](int64_t d) { return d <= 0; }) ||
      std::accumulate(c.chunk_size.begin(), c.chunk_size.end(), int64_t{0}) != c.src_shape[static_cast<size_t>(c.axis)])
    return decline("the pieces {} do not cover the axis", c.chunk_size);
  return std::nullopt;
}

// The form leaving the fewest time-costing Reshapes (a Gather counted as one), fewer than now.
std::optional<RuleResult> choose_form(AxisOp& c) {
  const Shape& src_shape = c.src_shape;
  int64_t cur_ops_num = 1;
  for (const ShapeTemplate& can_shape : c.candidates) {
    // A 4-D tensor is not taken out of its 4-D form, even where that would save Reshapes.
    if (src_shape.size() == 4 && can_shape.dims.size() != 4) continue;
    const size_t new_axis = *can_shape.open_axis();
    // A form that holds another element count has no plan.
    const Shape target_shape = fill_undifined_shape(src_shape, can_shape);
    // The fill rounds down, so a form whose known extents do not divide the element count shows up
    // here as a differing product.
    if (product(target_shape) != product(src_shape) ||
        std::any_of(target_shape.begin(), target_shape.end(), [](int64_t d) { return d <= 0; }))
      continue;
    GatherPlan plan = gen_gather_for_change_split_shape(src_shape, target_shape, c.axis, static_cast<int64_t>(new_axis),
                                                        c.chunk_size, c.nod.op_type());
    if (!plan.found()) continue;
    // The plan has to come first, since the side of its Gather decides whether the whole tensor
    // needs an inserted Reshape.
    ProcessTypes types = _get_process_type(c.ir, c.nod, can_shape, plan.gather_before);
    if (!types.valid) continue;
    const Ints& index = *plan.gather_index;
    Ints identity(index.size());
    std::iota(identity.begin(), identity.end(), int64_t{0});
    // An index such as {0,1,2,3} moves nothing and needs no node, while {0,2,1,3} does. The index
    // refers into the plan, so this is settled before the plan is moved into the choice.
    const bool need_gather = index != identity;
    const int64_t ops_num = types.time_cost_rs_change_num + need_gather;
    // On a tie a later form replaces the earlier one when its Gather would work in the old shape:
    // ahead of the Reshape for a Split, behind it for a Concat.
    if (ops_num < cur_ops_num || (ops_num == cur_ops_num && c.is_split == plan.gather_before)) {
      cur_ops_num = ops_num;
      c.chosen = Choice{can_shape, std::move(plan), std::move(types), need_gather};
    }
  }
  if (!c.chosen) return decline("no form of the branches leaves fewer time-costing Reshapes");
  return std::nullopt;
}

// The rewrite in the chosen form.
struct Rewrite {
  // The struct borrows the analysis, the patch and the edited node, so it must not outlive the
  // call that built them.
  const AxisOp& c;
  Patch& p;
  // The steps set new names here and read the old ones from c.nod, because graph lookups need the
  // names the graph knows.
  onnx::NodeProto& new_nod;
  const ShapeTemplate& form;
  size_t new_axis;
  // True puts the Gather ahead of the Reshape on the whole tensor: on a Split's data in the old
  // shape, or on a Concat's result in the new form. False puts it behind: on a Split's data in the
  // new form, or on a Concat's result back in the old shape.
  bool need_gather, gather_before;
  Array gather_index;
  int64_t gather_axis;
};

// A branch in the new form, exactly.
std::optional<Shape> new_shape_of(const Rewrite& w, const std::string& t) {
  const Shape s = *known_dims(w.c.ir, t);
  Shape filled = fill_undifined_shape(s, w.form);
  // The whole tensor fitting the form does not make its pieces fit. Two pieces {2,3} joined hold
  // 12 elements and fill "?,4" as {3,4}, but each alone has 6, fills to {1,4} and is refused.
  if (product(filled) != product(s)) return std::nullopt;
  return filled;
}

// The readers of a removed Reshape read the mounted tensor; a graph output it wrote is
// written from the mounted tensor by an Identity.
void relink(const Rewrite& w, const onnx::NodeProto& rs, const std::string& mount_name) {
  // Inner readers of such a graph output need no relinking, as its name still has a writer.
  if (w.c.ir.is_graph_output(rs.output(0)))
    w.p.op("Identity", {mount_name}, {.outputs = rs.output(0)});
  else
    w.p.replace_value(rs.output(0), mount_name);
}

// Each input brought to the form: a constant reshaped, a Reshape inserted or its target
// rewritten, or the mounted tensor read; a Split's lengths along the new axis.
std::optional<RuleResult> rewrite_inputs(const Rewrite& w) {
  const IRGraph& ir = w.c.ir;
  const onnx::NodeProto& nod = w.c.nod;
  Patch& p = w.p;
  for (int idx = 0; idx < nod.input_size(); ++idx) {
    const std::string& in = nod.input(idx);
    // The old lengths count along the old axis, so they are derived anew from the outputs. Pieces
    // {3,2,4} and {3,4,4} in the form "?,4" become {6,4} and {12,4}, so the lengths {2,4} turn
    // into {6,12}.
    if (w.c.is_split && idx == 1) {
      Ints split_size;
      for (const std::string& t : nod.output()) {
        const auto s = new_shape_of(w, t);
        if (!s) return decline("'{}' does not fill the form {}", t, w.form.str());
        split_size.push_back((*s)[w.new_axis]);
      }
      p.rewrite_input(nod, 1, Array::from_vector(split_size), "_split", nod.name());
      continue;
    }
    const auto new_shape = new_shape_of(w, in);
    if (!new_shape) return decline("'{}' does not fill the form {}", in, w.form.str());
    const auto prev_nods = ir.pre_nodes(in);
    const auto next_nods = ir.next_nodes(in);
    const ProcessTag& tag = w.c.chosen->types.in_p_type.at(static_cast<size_t>(idx));
    switch (tag.kind) {
      case ProcessTag::Kind::const_input:
        p.rewrite_input(nod, idx, ir.get_const(in)->reshape(*new_shape), "_reshape", nod.name());
        break;
      case ProcessTag::Kind::insert_rs: {
        std::string data = in;
        // The order is Gather, Reshape, Split: the index belongs to the old shape here, so it must
        // be applied before the data are regrouped.
        if (w.c.is_split && idx == 0 && w.need_gather && w.gather_before)
          data = p.op("Gather", {data, w.gather_index}, {.attrs = {{"axis", w.gather_axis}}});
        w.new_nod.set_input(idx, p.op("Reshape", {data, *new_shape}));
        break;
      }
      case ProcessTag::Kind::merge_rs: {
        const onnx::NodeProto& pre_reshape = *prev_nods[0];
        // The Reshape keeps its output name, so the node's input stays as it is. The recorded
        // shape and the target have to change together, or they would contradict each other.
        p.set_shape(pre_reshape.output(0), to_dims(*new_shape));
        reduce_detail::rewrite_target(p, pre_reshape, *new_shape);
        break;
      }
      case ProcessTag::Kind::mount: {
        // A sole reader means that the mount came from the producer side, as a sibling mount takes
        // at least two readers. The Reshape before the input then has no use left.
        if (prev_nods.size() == 1 && prev_nods[0]->op_type() == "Reshape" && next_nods.size() == 1 &&
            !ir.is_graph_output(in))
          p.remove(*prev_nods[0]);
        for (const onnx::NodeProto* n : next_nods) {
          // The Reshape that writes the mounted tensor must stay, since the axis op is about to
          // read its result. Other siblings with the same result are duplicates and give way to
          // it.
          if (contains(n->output(), tag.mount) || p.removes(*n)) continue;
          if (!reshapes(*n, in) || known_dims(ir, n->output(0)) != new_shape) continue;
          p.remove(*n);
          relink(w, *n, tag.mount);
        }
        w.new_nod.set_input(idx, tag.mount);
        break;
      }
    }
  }
  return std::nullopt;
}

// Each output written in the form: its record reshaped, a Reshape back inserted, or the
// mounted tensor written and the Reshapes to the form after it taken away.
std::optional<RuleResult> rewrite_outputs(const Rewrite& w) {
  const IRGraph& ir = w.c.ir;
  const onnx::NodeProto& nod = w.c.nod;
  Patch& p = w.p;
  for (int idx = 0; idx < nod.output_size(); ++idx) {
    const std::string& out = nod.output(idx);
    const Shape src = *known_dims(ir, out);
    const auto new_shape = new_shape_of(w, out);
    if (!new_shape) return decline("'{}' does not fill the form {}", out, w.form.str());
    const ProcessTag& tag = w.c.chosen->types.out_p_type.at(static_cast<size_t>(idx));
    switch (tag.kind) {
      // The following Reshape keeps its target and simply reads the new form, which works because
      // find_reshapes let no target with a 0 through. Just the recorded shape needs an update.
      case ProcessTag::Kind::merge_rs:
      case ProcessTag::Kind::const_input: p.set_shape(out, to_dims(*new_shape)); break;
      case ProcessTag::Kind::insert_rs: {
        std::string written = out;
        // The chain is built from its end: the Gather writes the old output name, the Reshape
        // feeds the Gather, and the Concat feeds the Reshape. Readers of the output therefore
        // notice no change.
        if (!w.c.is_split && idx == 0 && w.need_gather && !w.gather_before)
          written = p.op("Gather", {none, w.gather_index}, {.outputs = written, .attrs = {{"axis", w.gather_axis}}});
        w.new_nod.set_output(idx, p.op("Reshape", {none, src}, {.outputs = written}));
        break;
      }
      case ProcessTag::Kind::mount: {
        bool need_insert_rs = false;
        for (const onnx::NodeProto* n : ir.next_nodes(out)) {
          if (p.removes(*n)) continue;
          if (!reshapes(*n, out) || known_dims(ir, n->output(0)) != new_shape) {
            // This reader wants the old shape, or another one derived from it, so the old output
            // name must keep a writer.
            need_insert_rs = true;
            continue;
          }
          p.remove(*n);
          // The mounted name is written by the axis op itself from now on, so the Reshape that
          // wrote it needs no relinking. The results of the other matching Reshapes are redirected
          // to it.
          if (!contains(n->output(), tag.mount)) relink(w, *n, tag.mount);
        }
        if (need_insert_rs || ir.is_graph_output(out)) p.op("Reshape", {tag.mount, src}, {.outputs = out});
        w.new_nod.set_output(idx, tag.mount);
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- the rule -------------------------------------------------------------------------

// Concat(Reshape(a0), Reshape(b0)) -> Reshape -> o2, the Reshapes regrouping the tensors
// around the axis alike  ->  Concat(a0, b0) -> o2 on the axis of that form; likewise for a
// Split and for forms that need Reshapes inserted or merged, with a Gather where the new
// axis takes the pieces in another order.
// Matched by hand: the Reshapes around a Concat or Split compare by how they regroup dims around the axis.
RuleResult _p_reduce_reshape_op_around_axis_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  AxisOp c{.ir = ir, .nod = *nodes[0]};
  if (auto d = check_axis_op(c)) return std::move(*d);
  if (auto d = find_reshapes(c)) return std::move(*d);
  if (auto d = list_forms(c)) return std::move(*d);
  if (auto d = read_pieces(c)) return std::move(*d);
  if (auto d = choose_form(c)) return std::move(*d);

  // Edits collect in the patch while the graph is read as const, so a decline from the steps below
  // returns without handing over a half-built rewrite.
  Patch p(ir);
  const Choice& chosen = *c.chosen;
  const Rewrite w{.c = c,
                  .p = p,
                  .new_nod = p.edit(c.nod),
                  .form = chosen.shape,
                  .new_axis = *chosen.shape.open_axis(),
                  .need_gather = chosen.need_gather,
                  .gather_before = chosen.plan.gather_before,
                  .gather_index = Array::from_vector(*chosen.plan.gather_index),
                  .gather_axis = *chosen.plan.gather_axis};
  if (auto d = rewrite_inputs(w)) return std::move(*d);
  // This has to follow rewrite_inputs, because it reads the input name set there and puts the
  // Gather between that tensor in the new form and the Split.
  if (c.is_split && w.need_gather && !w.gather_before)
    w.new_nod.set_input(0, p.op("Gather", {w.new_nod.input(0), w.gather_index}, {.attrs = {{"axis", w.gather_axis}}}));
  if (auto d = rewrite_outputs(w)) return std::move(*d);
  // This has to follow rewrite_outputs, since the Gather takes over whichever name the Concat was
  // given there, mounted or old, and the Concat writes a new tensor in front of it.
  if (!c.is_split && w.need_gather && w.gather_before)
    w.new_nod.set_output(0, p.op("Gather", {none, w.gather_index},
                                 {.outputs = w.new_nod.output(0), .attrs = {{"axis", w.gather_axis}}}));
  // The stored axis is the position of the open extent, so it is non-negative even where the
  // original attribute counted from the end.
  set_attr(w.new_nod, "axis", static_cast<int64_t>(w.new_axis));
  return p;
}

}  // namespace vexa::rules
