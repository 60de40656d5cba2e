// The parameter computation of a whole quantisation table, or of a part closed under its links.
#include <algorithm>
#include <numeric>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"

namespace vexa {

namespace {

// Records lacking either list are passed over by the scale loops and keep whatever scale they
// have.
bool has_range(const QuantRecord& par, const std::string& name) {
  return !is_empty_list(par, qkey::min, name) && !is_empty_list(par, qkey::max, name);
}

}  // namespace

// Edits the table in place. The dtypes are settled before the scales computed from them, and
// cal_bias runs after those because it multiplies the data and weight scales.
QuantTab& compute_param(const IRGraph& ir, QuantTab& quant_tab, const QuantParam& param, const EditNotes* notes) {
  _adjust_npu_dtype(ir, quant_tab);
  for (auto& [name, par] : quant_tab)
    if (has_range(par, name)) cal_scale_zp(ir, par);
  for (const onnx::NodeProto& node : ir.node()) cal_bias(ir, node, quant_tab);
  _add_qmode(ir, quant_tab, param);
  _custom_tips(quant_tab, notes);
  return quant_tab;
}

// Sorts the records into groups with a union-find over table positions. names_ keeps pointers to
// the table's own keys, so the table must outlive this object.
ParamLinks::ParamLinks(const IRGraph& ir, const QuantTab& quant_tab) {
  for (const auto& [name, par] : quant_tab) {
    index_.emplace(name, names_.size());
    names_.push_back(&name);
  }
  std::vector<size_t> parent(names_.size());
  std::iota(parent.begin(), parent.end(), size_t{0});
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Names without a record are ignored, so callers need not check them first.
  auto link = [&](const std::string& a, const std::string& b) {
    const auto x = index_.find(a), y = index_.find(b);
    if (x != index_.end() && y != index_.end()) parent[root(x->second)] = root(y->second);
  };
  for (const onnx::NodeProto& node : ir.node()) {
    const std::string& op = node.op_type();
    if (qmath_detail::has_bias_input(op)) {
      // cal_bias reads and writes them together; the bias's dtype follows the data's.
      const auto first = std::find_if(node.input().begin(), node.input().end(),
                                      [&](const std::string& in) { return index_.contains(in); });
      // Joining each input to the first recorded one puts them all in one group. If none is
      // recorded, first equals end and the loop does not run.
      for (auto in = first; in != node.input().end(); ++in) link(*first, *in);
    } else if (qmath_detail::is_tensor_product(ir, node)) {
      link(node.input(0), node.input(1));
    }
    // A fused pair's output takes its mode by its consumer's other operand's.
    if (node.output_size() != 1 || !index_.contains(node.output(0))) continue;
    const onnx::NodeProto* consumer = qmath_detail::fused_consumer(ir, node);
    if (consumer && (consumer->op_type() == "Add" || consumer->op_type() == "Mul") && consumer->input_size() >= 2)
      for (const std::string& in : consumer->input()) link(node.output(0), in);
  }
  group_.resize(names_.size());
  // The name count serves as the mark for a root that has no group yet, since group numbers stay
  // below it.
  std::vector<size_t> group_of_root(names_.size(), names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    size_t& g = group_of_root[root(i)];
    if (g == names_.size()) {
      g = members_.size();
      members_.emplace_back();
    }
    group_[i] = g;
    members_[g].push_back(i);
  }
}

// Returns every record in the groups of the given names, skipping unknown names. With groups {0,
// 3} and {1}, asking for records 3 and 1 yields 0, 1 and 3, in table order.
std::vector<std::string> ParamLinks::reach(const std::vector<std::string>& names) const {
  std::vector<size_t> groups;
  for (const std::string& name : names)
    if (const auto it = index_.find(name); it != index_.end()) groups.push_back(group_[it->second]);
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::vector<size_t> at;
  for (size_t g : groups) at.insert(at.end(), members_[g].begin(), members_[g].end());
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  out.reserve(at.size());
  for (size_t i : at) out.push_back(*names_[i]);
  return out;
}

// Takes the steps of compute_param over part alone, which must hold complete groups such as reach
// returns; whole is handed just to the dtype step.
QuantTab& compute_param_groups(const IRGraph& ir, QuantTab& part, const QuantTab& whole, const QuantParam& param) {
  qmath_detail::adjust_npu_dtype(ir, part, whole, false);
  for (auto& [name, par] : part)
    if (has_range(par, name)) cal_scale_zp(ir, par);
  // The nodes whose bias is in `part`: the others' inputs are not, or they have no bias.
  for (const onnx::NodeProto& node : ir.node()) {
    const int b = qmath_detail::bias_input(node.op_type());
    // Without this test cal_bias would look up the data and weight of nodes outside part and fail
    // on the missing records.
    if (node.input_size() > b && part.contains(node.input(b))) cal_bias(ir, node, part);
  }
  _add_qmode(ir, part, param);
  _custom_tips(part);
  return part;
}

}  // namespace vexa
