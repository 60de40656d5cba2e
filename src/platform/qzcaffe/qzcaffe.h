// The maker's Caffe build, as the Caffe load check calls it: a network built from a prototxt
// and its weights in test phase, a CPU mode switch, blobs by name whose data arrays are
// written to set the inputs, and a forward pass after which every blob holds its values.
// This stand-in runs the network in OpenCV's Caffe reader.
#pragma once

#include <string>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"

namespace vexa::qzcaffe {

enum Phase { TRAIN, TEST };

// Caffe's mode switch; the stand-in always runs on the CPU.
void set_mode_cpu();

struct Blob {
  Array data;  // an input's data is float32 zeros of its declared shape until it is written
};

class Net {
 public:
  // Reads both files; a file OpenCV cannot read, a network without a declared input shape
  // and the phase TRAIN throw ValueError naming the file.
  Net(const std::string& prototxt, const std::string& caffemodel, Phase phase);

  // Every blob of the network by name: its inputs first, then the tops in layer order (a
  // top written again in place keeps its first position and holds the last writer's data).
  OrderedMap<std::string, Blob> blobs;

  // Runs the network on the input blobs' data and fills every other blob.
  void forward();

 private:
  std::string prototxt_, caffemodel_;
  std::vector<std::string> inputs_;
  // Per computed blob, the layer whose output it is (the last that writes it).
  std::vector<std::pair<std::string, std::string>> writers_;
};

}  // namespace vexa::qzcaffe
