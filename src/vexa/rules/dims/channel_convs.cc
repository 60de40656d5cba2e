// Channel work through 1x1 convolutions and other axes: a constant channel Gather as a
// one-hot Conv, a channel Concat of unit-height tensors moved to another axis, and Split and
// Concat of unaligned channel counts through spreading, trimming and packing Convs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <numeric>

#include "support/array_math.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa::rules {

namespace {

// Rewrites channel-moving nodes as 1x1 Convs whose weights hold only zeros and ones, or moves a
// channel join to another axis. Each rule first tests axis, type and recorded shapes and declines
// on a mismatch; the graph is read-only here, so edits gather in a Patch that is returned. The
// Split and Concat rules mirror each other: both keep a list of real channel counts parallel to a
// list of padded ones, and spread() maps between the two numberings. The lists must stay in step,
// since the weights and the sizes of the cut or joined tensors both come from them.
const Attrs kConv1x1 = {
    {"kernel_shape", Ints{1, 1}}, {"dilations", Ints{1, 1}}, {"strides", Ints{1, 1}}, {"pads", Ints{0, 0, 0, 0}}};

// The most elements a one-hot Conv weight of a channel Gather takes (16 MiB of float32, 2048
// channels from 2048): the weight grows with the square of the channels, and a Gather over
// a flattened tensor (a mean over every axis of a batch of two, 524,288 elements reordered
// as channels) would otherwise ask for terabytes.
constexpr int64_t kMostOneHotElements = int64_t{1} << 22;

// The smallest multiple of `align` not below c.
int64_t aligned(int64_t c, int64_t align) { return (c + align - 1) / align * align; }

// A float32 [rows, cols, 1, 1] weight with 1.0 at (r, at(r)) for every row, or none when an
// entry falls outside it.
template <class F>
std::optional<Array> one_hot(int64_t rows, int64_t cols, F at) {
  // Only the ones are written below, so the weight relies on a new Array starting out as zeros.
  Array w(DType::float32, {rows, cols, 1, 1});
  float* d = w.mutable_data<float>();
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t c = at(r);
    // Rejecting the entry here keeps the write below inside the buffer. Callers turn the empty
    // result into a decline.
    if (c < 0 || c >= cols) return std::nullopt;
    // Row r is an output channel and c the input channel it copies. With at = {2, 0} and 3 columns
    // the rows are 0 0 1 and 1 0 0; a repeated entry simply copies the same channel twice.
    d[r * cols + c] = 1.0f;
  }
  return w;
}

// A float32 [rows, cols, 1, 1] weight passing channel j to channel j, the others zero.
Array eye(int64_t rows, int64_t cols) {
  Array w(DType::float32, {rows, cols, 1, 1});
  float* d = w.mutable_data<float>();
  // The shape decides the effect: eye(4, 3) pads 3 channels to 4 with a zero channel, since row 3
  // stays empty, while eye(3, 4) trims 4 channels to 3, since no row reads column 3.
  for (int64_t j = 0; j < std::min(rows, cols); ++j) d[j * cols + j] = 1.0f;
  return w;
}

// The channel of the spread layout that channel `i` of the pieces `chs` (each padded to
// `chs_align`) takes.
int64_t spread(int64_t i, const Ints& chs, const Ints& chs_align) {
  // r is the channel's offset within the piece being looked at, o its place in the padded layout.
  // Each piece passed adds its padding to o. For chs {3, 5} and chs_align {4, 5}, channel 2 stays
  // at 2, while channel 3 leaves the first piece with r = 0 and lands at 3 + 1 = 4.
  int64_t o = i, r = i;
  for (size_t k = 0; k < chs.size(); ++k) {
    if (r < chs[k]) break;
    r -= chs[k];
    o += chs_align[k] - chs[k];
  }
  return o;
}

}  // namespace

// The rule body fetches the node and the constant by the names "g" and "indices", so a renaming
// here must be repeated there.
const Pattern _pat_gather_to_conv = {
    {"g", "Gather", {"x", Const::any().as("indices")}, {Attr::is("axis", int64_t{1}, int64_t{0}, int64_t{2})}}};

