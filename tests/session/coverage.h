// The operators the evaluator leaves out, and those whose kernels are still pending.
#pragma once

#include <map>
#include <set>
#include <string>

namespace vexa::session::testing {

// Operator families the evaluator leaves out, with the reason.
inline const std::map<std::string, std::string> kLeftOut = {
    {"Adagrad", "training operator"},
    {"Adam", "training operator"},
    {"Momentum", "training operator"},
    {"Gradient", "training operator"},
    {"SequenceAt", "sequence operator"},
    {"SequenceConstruct", "sequence operator"},
    {"SequenceEmpty", "sequence operator"},
    {"SequenceErase", "sequence operator"},
    {"SequenceInsert", "sequence operator"},
    {"SequenceLength", "sequence operator"},
    {"SequenceMap", "sequence operator"},
    {"SplitToSequence", "sequence operator"},
    {"ConcatFromSequence", "sequence operator"},
    {"Optional", "optional operator"},
    {"OptionalGetElement", "optional operator"},
    {"OptionalHasElement", "optional operator"},
    {"StringNormalizer", "string operator"},
    {"TfIdfVectorizer", "text operator of the string family"},
};

// Operators whose kernels are still being written: their cases are skipped while no
// kernel serves them ("Op@N": only version N of Op). Emptied as kernels land.
inline const std::set<std::string> kPending = {
    "LpNormalization",
    "Multinomial",
    "Upsample@1",
};

}  // namespace vexa::session::testing
