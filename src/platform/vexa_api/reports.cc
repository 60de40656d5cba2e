// The virtual board's texts and files: the per-layer time table, the memory profile, the
// tensor dump, and the notice that its figures are host figures.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/tools/adb/virtual_board.h"
#include "platform/vexa_api/board.h"
#include "support/npy.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa::vboard {

namespace {

// One word of a table row: printable ASCII without blanks.
std::string word(std::string_view s) {
  // Each byte outside the printable range becomes one underscore, so "conv 1" gives "conv_1" and a
  // two-byte UTF-8 character gives two. The dash for an empty text keeps the column filled.
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += u > 0x20 && u < 0x7f ? c : '_';
  }
  return out.empty() ? std::string("-") : out;
}

// Creates the missing folders of `path` with mode 0700.
void make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path p;
  for (const auto& part : path) {
    p /= part;
    // Each prefix of the path is tried in turn, parents first. EEXIST is the normal answer for the
    // leading parts, and a folder that is already there keeps its mode.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
      throw Refusal{VEXA_ERR_FAIL,
                    fmt::format("cannot create the board folder {}: {}", p.string(), std::strerror(errno))};
  }
}

// The value as the board holds it, with the type's name in the dump file's name.
std::pair<Array, std::string> board_form(const Array& value, const QuantTab& tab, std::string_view name) {
  // Integer and other non-float values pass through under their own type name; the table is
  // consulted for float values only.
  if (!is_float_dtype(value.dtype())) return {value, std::string(dtype_name(value.dtype()))};
  if (const auto it = tab.find(std::string(name)); it != tab.end()) {
    const std::optional<std::string> dtype = find_text(it->second, qkey::dtype);
    // Integer records turn the value into codes, computed from float32. A float value with no
    // record, or with a dtype not handled here, ends up as float32 and is named "float".
    if (dtype == "int8" || dtype == "int16")
      return {quant_tensor(value.astype(DType::float32), it->second, *dtype), *dtype};
    if (dtype == "float16") return {value.astype(DType::float16), "float16"};
  }
  return {value.astype(DType::float32), "float"};
}

}  // namespace

void log_line(char level, std::string_view entry, std::string_view msg) {
  // A string_view need not end in NUL, so the length goes in as the precision, which printf takes
  // as an int.
  std::fprintf(stderr, "%c vexa_api: %.*s: %.*s\n", level, static_cast<int>(entry.size()), entry.data(),
               static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
}

void notice_host_figure(std::string_view what) {
  std::fprintf(stderr,
               "I vexa_api: the %.*s of the virtual board is a host figure measured on this computer, not an NPU "
               "figure\n",
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

// ID     OpType   Name     Time(us)
// 0      Conv     conv1    123
// Total Time(us): 456
std::string perf_text(const std::vector<LayerTiming>& layers, int64_t total_us) {
  std::string out = std::string(kHostFigures) + "\n";
  out += fmt::format("{:<6} {:<24} {:<40} {}\n", "ID", "OpType", "Name", "Time(us)");
  // The ID is the position in the list. Widths are minimums, so a long name shifts the time column
  // instead of being cut; since word leaves no blanks, a row still splits into four fields.
  for (size_t i = 0; i < layers.size(); ++i)
    out += fmt::format("{:<6} {:<24} {:<40} {}\n", i, word(layers[i].op_type), word(layers[i].name), layers[i].us);
  out += fmt::format("Total Time(us): {}\n", total_us);
  return out;
}

std::string memory_text(int64_t weight_bytes, int64_t peak_live, int64_t model_bytes) {
  std::string out = std::string(kHostFigures) + "\n";
  out += "weights held, peak of the tensors live during the last run, and the model buffer, in bytes\n";
  out += fmt::format("Total Weight Memory: {}\n", weight_bytes);
  out += fmt::format("Total Internal Memory: {}\n", peak_live);
  out += fmt::format("Model Buffer: {}\n", model_bytes);
  // The total is the plain sum of the three figures above: 1000, 200 and 300 give 1500.
  out += fmt::format("Total Memory: {}\n", weight_bytes + peak_live + model_bytes);
  return out;
}

// Returns the same new folder twice: its path on the host, then its path as the board sees it.
// With root /tmp/b these are /tmp/b/userdata/vexa_dump/run_ab12CD and
// /userdata/vexa_dump/run_ab12CD.
std::pair<std::string, std::string> new_dump_folder() {
  const VirtualBoard board = virtual_board();
  const std::string base_board = "/userdata/vexa_dump";
  // The leading slash has to go: joining an absolute path with / would discard the board's root.
  const std::filesystem::path base = std::filesystem::path(board.root) / base_board.substr(1);
  make_private_dirs(base);
  std::string templ = (base / "run_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ must be a writable string and holds the
  // real name afterwards. The parent folder must exist by then.
  if (!::mkdtemp(templ.data()))
    throw Refusal{VEXA_ERR_FAIL,
                  fmt::format("cannot create a dump folder in {}: {}", base.string(), std::strerror(errno))};
  const std::string leaf = std::filesystem::path(templ).filename().string();
  return {templ, base_board + "/" + leaf};
}

void dump_tensor(const std::string& folder, int64_t index, std::string_view op_type, std::string_view name,
                 const Array& value, const QuantTab* quantised) {
  std::string dims;
  // Joins the dimensions with underscores, so shape {1, 64, 56} gives "1_64_56"; a scalar leaves
  // the text empty.
  for (int64_t d : value.shape()) dims += (dims.empty() ? "" : "_") + std::to_string(d);
  // Without a table the value is saved as float32 and held stays an unused empty array. With one,
  // board_form picks both the data and the type suffix, so the file name matches its contents.
  const auto [held, type] = quantised ? board_form(value, *quantised, name) : std::pair{Array(), std::string("float")};
  const std::string file = fmt::format("{}_{}_{}_shape_{}_{}.npy", index, op_type, file_name(name), dims, type);
  save_npy((std::filesystem::path(folder) / file).string(), quantised ? held : value.astype(DType::float32));
}

}  // namespace vexa::vboard