// Gather(x [N, C, H, W], constant indices, axis 1)  ->  Conv(x, one-hot weight [n, C, 1, 1]):
// output channel i copies input channel indices[i].
RuleResult _p_gather_to_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& nod = m.node("g");
  const std::optional<Array> gather_indices = m.array("indices");
  // A scalar index would drop the channel axis and a rank-2 one would add an axis; a Conv can give
  // neither result.
  if (gather_indices->ndim() != 1)
    return decline(Cond("indices-rank"), "the indices '{}' are of rank {}, not 1, so they do not list output channels",
                   nod.input(1), gather_indices->ndim());
  // ONNX Conv takes data and weight of one element type. An unknown type is declined too, as an
  // empty optional differs from float32.
  if (const auto t = ir.get_dtype(nod.input(0)); t != DType::float32)
    return decline(Cond("dtype"), "the data '{}' is {}, not float32, the type of the one-hot weight", nod.input(0),
                   dtype_name(t.value_or(DType::undefined)));
  const std::optional<Shape> in_shape = sizes_of(ir, nod.input(0)), out_shape = sizes_of(ir, nod.output(0));
  if (!in_shape || !out_shape || in_shape->size() != 4 || out_shape->size() != 4)
    return decline(Cond("shape"),
                   "the Gather is no channel Gather of 4-D data: '{}' or '{}' is not of a known 4-D shape",
                   nod.input(0), nod.output(0));
  const int64_t ch_in = (*in_shape)[1], ch_out = (*out_shape)[1];
  const std::vector<int64_t> idx = gather_indices->to_vector<int64_t>();
  if (static_cast<int64_t>(idx.size()) != ch_out)
    return decline(Cond("count"), "'{}' holds {} for {}, so the recorded shape disagrees", nod.input(1),
                   counted(idx.size(), "index", "indices"), counted(ch_out, "output channel", "output channels"));
  // Dividing the limit instead of multiplying the counts keeps huge shapes from overflowing, and
  // the test for ch_in > 0 keeps the division defined. With 2048 input channels the quotient is
  // 2048, so 2049 output channels decline.
  if (ch_in > 0 && ch_out > kMostOneHotElements / ch_in)
    return decline(
        Cond("weight_size"),
        "the one-hot weight of '{}' would hold {} x {} elements, above the {} a channel Gather takes as a Conv",
        nod.name(), ch_out, ch_in, kMostOneHotElements);
  // Negative indices count from the end, as in ONNX Gather: with 8 channels -1 becomes 7. An index
  // of -9 becomes -1, still out of range, so one_hot returns none.
  const std::optional<Array> conv_weight = one_hot(ch_out, ch_in, [&](int64_t i) {
    const int64_t v = idx[static_cast<size_t>(i)];
    return v < 0 ? v + ch_in : v;
  });
  if (!conv_weight)
    return decline(Cond("index"), "an index of '{}' lies outside the {} input channels, so it names no channel to copy",
                   nod.input(1), ch_in);

  Patch p(ir);
  const std::string conv_weight_name = p.rewrite_const(nod.input(1), *conv_weight, "_w");
  // The Conv writes the Gather's own output names, so the readers need no change, and the Gather
  // must go because a tensor can have just one writer.
  p.op("Conv", {nod.input(0), conv_weight_name},
       {.outputs = nod.output(),
        .name = nod.name() + "_2conv",
        .attrs = {{"kernel_shape", Ints{1, 1}}, {"strides", Ints{1, 1}}, {"pads", Ints{0, 0, 0, 0}}, {"group", 1}}});
  p.remove(nod);
  return p;
}

