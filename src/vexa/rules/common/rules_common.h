// What a rule file includes: a rule's result, the patch with its node builder, the shared
// matching helpers and the rule patterns. The table row (vexa/rules/common/rule.h) sits above
// rules-common.
#pragma once

#include "vexa/rules/common/builder.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/rules/common/patch.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/result.h"
