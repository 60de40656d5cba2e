// The run script and the main source adapted to the model and its inputs, and the model
// named for the demo program and its reader: the names the program prints for the outputs,
// the number of the model's shape sets, the colour order of its inputs' pictures, and the chip
// and the outputs in the project's README.
#include <sys/stat.h>

#include <filesystem>

#include "support/files.h"
#include "support/process.h"
#include "support/value.h"
#include "vexa/demo_emitter/demo_emitter.h"
#include "vexa/demo_emitter/words.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

// Adapts a folder that already holds the copied template. _gen_custom_code writes run.sh and edits
// src/main.cc, and _gen_model_notes writes four headers under src and fills the placeholders of
// README.md. Both build a file's whole text in memory and pass it to rewrite_file. The template
// must be in place first, since src/main.cc and README.md are read from the folder. gen_cpp also
// runs the data step before them, because its stored file names become `input_list` and its golden
// files are listed in the README.
constexpr std::string_view kDemoExecutable = "vexa_app_demo";

// Replaces `path` through a temporary file and a rename; an existing file keeps its mode.
void rewrite_file(const std::string& path, std::string_view content) {
  // The mode is read before the write, because the rename puts a different file at `path`;
  // afterwards the earlier mode could no longer be found.
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  write_file_atomic(path, content);
  if (existed) {
    std::error_code ec;
    // st_mode carries the file type too, so the mask drops it: 0100755 & 07777 gives 0755.
    fs::permissions(path, static_cast<fs::perms>(st.st_mode & 07777), ec);
    if (ec) fail("Can not keep the mode of '{}': {}", path, ec.message());
  }
}

// The lines of a text file each with its line end, read with universal newlines: "\r\n" and
// "\r" end a line as "\n" does and come back as "\n".
std::vector<std::string> text_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    // The "\n" of a "\r\n" is stepped over, so "a\r\nb" gives "a\n" and "b"; without this an empty
    // line would come between them.
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    lines.push_back(line + "\n");
    line.clear();
  }
  // A last line without a line end stays without one. Text that ends in a line end gives no extra
  // empty line, and empty text gives no lines.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

constexpr std::string_view kSetsHead =
    "// The number of input-shape sets of the project's model (0 or 1: its inputs have one shape\n"
    "// each). vexa_app_demo asks the runtime for the set of the input files' shapes only in a\n"
    "// model of two sets or more; for another it resizes an image to the input's own shape.\n"
    "// demo_emitter writes it for the model of the project.\n"
    "#pragma once\n"
    "\n";

constexpr std::string_view kColoursHead =
    "// The colour order vexa_app_demo gives the pictures of each model input, by input position:\n"
    "// true where the model takes blue, green, red (its quant_img_RGB2BGR), false for red, green,\n"
    "// blue; one entry per input, then one more. demo_emitter writes it for the model of the\n"
    "// project.\n"
    "#pragma once\n"
    "\n";

// The text stops inside the open initialiser of kOutputShapes: _gen_model_notes must append the
// entries and the closing "};", or the header does not compile.
constexpr std::string_view kShapesHead =
    "// The shape vexa_app_demo writes each output in, by output position: the shape the toolkit's\n"
    "// inference gives it (remove_reshape leaves the device model's border Reshapes out, so the\n"
    "// runtime reports the shape inside them). An entry of no dimensions, and an output past the\n"
    "// list, keeps the runtime's shape. demo_emitter writes it for the model of the project.\n"
    "#pragma once\n"
    "\n"
    "#include <cstdint>\n"
    "\n"
    "#include \"vexa_api.h\"\n"
    "\n"
    "struct VexaOutputShape {\n"
    "  uint32_t n_dims;\n"
    "  uint32_t dims[VEXA_MAX_DIMS];\n"
    "};\n"
    "\n"
    "const VexaOutputShape kOutputShapes[] = {\n";

