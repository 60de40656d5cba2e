// The model's tensor listing and the data step: one run of the exported model on the demo
// inputs, its outputs stored as golden files and the inputs as the demo program reads them.
#include <algorithm>
#include <filesystem>
#include <map>

#include "support/array_math.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/demo_emitter/demo_emitter.h"
#include "vexa/demo_emitter/words.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

// `name` + `ext`, or, when that is taken, `name` + "_1" + `ext`, "_2", ... (only the names
// already chosen are compared).
std::string free_name(const std::string& stem, const std::string& ext, const std::vector<std::string>& taken) {
  // With "cat.npy" and "cat_1.npy" taken, stem "cat" gives "cat_2.npy". The extension is part of
  // the comparison, so "cat.jpg" does not clash with "cat.npy".
  std::string name = stem + ext;
  for (int64_t n = 1; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n)
    name = stem + "_" + std::to_string(n) + ext;
  return name;
}

void make_folder(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so even a link that leads nowhere counts as existing
  // and is left as it is.
  if (fs::exists(fs::symlink_status(path, ec))) return;
  fs::create_directories(path, ec);
  if (ec) fail("Can not create the folder '{}': {}", path, ec.message());
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The record's per-channel values as a float64 array of shape [1, n, 1, 1].
Array channel_values(const Map& record, const std::string& key, size_t i) {
  // An absent key, a none value and an empty list all give an empty Array, which stored_input
  // takes as nothing to apply.
  const auto it = record.find(key);
  if (it == record.end() || it->second.is_none()) return Array();
  if (!it->second.is_list()) fail("The {} of input {} is no list: {}", key, i, repr(it->second));
  std::vector<double> v;
  for (const Value& x : it->second.as_list()) {
    if (!x.is_number()) fail("The {} of input {} holds a value that is no number: {}", key, i, repr(it->second));
    v.push_back(x.as_number());
  }
  if (v.empty()) return Array();
  // Three values get the shape [1, 3, 1, 1], which broadcasts over the channel axis of [N, 3, H,
  // W]; the data must therefore be channels-first.
  return Array::from_vector(v, {1, static_cast<int64_t>(v.size()), 1, 1});
}

// An input as the simulator reads it, for the demo program: in the record's element type,
// a 4-D float32 input normalised by the record's mean and std (in double precision, rounded
// once to float32), an input of another type as it is.
Array stored_input(Array data, const Map& record, size_t i) {
  const auto dtype = record.find("dtype");
  // A record whose dtype is absent or not text is treated as float32.
  const DType type =
      dtype != record.end() && dtype->second.is_text() ? dtype_from_name(dtype->second.as_text()) : DType::float32;
  if (type != DType::float32) return data.astype(type);
  data = data.astype(DType::float32);
  if (data.ndim() == 4) {
    // The mean goes before the std: a value of 200 with mean 100 and std 50 is stored as 2.
    if (const Array mean = channel_values(record, "mean", i); mean.size() > 0) data = subtract(data, mean);
    if (const Array std = channel_values(record, "std", i); std.size() > 0) data = divide(data, std);
  }
  return data.astype(DType::float32);
}

}  // namespace

MetaInfo _get_meta_info(const Map& inputs_meta) {
  const auto attrs_it = inputs_meta.find("attrs");
  if (attrs_it == inputs_meta.end() || !attrs_it->second.is_map())
    fail("The engine holds no per-input description ('attrs') of the model!");
  const Map& attrs = attrs_it->second.as_map();
  // Keyed by idx, the maps put the tensors in model order, whatever order `attrs` lists them in.
  std::map<int64_t, std::string> inputs_order, outputs_order;
  for (const auto& [name, record] : attrs) {
    if (!record.is_map()) continue;
    const Map& r = record.as_map();
    const auto is_output = r.find("is_output");
    // A record without a boolean is_output is neither an input nor an output and is passed over.
    if (is_output == r.end() || !is_output->second.is_bool()) continue;
    const auto idx = r.find("idx");
    if (idx == r.end() || !idx->second.is_int()) fail("The record of '{}' has no integer idx!", name);
    (is_output->second.as_bool() ? outputs_order : inputs_order)[idx->second.as_int()] = name;
  }
  // The indices must run from 0 without a gap: with idx 0 and 2 the size is 2, and the lookup of 1
  // fails.
  auto at = [](const std::map<int64_t, std::string>& order, size_t i, std::string_view what) -> const std::string& {
    const auto it = order.find(static_cast<int64_t>(i));
    if (it == order.end()) fail("The model has no {} of index {} in its per-input description!", what, i);
    return it->second;
  };
  MetaInfo meta;
  for (size_t i = 0; i < inputs_order.size(); ++i) {
    meta.inputs.push_back(at(inputs_order, i, "input"));
    // A pointer into the caller's map, not a copy: `inputs_meta` must outlive the MetaInfo and
    // stay unchanged.
    meta.inputs_meta.push_back(&attrs.at(meta.inputs.back()).as_map());
  }
  for (size_t i = 0; i < outputs_order.size(); ++i) {
    meta.outputs.push_back(at(outputs_order, i, "output"));
    meta.outputs_name.push_back(demo::sub_non_word(meta.outputs.back()));
  }
  return meta;
}

