// The checks of a TorchScript archive before PyTorch reads it: every member whole, and every
// storage and tensor its pickles declare within the bytes of its record. PyTorch's reader takes
// a member's bytes without their CRC and a storage over a record shorter than it says, and
// then computes with whatever lies past the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "vexa/host_utils/zip_reader.h"

namespace vexa {

// A storage or tensor of a pickle, as the check found it.
struct TorchTensorRecord {
  std::string record;    // the member that holds its data
  std::string dtype;     // "float32", ...
  uint64_t needed = 0;   // bytes its storage declares, or its view reads
  uint64_t present = 0;  // bytes the record holds (of a view: its storage declares)
  bool storage = false;  // a storage, not a tensor's view of one
};

// A pickle that inflates beyond the size of its file. PyTorch writes its pickles stored, so
// that a pickle is never larger than its file; the archive may be whole all the same.
class TorchPickleBeyondFile : public ValueError {
 public:
  using ValueError::ValueError;
};

// Checks `zip`, the archive of a TorchScript file: each member read through (size and CRC),
// no member name twice, and the pickles data.pkl and constants.pkl of its top folder read
// (data only, nothing is run): each storage they name must have its record, holding at least
// the elements the storage declares, and each tensor's view (shape, strides and offset) must
// lie within its storage. ValueError naming the member, the byte of the pickle and the bytes
// needed and held; TorchPickleBeyondFile for a pickle larger than the file. Returns the
// storages and tensors checked.
std::vector<TorchTensorRecord> check_torchscript_archive(ZipReader& zip);

// The bytes of weights that loading the archive's storages takes (each record once) and its
// largest storage, of the records check_torchscript_archive returned; none without storages.
struct TorchWeightsSize {
  uint64_t bytes = 0;
  TorchTensorRecord largest;
};
std::optional<TorchWeightsSize> torch_weights_size(const std::vector<TorchTensorRecord>& records);

}  // namespace vexa
