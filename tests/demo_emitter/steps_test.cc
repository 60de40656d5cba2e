// The generator's steps: the tensor listing, the template copy with the install rule, the
// data step (on an engine of the test's own) and the run script and main source.
#include <sys/stat.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/picture.h"
#include "support/array_math.h"
#include "support/files.h"
#include "support/npy.h"
#include "support/process.h"
#include "vexa/demo_emitter/demo_emitter.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Map rec(Value is_output, int64_t idx, List shape = {}, List mean = {}, List std = {}) {
  return Map{{"idx", idx}, {"is_output", is_output}, {"shape", shape}, {"mean", mean}, {"std", std}};
}

List ints(std::initializer_list<int64_t> v) {
  List out;
  for (int64_t x : v) out.emplace_back(x);
  return out;
}

TEST(DemoMetaInfo, InputsAndOutputsInIndexOrder) {
  const Map attrs{{"b", rec(false, 1)},      {"out:0", rec(true, 1)},  {"a", rec(false, 0)},
                  {"a..b//c", rec(true, 0)}, {"odd", rec(Value(), 0)}, {"odd2", rec(1, 0)}};
  const Map meta{{"attrs", attrs}};
  const MetaInfo m = _get_meta_info(meta);
  ASSERT_EQ(m.inputs_meta.size(), 2u);
  EXPECT_EQ(m.inputs_meta[0], &meta.at("attrs").as_map().at("a").as_map());  // the engine's own record
  EXPECT_EQ(m.inputs_meta[1], &meta.at("attrs").as_map().at("b").as_map());
  EXPECT_THAT(m.outputs_name, ElementsAre("a_b_c", "out_0"));

  // A later record of the same index is listed; a gap in the indices is an error.
  const Map two{{"attrs", Map{{"x", rec(false, 0)}, {"y", rec(false, 0)}}}};
  const MetaInfo dup = _get_meta_info(two);
  ASSERT_EQ(dup.inputs_meta.size(), 1u);
  EXPECT_EQ(dup.inputs_meta[0], &two.at("attrs").as_map().at("y").as_map());
  EXPECT_THAT(error_of([] {
                _get_meta_info(Map{{"attrs", Map{{"x", rec(false, 0)}, {"z", rec(false, 2)}}}});
              }),
              HasSubstr("no input of index 1"));
  EXPECT_THAT(error_of([] { _get_meta_info(Map{}); }), HasSubstr("no per-input description"));
}

// ---- run script and main source ---------------------------------------------------------

class DemoCode : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.file("src")); }
  std::string main_cc() const { return dir.file("src/main.cc"); }
  std::string run_sh_line3() const {
    const std::string s = read_file(dir.file("run.sh"));
    const size_t a = s.find('\n'), b = s.find('\n', a + 1);
    return s.substr(b + 1);
  }
  TempDir dir;
};

