// Loading a TorchScript model: the path and shape checks, the conversion in a PyTorch child
// process (the converter, or torch's own exporter for a float module it failed on), the
// placeholder bypass, IR creation and the PyTorch load check.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/torch2onnx/torch2onnx.h"
#include "support/files.h"
#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/host_utils/torch_archive.h"
#include "vexa/host_utils/zip_reader.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// None gives an empty table, so a module without QAT information passes. Anything else that is no
// map ends the load, as does a record that is no map, so later code can index each record by field
// name.
QuantTab qat_inf_of(const Value& v) {
  QuantTab out;
  if (v.is_none()) return out;
  if (!v.is_map()) fail("The PyTorch converter's QAT information {} is no map!", repr(v));
  for (const auto& [name, rec] : v.as_map()) {
    if (!rec.is_map()) fail("The PyTorch converter's QAT information holds no record for '{}'!", name);
    out.insert_or_assign(name, rec.as_map());
  }
  return out;
}

// The largest unit that gives at least 1.0 is taken: 1610612736 bytes read "1.5 GiB" and 1572864
// bytes "1.5 MiB", while a count below 1 MiB, such as 1048575, is given exactly.
std::string memory_text(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= uint64_t{1} << 30) return fmt::format("{:.1f} GiB", b / static_cast<double>(uint64_t{1} << 30));
  if (bytes >= uint64_t{1} << 20) return fmt::format("{:.1f} MiB", b / static_cast<double>(uint64_t{1} << 20));
  return fmt::format("{} bytes", bytes);
}

}  // namespace

// Takes out the first adaptive_avg_pool2d node by letting its readers read its input: in x -> pool
// -> y, a node that read y then reads x. True means that a node was erased; false leaves the graph
// unchanged. The search ends at the first such node, whether or not it can be taken out, so one
// call removes one node at most.
bool bypass_pytorch_placeholder(onnx::GraphProto& graph) {
  for (int p = 0; p < graph.node_size(); ++p) {
    const onnx::NodeProto& node = graph.node(p);
    if (node.op_type() != "adaptive_avg_pool2d") continue;
    if (node.input_size() == 0 || node.input(0).empty() || node.output_size() == 0) return false;
    // A graph output is known by name, and no reader node exists to be renamed for it: erasing its
    // producer would leave the output without a source.
    for (const auto& out : graph.output())
      for (const std::string& o : node.output())
        if (out.name() == o) return false;
    // Readers are redirected for output 0 alone, so a node that reads a further output would be
    // left with a name nothing produces. Empty names are skipped, since ONNX writes an omitted
    // optional input or output as "".
    for (int k = 1; k < node.output_size(); ++k)
      for (const auto& other : graph.node())
        for (const std::string& r : node_reads(other))
          if (!node.output(k).empty() && r == node.output(k)) return false;
    const std::string from = node.output(0), to = node.input(0);
    for (int q = 0; q < graph.node_size(); ++q)
      if (q != p) rename_reads(*graph.mutable_node(q), from, to);
    // Erasing ends the life of the node reference and moves the later nodes down by one. The names
    // were copied out beforehand, and the function returns at once, so neither the reference nor p
    // is used again.
    graph.mutable_node()->erase(graph.mutable_node()->begin() + p);
    return true;
  }
  return false;
}

// An empty outer list passes, and so does an empty inner one. The items of the inner lists are not
// looked at here; shapes_of checks those.
bool is_list_of_lists(const Value& v) {
  if (!v.is_list()) return false;
  for (const Value& e : v.as_list())
    if (!e.is_list()) return false;
  return true;
}

