// The backward pass: entries carried from a node's output side back to its inputs.
#include "support/error.h"
#include "vexa/pruner/passes.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa {

namespace {

using namespace pruner_detail;

// An ordinary convolution (group 1) mixes all input channels into every output channel, so an
// output entry says nothing about single input channels and the function returns at once. With
// groups, expand mode writes just the input of a depthwise node, while the other mode can write
// both sides and depends on group_narrow_enable.
void backward_conv(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  const int64_t group = ir.get_attr_int(nod, "group");
  if (group == 1) return;
  const bool dw = depthwise(ir, i_name, o_name, group);
  if (p.expand()) {
    // The merged list replaces the input's entry, and that entry is shared by all readers of the
    // tensor, hence the single_consumer condition.
    if (dw && p.single_consumer(i_name)) p.set(i_name, _list_merge(entry_of(p.z, i_name), entry_of(p.z, o_name)));
    return;
  }
  if (!p.group_narrow_enable) return;
  const ZeroEntry i_chs = entry_of(p.z, i_name), o_chs = entry_of(p.z, o_name);
  if (dw) {
    // Equal entries already agree, so returning here avoids two writes that change nothing.
    if (i_chs == o_chs) return;
    const ZeroEntry chs_new = _list_same(i_chs, o_chs);
    p.set(i_name, chs_new);
    p.set(o_name, chs_new);
    return;
  }
  if (nod.input_size() < 2) return;
  const std::string& w_name = nod.input(1);
  // Input and output get separate lists because their channel counts may differ. The Conv flag
  // matters because ConvTranspose stores its weight with the input channels first, where Conv puts
  // the output channels first.
  const auto [i_new, o_new] =
      _list_same_group(i_chs, o_chs, group, int_dims(shape_of(ir, w_name), w_name), nod.op_type() == "Conv");
  p.set(i_name, i_new);
  p.set(o_name, o_new);
}

// Carries the output entry to the input unchanged, with no index shift. An input without an entry
// is left without one.
void backward_pass_through(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  if (!entry_of(p.z, i_name) || !_can_broadcast(p.ir, nod)) return;
  const ZeroEntry& o_chs = entry_of(p.z, o_name);
  if (p.expand()) {
    if (_list_large(o_chs, entry_of(p.z, i_name)) && p.single_consumer(i_name)) p.set(i_name, o_chs);
  } else {
    p.shrink(i_name, o_chs);
  }
}

// Operands broadcast along the channels are never written: their producers lack the
// channels the output has.
void backward_pointwise(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  if (nod.input_size() < 2) return;
  const std::string& i2_name = nod.input(1);
  const bool c0 = ir.is_const(i_name), c1 = ir.is_const(i2_name);
  const ZeroEntry o_chs = entry_of(p.z, o_name);
  // With one constant operand, the variable operand is the one that can receive the entry,
  // whichever position it has. Two constants leave nothing to update.
  if (c0 || c1) {
    const std::string& c_name = c0 ? i_name : i2_name;
    const std::string& v_name = c0 ? i2_name : i_name;
    if (ir.is_const(v_name) || !entry_of(p.z, v_name)) return;
    if (_which_broadcast(shape_of(ir, c_name), shape_of(ir, v_name)) == 2) return;
    if (p.expand()) {
      if (_list_large(o_chs, entry_of(p.z, v_name)) && p.single_consumer(v_name)) p.set(v_name, o_chs);
    } else {
      p.shrink(v_name, o_chs);
    }
    return;
  }
  if (!entry_of(p.z, i_name) || !entry_of(p.z, i2_name)) return;
  const int idx = _which_broadcast(shape_of(ir, i_name), shape_of(ir, i2_name));
  // An index of 1 rules out the first operand and 2 the second; with other values both are
  // written, so the list is never empty and front() is valid.
  std::vector<const std::string*> targets;
  if (idx != 1) targets.push_back(&i_name);
  if (idx != 2) targets.push_back(&i2_name);
  if (p.expand()) {
    if (!_list_large(o_chs, entry_of(p.z, *targets.front()))) return;
    // All targets are checked before the first write, so the operands are expanded together or not
    // at all.
    for (const std::string* t : targets)
      if (!p.single_consumer(*t)) return;
    for (const std::string* t : targets) p.set(*t, o_chs);
  } else {
    for (const std::string* t : targets) p.shrink(*t, o_chs);
  }
}

void backward_concat(Pass& p, const onnx::NodeProto& nod, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  const bool axis1 = on_channels(ir, nod);
  const int64_t align = align_sub_c(ir);
  bool i_has_none = false;
  // When joining along another axis, each input has the same channels as the output, so the
  // output's list applies unshifted. A single input without an entry withholds it from all of
  // them.
  if (!axis1)
    for (const std::string& inp : nod.input())
      if (!entry_or_none(p.z, inp)) {
        i_has_none = true;
        break;
      }
  const std::string& last = nod.input(nod.input_size() - 1);
  int64_t add = 0;
  for (const std::string& inp : nod.input()) {
    const ZeroEntry i_chs = entry_or_none(p.z, inp);
    const ZeroEntry& out_chs = entry_of(p.z, o_name);
    ZeroEntry o_chs;
    const int64_t n = axis1 ? channels_of(ir, inp) : 0;
    if (out_chs) {
      if (axis1)
        o_chs = slice_of(*out_chs, add, n);
      else if (!i_has_none)
        o_chs = out_chs;
    }
    // The offset must advance before the skip below, or inputs after one without an entry would
    // read the wrong window of the output's channels.
    add += n;
    if (!i_chs) continue;
    if (p.expand()) {
      if (_list_large(o_chs, i_chs) && (p.single_consumer(inp) || ir.is_const(inp))) p.set(inp, o_chs);
    } else {
      // Rounds the list length down to a multiple of align by dropping entries from its end: with
      // align 4, 10 entries become 8. The last input is exempt.
      if (inp != last && axis1 && o_chs) o_chs->resize(o_chs->size() - o_chs->size() % static_cast<size_t>(align));
      p.shrink(inp, o_chs);
    }
  }
}

// The reverse of concat: the entries of all outputs are gathered into one list for the input.
void backward_split(Pass& p, const onnx::NodeProto& nod, const std::string& i_name) {
  const IRGraph& ir = p.ir;
  const bool axis1 = on_channels(ir, nod);
  ZeroEntry i_chs;
  int64_t add = 0;
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string& out = nod.output(i);
    const ZeroEntry o_chs = entry_or_none(p.z, out);
    if (axis1) {
      if (o_chs) {
        // Created on the first output that has an entry, so i_chs stays unset, rather than an
        // empty list, when none has.
        if (!i_chs) i_chs = ChannelList{};
        // Output indices are shifted to the input's numbering. With outputs of 4 and 6 channels
        // holding {1} and {0, 2}, the input gets {1, 4, 6}.
        for (int64_t c : *o_chs) i_chs->push_back(c + add);
      }
      add += channels_of(ir, out);
    } else {
      // The first output is taken as it is, since i_chs is still unset then and must not take part
      // in the comparison.
      i_chs = i == 0 ? o_chs : _list_same(i_chs, o_chs);
    }
  }
  if (p.expand()) {
    if (_list_large(i_chs, entry_of(p.z, i_name)) && p.single_consumer(i_name)) p.set(i_name, i_chs);
  } else {
    p.shrink(i_name, i_chs);
  }
}

