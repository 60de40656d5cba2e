// The board's tensor dumps against the host results of the accuracy analysis: which dump
// file belongs to which tensor, and the board-against-host measures of one tensor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/array.h"
#include "support/value.h"
#include "vexa/simulator/error_measures.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

// The names in `folder` that end in "_float.npy" or "_int64.npy", in directory-listing
// order (not sorted). ValueError naming the folder when it cannot be listed.
std::vector<std::string> list_dump_npys(const std::string& folder);

// Whether the dump file `runtime_f` ("<index>_<OpType>_<tensor>_shape..." or
// "<index>_InputOperator_<tensor>_shape...") holds the tensor whose file-safe name is
// `simulator_f` (cut before a first ".npy"). The tensor part runs to the last "_shape".
bool _onnx_rt_match_func(std::string_view simulator_f, std::string_view runtime_f);

// The dump index of a board dump file (its leading decimal number); none for a name that
// does not start with one.
std::optional<int64_t> dump_index(std::string_view file);

// `files` in the order the board dumped them: by dump index, names without one last, each
// group in its given order.
std::vector<std::string> in_dump_order(std::vector<std::string> files);

// The tensor part of a dump file that follows "<index>_<OpType>_<tensor>_shape..._float.npy"
// (or "..._int64.npy" when the name holds "_int64" anywhere); none for any other name.
std::optional<std::string> dump_tensor_name(std::string_view file);

// The pair's state marker, twice: "rt_<state>" when the board array is special, else
// "s_<state>" when the host array is, else "unknow".
std::pair<std::string, std::string> _handle_nan_values(const Array& npy_sim, const Array& npy_rt);

// The cosine similarity of two vectors of one length, accumulated in double; the marker of
// _handle_nan_values when it cannot be computed (a zero norm, an infinite operand or an
// overflowing sum). A NaN among the operands gives the number NaN. Different lengths:
// ValueError.
Value _safe_cosine_distance(const Array& npy_sim, const Array& npy_rt);

// Host arrays against the board array: chained simulated (cos, euc), float (cos_2, euc_2;
// the integer 0 without `npy_f`) and single-layer fed with board data (cos_3, euc_3). A
// distance that is not finite gives the pair's marker to both members of its pair.
struct SimilarityDistance {
  Value cos, euc, cos_2, euc_2, cos_3, euc_3;
};
SimilarityDistance _calculate_similarity_distance(const Array& npy_sim, const Array& npy_sim_fake, const Array& npy_rt,
                                                  const Array* npy_f = nullptr);

// The board comparison of tensor `name`: of the unused dump files of `rt_float_npys` (in
// `rt_npy_path`) that belong to it, the first in dump order that has the simulated tensor's
// element count (and shape, with `check_shape`) sets err_dict[name]["runtime"] to {"entire_sim", "entire" (with
// a float map), "single_sim"}, replaces fake_feature_map_rt_in[name] by the board's values
// (simulated shape and element type) and leaves the list. A matching file of another size
// is skipped with a warning and stays. Tensors whose names differ only where file_name
// puts "_" (a/b, a_b) share the files' tensor part: as the analysis asks in the board's
// order, dump order pairs them right. A graph input (op_type "Input" in its record) takes
// only an input's dump, any other tensor only a layer's. The dump files name the tensor by
// `board_name`, the device model's name of it (empty: `name`). A name missing from a map or
// the record, or an unreadable file: ValueError, nothing changed.
void _calc_err_runtime(const std::string& name, std::vector<std::string>& rt_float_npys, const std::string& rt_npy_path,
                       const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                       FeatureMap& fake_feature_map_rt_in, ErrDict& err_dict, bool check_shape = true,
                       std::string_view board_name = {});

}  // namespace vexa
