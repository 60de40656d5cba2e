// The virtual board behind libvexa_api: runtime contexts that run a device model on the
// host with the simulator's layer-wise rules, and the registry of their handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vexa_api/vexa_api.h"
#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/simulator/graph_run.h"
#include "vexa/simulator/layer_run.h"

namespace vexa::vboard {

// A refusal of an entry point: its result code and the reason (written to stderr).
struct Refusal {
  int32_t code;
  std::string message;
};

// One input or output as the device model describes it, with its shape in each set.
struct BoardTensor {
  std::string name;
  std::string dtype;                    // the element type the model takes or gives
  int32_t fmt = VEXA_TENSOR_UNDEFINED;  // the layout the board reports
  std::vector<Shape> shapes;            // per shape set, in the model's own axis order
  std::vector<double> mean, std;
};

// One compiled network (one per shape set), its graph and its layer sessions.
struct Network {
  std::unique_ptr<IRGraph> ir;
  QuantTab quant_tab;
  SessionList sessions;                      // built on the first run that walks the layers
  LayerPlan plan;                            // the sessions' plan, made with them
  std::vector<GraphInputPlan> float_inputs;  // per input: the quantisation of float data
  // Per layer: (session output, model output) for each model output the layer makes.
  std::vector<std::vector<std::pair<size_t, size_t>>> wanted;
  int64_t weight_bytes = 0;
  // The same layers joined into one node-by-node run (the values bit for bit), built on the
  // first run that reports nothing per layer.
  std::shared_ptr<const GraphRun> graph;
  // The peak of live bytes of a layer walk, kept for runs without one when every value's
  // shape is fixed (it is then the same for every run).
  std::optional<int64_t> peak_bytes;
  bool fixed_shapes = false;
  bool described = false;  // float_inputs and fixed_shapes are set
  // The file pages the store's weights are views of (none: they are in memory), let go after
  // the sessions are built and after each node of the first run of each kind: those the
  // weights were restored into, and those the graph's other weights were moved into.
  std::vector<std::shared_ptr<const Buffer>> weight_pages;
  void drop_weight_pages() const {
    for (const auto& p : weight_pages) p->drop_resident_pages();
  }
  bool layers_ran = false, joined_ran = false;
};

class Context {
 public:
  Context(std::shared_ptr<const Buffer> model_bytes, uint32_t flags);

  std::mutex mu;
  const uint32_t flags;
  const std::shared_ptr<const Buffer> model_pages;  // the board's copy of the model
  const std::string_view model;                     // its bytes, the model buffer as it arrived
  std::string target_platform;
  std::vector<BoardTensor> inputs, outputs;
  std::vector<Network> networks;
  size_t current = 0;  // the shape set in use
  uint32_t core_mask = 0;

  std::vector<std::optional<Array>> prepared;  // per input, ready for the layers
  // Storage of the prepared inputs, taken again by the next set of inputs.
  std::shared_ptr<RecycledStorage> storage = std::make_shared<RecycledStorage>();
  std::vector<Array> results;  // float32 outputs of the last run
  bool has_results = false;
  uint64_t frame_id = 0;
  int64_t run_us = 0;
  std::string perf_text, memory_text, dump_path;
  // Output buffers handed out and not yet released: the arrays they belong to.
  std::multimap<const void*, Array> handed_out;

  Network& network();  // the current set's
  // Its layer sessions, their plan and `wanted` built (the layer walk's alone: a joined run
  // needs none of them).
  Network& layer_network();
  const Shape& input_shape(size_t i) const { return inputs[i].shapes[current]; }
  const Shape& output_shape(size_t i) const { return outputs[i].shapes[current]; }

  // The attribute records of every set's inputs and outputs, made with the context.
  std::vector<std::vector<std::optional<VEXATensorAttr>>> input_attrs, output_attrs;
  VEXATensorAttr make_attr(uint32_t index, bool is_output, size_t set) const;
  void fill_attr(VEXATensorAttr& attr, bool is_output) const;
  void set_input_shapes(uint32_t n, const VEXATensorAttr* attrs);
  void set_inputs(uint32_t n, const VEXAInput* inputs_in);
  int32_t run(VEXARunExtend* ext);
};

// The board's copy of the model's `size` bytes at `src`: a file of the board's own, mapped,
// whose pages the process lets go once the networks are read; in memory where no such file
// can be written.
std::shared_ptr<const Buffer> board_copy(const char* src, uint64_t size);
// Arrays written one by one into an unnamed file of the board's own (each at a multiple of 64
// bytes), to be views of its pages once mapped.
class PageFile {
 public:
  PageFile();
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // False (and the file given up) where it cannot be written.
  bool add(const std::string& name, const Array& a);
  // The file mapped and each array added put in `store` as a view of its pages (none where
  // nothing was added or the file cannot be mapped, `store` left as it is). No room in the
  // address space for the mapping is an out-of-memory (std::bad_alloc): the arrays added may
  // live in the file alone.
  std::shared_ptr<const Buffer> views(WeightStore& store);