constexpr std::string_view kNamesHead =
    "// The names vexa_app_demo prints for the model's outputs, by the device model's names: the\n"
    "// user's names, with the characters that are not printable escaped, where they are not the\n"
    "// device model's own (a name of 128 bytes or more, which the device model shortens).\n"
    "// demo_emitter writes them for the model of the project.\n"
    "#pragma once\n"
    "\n"
    "struct VexaShownName {\n"
    "  const char* device;\n"
    "  const char* shown;\n"
    "};\n"
    "\n"
    "const VexaShownName kShownNames[] = {\n";

}  // namespace

std::string demo_base_name(const std::string& vexa_name) {
  // A name without a "." is taken whole, as find then gives npos. ".vexa" leaves an empty stem,
  // which is refused below.
  const std::string stem = vexa_name.substr(0, vexa_name.find('.'));
  std::string base = demo::sub_non_word(stem);
  if (base.empty())
    fail(logged, "The model file name '{}' gives no identifier for the demo: it holds nothing before its first '.'!",
         vexa_name);
  // A C++ identifier can not begin with a digit: "5net.vexa" gives "model_5net".
  if (demo::starts_with_digit(base)) base = "model_" + base;
  return base;
}

void _gen_custom_code(const std::string& demo_folder, const std::string& vexa_name,
                      const std::optional<std::vector<std::string>>& input_list) {
  // No list and an empty list are kept apart: only without a list does main.cc keep its
  // "test.npy".
  std::optional<std::vector<std::string>> inputs;
  std::string joined, joined_quoted;
  if (input_list) {
    inputs.emplace();
    for (const std::string& name : *input_list) {
      inputs->push_back("data/inputs/" + name);
      // The size is tested after the push, so 1 means the first file and no separator. "a.jpg" and
      // "b.npy" give "data/inputs/a.jpg#data/inputs/b.npy". This unquoted form goes into a C
      // string of main.cc, the shell-quoted one below into run.sh.
      joined += (inputs->size() == 1 ? "" : "#") + inputs->back();
      joined_quoted += (inputs->size() == 1 ? "" : "#") + shell_quote(inputs->back());
    }
  }
  const std::string base_name = demo_base_name(vexa_name);

  std::string cmd = fmt::format("./{} {}", kDemoExecutable, shell_quote(vexa_name));
  if (inputs) cmd += " " + joined_quoted;
  // The script runs in its own folder, from wherever it is started: the model, the input
  // files and the output folder are named relative to it.
  rewrite_file(path_join(demo_folder, "run.sh"),
               "ROOT_PWD=$( CDPATH= cd \"$( dirname \"$0\" )\" && pwd -P ) && cd \"${ROOT_PWD}\" || exit 1\n"
               "export LD_LIBRARY_PATH=\"${ROOT_PWD}/lib/\"\n" +
                   cmd + "\n");

  const std::string main_cc = path_join(demo_folder, "src", "main.cc");
  std::vector<std::string> content = text_lines(read_file(main_cc));
  // Names inside string literals are written as C string text; identifiers are word runs.
  const std::string model_text = demo::c_string_text(vexa_name), inputs_text = demo::c_string_text(joined);
  // Replacing begins at the first line that starts with "int main" and goes on to the end of the
  // file; code above that line keeps the template's names.
  bool code_in_main = false;
  for (std::string& line : content) {
    if (!code_in_main && !line.starts_with("int main")) continue;
    code_in_main = true;
    std::string new_l = demo::sub_whole_word(line, "model.vexa", model_text);
    if (inputs) new_l = demo::sub_whole_word(new_l, "test.npy", inputs_text);
    // For a model "yolo.vexa" the template's vexa_app_ctx becomes yolo_ctx; the two buffer names
    // get the same prefix.
    new_l = demo::sub_whole_word(new_l, "vexa_app_ctx", base_name + "_ctx");
    new_l = demo::sub_whole_word(new_l, "input_buffer", base_name + "_input_buffer");
    new_l = demo::sub_whole_word(new_l, "output_buffer", base_name + "_output_buffer");
    line = std::move(new_l);
  }
  std::string out;
  for (const std::string& line : content) out += line;
  rewrite_file(main_cc, out);
}