// Concat(Reshape/Transpose outputs [N, C_i, 1, W], axis 1) -> Reshape/Transpose  ->
// Reshape(Concat(Reshape(x_i, [1, N, C_i, W]), axis 2), [N, C, 1, W]): the join runs off the
// channel axis.
// Matched by hand: inputs may also be constants, graph inputs or one producer's twice, which "*t" refuses.
RuleResult _p_swap_concat_axis_avoid_channel_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& concat = *nodes[0];
  // A missing axis attribute declines as well. After a rewrite the axis is 2, so this test also
  // keeps the rule from firing again on its own result.
  if (const auto axis = attr<int64_t>(ir, concat, "axis", false); axis != 1)
    return decline(Cond("axis"), "'{}' joins axis {}, not the channel axis 1, so it is no channel join to move",
                   concat.name(), axis ? std::to_string(*axis) : std::string("(none)"));
  const std::optional<Shape> in0 = sizes_of(ir, concat.input(0));
  if (!in0 || in0->size() != 4)
    return decline(Cond("shape"), "input 0 '{}' is not of a known 4-D shape, so its height and width are unknown",
                   concat.input(0));
  const auto layout_op = [](const onnx::NodeProto* n) {
    return n->op_type() == "Reshape" || n->op_type() == "Transpose";
  };
  const auto producers = ir.pre_nodes(concat);
  const auto consumers = ir.next_nodes(concat);
  for (const onnx::NodeProto* n : producers)
    if (!layout_op(n))
      return decline(Cond("producer"), "the producer '{}' is a {}, no Reshape or Transpose to take in the moved join",
                     n->name(), n->op_type());
  for (const onnx::NodeProto* n : consumers)
    if (!layout_op(n))
      return decline(Cond("reader"), "the reader '{}' is a {}, no Reshape or Transpose to take in the moved join",
                     n->name(), n->op_type());
  // The two loops above pass when their lists are empty, so the missing neighbours need a test of
  // their own.
  if (producers.empty() || consumers.empty())
    return decline(Cond("neighbours"), "'{}' has no producer or no reader node to take in the moved join",
                   concat.name());
  const std::optional<Shape> out_shape = sizes_of(ir, concat.output(0));
  if (!out_shape || out_shape->size() != 4)
    return decline(Cond("shape"), "the output '{}' is not of a known 4-D shape, so its height and width are unknown",
                   concat.output(0));
  if ((*out_shape)[2] != 1 && (*out_shape)[3] != 1)
    return decline(Cond("unit-axis"),
                   "neither height nor width is 1 in the output {}, so no unit axis can be dropped for the join",
                   *out_shape);
  std::vector<Shape> views;
  // Height is preferred when both height and width are 1. Concat inputs agree with the output on
  // the axes not joined, so the axis chosen from the output has extent 1 in the inputs too.
  const size_t axis_exist_1 = (*out_shape)[2] == 1 ? 2 : 3;
  for (const std::string& inp : concat.input()) {
    std::optional<Shape> s = sizes_of(ir, inp);
    if (!s || s->size() != 4)
      return decline(Cond("shape"), "the input '{}' is not of a known 4-D shape, so it has no unit axis to drop", inp);
    // Dropping the unit axis and putting a 1 in front moves the channels from axis 1 to axis 2:
    // [2, 3, 1, 5] becomes [1, 2, 3, 5]. Just unit dimensions move, so the element order is kept
    // and a Reshape is enough.
    s->erase(s->begin() + static_cast<int64_t>(axis_exist_1));
    s->insert(s->begin(), 1);
    views.push_back(*s);
  }

  Patch p(ir);
  // The new axis is valid only together with the reshaped inputs below. The joined [1, N, C, W] or
  // [1, N, C, H] result then gets its recorded shape back, under the old output name.
  set_attr(p.edit(concat), "axis", 2);
  for (int i = 0; i < concat.input_size(); ++i) input_as(p, concat, i, views[static_cast<size_t>(i)]);
  output_back(p, concat, 0, *out_shape);
  return p;
}

