// The generation entry and the template copy with the model's install rule.
#include "vexa/demo_emitter/demo_emitter.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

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
        copy_demo_file(e.path(), to);
        fs::permissions(to, fs::status(e.path()).permissions());
        copy_times(e.path(), to);
      } catch (const fs::filesystem_error& err) {
        record(e.path(), to, write_error_text(err.code().value()));
      }
    }
    fs::permissions(dst, fs::status(src).permissions());
    copy_times(src, dst);
  } catch (const fs::filesystem_error& err) {
    record(src, dst, err.code().message());
  }
}

// The demo folder as an absolute path from its text ("demo/" as "demo"): the folder need not
// exist yet.
fs::path folder_path(const std::string& folder) {
  fs::path p = fs::absolute(folder).lexically_normal();
  return p.filename().empty() ? p.parent_path() : p;
}

}  // namespace

std::string demo_template_folder() { return path_join(ROOT_DIR(), "3rdparty", "demo_emitter"); }

void copy_demo_file(const std::string& src, const std::string& dst, bool overwrite) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  const auto failed = [](const char* what, const std::string& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
  };
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) failed("open", src);
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0666)};
  if (out.fd < 0) failed("open", dst);
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed("read", src);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failed("write", dst);
      done += w;
    }
  }
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) failed("close", dst);
}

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

  // The rule installs the model file beside the demo folder, as its path names it, as a
  // program. CMake writes the paths of install(PROGRAMS) into its install script unescaped
  // (a '"' ends the text there) and file(INSTALL) reads a backslash in a path as a separator,
  // so the rule is install code of its own: the model copied under a plain name, installed,
  // and renamed to its own name in the install folder. The file name is quoted for the code,
  // and the code quoted for install(CODE).
  const fs::path model = folder_path(cpp_gen_cfg.output_folder).parent_path() / cpp_gen_cfg.vexa_name;
  if (!fs::exists(fs::symlink_status(model, ec))) return;
  const std::string cmake_lists = path_join(demo_folder, "CMakeLists.txt");
  const std::string rule =
      demo::replace_all(R"rule(
install(CODE "
set(vexa_model \"${CMAKE_SOURCE_DIR}/../@NAME@\")
set(vexa_copy \"${CMAKE_CURRENT_BINARY_DIR}/vexa_model_file\")
execute_process(COMMAND \"\${CMAKE_COMMAND}\" -E copy \"\${vexa_model}\" \"\${vexa_copy}\" RESULT_VARIABLE vexa_copied)
if(NOT vexa_copied EQUAL 0)
  message(FATAL_ERROR \"Can not copy the model file \${vexa_model}\")
endif()
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" TYPE PROGRAM MESSAGE_NEVER FILES \"\${vexa_copy}\")
file(RENAME \"\${CMAKE_INSTALL_PREFIX}/vexa_model_file\" \"\${CMAKE_INSTALL_PREFIX}/@NAME@\")
list(REMOVE_ITEM CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/vexa_model_file\")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/@NAME@\")
message(STATUS \"Installing: \${CMAKE_INSTALL_PREFIX}/@NAME@\")
"))rule",
                        "@NAME@", demo::cmake_quoted_text(demo::cmake_quoted_text(cpp_gen_cfg.vexa_name)));
  std::ofstream out(cmake_lists, std::ios::app);
  out << rule;
  out.close();
  if (!out) fail("Can not append the install rule of the model to '{}': {}", cmake_lists, std::strerror(errno));
}

int gen_cpp(const CppGenCfg& cpp_gen_cfg, DemoEngine& engine) {
  const std::string& demo_folder = cpp_gen_cfg.output_folder;
  demo_base_name(cpp_gen_cfg.vexa_name);  // a model file name that gives no identifier: refused first
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(demo_folder, ec));
  if (exists && !cpp_gen_cfg.replace) fail("The demo folder '{}' already exists!", demo_folder);
  const fs::path target = folder_path(demo_folder);

  // The missing parents are made now and taken away again on an error.
  fs::path made;
  for (fs::path p = target.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path())
    made = p;
  struct Undo {
    fs::path made;
    bool armed = true;
    ~Undo() {
      std::error_code e;
      if (armed && !made.empty()) fs::remove_all(made, e);
    }
  } undo{made};
  fs::create_directories(target.parent_path(), ec);
  if (ec) fail("Can not create the folder '{}': {}", target.parent_path().string(), ec.message());

  // Made aside, in a private folder beside the demo folder (one file system: the rename
  // below moves it); the staging folders and files that killed processes left there go.
  remove_dead_leftovers_now_and_then(target.parent_path().string());
  const TempDir staging(".vexa-demo-", target.parent_path().string());
  const std::string project = staging.file("project");
  _gen_demo_file(project, cpp_gen_cfg);
  std::optional<std::vector<std::string>> input_list;
  if (cpp_gen_cfg.inputs) input_list = _prepare_data_and_gen_result(project, engine, *cpp_gen_cfg.inputs);
  _gen_custom_code(project, cpp_gen_cfg.vexa_name, input_list);
  _gen_model_notes(project, engine, input_list.has_value());

  // Into place: a new folder never replaces what appeared meanwhile; an earlier project is
  // swapped into the staging folder and goes with it.
  if (::renameat2(AT_FDCWD, project.c_str(), AT_FDCWD, target.c_str(), exists ? RENAME_EXCHANGE : RENAME_NOREPLACE) !=
      0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
      fail("Can not move the demo project into '{}': {}", demo_folder, std::strerror(err));
    // A file system without the exchange: the earlier project is moved aside first.
    const std::string old = staging.file("earlier");
    if (exists && ::rename(target.c_str(), old.c_str()) != 0)
      fail("Can not move the earlier demo project '{}' aside: {}", demo_folder, std::strerror(errno));
    if (!exists && fs::exists(fs::symlink_status(target, ec)))
      fail("The demo folder '{}' already exists!", demo_folder);
    if (::rename(project.c_str(), target.c_str()) != 0) {
      const int why = errno;
      if (exists) ::rename(old.c_str(), target.c_str());
      fail("Can not move the demo project into '{}': {}", demo_folder, std::strerror(why));
    }
  }
  undo.armed = false;
  VEXALog::i(
      fmt::format("Demo_emitter success. Folder named \"{}\" should be created. Please follow the "
                  "introduction of \"{}/README.md\" to execute the demo.",
                  demo_folder, demo_folder));
  return 0;
}

}  // namespace vexa
