// The generation entry and the template copy with the model's install rule.
#include "vexa/demo_emitter/demo_emitter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/error.h"
#include "support/files.h"
#include "vexa/demo_emitter/words.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

struct CopyFailure {
  std::string src, dst, why;
};

// Access and modification times of `src` onto `dst` (following links on both sides).
void copy_times(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", src, std::error_code(errno, std::generic_category()));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
    throw fs::filesystem_error("utimensat", dst, std::error_code(errno, std::generic_category()));
}

// Copies the tree under `src` into the new folder `dst`, following symbolic links; files
// and folders keep their permission bits and times. A failing entry is recorded and the
// copy goes on with the others.
void copy_tree(const fs::path& src, const fs::path& dst, std::vector<CopyFailure>& failures) {
  auto record = [&](const fs::path& s, const fs::path& d, const std::string& why) {
    failures.push_back({s.string(), d.string(), why});
  };
  try {
    fs::create_directory(dst);
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(src)) entries.push_back(e);
    for (const fs::directory_entry& e : entries) {
      const fs::path to = dst / e.path().filename();
      try {
        if (fs::is_directory(e.path())) {  // a link to a folder counts as the folder
          copy_tree(e.path(), to, failures);
          continue;
        }
        fs::copy_file(e.path(), to);
        fs::permissions(to, fs::status(e.path()).permissions());
        copy_times(e.path(), to);
      } catch (const fs::filesystem_error& err) {
        record(e.path(), to, err.code().message());
      }
    }
    fs::permissions(dst, fs::status(src).permissions());
    copy_times(src, dst);
  } catch (const fs::filesystem_error& err) {
    record(src, dst, err.code().message());
  }
}

}  // namespace

std::string demo_template_folder() { return path_join(ROOT_DIR(), "3rdparty", "demo_emitter"); }

void _gen_demo_file(const std::string& demo_folder, const CppGenCfg& cpp_gen_cfg) {
  const std::string from = demo_template_folder();
  std::error_code ec;
  if (!fs::is_directory(from, ec)) fail("The demo project template '{}' does not exist!", from);
  if (fs::exists(fs::symlink_status(demo_folder, ec))) fail("The demo folder '{}' already exists!", demo_folder);
  const fs::path parent = fs::absolute(demo_folder).parent_path();
  fs::create_directories(parent, ec);
  if (ec) fail("Can not create the folder '{}': {}", parent.string(), ec.message());

  std::vector<CopyFailure> failures;
  copy_tree(from, demo_folder, failures);
  if (fs::is_directory(demo_folder, ec)) write_file_atomic(path_join(demo_folder, kDemoMarker), "");
  if (!failures.empty()) {
    std::string list;
    for (const CopyFailure& f : failures) list += fmt::format("\n  '{}' -> '{}': {}", f.src, f.dst, f.why);
    fail("Copying the demo project template failed for {} entries:{}", failures.size(), list);
  }

  // The rule installs the model file beside the demo folder, as its path names it.
  const fs::path model = fs::absolute(demo_folder) / ".." / cpp_gen_cfg.vexa_name;
  if (!fs::exists(fs::symlink_status(model, ec))) return;
  const std::string cmake_lists = path_join(demo_folder, "CMakeLists.txt");
  std::ofstream out(cmake_lists, std::ios::app);
  out << "\ninstall(PROGRAMS \"${CMAKE_SOURCE_DIR}/../" << demo::cmake_quoted_text(cpp_gen_cfg.vexa_name)
      << "\" DESTINATION ./)";
  out.close();
  if (!out) fail("Can not append the install rule of the model to '{}': {}", cmake_lists, std::strerror(errno));
}

int gen_cpp(const CppGenCfg& cpp_gen_cfg, DemoEngine& engine) {
  const std::string& demo_folder = cpp_gen_cfg.output_folder;
  _gen_demo_file(demo_folder, cpp_gen_cfg);
  std::optional<std::vector<std::string>> input_list;
  if (cpp_gen_cfg.inputs) input_list = _prepare_data_and_gen_result(demo_folder, engine, *cpp_gen_cfg.inputs);
  _gen_custom_code(demo_folder, cpp_gen_cfg.vexa_name, input_list);
  VEXALog::i(
      fmt::format("Demo_emitter success. Folder named \"{}\" should be created. Please follow the "
                  "introduction of \"{}/README.md\" to execute the demo.",
                  demo_folder, demo_folder));
  return 0;
}

}  // namespace vexa