// Normalization works channel by channel, so output indices are valid for the input as they stand.
void backward_batch_norm(Pass& p, const std::string& i_name, const std::string& o_name) {
  const ZeroEntry o_chs = entry_of(p.z, o_name);
  if (p.expand()) {
    if (_list_large(o_chs, entry_of(p.z, i_name)) && p.single_consumer(i_name)) p.set(i_name, o_chs);
  } else {
    p.shrink(i_name, o_chs);
  }
}

}  // namespace

bool _backwards(const IRGraph& ir, ZeroChs& zero_chs, PassMode mode, bool group_narrow_enable) {
  Pass p{ir, zero_chs, mode, group_narrow_enable};
  const auto& nodes = ir.node();
  // ONNX lists nodes in topological order, so walking from the end handles consumers before their
  // producers, and an entry can travel up a whole chain in one call. Operators not matched below
  // stop it.
  for (int k = nodes.size() - 1; k >= 0; --k) {
    const onnx::NodeProto& nod = nodes.Get(k);
    if (nod.input_size() == 0 || nod.output_size() == 0 || nod.input(0).empty()) continue;
    const std::string& i_name = nod.input(0);
    const std::string& o_name = nod.output(0);
    const std::string& op = nod.op_type();
    const OpClass cls = op_class(op);
    if (op == "Conv" || op == "ConvTranspose")
      backward_conv(p, nod, i_name, o_name);
    else if (cls == OpClass::broadcast || cls == OpClass::broadcast_back || cls == OpClass::broadcast_limit)
      backward_pass_through(p, nod, i_name, o_name);
    else if (cls == OpClass::pointwise)
      backward_pointwise(p, nod, i_name, o_name);
    else if (op == "Concat")
      backward_concat(p, nod, o_name);
    else if (op == "Split")
      backward_split(p, nod, i_name);
    else if (op == "BatchNormalization")
      backward_batch_norm(p, i_name, o_name);
  }
  return p.updated;
}

}  // namespace vexa
