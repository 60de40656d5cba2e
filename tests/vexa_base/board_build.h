// The engine's device model compiled again for the virtual board from its graph, with the
// quantisation table's annotations and the target platform in the model's metadata: what
// the annotation export and the metadata writer will add to the build's compiler input.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../quant_annotation/annotated_model.h"
#include "support/files.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa::test {

// `edit` may change the compiler input (and the table written with it) before it is saved.
inline void compile_for_board(VEXABase& e, const std::function<void(onnx::ModelProto&, QuantTab&)>& edit = nullptr) {
  const std::string path = e.temp_dir->file("check.onnx");
  e.ir->save_onnx(path, true);
  onnx::ModelProto m;
  ASSERT_TRUE(m.ParseFromString(read_file(path)));
  QuantTab tab = e.quantizer->quant_tab;
  if (edit) edit(m, tab);
  annotate_table(m, tab);
  auto* md = m.add_metadata_props();
  md->set_key("target_platform");
  md->set_value(e.args->at("target_platform").as_text());
  write_file_atomic(path, m.SerializeAsString());
  ASSERT_EQ(e._build_vexa(*e.ir, tab), std::optional<int64_t>(0));
}

}  // namespace vexa::test
