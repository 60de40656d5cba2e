// The C++ demo project generator: from an engine that has exported a device model, a
// project for the board in a folder of its own: the packaged template, the model's install
// rule, input data and golden outputs of one run, a run script and the adapted main source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

// The file that marks a folder as a demo project made by demo_emitter; only such a folder
// is ever removed by its `overwrite`.
inline constexpr std::string_view kDemoMarker = ".vexa_demo";

// What the generator reads of the engine, and the two runtime calls of its data step. The
// engine hands an implementation over itself; the generator keeps nothing of it.
class DemoEngine {
 public:
  virtual ~DemoEngine() = default;
  // The per-input description: its "attrs" map from tensor name to record.
  virtual const Map& inputs_meta() const = 0;
  // The configured input-shape sets, each one shape per model input (empty: none).
  virtual std::vector<std::vector<Shape>> dynamic_input() const = 0;
  // The configured quantised data type (none before a configuration).
  virtual std::optional<QuantizedDtype> quantized_dtype() const = 0;
  // The graph's record of a build with quantisation (none without a graph or a build).
  virtual std::optional<bool> do_quantization() const = 0;
  // Whether a board runtime is open.
  virtual bool has_board_runtime() const = 0;
  // Opens the runtime with no target (the host simulator); 0, or -1 after a logged refusal.
  virtual int init_runtime() = 0;
  // One run of the host simulator on the arrays, each taken channels-last as the loader gives
  // them: the engine's simulator, or, beside an open board runtime, one made for the run (the
  // board's run only where the engine has no graph to simulate); none after a logged refusal.
  virtual std::optional<std::vector<Array>> inference(const std::vector<Array>& inputs) = 0;
  // The user's name of each tensor whose device model name differs (a name of 128 bytes or
  // more, which the device model shortens), by the device model's name.
  virtual OrderedMap<std::string, std::string> user_names() const = 0;
  // The chip the model is built for (its target_platform); empty when the engine has none.
  virtual std::string chip() const = 0;
  // The batch the model is built for (build's expand_batch_size; 1 when it was not expanded).
  virtual int64_t batch_size() const = 0;
  // Each output's shape as the engine's inference gives it, in output order (none where the
  // runtime's own shape stands: a model of shape sets).
  virtual std::vector<std::optional<Shape>> output_shapes() const = 0;
};

// The generation record.
struct CppGenCfg {
  std::string output_folder;                       // the demo folder, as the user gave it
  std::optional<std::vector<std::string>> inputs;  // input files in model input order
  std::string vexa_name;                           // file name of the exported device model
  bool replace = false;  // the folder holds an earlier demo project, which the new one replaces
};

// Copies the template, makes the data (with inputs), writes the run script and the main
// source, names the model's outputs and chip for the program and its README, logs the
// success line and returns 0. The project is made in a private folder
// beside the demo folder and renamed into place once complete (with `replace`, the earlier
// project is swapped out and removed only then), so an error leaves no folder of the call
// behind (the missing parents it made included) and an earlier project as it was. An
// existing folder without `replace` is refused.
int gen_cpp(const CppGenCfg& cpp_gen_cfg, DemoEngine& engine);

// ---- the steps --------------------------------------------------------------------------

// The packaged template folder (<package root>/3rdparty/demo_emitter).
std::string demo_template_folder();

// Copies the file `src` to `dst` (a new file, or, with `overwrite`, one replaced), by reads
// and writes: a failure is a filesystem_error with the system's own reason (a file-size limit
// as "File too large", as the other writers say it), not the input/output error that
// std::filesystem::copy_file gives for a short copy.
void copy_demo_file(const std::string& src, const std::string& dst, bool overwrite = false);

// Copies the template into the new folder `demo_folder` (missing parents created), marks it
// as a demo project, and, when the model file lies beside the demo folder the project is
// for (`cpp_gen_cfg.output_folder`), appends the install rule of the model to its
// CMakeLists.txt. The rule is install code of its own, so that CMake takes the file name
// as it is, quotes and "$" included.
void _gen_demo_file(const std::string& demo_folder, const CppGenCfg& cpp_gen_cfg);

// The model's inputs (their records, in input order) and its outputs' identifier-safe names
// (in output order).
struct MetaInfo {
  std::vector<const Map*> inputs_meta;  // the engine's own records
  std::vector<std::string> inputs;      // the inputs' names, in input order
  std::vector<std::string> outputs_name;
  std::vector<std::string> outputs;  // the outputs' own names, in output order
};
MetaInfo _get_meta_info(const Map& inputs_meta);

// The demo input files as the arrays of the golden run: .npy arrays as stored (float64 as
// float32, rank 4 channels-last); images as get_input_img reads them for the input's record
// (RGB, BGR where its rgb2bgr is true, grey for a one-channel input), [1, H, W, C] uint8,
// resized to the input's height and width with fewer than two shape sets. A model built for
// a `batch` above 1 takes an array of that batch or of one sample (which inference repeats).
std::vector<Array> _load_input_as_array(const std::vector<std::string>& input_files,
                                        const std::vector<const Map*>& inputs_meta,
                                        const std::vector<std::vector<Shape>>& dynamic_input, int64_t batch = 1);

// Runs the model once on the inputs on the host simulator (opened on the engine when no
// runtime is open), writes the golden outputs and the demo's inputs into the demo folder and
// returns the input file names (inside data/inputs) in input order. Each input is stored as
// the simulator reads it: an image of a w8a8 model as a copy of its file (which the program
// reads as get_input_img does, in the colour order of src/input_colours.h), any other input as
// a .npy array in the input's own element type, normalised by its mean and std when it is a
// 4-D float32 input. A colour picture for a one-channel input is taken as grey, with a warning.
// Golden files are named after the outputs' identifier-safe names, inputs after their
// files ("#", which the demo program splits its input list at, as "_"); both stems are cut
// to limit_file_stem, and a name taken already gets "_1", "_2", ...
std::vector<std::string> _prepare_data_and_gen_result(const std::string& demo_folder, DemoEngine& engine,
                                                      const std::vector<std::string>& input_paths);

// The golden file of each output (inside data/outputs/golden), from the outputs'
// identifier-safe names in output order.
std::vector<std::string> golden_file_names(const std::vector<std::string>& outputs_name);

// Writes run.sh and adapts src/main.cc of the demo folder to the model and the inputs
// (none: no inputs given).
void _gen_custom_code(const std::string& demo_folder, const std::string& vexa_name,
                      const std::optional<std::vector<std::string>>& input_list = std::nullopt);

// Names the model for the demo program and its reader: src/output_names.h holds the name the
// program prints for each output whose device model name is not the user's name as a report
// shows it, src/model_sets.h the number of the model's shape sets and src/input_colours.h
// the colour order of each input's pictures (its record's rgb2bgr); README.md names the
// model's chip and lists each output with the file the program writes and, when the data step
// ran (`golden`), its golden file.
void _gen_model_notes(const std::string& demo_folder, const DemoEngine& engine, bool golden);

// The identifier stem of a model file name: the text before the first ".", non-word runs
// as "_", "model_" before a leading digit.
std::string demo_base_name(const std::string& vexa_name);

}  // namespace vexa
