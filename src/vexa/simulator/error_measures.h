// The per-tensor measures of the accuracy analysis: why a tensor gives no similarity
// (tensor_state) and the float result against the two simulated ones (_calc_err).
#pragma once

#include <optional>
#include <string>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

// The record of one analysis: tensor name -> entry ("op_type", "no_show", "entire",
// "single", "runtime"). A measure pair is a map {"cos", "euc"} of numbers or state markers.
using ErrDict = OrderedMap<std::string, Map>;

// "zero" when every element is 0 (also for no element), else "nan" when one is NaN, else
// "inf" when one is infinite, else "unknow".
std::string tensor_state(const Array& t);

// Cosine similarity and Euclidean distance of two vectors of one length, accumulated in
// double; the similarity is NaN for a zero norm or a NaN or infinite sum. Different lengths
// throw ValueError.
double cosine_similarity(const Array& a, const Array& b);
double euclidean_distance(const Array& a, const Array& b);

// The measures of tensor `name`: float against the chained simulated value ("entire") and
// against the value simulated from float inputs ("single"), each {"cos", "euc"}; what cannot
// be computed becomes "f_<state>" (the float tensor's fault) or "q_<state>". The entry of
// `name` must exist in `err_dict`; only its "entire" and "single" are replaced.
void _calc_err(const std::string& name, const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
               const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict);

}  // namespace vexa