// Split(x [N, C, H, W], axis 1) into unaligned pieces  ->  Conv(x) spreading the pieces to
// aligned offsets, the Split at the padded sizes, a trimming Conv behind each padded piece.
RuleResult _p_convert_split_to_conv_split(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  if (split.op_type() != "Split")
    return decline(Cond("op"), "'{}' is a {}, not a Split, so there are no pieces to align", split.name(),
                   split.op_type());
  const std::optional<DType> dtype = ir.get_dtype(split.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the spreading weights need", split.input(0));
  const std::optional<Shape> i_shape = sizes_of(ir, split.input(0));
  if (!i_shape || i_shape->size() != 4)
    return decline(Cond("shape"), "'{}' is not of a known 4-D shape, so its channels cannot be spread", split.input(0));
  // Other floating types pass the test above but end here, because the weights built below are
  // float32.
  if (dtype != DType::float32)
    return decline(Cond("dtype"), "the data '{}' is {}, not float32, the type of the spreading weights", split.input(0),
                   dtype_name(dtype.value_or(DType::undefined)));
  if (const auto axis = int_attr(ir, split, "axis"); axis != 1)
    return decline(Cond("axis"), "'{}' cuts axis {}, not the channel axis 1 that the spreading Conv works on",
                   split.name(), axis.value_or(0));
  Ints o_chs;
  for (const std::string& out : split.output()) {
    const std::optional<Shape> s = sizes_of(ir, out);
    if (!s || s->size() < 2)
      return decline(Cond("shape"),
                     "the shape of the output '{}' is unknown, so the piece's channels cannot be counted", out);
    // One entry per output, in output order, so that index k means the same piece in this list and
    // in the padded one.
    o_chs.push_back((*s)[1]);
  }
  const int64_t n_ch = std::accumulate(o_chs.begin(), o_chs.end(), int64_t{0});
  if (n_ch > 2048)
    return decline(Cond("channels"), "{} channels exceed 2048, the most a spreading Conv is made for", n_ch);
  const int64_t c = (*i_shape)[1];
  // This bound also protects the raw weight write further down: for a channel below the sum of the
  // pieces, spread() stays below the sum of the padded pieces.
  if (c > n_ch)
    return decline(Cond("count"), "the data '{}' has {} and the pieces {}, so the recorded shapes disagree",
                   split.input(0), counted(c, "channel", "channels"), n_ch);
  const int64_t align = align_sub_c(ir);

  Patch p(ir);
  Ints o_chs_align;
  bool trimmed = false;
  std::vector<std::pair<std::string, std::string>> records;  // (new tensor, tensor it stands beside)
  for (int k = 0; k < split.output_size(); ++k) {
    const std::string& out = split.output(k);
    const int64_t ck = o_chs[static_cast<size_t>(k)];
    // The last piece may stay unaligned because no piece starts behind it.
    if (ck % align == 0 || out == split.output(split.output_size() - 1)) {
      o_chs_align.push_back(ck);
      continue;
    }
    const int64_t ck_align = aligned(ck, align);
    // The padded size is recorded before the unread piece is skipped: the Split still cuts that
    // piece, and the offsets of later pieces depend on it.
    o_chs_align.push_back(ck_align);
    if (ir.is_invalid(out)) continue;
    // The trimming Conv takes over the piece's original name, and the Split is made to write a new
    // tensor in front of it. For 3 channels padded to 4 the weight is 3 x 4 and drops the last
    // channel.
    const std::string t = p.op("Conv", {none, eye(ck, ck_align)}, {.outputs = out, .attrs = kConv1x1});
    p.edit(split).set_output(k, t);
    p.copy_record(t, out);
    trimmed = true;
  }
  if (!trimmed)
    return decline(Cond("aligned"),
                   "no read piece but the last is unaligned to {} channels, so there is nothing to trim", align);
  const int64_t spread_ch = std::accumulate(o_chs_align.begin(), o_chs_align.end(), int64_t{0});
  // Here the input channel is known and its output row is looked up, the reverse of one_hot, so
  // the weight is filled by hand. Eight channels cut into 3 and 5 at an alignment of 4 give a 9 x
  // 8 weight: channel 3 goes to row 4, channel 7 to row 8, and row 3 stays zero as padding.
  Array w(DType::float32, {spread_ch, c, 1, 1});
  float* d = w.mutable_data<float>();
  for (int64_t i = 0; i < c; ++i) d[spread(i, o_chs, o_chs_align) * c + i] = 1.0f;
  const std::string wide = p.op("Conv", {split.input(0), w}, {.attrs = kConv1x1});
  p.edit(split).set_input(0, wide);
  p.copy_record(wide, split.input(0));
  // The Split must now cut the padded sizes, 4 and 5 in that example, whose sum is the channel
  // count of the widened tensor.
  write_split(p, split, o_chs_align);
  return p;
}

// Concat(x_k [N, C_k, H, W], axis 1) of unaligned channel counts  ->  Conv(Concat(x_k padded
// to aligned counts)) picking the real channels back out in their order.
// Matched by hand: it declines only where every producer is a softmax, a test of all the inputs together.
RuleResult _p_convert_concat_to_conv_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& concat = *nodes[0];
  if (concat.op_type() != "Concat")
    return decline(Cond("op"), "'{}' is a {}, not a Concat, so there are no inputs to pack", concat.name(),
                   concat.op_type());
  if (!is_float(ir.get_dtype(concat.input(0))))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the packing weights need", concat.input(0));
  const std::optional<Shape> out_shape = sizes_of(ir, concat.output(0));
  if (!out_shape || out_shape->size() != 4)
    return decline(Cond("shape"), "'{}' is not of a known 4-D shape, so the joined channels cannot be picked out",
                   concat.output(0));
  const auto producers = ir.pre_nodes(concat);
  // all_of is true for an empty list, so a Concat without producer nodes declines here too.
  if (std::all_of(producers.begin(), producers.end(),
                  [](const onnx::NodeProto* n) { return n->op_type() == "Softmax" || n->op_type() == "uxSoftmaxV13"; }))
    return decline(Cond("softmax"),
                   "every producer of '{}' is a softmax, or there is none, which the Concat packs better itself",
                   concat.name());
  if (const auto t = ir.get_dtype(concat.output(0)); t != DType::float32)
    return decline(Cond("dtype"), "the output '{}' is {}, not float32, the type of the packing weights",
                   concat.output(0), dtype_name(t.value_or(DType::undefined)));
  if (const auto axis = attr<int64_t>(ir, concat, "axis", false); axis != 1)
    return decline(Cond("axis"), "'{}' joins axis {}, not the channel axis 1 that the packing Conv works on",
                   concat.name(), axis ? std::to_string(*axis) : std::string("(none)"));
  std::vector<Shape> in_shapes;
  int64_t n_ch = 0;
  for (const std::string& inp : concat.input()) {
    const std::optional<Shape> s = sizes_of(ir, inp);
    if (!s || s->size() < 2)
      return decline(Cond("shape"), "the shape of the input '{}' is unknown, so its channels cannot be counted", inp);
    in_shapes.push_back(*s);
    n_ch += (*s)[1];
  }
  // The limit belongs to the target; where none is set, the channel count is not bounded here.
  if (const auto most = cx.caps.packing_conv_channels; most && n_ch > *most)
    return decline(Cond("channels"), "{} channels exceed {}, the most a packing Conv is made for on this target", n_ch,
                   *most);
  const int64_t c_out = (*out_shape)[1];
  if (c_out > n_ch)
    return decline(Cond("count"), "the output '{}' has {} and the inputs {}, so the recorded shapes disagree",
                   concat.output(0), counted(c_out, "channel", "channels"), n_ch);
  const int64_t align = align_sub_c(ir);
  const std::string& last = concat.input(concat.input_size() - 1);

  Patch p(ir);
  // Maps an input name to its padded tensor, so an input joined twice is padded once.
  std::map<std::string, std::string> inp_pads;
  Ints i_chs, i_chs_align;
  for (int k = 0; k < concat.input_size(); ++k) {
    const std::string& inp = concat.input(k);
    const Shape& shape = in_shapes[static_cast<size_t>(k)];
    const int64_t ck = shape[1];
    i_chs.push_back(ck);
    // The comparison is by name, so an earlier repeat of the last input also stays unpadded. The
    // picking weight remains right, because i_chs_align records the size that is really joined.
    if (ck % align == 0 || inp == last) {
      i_chs_align.push_back(ck);
      continue;
    }
    const int64_t pk = aligned(ck, align);
    i_chs_align.push_back(pk);
    // Both size lists already have their entry for this repeat; just the input name is left to
    // replace.
    if (auto it = inp_pads.find(inp); it != inp_pads.end()) {
      p.edit(concat).set_input(k, it->second);
      continue;
    }
    std::string padded;
    if (const std::optional<Array> value = ir.get_const(inp)) {
      // A constant is padded ahead of time with zero channels, which spares a Conv. The zeros take
      // the constant's own type and its other dimensions, as the join along axis 1 needs.
      Shape zeros_shape = value->shape();
      zeros_shape[1] = pk - ck;
      padded = p.name_join(inp, "_pad");
      // The qualified name is required: the local variable concat hides the function.
      p.set_const(padded, vexa::concat({*value, Array(value->dtype(), zeros_shape)}, 1));
    } else {
      padded = p.op("Conv", {inp, eye(pk, ck)}, {.attrs = kConv1x1});
      // added().back() is the Conv just made, so this call must come before another node is added
      // to the patch.
      p.align_weight(p.added().back().input(1));
      p.copy_record(padded, inp);
    }
    p.edit(concat).set_input(k, padded);
    inp_pads.emplace(inp, padded);
  }
  if (inp_pads.empty())
    return decline(Cond("aligned"), "no input but the last is unaligned to {} channels, so there is nothing to pack",
                   align);
  const int64_t spread_ch = std::accumulate(i_chs_align.begin(), i_chs_align.end(), int64_t{0});
  // Output channel o reads column spread(o) of the padded join. Inputs of 3 and 5 channels at an
  // alignment of 4 join to 9; output 3 reads column 4, and the padding in column 3 is read by no
  // row.
  const std::optional<Array> w = one_hot(c_out, spread_ch, [&](int64_t o) { return spread(o, i_chs, i_chs_align); });
  if (!w)
    return decline(Cond("index"),
                   "an output channel of '{}' lies outside the {} joined channels, so it has no channel to pick",
                   concat.name(), spread_ch);
  // The picking Conv keeps the Concat's output name for its readers, while the Concat is switched
  // to a new tensor that feeds the Conv.
  const std::string joined = p.op("Conv", {none, *w}, {.outputs = concat.output(0), .attrs = kConv1x1});
  p.align_weight(p.added().back().input(1));
  p.edit(concat).set_output(0, joined);
  p.copy_record(joined, concat.output(0));
  return p;
}

}  // namespace vexa::rules