TEST_F(DemoCode, RunScript) {
  struct Case {
    std::string model;
    std::optional<std::vector<std::string>> inputs;
    std::string line3;
  };
  const std::vector<Case> cases = {
      {"net.vexa", std::nullopt, "./vexa_app_demo net.vexa\n"},
      {"net.vexa", std::vector<std::string>{}, "./vexa_app_demo net.vexa \n"},
      {"net.vexa", std::vector<std::string>{"a.npy"}, "./vexa_app_demo net.vexa data/inputs/a.npy\n"},
      {"net.vexa", std::vector<std::string>{"a.npy", "b.npy"},
       "./vexa_app_demo net.vexa data/inputs/a.npy#data/inputs/b.npy\n"},
      {"a b'$(touch x).vexa", std::vector<std::string>{"x y.npy", "b.npy"},
       "./vexa_app_demo 'a b'\"'\"'$(touch x).vexa' 'data/inputs/x y.npy'#data/inputs/b.npy\n"},
  };
  for (const Case& c : cases) {
    write_file_atomic(main_cc(), "int main() {}\n");
    _gen_custom_code(dir.path(), c.model, c.inputs);
    EXPECT_EQ(read_file(dir.file("run.sh")).substr(0, read_file(dir.file("run.sh")).size() - c.line3.size()),
              "ROOT_PWD=$( CDPATH= cd \"$( dirname \"$0\" )\" && pwd -P ) && cd \"${ROOT_PWD}\" || exit 1\n"
              "export LD_LIBRARY_PATH=\"${ROOT_PWD}/lib/\"\n");
    EXPECT_EQ(run_sh_line3(), c.line3) << c.model;
  }
  // The shell hands the odd names of the last case over unchanged and runs nothing of them.
  write_file_atomic(dir.file("vexa_app_demo"), "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  ::chmod(dir.file("vexa_app_demo").c_str(), 0755);
  const ProcessResult r = run_process({"sh", "run.sh"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "[a b'$(touch x).vexa]\n[data/inputs/x y.npy#data/inputs/b.npy]\n") << r.err;
  EXPECT_FALSE(fs::exists(dir.file("x")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // not made executable
  ::chmod(dir.file("run.sh").c_str(), 0750);
  write_file_atomic(main_cc(), "int main() {}\n");
  _gen_custom_code(dir.path(), "n.vexa");
  ASSERT_EQ(::stat(dir.file("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // an existing script keeps its mode
  // Started from another folder, by its path (through a link, in a folder with a blank), the
  // script runs the program of its own folder there, with its own lib/ on the library path.
  const std::string spaced = dir.file("a folder");
  fs::create_directories(spaced);
  write_file_atomic(main_cc(), "int main() {}\n");
  _gen_custom_code(dir.path(), "net.vexa", std::vector<std::string>{"a.npy"});
  write_file_atomic(dir.file("vexa_app_demo"), "#!/bin/sh\necho \"$(pwd -P) [$LD_LIBRARY_PATH] $*\"\n");
  ::chmod(dir.file("vexa_app_demo").c_str(), 0755);
  fs::rename(dir.file("run.sh"), spaced + "/run.sh");
  fs::rename(dir.file("vexa_app_demo"), spaced + "/vexa_app_demo");
  fs::create_directory_symlink(spaced, dir.file("link"));
  const std::string real = fs::canonical(spaced).string();
  for (const std::string& script : {spaced + "/run.sh", dir.file("link") + "/run.sh"}) {
    const ProcessResult elsewhere = run_process({"sh", script}, {.cwd = "/", .env = {{"CDPATH", "/tmp"}}});
    EXPECT_EQ(elsewhere.out, real + " [" + real + "/lib/] net.vexa data/inputs/a.npy\n") << elsewhere.err;
  }
}

TEST_F(DemoCode, MainSourceSubstitutions) {
  struct Case {
    std::string name, source, model;
    std::optional<std::vector<std::string>> inputs;
    std::string want;
  };
  const std::string before = "// model.vexa test.npy input_buffer vexa_app_ctx\r\nstatic int output_buffer;\n";
  const std::vector<Case> cases = {
      {"lines before main stay; CRLF becomes LF", before + "int main() { f(\"model.vexa\", \"test.npy\"); }\r\n",
       "net.vexa", std::vector<std::string>{"a.npy", "b.npy"},
       "// model.vexa test.npy input_buffer vexa_app_ctx\nstatic int output_buffer;\n"
       "int main() { f(\"net.vexa\", \"data/inputs/a.npy#data/inputs/b.npy\"); }\n"},
      {"identifiers per model",
       "int main() {\n  ctx(vexa_app_ctx, input_buffer[0], output_buffer.x, input_buffers);\n}", "3d-unet.vexa",
       std::nullopt,
       "int main() {\n  ctx(model_3d_unet_ctx, model_3d_unet_input_buffer[0], model_3d_unet_output_buffer.x, "
       "input_buffers);\n}"},
      {"no inputs keep test.npy; an empty list removes it", "int main() { g(\"test.npy\"); }\n", "m.vexa",
       std::vector<std::string>{}, "int main() { g(\"\"); }\n"},
      {"none", "int main() { g(\"test.npy\"); }\n", "m.vexa", std::nullopt, "int main() { g(\"test.npy\"); }\n"},
      {"the cascade renames what an earlier substitution wrote", "int main() { h(\"model.vexa\"); }\n",
       "input_buffer.vexa", std::nullopt, "int main() { h(\"input_buffer_input_buffer.vexa\"); }\n"},
      {"only a line that starts with int main starts the rewriting",
       " int main() { model.vexa; }\nx int main\nint mainly(model.vexa);\nmodel.vexa\n", "n.vexa", std::nullopt,
       " int main() { model.vexa; }\nx int main\nint mainly(n.vexa);\nn.vexa\n"},
      {"names in literals as C string text", "int main() { f(\"model.vexa\", \"test.npy\"); }\n", "a\"b\\c.vexa",
       std::vector<std::string>{"q?.npy"}, "int main() { f(\"a\\\"b\\\\c.vexa\", \"data/inputs/q\\?.npy\"); }\n"},
      {"no main function", "void f(model.vexa);\r", "n.vexa", std::nullopt, "void f(model.vexa);\n"},
  };
  for (const Case& c : cases) {
    write_file_atomic(main_cc(), c.source);
    _gen_custom_code(dir.path(), c.model, c.inputs);
    EXPECT_EQ(read_file(main_cc()), c.want) << c.name;
  }
  // A name without a stem fails before anything is written.
  write_file_atomic(main_cc(), "int main() {}\n");
  fs::remove(dir.file("run.sh"));
  EXPECT_THAT(error_of([&] { _gen_custom_code(dir.path(), ".vexa"); }), HasSubstr("'.vexa'"));
  EXPECT_FALSE(fs::exists(dir.file("run.sh")));
  fs::remove(main_cc());
  EXPECT_THAT(error_of([&] { _gen_custom_code(dir.path(), "n.vexa"); }), HasSubstr("main.cc"));
}

// ---- template copy and install rule -------------------------------------------------------

class DemoTemplate : public ::testing::Test {
 protected:
  TempDir dir;
  test::LogRecorder log;
};

TEST_F(DemoTemplate, CopyAndInstallRule) {
  const std::string tmpl = demo_template_folder();
  ASSERT_TRUE(fs::exists(tmpl + "/src/main.cc")) << tmpl;
  const std::string cmake = read_file(tmpl + "/CMakeLists.txt");

  // Without the model beside the demo folder (here: in the working directory only) the
  // build description is the template's, byte for byte.
  const std::string deep = dir.file("a/b/c/demo");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  write_file_atomic(dir.file("m.vexa"), "model");
  _gen_demo_file(deep, {.output_folder = deep, .vexa_name = "m.vexa"});
  fs::current_path(cwd);
  EXPECT_EQ(read_file(deep + "/CMakeLists.txt"), cmake);
  EXPECT_TRUE(fs::exists(deep + "/" + std::string(kDemoMarker)));
  EXPECT_TRUE(fs::exists(deep + "/include/vexa_api.h"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(deep + "/lib/libvexa_api.so")));  // a copy, not a link
  EXPECT_EQ(fs::status(deep + "/src/main.cc").permissions(), fs::status(tmpl + "/src/main.cc").permissions());
  EXPECT_EQ(fs::last_write_time(deep + "/README.md"), fs::last_write_time(tmpl + "/README.md"));

  // With the model beside it, the rule on lines of its own after the template's text.
  const std::string name = "a b'$(x)\".vexa";
  write_file_atomic(dir.file("a/b/c/" + name), "model");
  const std::string other = dir.file("a/b/c/demo2");
  _gen_demo_file(other, {.output_folder = other, .vexa_name = name});
  const std::string with_rule = read_file(other + "/CMakeLists.txt");
  EXPECT_EQ(with_rule.substr(0, cmake.size() + 16), cmake + "\ninstall(CODE \"\n");

  // A second generation into the folder fails and leaves the first untouched.
  write_file_atomic(other + "/mine.txt", "kept");
  EXPECT_THAT(error_of([&] { _gen_demo_file(other, {.output_folder = other, .vexa_name = name}); }),
              HasSubstr("already exists"));
  EXPECT_EQ(read_file(other + "/mine.txt"), "kept");

  // No template: nothing is created.
  const auto saved = platform_settings();
  set_root_dir(dir.file("no root"));
  EXPECT_THAT(error_of([&] { _gen_demo_file(dir.file("d3"), {.output_folder = dir.file("d3"), .vexa_name = name}); }),
              HasSubstr("The demo project template"));
  set_platform_settings(*saved);
  EXPECT_FALSE(fs::exists(dir.file("d3")));
}

// The install rule takes every byte of a file name: a project of the rule alone, configured
// and installed with CMake, installs the model under its own name as a program, and
// nothing else.
TEST_F(DemoTemplate, TheInstallRuleTakesEveryFileName) {
  if (!run_process({"cmake", "--version"}).ok()) GTEST_SKIP() << "needs CMake";
  const std::vector<std::string> names = {"m.vexa",        "m\\x.vexa",           "m\"q\\x.vexa", "a b'$(x)\".vexa",
                                          "a;b$c{d}.vexa", "tab\tand\nline.vexa", "\\\\.vexa",    "\xc3\xa9\xff.vexa"};
  for (const std::string& name : names) {
    const TempDir d;
    write_file_atomic(d.file(name), "model bytes");
    ::chmod(d.file(name).c_str(), 0600);
    const std::string demo_dir = d.file("demo");
    _gen_demo_file(demo_dir, {.output_folder = demo_dir, .vexa_name = name});
    const std::string lists = read_file(demo_dir + "/CMakeLists.txt");
    const std::string rule = lists.substr(lists.rfind("\ninstall(CODE \"\n"));
    fs::create_directory(d.file("p"));
    write_file_atomic(d.file("p/CMakeLists.txt"), "cmake_minimum_required(VERSION 3.13)\nproject(p NONE)\n" + rule);
    // The rule names the model beside the project's folder: d/p/../<name>.
    const ProcessResult conf = run_process({"cmake", "-S", d.file("p"), "-B", d.file("b")}, {.timeout = 120});
    ASSERT_TRUE(conf.ok()) << name << conf.out << conf.err;
    const ProcessResult inst =
        run_process({"cmake", "--install", d.file("b"), "--prefix", d.file("install")}, {.timeout = 120});
    ASSERT_TRUE(inst.ok()) << name << "\n" << rule << inst.out << inst.err;
    std::vector<std::string> installed;
    for (const auto& e : fs::recursive_directory_iterator(d.file("install")))
      installed.push_back(fs::relative(e.path(), d.file("install")));
    EXPECT_THAT(installed, ElementsAre(name)) << name;
    EXPECT_EQ(read_file(d.file("install/" + name)), "model bytes") << name;
    EXPECT_EQ(fs::status(d.file("install/" + name)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << name;
    // The manifest lists it (a CMake list cannot hold a name with ';').
    if (name.find(';') == std::string::npos) {
      EXPECT_THAT(read_file(d.file("b/install_manifest.txt")), HasSubstr(d.file("install/" + name))) << name;
    }
  }
}

// ---- data step ------------------------------------------------------------------------------

// An engine of the test's own: a description, canned outputs and a count of the calls.
class FakeEngine : public DemoEngine {
 public:
  Map meta;
  std::vector<std::vector<Shape>> sets;
  std::optional<QuantizedDtype> dtype = QuantizedDtype::w8a8;
  std::optional<bool> quantized;
  bool board = false;
  int init_result = 0;
  std::optional<std::vector<Array>> outputs;
  int init_calls = 0;
  std::vector<Array> fed;
  OrderedMap<std::string, std::string> renamed;  // device name -> the user's
  std::string target = "qz0400";
  int64_t batch = 1;
  std::vector<std::optional<Shape>> shapes;

  const Map& inputs_meta() const override { return meta; }
  std::vector<std::vector<Shape>> dynamic_input() const override { return sets; }
  std::optional<QuantizedDtype> quantized_dtype() const override { return dtype; }
  std::optional<bool> do_quantization() const override { return quantized; }
  bool has_board_runtime() const override { return board; }
  int init_runtime() override {
    ++init_calls;
    return init_result;
  }
  std::optional<std::vector<Array>> inference(const std::vector<Array>& inputs) override {
    fed = inputs;
    return outputs;
  }
  OrderedMap<std::string, std::string> user_names() const override { return renamed; }
  std::string chip() const override { return target; }
  int64_t batch_size() const override { return batch; }
  std::vector<std::optional<Shape>> output_shapes() const override { return shapes; }
};

class DemoData : public ::testing::Test {
 protected:
  // Inputs of the given shapes (mean 0 and std 255 for rank 4) and outputs of the given names.
  void describe(const std::vector<Shape>& inputs, const std::vector<std::string>& outputs) {
    Map attrs;
    for (size_t i = 0; i < inputs.size(); ++i) {
      List shape;
      for (int64_t d : inputs[i]) shape.emplace_back(d);
      attrs.insert_or_assign("in" + std::to_string(i),
                             inputs[i].size() == 4
                                 ? rec(false, static_cast<int64_t>(i), shape, ints({0, 0, 0}), ints({255, 255, 255}))
                                 : rec(false, static_cast<int64_t>(i), shape));
    }
    std::vector<Array> outs;
    for (size_t k = 0; k < outputs.size(); ++k) {
      attrs.insert_or_assign(outputs[k], rec(true, static_cast<int64_t>(k)));
      outs.push_back(Array::from_vector(std::vector<float>{static_cast<float>(k), 0.5f}, {1, 2}));
    }
    engine.meta = Map{{"attrs", attrs}};
    engine.outputs = outs;
  }
  std::string npy(const std::string& name, const Array& a) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    save_npy(dir.file(name), a);
    return dir.file(name);
  }
  std::string image(const std::string& name, int h, int w) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    EXPECT_TRUE(cv::imwrite(dir.file(name), test::picture(h, w, 5), {cv::IMWRITE_JPEG_QUALITY, 100}));
    return dir.file(name);
  }
  std::vector<std::string> run(const std::vector<std::string>& inputs) {
    return _prepare_data_and_gen_result(demo, engine, inputs);
  }
  static Array rand_nchw(int64_t side) {
    std::vector<float> v(static_cast<size_t>(3 * side * side));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 256);
    return Array::from_vector(v, {1, 3, side, side});
  }

  TempDir dir;
  std::string demo = dir.file("demo");
  FakeEngine engine;
};

TEST_F(DemoData, InputNames) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> want;
  };
  const Array a = Array::from_vector(std::vector<float>{1, 2}, {1, 2});
  const std::vector<Case> cases = {
      {{npy("a/x.npy", a), npy("b/x.npy", a)}, {"x.npy", "x_1.npy"}},
      {{npy("x.npy", a), npy("x_1.npy", a), npy("c/x.npy", a)}, {"x.npy", "x_1.npy", "x_2.npy"}},
  };
  for (const Case& c : cases) {
    describe(std::vector<Shape>(c.files.size(), Shape{1, 2}), {"y"});
    fs::remove_all(demo);
    EXPECT_EQ(run(c.files), c.want);
  }
  // A float model: images are stored as arrays, named like the arrays.
  engine.quantized = std::nullopt;
  describe({{1, 3, 8, 8}, {1, 3, 8, 8}, {1, 3, 8, 8}, {1, 3, 8, 8}}, {"y"});
  fs::remove_all(demo);
  const std::vector<std::string> names = run(
      {image("img.jpg", 8, 8), npy("img.npy", rand_nchw(8)), image("PHOTO.JPG", 8, 8), image("img.final.png", 8, 8)});
  EXPECT_THAT(names, ElementsAre("img.npy", "img_1.npy", "PHOTO.npy", "img.final.npy"));
}

TEST_F(DemoData, GoldenOutputsAndStoredInputs) {
  describe({{1, 3, 8, 8}, {1, 128}}, {"out:0", "out/0", "logits"});
  engine.quantized = false;
  const std::string img = image("pic.png", 16, 12);
  Array ids(DType::int64, {1, 128});
  const std::vector<std::string> names = run({img, npy("ids.npy", ids)});
  EXPECT_EQ(engine.init_calls, 1);  // no board: the simulator is opened
  EXPECT_THAT(names, ElementsAre("pic.npy", "ids.npy"));

  // Golden files in output order; a name taken by an earlier output gets a number.
  const std::string golden = demo + "/data/outputs/golden/";
  EXPECT_EQ(load_npy(golden + "out_0.npy").to_vector<float>(), (std::vector<float>{0, 0.5f}));
  EXPECT_EQ(load_npy(golden + "out_0_1.npy").to_vector<float>(), (std::vector<float>{1, 0.5f}));
  EXPECT_EQ(load_npy(golden + "logits.npy").to_vector<float>(), (std::vector<float>{2, 0.5f}));

  // The image: the loader's resized RGB array, planar, divided by 255; the ids as float32, not normalised.
  const Array pic = load_npy(demo + "/data/inputs/pic.npy");
  EXPECT_EQ(pic.dtype(), DType::float32);
  EXPECT_EQ(pic.shape(), (Shape{1, 3, 8, 8}));
  const Array fed = engine.fed[0];
  ASSERT_EQ(fed.shape(), (Shape{1, 8, 8, 3}));
  EXPECT_FLOAT_EQ(pic.to_vector<float>()[0], static_cast<float>(fed.to_vector<uint8_t>()[0] / 255.0));  // red plane
  EXPECT_FLOAT_EQ(pic.to_vector<float>()[64], static_cast<float>(fed.to_vector<uint8_t>()[1] / 255.0));
  const Array stored_ids = load_npy(demo + "/data/inputs/ids.npy");
  EXPECT_EQ(stored_ids.dtype(), DType::float32);
  EXPECT_EQ(stored_ids.shape(), (Shape{1, 128}));

  // A 4-D array input is normalised along its stored axis 1.
  fs::remove_all(demo);
  describe({{1, 3, 8, 8}, {1, 128}}, {"y"});
  run({npy("n.npy", rand_nchw(8)), npy("ids.npy", ids)});
  const std::vector<float> n = load_npy(demo + "/data/inputs/n.npy").to_vector<float>();
  EXPECT_FLOAT_EQ(n[1], static_cast<float>(37 / 255.0));
}

// Each input is stored as the simulator reads it, in the element type of its record: integer
// and bool arrays as they are (ids beyond 2^24 exact), an 8-bit picture of a uint8 input
// unnormalised, a float input normalised.
TEST_F(DemoData, InputsAreStoredInTheirRecordsTypes) {
  const int64_t base = int64_t{1} << 25;
  const Array ids = Array::from_vector(std::vector<int64_t>{base + 1, base + 3, base + 5, base + 1001}, {1, 4});
  const Array flags = Array::from_vector(std::vector<int64_t>{1, 0, 0, 1}, {1, 1, 2, 2}).astype(DType::bool_);
  const Array i32 = Array::from_vector(std::vector<int64_t>{-7, 0, 9, 70000}, {1, 1, 2, 2}).astype(DType::int32);
  Map attrs;
  const auto typed = [&](const std::string& name, int64_t idx, List shape, const char* dtype, List mean, List std) {
    Map r = rec(false, idx, std::move(shape), std::move(mean), std::move(std));
    r.insert_or_assign("dtype", dtype);
    attrs.insert_or_assign(name, r);
  };
  typed("ids", 0, ints({1, 4}), "int64", ints({0}), ints({1}));
  typed("flag", 1, ints({1, 1, 2, 2}), "bool", ints({0}), ints({1}));
  typed("i32", 2, ints({1, 1, 2, 2}), "int32", ints({0}), ints({1}));
  typed("pic", 3, ints({1, 3, 8, 8}), "uint8", ints({0, 0, 0}), ints({1, 1, 1}));
  typed("x", 4, ints({1, 3, 8, 8}), "float32", ints({0, 0, 0}), ints({255, 255, 255}));
  attrs.insert_or_assign("y", rec(true, 0));
  engine.meta = Map{{"attrs", attrs}};
  engine.outputs = {Array::from_vector(std::vector<float>{1}, {1})};
  engine.quantized = false;
  const std::string pic = image("pic.png", 8, 8);
  run({npy("ids.npy", ids), npy("flag.npy", flags), npy("i32.npy", i32), pic, npy("x.npy", rand_nchw(8))});
  const std::string stored = demo + "/data/inputs/";
  for (const auto& [name, want] : {std::pair{"ids", ids}, std::pair{"flag", flags}, std::pair{"i32", i32}}) {
    const Array got = load_npy(stored + name + ".npy");
    EXPECT_EQ(got.dtype(), want.dtype()) << name;
    EXPECT_EQ(got.shape(), want.shape()) << name;
    EXPECT_EQ(0, std::memcmp(got.raw(), want.raw(), want.nbytes())) << name;
  }
  const Array stored_pic = load_npy(stored + "pic.npy");
  EXPECT_EQ(stored_pic.dtype(), DType::uint8);
  EXPECT_EQ(stored_pic.to_vector<uint8_t>(), transpose(engine.fed[3], {0, 3, 1, 2}).to_vector<uint8_t>());
  const Array x = load_npy(stored + "x.npy");
  EXPECT_EQ(x.dtype(), DType::float32);
  EXPECT_FLOAT_EQ(x.to_vector<float>()[1], static_cast<float>(37 / 255.0));
}

TEST_F(DemoData, FileNamesStayWithinTheFileSystemsLimit) {
  // Outputs of 300 bytes (one beginning, two endings; the stem's cut falls inside the "é" of
  // one) and an input file whose name holds the demo program's list separator "#".
  const std::string long_a = std::string(299, 'o') + "a", long_b = std::string(182, 'o') + "é" + std::string(116, 'o');
  describe({{1, 2}}, {long_a, long_b, "y"});
  const Array a = Array::from_vector(std::vector<float>{1, 2}, {1, 2});
  EXPECT_THAT(run({npy("in#1.npy", a)}), ElementsAre("in_1.npy"));
  std::vector<std::string> golden;
  for (const auto& e : fs::directory_iterator(demo + "/data/outputs/golden")) golden.push_back(e.path().filename());
  std::sort(golden.begin(), golden.end());
  ASSERT_EQ(golden.size(), 3u);
  EXPECT_EQ(golden[2], "y.npy");
  EXPECT_NE(golden[0], golden[1]);
  for (const std::string& g : golden) EXPECT_LE(g.size(), kMaxFileStem + 4) << g;
  const std::string stem_b = limit_file_stem(long_b);
  EXPECT_EQ(stem_b.substr(0, 183), std::string(182, 'o') + "_");  // not half a character
  EXPECT_EQ(load_npy(demo + "/data/outputs/golden/" + stem_b + ".npy").to_vector<float>(),
            (std::vector<float>{1, 0.5f}));
}

TEST_F(DemoData, QuantisedImagesAreCopied) {
  engine.quantized = true;
  describe({{1, 3, 8, 8}, {1, 3, 8, 8}}, {"y"});
  const std::string a = image("a/pic.png", 20, 10), b = image("b/pic.png", 6, 6);
  ::chmod(a.c_str(), 0640);
  EXPECT_THAT(run({a, b}), ElementsAre("pic.png", "pic_1.png"));
  EXPECT_EQ(read_file(demo + "/data/inputs/pic.png"), read_file(a));
  EXPECT_EQ(read_file(demo + "/data/inputs/pic_1.png"), read_file(b));
  EXPECT_EQ(fs::status(demo + "/data/inputs/pic.png").permissions(), fs::status(a).permissions());

  // Another quantisation type stores the array.
  engine.dtype = QuantizedDtype::w8a16;
  fs::remove_all(demo);
  EXPECT_THAT(run({a, b}), ElementsAre("pic.npy", "pic_1.npy"));
}

TEST_F(DemoData, TheProgramAndTheReadmeNameTheModelsOutputsAndChip) {
  // Two outputs that differ only past the device model's limit, one whose name holds a line
  // break, and a plain one; a model built for the qz0300.
  const std::string long_a = std::string(130, 'o') + "a", long_b = std::string(130, 'o') + "b";
  describe({{1, 2}}, {long_a, long_b, "a\nb", "y"});
  engine.renamed = {{std::string(123, 'o') + "__1", long_a}, {std::string(123, 'o') + "__0", long_b}};
  engine.target = "qz0300";
  for (const bool golden : {true, false}) {
    fs::remove_all(demo);
    _gen_demo_file(demo, {.output_folder = demo, .vexa_name = "m.vexa"});
    _gen_model_notes(demo, engine, golden);
    // The program prints the user's names, by the device model's names.
    const std::string names = read_file(demo + "/src/output_names.h");
    EXPECT_THAT(names, HasSubstr("{\"" + std::string(123, 'o') + "__1\", \"" + long_a + "\"},"));
    EXPECT_THAT(names, HasSubstr("{\"" + std::string(123, 'o') + "__0\", \"" + long_b + "\"},"));
    EXPECT_THAT(names, HasSubstr("{\"a\\nb\", \"a\\\\nb\"},"));  // printed escaped
    EXPECT_THAT(names, Not(HasSubstr("\"y\"")));
    // One shape: the program resizes an image of another size without asking the runtime.
    EXPECT_THAT(read_file(demo + "/src/model_sets.h"), HasSubstr("\nconstexpr int kModelShapeSets = 0;\n"));
    const std::string readme = read_file(demo + "/README.md");
    EXPECT_THAT(readme, HasSubstr("\n    VEXA_VIRTUAL_BOARD_CHIP=qz0300 sh run.sh\n"));
    EXPECT_THAT(readme, Not(HasSubstr("@")));
    // Pictures are read in the channel order the program gives each input, never RGB for all.
    EXPECT_THAT(readme, HasSubstr("as an image in the channel order the model was built for (BGR for an input that\n"
                                  "`src/input_colours.h` marks"));
    EXPECT_THAT(readme, Not(HasSubstr("turned to RGB")));
    const std::vector<std::string> files = golden_file_names(_get_meta_info(engine.meta).outputs_name);
    for (size_t k = 0; k < 4; ++k) {
      const std::string shown = k == 0 ? long_a : k == 1 ? long_b : k == 2 ? "a\\nb" : "y";
      const std::string line = fmt::format("    output {} '{}': data/outputs/runtime/output_{}.npy", k, shown, k) +
                               (golden ? ", golden data/outputs/golden/" + files[k] : std::string()) + "\n";
      EXPECT_THAT(readme, HasSubstr(line)) << golden;
    }
  }
  // Two shape sets: the program asks the runtime for the set of an image's shape.
  engine.sets = {{{1, 2}}, {{2, 2}}};
  fs::remove_all(demo);
  _gen_demo_file(demo, {.output_folder = demo, .vexa_name = "m.vexa"});
  _gen_model_notes(demo, engine, false);
  EXPECT_THAT(read_file(demo + "/src/model_sets.h"), HasSubstr("\nconstexpr int kModelShapeSets = 2;\n"));

  // The colour order of each input's pictures: its record's rgb2bgr, by input position.
  describe({{1, 3, 8, 8}, {1, 3, 8, 8}, {1, 2}}, {"y"});
  Map& attrs = engine.meta.at("attrs").as_map();
  attrs.at("in0").as_map().insert_or_assign("rgb2bgr", int64_t{1});
  attrs.at("in1").as_map().insert_or_assign("rgb2bgr", false);
  fs::remove_all(demo);
  _gen_demo_file(demo, {.output_folder = demo, .vexa_name = "m.vexa"});
  _gen_model_notes(demo, engine, false);
  EXPECT_THAT(read_file(demo + "/src/input_colours.h"),
              HasSubstr("\nconstexpr bool kInputBgr[] = {true, false, false, false};\n"));
}

TEST_F(DemoData, RuntimeFailuresEndTheStepBeforeAnyFile) {
  describe({{1, 2}}, {"y"});
  const std::string x = npy("x.npy", Array(DType::float32, {1, 2}));
  engine.init_result = -1;
  EXPECT_THAT(error_of([&] { run({x}); }), HasSubstr("init_runtime returned -1"));
  EXPECT_FALSE(fs::exists(demo + "/data"));

  engine.init_result = 0;
  engine.outputs.reset();
  EXPECT_THAT(error_of([&] { run({x}); }), HasSubstr("returned no outputs"));
  EXPECT_FALSE(fs::exists(demo + "/data"));

  // An open board runtime serves the run: nothing is opened.
  describe({{1, 2}}, {"y"});
  engine.board = true;
  engine.init_calls = 0;
  run({x});
  EXPECT_EQ(engine.init_calls, 0);
  EXPECT_TRUE(fs::exists(demo + "/data/outputs/golden/y.npy"));

  // A rejected input file ends the step before anything is written.
  fs::remove_all(demo);
  EXPECT_THAT(error_of([&] { run({npy("w.npy", Array(DType::float32, {2, 2}))}); }), HasSubstr("shape mismatch"));
  EXPECT_FALSE(fs::exists(demo + "/data"));
}

}  // namespace
}  // namespace vexa
