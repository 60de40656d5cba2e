// A ResNet-50-shaped Caffe model (prototxt and a caffemodel of random weights, generated
// here) loaded and converted to ONNX, against the bare protobuf parse of its caffemodel:
// the median time and the peak resident memory above the start of each, every run in a
// process of its own. Targets: at most 3x the time, 2x the memory.
//
//   bench_caffe [--runs 5] [--keep FOLDER] [--check]
//
// --check also runs the converted model through the evaluator and the caffemodel through
// OpenCV's Caffe reader on one random image and prints how far the two outputs lie apart.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <opencv2/dnn.hpp>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "proc_memory.h"
#include "support/error.h"
#include "support/files.h"
#include "vexa/caffe/caffe2onnx.h"
#include "vexa/caffe/caffe_io.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/vexa_log/logger.h"

namespace {

using vexa::bench::ms_since;

// The prototxt and the blob shapes of a ResNet-50 (bottleneck stages of 3, 4, 6, 3 blocks,
// batch norm and scale after every convolution) on a 224 x 224 image.
struct Resnet {
  std::string prototxt;
  // One entry per layer with weights: its name and its blobs' shapes, in the order the layer
  // stores them. write_model picks each value range by that position, so the order matters.
  std::vector<std::pair<std::string, std::vector<std::vector<int64_t>>>> blobs;
  int64_t parameters = 0;

  void layer(const std::string& text) { prototxt += "layer { " + text + " }\n"; }
  // Records the shapes and adds their element counts to `parameters`: conv1's {64, 3, 7, 7} adds
  // 9408. The counting comes first because the shapes are then moved away.
  void weights(const std::string& name, std::vector<std::vector<int64_t>> shapes) {
    for (const auto& s : shapes) {
      int64_t n = 1;
      for (int64_t d : s) n *= d;
      parameters += n;
    }
    blobs.emplace_back(name, std::move(shapes));
  }
  // Convolution, batch norm, scale and, unless `relu` is false, ReLU, all in place after the
  // convolution.
  std::string conv(const std::string& name, const std::string& bottom, int64_t in, int64_t out, int k, int stride,
                   bool relu = true) {
    // A padding of k / 2 (3, 1 and 0 for kernels of 7, 3 and 1) keeps the image size at stride 1.
    // Without a bias term the layer has a single blob.
    layer("name: '" + name + "' type: 'Convolution' bottom: '" + bottom + "' top: '" + name +
          "' convolution_param { num_output: " + std::to_string(out) + " kernel_size: " + std::to_string(k) +
          " stride: " + std::to_string(stride) + " pad: " + std::to_string(k / 2) + " bias_term: false }");
    weights(name, {{out, in, k, k}});
    layer("name: 'bn_" + name + "' type: 'BatchNorm' bottom: '" + name + "' top: '" + name + "'");
    // Caffe's batch norm stores three blobs: mean, variance and the moving-average factor, a
    // single number.
    weights("bn_" + name, {{out}, {out}, {1}});
    layer("name: 'scale_" + name + "' type: 'Scale' bottom: '" + name + "' top: '" + name +
          "' scale_param { bias_term: true }");
    weights("scale_" + name, {{out}, {out}});
    if (relu) layer("name: '" + name + "_relu' type: 'ReLU' bottom: '" + name + "' top: '" + name + "'");
    // The in-place layers write to the convolution's own top, so its name is also the bottom for
    // whatever follows.
    return name;
  }

