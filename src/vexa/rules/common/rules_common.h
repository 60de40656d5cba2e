// What a rule file includes: the rule form and its result (the rule engine's side), the
// patch with its node builder, the shared matching helpers and the rule patterns.
#pragma once

#include "vexa/rule_table/rule.h"
#include "vexa/rules/common/builder.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/rules/common/patch.h"
#include "vexa/rules/common/pattern.h"
