// The operator families the evaluator leaves out.
#pragma once

#include <map>
#include <string>

namespace vexa::test {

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

}  // namespace vexa::test