  Resnet() {
    prototxt = "name: 'resnet50'\ninput: 'data' input_shape { dim: 1 dim: 3 dim: 224 dim: 224 }\n";
    std::string x = conv("conv1", "data", 3, 64, 7, 2);
    // Caffe rounds pooled sizes up: conv1 leaves 112 x 112, and ceil((112 - 3) / 2) + 1 gives 56.
    layer("name: 'pool1' type: 'Pooling' bottom: '" + x +
          "' top: 'pool1' pooling_param { pool: MAX kernel_size: 3 "
          "stride: 2 }");
    x = "pool1";
    int64_t in = 64;
    const int blocks[] = {3, 4, 6, 3};
    for (int s = 0; s < 4; ++s) {
      // Inner and output channels double per stage, from 64 and 256 to 512 and 2048; the last is
      // the input width of fc1000.
      const int64_t mid = 64 << s, out = 256 << s;
      for (int b = 0; b < blocks[s]; ++b) {
        const std::string p = "res" + std::to_string(s + 2) + static_cast<char>('a' + b);
        // The first block of each stage but the first halves the image: 56, 28, 14, 7.
        const int stride = b == 0 && s > 0 ? 2 : 1;
        // The first block of a stage changes the channel count (64 to 256 in res2a, even at stride
        // 1), so its shortcut needs a convolution to match the branch in the sum. Later blocks add
        // their input unchanged. Both sides go without ReLU, which comes after the sum.
        const std::string shortcut = b == 0 ? conv(p + "_branch1", x, in, out, 1, stride, false) : x;
        std::string y = conv(p + "_branch2a", x, in, mid, 1, stride);
        y = conv(p + "_branch2b", y, mid, mid, 3, 1);
        y = conv(p + "_branch2c", y, mid, out, 1, 1, false);
        layer("name: '" + p + "' type: 'Eltwise' bottom: '" + shortcut + "' bottom: '" + y + "' top: '" + p + "'");
        layer("name: '" + p + "_relu' type: 'ReLU' bottom: '" + p + "' top: '" + p + "'");
        x = p;
        in = out;
      }
    }
    // The last stage leaves a 7 x 7 map, which this kernel averages to 1 x 1; fc1000 therefore
    // sees exactly 2048 values.
    layer("name: 'pool5' type: 'Pooling' bottom: '" + x +
          "' top: 'pool5' pooling_param { pool: AVE kernel_size: 7 "
          "stride: 1 }");
    layer("name: 'fc1000' type: 'InnerProduct' bottom: 'pool5' top: 'fc1000' inner_product_param { num_output: 1000 }");
    weights("fc1000", {{1000, 2048}, {1000}});
    layer("name: 'prob' type: 'Softmax' bottom: 'fc1000' top: 'prob'");
  }
};

void write_model(const Resnet& net, const std::string& prototxt, const std::string& caffemodel) {
  vexa::write_file_atomic(prototxt, net.prototxt, {.sync = false});
  // Only layer names and blobs go into the caffemodel. The names must equal those in the prototxt,
  // which holds the structure.
  caffe::NetParameter w;
  // The fixed seed gives the same weights on every run of the program.
  std::mt19937 rng(1);
  for (const auto& [name, shapes] : net.blobs) {
    caffe::LayerParameter& l = *w.add_layer();
    l.set_name(name);
    for (size_t k = 0; k < shapes.size(); ++k) {
      const std::vector<int64_t>& s = shapes[k];
      caffe::BlobProto& b = *l.add_blobs();
      int64_t n = 1;
      for (int64_t d : s) {
        b.mutable_shape()->add_dim(d);
        n *= d;
      }
      // Values that keep the activations in range: weights of variance 1 / fan-in, batch
      // statistics near (0, 1) with a moving-average factor of 1, scales near 1.
      std::pair<float, float> range{-0.1f, 0.1f};
      // A uniform value in [-r, r] has variance r * r / 3, so variance 1 / fan-in needs r = sqrt(3
      // / fan-in). The fan-in is n / s[0]: for conv1 9408 / 64 = 147, hence r of about 0.143.
      // Biases keep the default of 0.1 either way.
      if (name.starts_with("bn_"))
        range = k == 1 ? std::pair{0.5f, 1.5f} : k == 2 ? std::pair{1.0f, 1.0f} : range;
      else if (name.starts_with("scale_"))
        range = k == 0 ? std::pair{0.5f, 1.0f} : range;
      else if (k == 0)
        range = {-std::sqrt(3.0f * s[0] / static_cast<float>(n)), std::sqrt(3.0f * s[0] / static_cast<float>(n))};
      std::uniform_real_distribution<float> u(range.first, range.second);
      // AddAlreadyReserved does not grow the field, so room for all n values must be reserved
      // first.
      b.mutable_data()->Reserve(static_cast<int>(n));
      for (int64_t i = 0; i < n; ++i) b.mutable_data()->AddAlreadyReserved(u(rng));
    }
  }
  vexa::write_file_atomic(caffemodel, w.SerializeAsString(), {.sync = false});
}

// Crosses the pipe from child to parent as raw bytes, so it must stay free of pointers and owning
// members such as strings.
struct Run {
  double ms = 0;
  double peak_mb = 0;
};

// Runs `work` in a child process: its time and its peak resident memory above its start.
Run in_child(const std::function<void()>& work) {
  int fd[2];
  if (pipe(fd) != 0) vexa::fail("pipe failed");
  // Text still buffered at the fork would be copied into the child and printed a second time by
  // its own flush.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    Run r;
    // The peak is reset and the baseline read before the work, so memory inherited from the parent
    // is subtracted from the result.
    vexa::bench::reset_peak();
    const double base = vexa::bench::rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    // An exception must not leave the child's branch: it would unwind into main's frames in the
    // child and run their destructors, the temporary folder's among them. _exit skips those
    // destructors and the exit handlers too.
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_caffe: %s\n", e.what());
      _exit(1);
    }
    r.ms = ms_since(t0);
    r.peak_mb = vexa::bench::peak_rss_mb() - base;
    std::fflush(stdout);
    if (write(fd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  // The parent has to give up its write end before reading; otherwise a child that dies without a
  // result would leave the read waiting forever instead of seeing end of file.
  close(fd[1]);
  Run r;
  const bool got = read(fd[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A run counts only with a complete result and exit status 0; a child killed by a signal fails
  // here too.
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) vexa::fail("a measured run failed");
  return r;
}

// The converted model through the evaluator and the caffemodel through OpenCV, on one image.
void check(const std::string& prototxt, const std::string& caffemodel, const std::string& folder) {
  vexa::CaffeModel m = vexa::loadcaffemodel(prototxt, caffemodel, folder);
  vexa::Caffe2Onnx c(std::move(m.net), std::move(m.model), "tmp.onnx");
  vexa::install_op_extension_hooks();  // graphs see the custom operator types
  vexa::IRGraph ir(c.createOnnxModel());
  std::mt19937 rng(3);
  const vexa::Array image = vexa::bench::random_array({1, 3, 224, 224}, rng);
  const std::vector<vexa::Array> ours = vexa::Session(ir).run(vexa::SessionFeed{{"data", image}});
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
  const int sizes[] = {1, 3, 224, 224};
  // The Mat wraps the array's memory without copying it, so `image` must outlive its use. The
  // const_cast is there because the constructor takes a mutable pointer.
  net.setInput(cv::Mat(4, sizes, CV_32F, const_cast<float*>(image.data<float>())), "data");
  const cv::Mat theirs = net.forward("prob");
  const std::vector<float> a = ours.at(0).to_vector<float>();
  double worst = 0, lo = 1e30, hi = -1e30;
  for (size_t i = 0; i < a.size(); ++i) {
    const double b = theirs.ptr<float>()[i];
    worst = std::max(worst, std::abs(a[i] - b));
    lo = std::min(lo, b), hi = std::max(hi, b);
  }
  // The difference is also given relative to OpenCV's range, since 1000 softmax outputs sum to 1
  // and average only 0.001, which makes any absolute difference look small.
  std::printf("against OpenCV: %zu outputs, largest difference %.3g of a range %.3g (%.2g of it), infer_by_opencv %s\n",
              a.size(), worst, hi - lo, worst / (hi - lo), c.infer_by_opencv ? "true" : "false");
}

}  // namespace

// Exit status: 0 when both targets are met, 1 when one is missed, 2 on an error, wrong options
// included.
int main(int argc, char** argv) try {
  int runs = 5;
  std::string keep;
  bool against_opencv = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else if (a == "--check")
      against_opencv = true;
    else
      vexa::fail("usage: bench_caffe [--runs N] [--keep FOLDER] [--check]");
  }
  vexa::VEXALog::reset_log_level_and_file_path(vexa::level::ERROR, std::nullopt);
  const vexa::TempDir dir("vexa-bench-caffe-");
  const std::string folder = keep.empty() ? dir.path() : keep;
  const std::string prototxt = vexa::path_join(folder, "resnet50.prototxt");
  const std::string caffemodel = vexa::path_join(folder, "resnet50.caffemodel");
  const Resnet net;
  in_child([&] { write_model(net, prototxt, caffemodel); });  // the writer's memory stays in its process
  std::printf("ResNet-50-shaped caffemodel: %lld parameters, %.1f MB (%zu weighted layers)\n",
              static_cast<long long>(net.parameters),
              static_cast<double>(vexa::read_file(caffemodel).size()) / 1048576.0, net.blobs.size());

  // The baseline: parsing the binary file alone, without prototxt or conversion. FileInputStream
  // does not close the descriptor by default, hence the explicit close.
  const auto bare = [&] {
    const int fd = open(caffemodel.c_str(), O_RDONLY | O_CLOEXEC);
    google::protobuf::io::FileInputStream in(fd);
    caffe::NetParameter model;
    if (!model.ParseFromZeroCopyStream(&in)) vexa::fail("the caffemodel does not parse");
    close(fd);
  };
  // Covers loading and conversion up to the ONNX model in memory; writing that model out is not
  // part of the time.
  const auto ours = [&] {
    vexa::CaffeModel m = vexa::loadcaffemodel(prototxt, caffemodel, folder);
    vexa::Caffe2Onnx c(std::move(m.net), std::move(m.model), "tmp.onnx");
    const onnx::ModelProto model = c.createOnnxModel();
    if (model.graph().initializer_size() == 0) vexa::fail("no weights converted");
  };
  // The figures of this run are dropped. A failed conversion throws here, before anything is
  // measured.
  in_child(ours);  // warm the page cache and check it converts
  std::vector<double> bare_ms, ours_ms, bare_mb, ours_mb;
  for (int r = 0; r < runs; ++r) {
    // The two kinds of run alternate, so a change in the machine's load during the benchmark
    // touches both medians.
    const Run b = in_child(bare), o = in_child(ours);
    bare_ms.push_back(b.ms), ours_ms.push_back(o.ms), bare_mb.push_back(b.peak_mb), ours_mb.push_back(o.peak_mb);
  }
  using vexa::bench::median;
  const double t_bare = median(bare_ms), t_ours = median(ours_ms), m_bare = median(bare_mb), m_ours = median(ours_mb);
  std::printf("bare protobuf parse        %8.1f ms  peak %7.1f MB\n", t_bare, m_bare);
  std::printf("load, fix up and convert   %8.1f ms  peak %7.1f MB\n", t_ours, m_ours);
  std::printf("ratio                      %8.2fx (target <= 3)   %5.2fx (target <= 2)\n", t_ours / t_bare,
              m_ours / m_bare);
  std::printf("medians of %d runs, each in a process of its own; load average %s\n", runs,
              vexa::bench::load_average().c_str());
  // The comparison is only printed: a large difference leaves the exit status alone, while a check
  // that fails to run ends the program with 2.
  if (against_opencv) in_child([&] { check(prototxt, caffemodel, folder); });
  return t_ours <= 3 * t_bare && m_ours <= 2 * m_bare ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_caffe: %s\n", e.what());
  return 2;
}