 private:
  struct Placed {
    std::string name;
    DType dtype;
    Shape shape;
    uint64_t offset;
  };
  int fd_ = -1;
  uint64_t at_ = 0;
  std::vector<Placed> placed_;
};

// The arrays of `store` moved into the pages of a file of the board's own, mapped, each array a
// view of them (64-byte aligned; 4-bit and bool arrays, and those of the buffer `skip`, stay):
// the pages the process holds can then leave it and come back from the page cache. None, with
// the store left as it is, where no such file can be written.
std::shared_ptr<const Buffer> weights_to_pages(WeightStore& store, const Buffer* skip = nullptr);
// Parses and checks a device model and builds the context that runs it.
std::shared_ptr<Context> create_context(std::shared_ptr<const Buffer> model, uint32_t flags, const char* device_id);

// Handles of the live contexts.
vexa_context register_context(std::shared_ptr<Context> ctx);
std::shared_ptr<Context> find_context(vexa_context handle);
bool remove_context(vexa_context handle);

// ---- reports and files -------------------------------------------------------------------

// A line of an entry point on stderr: "<level> vexa_api: <entry>: <msg>" (level 'E' or 'W').
void log_line(char level, std::string_view entry, std::string_view msg);

// The opening lines of the board's texts and the stderr notice of a handed-out figure.
inline constexpr std::string_view kHostFigures =
    "Virtual board (host stand-in): these are host figures measured on this computer, not NPU figures.";
void notice_host_figure(std::string_view what);

struct LayerTiming {
  std::string op_type, name;
  int64_t us = 0;
};
std::string perf_text(const std::vector<LayerTiming>& layers, int64_t total_us);
std::string memory_text(int64_t weight_bytes, int64_t peak_live, int64_t model_bytes);

// The board's root folder (created private when missing) and a fresh dump folder in it:
// (host path, board path).
std::pair<std::string, std::string> new_dump_folder();
// "<index>_<OpType>_<file-safe name>_shape_<dims>_<type>.npy" in `folder`: the value in
// float32 ("float"), or, with the table `quantised`, in the type the board holds it in: the
// codes of its record's int8 or int16 format ("int8", "int16"), float16 for a float16 record,
// a value of another than a float type in its own, any other float32 ("float").
void dump_tensor(const std::string& folder, int64_t index, std::string_view op_type, std::string_view name,
                 const Array& value, const QuantTab* quantised = nullptr);

// ---- test hook and call log --------------------------------------------------------------

// VEXA_VIRTUAL_BOARD_FORCE: entries "<entry point>:<key>=<value>" separated by ";", keys
// ret (the entry point returns this code and does nothing), n_dims (attribute queries),
// size (the output sizes vexa_outputs_get hands out), length (the API version length),
// server (the server version a.b.c in the driver text), dump_path (vexa_run: the board path
// reported for the dump, the dump itself written where it always is).
std::optional<std::string> forced(std::string_view entry, std::string_view key);
std::optional<int64_t> forced_int(std::string_view entry, std::string_view key);
// The two hook variables read in one pass over the environment (none where unset), and the
// forced values of an entry from a given VEXA_VIRTUAL_BOARD_FORCE text.
struct HookEnv {
  const char* force = nullptr;
  const char* call_log = nullptr;
};
HookEnv hook_env();
std::optional<std::string> forced_in(const char* spec, std::string_view entry, std::string_view key);
std::optional<int64_t> forced_int_in(const char* spec, std::string_view entry, std::string_view key);
// VEXA_VIRTUAL_BOARD_CALL_LOG: a file that gets one line "vexa_api\t<entry point>" per call,
// the call's details (the records of inputs, shapes and the run, the core mask) as further fields.
void log_call(std::string_view entry, const std::vector<std::string>& details = {});

}  // namespace vexa::vboard
