// The general utilities and the shape and permutation algebra, in one include.
#pragma once

#include "vexa/vexa_utils/compare.h"
#include "vexa/vexa_utils/gather_gen.h"
#include "vexa/vexa_utils/graph_queries.h"
#include "vexa/vexa_utils/op_attr.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/quant_tab_read.h"
#include "vexa/vexa_utils/shape_algebra.h"
#include "vexa/vexa_utils/small_utils.h"
