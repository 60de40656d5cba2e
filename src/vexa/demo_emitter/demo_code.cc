// The run script and the main source adapted to the model and its inputs.
#include <sys/stat.h>

#include <filesystem>

#include "support/files.h"
#include "support/process.h"
#include "vexa/demo_emitter/demo_emitter.h"
#include "vexa/demo_emitter/words.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDemoExecutable = "vexa_app_demo";

// Replaces `path` through a temporary file and a rename; an existing file keeps its mode.
void rewrite_file(const std::string& path, std::string_view content) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  write_file_atomic(path, content);
  if (existed) {
    std::error_code ec;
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
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    lines.push_back(line + "\n");
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::string demo_base_name(const std::string& vexa_name) {
  const std::string stem = vexa_name.substr(0, vexa_name.find('.'));
  std::string base = demo::sub_non_word(stem);
  if (base.empty())
    fail(logged, "The model file name '{}' gives no identifier for the demo: it holds nothing before its first '.'!",
         vexa_name);
  if (demo::starts_with_digit(base)) base = "model_" + base;
  return base;
}

void _gen_custom_code(const std::string& demo_folder, const std::string& vexa_name,
                      const std::optional<std::vector<std::string>>& input_list) {
  std::optional<std::vector<std::string>> inputs;
  std::string joined, joined_quoted;
  if (input_list) {
    inputs.emplace();
    for (const std::string& name : *input_list) {
      inputs->push_back("data/inputs/" + name);
      joined += (inputs->size() == 1 ? "" : "#") + inputs->back();
      joined_quoted += (inputs->size() == 1 ? "" : "#") + shell_quote(inputs->back());
    }
  }
  const std::string base_name = demo_base_name(vexa_name);

  std::string cmd = fmt::format("./{} {}", kDemoExecutable, shell_quote(vexa_name));
  if (inputs) cmd += " " + joined_quoted;
  rewrite_file(path_join(demo_folder, "run.sh"),
               "ROOT_PWD=$( cd \"$( dirname $0 )\" && cd -P \"$( dirname \"$SOURCE\" )\" && pwd )\n"
               "export LD_LIBRARY_PATH=${ROOT_PWD}/lib/\n" +
                   cmd + "\n");

  const std::string main_cc = path_join(demo_folder, "src", "main.cc");
  std::vector<std::string> content = text_lines(read_file(main_cc));
  // Names inside string literals are written as C string text; identifiers are word runs.
  const std::string model_text = demo::c_string_text(vexa_name), inputs_text = demo::c_string_text(joined);
  bool code_in_main = false;
  for (std::string& line : content) {
    if (!code_in_main && !line.starts_with("int main")) continue;
    code_in_main = true;
    std::string new_l = demo::sub_whole_word(line, "model.vexa", model_text);
    if (inputs) new_l = demo::sub_whole_word(new_l, "test.npy", inputs_text);
    new_l = demo::sub_whole_word(new_l, "vexa_app_ctx", base_name + "_ctx");
    new_l = demo::sub_whole_word(new_l, "input_buffer", base_name + "_input_buffer");
    new_l = demo::sub_whole_word(new_l, "output_buffer", base_name + "_output_buffer");
    line = std::move(new_l);
  }
  std::string out;
  for (const std::string& line : content) out += line;
  rewrite_file(main_cc, out);
}

}  // namespace vexa