std::vector<std::string> golden_file_names(const std::vector<std::string>& outputs_name) {
  std::vector<std::string> names;
  // `names` is both the result and the list of taken names. Outputs "a/b" and "a.b" both become
  // "a_b", so their files are "a_b.npy" and "a_b_1.npy". The stem is cut before the number is
  // added, so cut names that coincide stay distinct.
  for (const std::string& n : outputs_name) names.push_back(free_name(limit_file_stem(n), ".npy", names));
  return names;
}

std::vector<std::string> _prepare_data_and_gen_result(const std::string& demo_folder, DemoEngine& engine,
                                                      const std::vector<std::string>& input_paths) {
  // A board runtime that is already open is kept; init_runtime is called only when there is none.
  if (!engine.has_board_runtime()) {
    const int ret = engine.init_runtime();
    if (ret != 0)
      fail(logged, "The runtime for the golden outputs of the demo can not be opened (init_runtime returned {})!", ret);
  }
  const MetaInfo meta_info = _get_meta_info(engine.inputs_meta());
  const int64_t batch = engine.batch_size();
  const std::vector<Array> input_list =
      _load_input_as_array(input_paths, meta_info.inputs_meta, engine.dynamic_input(), batch);
  const std::optional<std::vector<Array>> output_list = engine.inference(input_list);
  if (!output_list) fail(logged, "The inference for the golden outputs of the demo returned no outputs!");
  // Checked before any file is written, since the golden names are indexed by output below.
  if (output_list->size() != meta_info.outputs_name.size())
    fail(logged, "The inference for the golden outputs of the demo returned {} outputs, the model has {}!",
         output_list->size(), meta_info.outputs_name.size());

  const std::string output_golden_path = path_join(demo_folder, "data", "outputs", "golden");
  make_folder(output_golden_path);
  const std::vector<std::string> golden_names = golden_file_names(meta_info.outputs_name);
  for (size_t k = 0; k < output_list->size(); ++k)
    save_npy(path_join(output_golden_path, golden_names[k]), (*output_list)[k]);

  const std::string input_folder_path = path_join(demo_folder, "data", "inputs");
  make_folder(input_folder_path);
  // Both settings are optional and an unset one compares unequal, so images are then stored as
  // arrays.
  const bool copy_images = engine.do_quantization() == true && engine.quantized_dtype() == QuantizedDtype::w8a8;
  std::vector<std::string> cpp_input_file_name;
  for (size_t i = 0; i < input_paths.size(); ++i) {
    const std::string& src_path = input_paths[i];
    // The demo program takes its input files joined with "#": a stored name holds none.
    std::string file_name = path_basename(src_path);
    std::replace(file_name.begin(), file_name.end(), '#', '_');
    auto [stem, file_type] = path_splitext(file_name);
    stem = limit_file_stem(stem);
    Array data;
    // Lower case serves only the comparison below; a copied "CAT.JPG" keeps its extension as
    // written.
    const std::string ext = ascii_lower(file_type);
    // More input files than model inputs end in an out-of-range exception here.
    const Map& record = *meta_info.inputs_meta.at(i);
    if (picture_channels(record) == 1 && colour_picture(src_path))
      VEXALog::w(grey_picture_note(src_path, meta_info.inputs.at(i)));
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") {
      if (copy_images) {
        const std::string save_name = free_name(stem, file_type, cpp_input_file_name);
        const std::string to = path_join(input_folder_path, save_name);
        std::error_code ec;
        try {
          copy_demo_file(src_path, to, true);
        } catch (const fs::filesystem_error& e) {
          // The exception is turned into `ec`, so that a failed copy and a failed change of
          // permissions share one message.
          ec = e.code();
        }
        if (!ec) fs::permissions(to, fs::status(src_path).permissions(), ec);
        if (ec) fail("Can not copy the input '{}' to '{}': {}", src_path, to, ec.message());
        cpp_input_file_name.push_back(save_name);
        // A copied image skips the transpose, the batch repeat and the normalisation below.
        continue;
      }
      // The loader gives images channels-last: [1, 224, 224, 3] becomes [1, 3, 224, 224], the
      // layout the per-channel mean and std need.
      data = transpose(input_list.at(i), {0, 3, 1, 2});
    } else {
      // The file is read again because the array in `input_list` was made for inference, with rank
      // 4 turned channels-last; the stored input keeps the file's own layout.
      data = load_npy(src_path);
    }
    // The program takes the whole batch: one sample is stored repeated, as inference takes it.
    if (batch > 1 && data.ndim() > 0 && data.dim(0) == 1) data = repeat_first_axis(data, batch);
    const std::string save_name = free_name(stem, ".npy", cpp_input_file_name);
    // Recorded for each input in turn: the list keeps the input order and makes later names avoid
    // this one. "cat.png" and "cat.npy", both stored as arrays, become "cat.npy" and "cat_1.npy".
    cpp_input_file_name.push_back(save_name);
    save_npy(path_join(input_folder_path, save_name), stored_input(std::move(data), record, i));
  }
  // Bare file names; _gen_custom_code puts "data/inputs/" before them.
  return cpp_input_file_name;
}

}  // namespace vexa