// Needs a value that is_list_of_lists has accepted, because it takes every item as a list without
// asking. [[1, 3, 224, 224]] gives one Shape of four dimensions; True counts as 1 and False as 0.
std::vector<Shape> shapes_of(const Value& input_size_list) {
  std::vector<Shape> out;
  for (const Value& e : input_size_list.as_list()) {
    Shape s;
    for (const Value& d : e.as_list()) {
      if (!d.is_int() && !d.is_bool())
        fail(logged, "The items of input_size_list {:s} must be integers!", input_size_list);
      s.push_back(d.is_bool() ? int64_t{d.as_bool()} : d.as_int());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Works on the text of the path, so symbolic links stay as they are: "/a/./b/../m.pt" becomes
// "/a/m.pt". Trailing slashes go, but a lone "/" is kept by the size test.
std::string absolute_normal_path(const std::string& path) {
  std::error_code ec;
  std::string s = std::filesystem::absolute(path, ec).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

int VEXABase::load_pytorch(const Value& model, const Value& input_size_list) {
  return error_catch([&] { return load_pytorch_impl(model, input_size_list); });
}

// Returns 0 for a finished or skipped load and -1 for a malformed shape list or a QAT module that
// gave no model; other failures leave through fail. The cheap checks on path and shapes come
// first, then the archive, then the child process, and the IR is built last.
int VEXABase::load_pytorch_impl(const Value& model, const Value& input_size_list) {
  TraceScope scope;
  _renew_released_for_load();
  std::error_code ec;
  // With the error code passed in, exists reports a failed lookup as false instead of throwing, so
  // such a path gets the same message as a missing file.
  if (!model.is_text() || !std::filesystem::exists(model.as_text(), ec))
    fail(logged, "Model file {:s} does not exists!", model);
  const std::string path = model.as_text();
  if (const std::string why = file_refusal(path, "the model"); !why.empty()) fail(logged, "{}", why);
  // Tested ahead of the general suffix check, which would refuse '.pth' too but without telling
  // the user how to save the model.
  if (path.ends_with(".pth"))
    fail(logged,
         "The '.pth' suffix is not supported, please use 'torch.jit.trace' to save the model, and with '.pt' as the "
         "suffix name!");
  if (!path.ends_with(".pt") && !path.ends_with(".torchscript"))
    fail(logged, "The extension of '{}' is not '.pt' or '.torchscript', please check if the model is correct!",
         path_basename(path));
  if (!is_list_of_lists(input_size_list)) {
    VEXALog::e(fmt::format("The input_size_list {:s} must be a list of list!", input_size_list), false);
    return -1;
  }

  if (_debug_convert_skip(path)) return 0;
  // The archive whole before PyTorch reads it: its reader takes a damaged member's bytes as
  // they are, and a storage over a record shorter than the storage declares. A file in which
  // no end record is found is no archive to PyTorch either, nor one that neither begins as an
  // archive nor opens as one (an end record's signature by chance in the weights that end a
  // file of torch.save's old format): PyTorch's refusal, in its words.
  std::optional<TorchWeightsSize> weights;
  if (holds_zip_end_record(path)) {
    std::optional<ZipReader> zip;
    try {
      zip.emplace(path, "the model");
    } catch (const ValueError& e) {
      // A zip that does not open is fatal when the file begins with "PK". Otherwise zip stays
      // empty, the archive check below is passed over, and weights stays unset.
      if (InputFile(path, "the model").read_at(0, 2) == "PK")
        fail(logged, "The model '{}' is no whole TorchScript archive: {}!", path, e.what());
    }
    try {
      // The sizes are kept for later: they serve the message for an allocation that fails in the
      // child.
      if (zip) weights = torch_weights_size(check_torchscript_archive(*zip));
    } catch (const TorchPickleBeyondFile& e) {
      fail(logged, "The model '{}' is refused: {}!", path, e.what());
    } catch (const ValueError& e) {
      fail(logged, "The model '{}' is no whole TorchScript archive: {}!", path, e.what());
    }
  }

  torch2onnx::ConvertRequest request;
  request.scripts_dir = torch_scripts_dir();
  request.converter_dir = torch_converter_dir.empty() ? request.scripts_dir : torch_converter_dir;
  request.model = path;
  // The list goes to the child as the Value it came in; shapes_of turns it into Shapes further
  // down, for the IR.
  request.input_shapes = input_size_list;
  request.opset = ir_opset;
  request.check = check;
  request.tmp_onnx = temp_dir->path() + "/tmp.onnx";
  // The report keeps each kind of failure in its own optional field. The tests below run in a
  // fixed order, and the first that matches decides which message the user gets, so moving one
  // changes the wording for reports with several fields set.
  torch2onnx::ConvertReport rep = torch2onnx::convert(request);
  log_child_output(rep.log);

  const auto version_warning = [&] {
    if (rep.torch_version)
      VEXALog::w(
          fmt::format("Make sure that the torch version of '{}' is consistent with the installed torch version '{}'!",
                      path, *rep.torch_version));
    else
      VEXALog::w(fmt::format("PyTorch cannot be imported by {}: the PyTorch loader needs Debian's python3-torch!",
                             torch2onnx::kPython));
  };
  // A failure in the child is said in one line, its kind and message; its traceback goes to
  // the debug log.
  const auto said = [](const torch2onnx::ChildError& e) {
    // The call has a side effect, writing the traceback to the log, so use it once for each error.
    log_child_output(e.traceback);
    return e.brief;
  };
  // An allocation that failed says what the weights need, not which torch version to use.
  if (rep.load_error && rep.load_out_of_memory && rep.torch_version) {
    // weights is empty for a file that was not checked as an archive, so this message can give no
    // figures.
    if (!weights)
      fail(logged, "PyTorch cannot load '{}': the memory it needs cannot be allocated: {}!", path,
           said(*rep.load_error));
    fail(logged,
         "PyTorch cannot load '{}': the model's weights need {} of memory ({} bytes; the storage '{}' alone {} of "
         "{}), which could not be allocated: {}!",
         path, memory_text(weights->bytes), weights->bytes, weights->largest.record,
         memory_text(weights->largest.present), weights->largest.dtype, said(*rep.load_error));
  }
  // A file of torch.save is no TorchScript: one message says what it holds and what to save.
  if (rep.load_error && rep.saved_form) {
    log_child_output(rep.load_error->traceback);
    // This bool hides the outer weights inside the block. Any saved form other than "state_dict"
    // gets the wording for a pickled object.
    const bool weights = *rep.saved_form == "state_dict";
    fail(logged,
         "'{}' {}: a TorchScript file is needed. {}, then save it with torch.jit.trace(model.eval(), "
         "example_input).save('model.pt') (or export it with torch.onnx.export and use load_onnx)!",
         path,
         weights ? "holds weights only (a state_dict saved by torch.save), not the model"
                 : "holds an object pickled by torch.save (such as a whole module), not TorchScript",
         weights ? "Build the model in Python and load these weights into it "
                   "(model.load_state_dict(torch.load(path, weights_only=True)), which reads tensors alone)"
                 : "Load the module in Python (torch.load runs the file's pickle, which can execute any code: "
                   "torch.load(path, weights_only=False) only with a file from a source you trust; the safe way is "
                   "a state_dict saved where the model was made, read with torch.load(path, weights_only=True), "
                   "which reads tensors alone)");
  }
  // Load errors not claimed by the two branches above end here. Without a torch version PyTorch
  // itself could not be imported; with one, it was the file that PyTorch did not load.
  if (rep.load_error) {
    if (!rep.torch_version)
      fail(logged, "PyTorch cannot be imported by {} ({}): the PyTorch loader needs Debian's python3-torch!",
           torch2onnx::kPython, said(*rep.load_error));
    fail(logged,
         "PyTorch cannot load '{}' as TorchScript (torch.jit.load): {}. Make sure that it is a TorchScript file "
         "(saved with torch.jit.trace(model.eval(), example_input).save('model.pt')) and that the torch version "
         "it was saved with is consistent with the installed torch version '{}'!",
         path, said(*rep.load_error), *rep.torch_version);
  }
  if (rep.import_error) fail("The PyTorch converter module cannot be loaded: {}!", said(*rep.import_error));
  // Stored before the conversion error is looked at, so the table is there for the load check even
  // when the converter failed and the second attempt gave the model.
  if (rep.qat_inf) qat_inf = qat_inf_of(*rep.qat_inf);
  if (rep.convert_error) {
    // A converter failure is a warning at this point, not the end: the report may still hold a
    // model from the second attempt. For a QAT module, which has none, the hint about another
    // method is left out.
    VEXALog::w(fmt::format("Catch exception when loading pytorch model: {}", rep.convert_error->repr));
    log_child_output(rep.convert_error->traceback);
    if (rep.is_quantized_error)
      fail("The PyTorch converter's is_quantized_model failed on '{}': {}!", path, said(*rep.is_quantized_error));
    VEXALog::w(fmt::format("Load_pytorch exception!{}", rep.qat ? "" : " Try another methed!"));
  }
  // A module refused for what it takes or gives: its one message, which says what to do.
  if (rep.refusal) {
    log_child_output(rep.refusal->traceback);
    fail(logged, "{}", rep.refusal->message);
  }
  if (rep.second_attempt_error)
    fail("PyTorch's ONNX export of '{}' (the second attempt, after the PyTorch converter) failed: {}!", path,
         said(*rep.second_attempt_error));
  if (!rep.model) {  // a QAT module: no second attempt
    version_warning();
    if (rep.convert_error)
      VEXALog::e(fmt::format("The QAT module '{}' cannot be converted to ONNX: {}!", path, rep.convert_error->brief),
                 false);
    else
      VEXALog::e(fmt::format("The PyTorch converter gave no model of the QAT module '{}'!", path), false);
    return -1;
  }

  // Set once a model exists, so a conversion that failed above does not change the recorded path.
  ori_model_path = absolute_normal_path(path);
  add_source_file("the model file", path);
  // rep.model is emptied by the move and must not be read after this; other fields of the report
  // are still needed below.
  onnx::ModelProto converted = std::move(*rep.model);
  // Must run before the checker, because adaptive_avg_pool2d is no standard ONNX operator. The
  // result is not needed: a graph without the node goes on unchanged.
  bypass_pytorch_placeholder(*converted.mutable_graph());
  guarded_onnx_check_model(converted, fmt::format("converted from '{}'", path));
  _create_ir_and_inputs_meta(std::move(converted), {}, shapes_of(input_size_list), false, rep.qat);

  if (check) {
    // The check compares against the model file itself, so it needs the path, and it reads the IR
    // and the input metadata that the call above has just made.
    const TorchModel module{path, rep.quantized_engine, request.scripts_dir};
    TorchCheckResult r = torch_check(*ir, module, inputs_meta, qat_inf, load_check_dir());
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = std::move(r.outputs);
    ori_inputs = std::move(r.ori_inputs);
    // A failed comparison does not fail the load, which still returns 0. The flag is cleared both
    // here and on the IR so that the two agree.
    if (!r.check_flag) {
      check = false;
      ir->check = false;
    }
  }
  return 0;
}

}  // namespace vexa