void _gen_model_notes(const std::string& demo_folder, const DemoEngine& engine, bool golden) {
  // `meta` points into the engine's own records, so it is used only while the engine is at hand. A
  // bad description fails here, before a file is written.
  const MetaInfo meta = _get_meta_info(engine.inputs_meta());
  // The engine maps device names to user names, but the outputs are listed by the user's names, so
  // the map is turned round.
  OrderedMap<std::string, std::string> device_of;  // the user's name -> the device model's
  for (const auto& [device, user] : engine.user_names()) device_of.insert_or_assign(user, device);

  std::string names(kNamesHead);
  for (const std::string& user : meta.outputs) {
    const auto it = device_of.find(user);
    const std::string& device = it == device_of.end() ? user : it->second;
    // A name that the device model kept and that needs no escaping gets no entry.
    if (const std::string shown = shown_text(user); shown != device)
      names += fmt::format("    {{\"{}\", \"{}\"}},\n", demo::c_string_text(device), demo::c_string_text(shown));
  }
  // The null pair marks the end of the list and keeps the array from being empty when no name
  // differs.
  names += "    {nullptr, nullptr},\n};\n";
  rewrite_file(path_join(demo_folder, "src", "output_names.h"), names);
  std::string shapes(kShapesHead);
  for (const std::optional<Shape>& shape : engine.output_shapes()) {
    std::string dims;
    // A shape of 1 and 10 becomes the entry "{2, {1, 10}},"; an output without a shape becomes
    // "{0, {}},".
    for (const int64_t d : shape.value_or(Shape{})) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    shapes += fmt::format("    {{{}, {{{}}}}},\n", shape ? shape->size() : 0, dims);
  }
  shapes += "    {0, {}},\n};\n";
  rewrite_file(path_join(demo_folder, "src", "output_shapes.h"), shapes);
  rewrite_file(path_join(demo_folder, "src", "model_sets.h"),
               fmt::format("{}constexpr int kModelShapeSets = {};\n", kSetsHead, engine.dynamic_input().size()));
  std::string colours;
  for (const Map* rec : meta.inputs_meta) {
    const auto rgb2bgr = rec->find("rgb2bgr");
    // A record without rgb2bgr counts as false. With two inputs, the first of them BGR, the array
    // reads {true, false, false}; the last false keeps it non-empty for a model of no inputs.
    colours += rgb2bgr != rec->end() && rgb2bgr->second.truthy() ? "true, " : "false, ";
  }
  rewrite_file(path_join(demo_folder, "src", "input_colours.h"),
               fmt::format("{}constexpr bool kInputBgr[] = {{{}false}};\n", kColoursHead, colours));

  // The data step derives its file names with the same function from the same list, so the README
  // names the files it really wrote, "_1" endings included.
  const std::vector<std::string> golden_names = golden_file_names(meta.outputs_name);
  std::string outputs;
  for (size_t k = 0; k < meta.outputs.size(); ++k) {
    outputs += fmt::format("    output {} '{}': data/outputs/runtime/output_{}.npy", k, shown_text(meta.outputs[k]), k);
    outputs += golden ? fmt::format(", golden data/outputs/golden/{}\n", golden_names[k]) : "\n";
  }
  if (!golden) outputs += "\n(demo_emitter was given no inputs: there are no golden files.)\n";
  const std::string chip = engine.chip().empty() ? "<the chip of its target_platform>" : engine.chip();
  const std::string readme = path_join(demo_folder, "README.md");
  std::string text = read_file(readme);
  // @CHIP@ is replaced first, so that the same text inside an output's name is left alone. The
  // line end after @OUTPUTS@ goes with it, because `outputs` brings its own.
  text = demo::replace_all(demo::replace_all(std::move(text), "@CHIP@", chip), "@OUTPUTS@\n", outputs);
  rewrite_file(readme, text);
}

}  // namespace vexa
