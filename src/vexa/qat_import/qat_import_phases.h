// The phases of the QAT import, in the order elimate_quant_node2 runs them after its
// optimizer pre-pass. Each works on the graph and the table as the earlier ones left them;
// they are separate so that each can be checked on its own.
#pragma once

#include <string>

#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

namespace qat_phases {

// Constants with an int8 / uint8 record become their float32 real values.
void quantised_constants(IRGraph& ir, QuantTab& qat_inf);
// uint8 records become int8 (zero points less 128); every record gets min and max.
void qat_information(QuantTab& qat_inf);
// Float16 (one-element: int8 range-only) records of quantised constant inputs.
void weight_records(const IRGraph& ir, QuantTab& qat_inf);
// Placeholders of the operands by element type: float32 -> float16, int8 / uint8 -> int8.
void operand_records(const IRGraph& ir, QuantTab& qat_inf);
// Each fake-quantisation node's record reaches the tensors joined to it through passable ops.
void spread_parameters(const IRGraph& ir, QuantTab& qat_inf);
// Integer tables read by Gather become float32 with the parameters their region shares.
void gather_tables(IRGraph& ir, QuantTab& qat_inf);
// Parameters cross Split and Concat from the complete side; then no int8 input may lack them.
void split_concat(const IRGraph& ir, QuantTab& qat_inf);
// Fake-quantisation nodes with equal sides leave the graph; node lists are rewired directly.
void remove_fake_quant(IRGraph& ir, QuantTab& qat_inf);
// The remaining fake-quantisation nodes become uxDtypeCast conversions.
void conversion_nodes(IRGraph& ir, QuantTab& qat_inf);
// Conversion pairs around AveragePool, GlobalAveragePool, Relu and Clip leave the graph.
void conversions_around_ops(IRGraph& ir, QuantTab& qat_inf);
// Int8 / uint8 graph inputs and outputs become float32; the graph is rebuilt.
void io_types(IRGraph& ir);
// Float16 records become float16 layers of the hybrid configuration.
void hybrid_float16(IRGraph& ir, QuantTab& qat_inf);
// Working notes and range-less float16 records leave; in check mode the annotated copy is
// written to `check_path` when it is not empty.
void clean_up(IRGraph& ir, QuantTab& qat_inf, const std::string& check_path);

}  // namespace qat_phases
}  // namespace vexa
