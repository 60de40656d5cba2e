// One entry per reader of outside files, as the fuzz targets and the regression cases of
// the ordinary tests both drive it: the bytes of one input in, a clear refusal (one of the
// toolkit's errors) or a read out. Anything else (another exception, a crash, a sanitizer
// report) is a defect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vexa::fuzz {

// Logging off (the readers' warnings would drown the fuzzer's output).
void quiet();

// ONNX model, in this process: the reader's structural checks, graph construction (weights
// held apart, external data only from the scratch folder) and a rebuild, then the evaluator on
// inputs of the declared shapes. Models over 1 MiB or 64 nodes, weights over 8 Mi elements,
// and inputs over 4096 elements, are not run.
void read_onnx(std::string_view bytes);
// ONNX model file read as the loaders read one: the structural checks, then ONNX's checks in
// a child process (under a 2 s limit here). The models read_onnx takes.
void read_onnx_file(std::string_view bytes);
// ONNX model: the toolkit's checks before ONNX's shape inference, the inference alone, and
// the model checker on what it inferred.
void read_onnx_shapes(std::string_view bytes);
void read_npy(std::string_view bytes);
// A dataset list over a scratch folder of .npy samples (one of NaN among them) and a picture
// bomb: each listed file read as the calibration reads it, then a list of at most 8 lines
// checked as a build checks it (paths outside the folder are not opened).
void read_dataset(std::string_view bytes);
// ZIP reader, TorchScript archive check (members, pickles, storages) and format version check.
void read_torchscript(std::string_view bytes);
// Header, description block and verified FlatBuffers root.
void read_device_model(std::string_view bytes);
void read_package(std::string_view bytes);
// Encrypted model header (decryption tried only for a well-formed one).
void read_crypt(std::string_view bytes);
// Caffe prototxt: parsed, fixed up and converted to ONNX with seeded weights (networks of
// up to 64 layers, tensors of up to 256 Ki elements).
void read_caffe_prototxt(std::string_view bytes);
// Caffe weights: the caffemodel of a fixed small network, parsed and converted with it.
void read_caffe_model(std::string_view bytes);
// The hybrid quantisation file of step 2: read, written again and read back the same.
void read_hybrid_cfg(std::string_view bytes);
// The fixed network read_caffe_model converts, for its seeds.
std::string_view caffe_model_network();

// Target name ("onnx", "npy", ...) to its reader.
const std::map<std::string, std::function<void(std::string_view)>>& readers();

}  // namespace vexa::fuzz
