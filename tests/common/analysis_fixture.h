// The three-layer net of the accuracy analysis tests and its report files on the host.
#pragma once

#include <cstdint>
#include <string>

#include "quant_fixture.h"

namespace vexa::test {

// x [1, 2, 4, 4] -> Conv 1x1 (3) c1 -> `act` r1 -> Conv 1x1 (2) y.
inline onnx::ModelProto three_layer_model(const std::string& act = "Relu") {
  return ModelBuilder(act == "HardSwish" ? 14 : 13)  // HardSwish came with opset 14
      .input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("w1", random_array({3, 2, 1, 1}, 11, -1, 1), false)
      .init("b1", random_array({3}, 12, -0.2f, 0.2f), false)
      .init("w2", random_array({2, 3, 1, 1}, 13, -1, 1), false)
      .init("b2", random_array({2}, 14, -0.2f, 0.2f), false)
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1")
      .node(act, {"c1"}, {"r1"}, "act1")
      .node("Conv", {"r1", "w2", "b2"}, {"y"}, "conv2")
      .output("y", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

inline Array three_layer_input(uint32_t seed) { return random_array({1, 2, 4, 4}, 40 + seed, -1, 1); }

// The reports of the Relu net quantised on inputs 0 to 3 and analysed on input 9.
inline constexpr const char* kThreeLayerHostReport =
    R"(# simulator_error: calculate the output error of each layer of the simulator (compared to the 'golden' value).
#              entire: output error of each layer between 'golden' and 'simulator', these errors will accumulate layer by layer.
#              single: single-layer output error between 'golden' and 'simulator', can better reflect the single-layer accuracy of the simulator.

layer_name             simulator_error                    
                   entire              single             
                cos      euc        cos      euc          
------------------------------------------------------
[Input] x     0.99999 | 0.0127    0.99999 | 0.0127        
[Conv] c1     0.99999 | 0.0142    0.99999 | 0.0142        
[Relu] r1     0.99999 | 0.0106    1.00000 | 0.0056        
[Conv] y      0.99999 | 0.0186    0.99999 | 0.0128        
)";
inline constexpr const char* kThreeLayerNameMap = R"(layer_name    file_name     
----------------------------
x             x.txt         
c1            c1.txt        
r1            r1.txt        
y             y.txt         
)";

}  // namespace vexa::test
