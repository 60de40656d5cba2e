// vexa_app_demo: runs the device model once through the runtime library's C API and writes
// every output as a .npy file.
//
//   vexa_app_demo [<model file> [<input file>#<input file>#...]]
//
// One input file per model input, in model input order, joined with "#". A file ending in
// ".npy" is read as an array: a 4-D float array is taken as normalised data in NCHW order (as
// the toolkit stores it in data/inputs) and handed to the model as it is; an array of another
// type or rank goes through the runtime's own conversion, in its own type where it is the
// input's. Any other file is read as an image with OpenCV, turned to RGB, resized to the
// input's height and width, turned to BGR for an input of src/input_colours.h and to grey for
// an input of one channel, as the toolkit reads pictures, and given to each sample of the
// input's batch; the runtime normalises and quantises it. Output k is written as
// data/outputs/runtime/output_<k>.npy (float32, in the shape of src/output_shapes.h); the
// program names it by the model's own name (src/output_names.h maps the device model's names
// that are not the user's).
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input_colours.h"
#include "model_sets.h"
#include "output_names.h"
#include "output_shapes.h"
#include "vexa_api.h"

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- .npy files -------------------------------------------------------------------------

// An array read from a .npy file: its dimensions, its values, its element type (a runtime
// type code) and its bytes in that type.
struct NpyArray {
  std::vector<uint32_t> dims;
  std::vector<double> values;
  int32_t type = VEXA_TENSOR_FLOAT32;
  std::string bytes;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("can not open '" + path + "': " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure("can not read '" + path + "'");
  return bytes;
}

// The text after "'<key>':" in a .npy header, up to the next "," outside parentheses.
std::string header_field(const std::string& header, const std::string& key, const std::string& path) {
  const size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) throw Failure("'" + path + "' has no " + key + " in its header");
  size_t begin = header.find(':', at);
  if (begin == std::string::npos) throw Failure("'" + path + "' has a malformed header");
  ++begin;
  size_t end = begin;
  int depth = 0;
  for (; end < header.size(); ++end) {
    const char c = header[end];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if ((c == ',' && depth == 0) || c == '}') break;
  }
  std::string v = header.substr(begin, end - begin);
  const size_t b = v.find_first_not_of(" '");
  const size_t e = v.find_last_not_of(" '");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

template <class T>
void append_values(const char* data, size_t count, std::vector<double>& out) {
  for (size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    out.push_back(static_cast<double>(v));
  }
}

// A little-endian (or byte-sized), C-ordered .npy array of a numeric or boolean type.
NpyArray read_npy(const std::string& path) {
  const std::string bytes = read_whole(path);
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) throw Failure("'" + path + "' is no .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  const size_t len_bytes = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + len_bytes) throw Failure("'" + path + "' is truncated");
  size_t header_len = 0;
  for (size_t k = 0; k < len_bytes; ++k)
    header_len |= static_cast<size_t>(static_cast<unsigned char>(bytes[8 + k])) << (8 * k);
  const size_t data_at = 8 + len_bytes + header_len;
  if (bytes.size() < data_at) throw Failure("'" + path + "' is truncated");
  const std::string header = bytes.substr(8 + len_bytes, header_len);

  if (header_field(header, "fortran_order", path) != "False")
    throw Failure("'" + path + "' holds Fortran-ordered data; save it in C order");
  NpyArray a;
  const std::string shape = header_field(header, "shape", path);
  size_t count = 1;
  std::string dim;
  for (const char c : shape + ",") {
    if (c >= '0' && c <= '9') {
      dim += c;
    } else if (c == ',' && !dim.empty()) {
      a.dims.push_back(static_cast<uint32_t>(std::stoul(dim)));
      count *= a.dims.back();
      dim.clear();
    }
  }
  const std::string descr = header_field(header, "descr", path);
  const std::string kind = descr.size() > 1 ? descr.substr(1) : descr;
  if (!descr.empty() && descr[0] == '>' && kind != "u1" && kind != "i1" && kind != "b1")
    throw Failure("'" + path + "' holds big-endian data (" + descr + ")");
  const char* data = bytes.data() + data_at;
  const size_t avail = bytes.size() - data_at;
  auto need = [&](size_t item) {
    if (avail < count * item) throw Failure("'" + path + "' is truncated");
  };
  a.values.reserve(count);
  size_t item = 0;
  if (kind == "f4")
    item = 4, need(4), append_values<float>(data, count, a.values);
  else if (kind == "f8")
    item = 8, need(8), append_values<double>(data, count, a.values), a.type = -1;  // no runtime type
  else if (kind == "u1" || kind == "b1")
    item = 1, need(1), append_values<uint8_t>(data, count, a.values),
    a.type = kind == "b1" ? VEXA_TENSOR_BOOL : VEXA_TENSOR_UINT8;
  else if (kind == "i1")
    item = 1, need(1), append_values<int8_t>(data, count, a.values), a.type = VEXA_TENSOR_INT8;
  else if (kind == "i2")
    item = 2, need(2), append_values<int16_t>(data, count, a.values), a.type = VEXA_TENSOR_INT16;
  else if (kind == "u2")
    item = 2, need(2), append_values<uint16_t>(data, count, a.values), a.type = VEXA_TENSOR_UINT16;
  else if (kind == "i4")
    item = 4, need(4), append_values<int32_t>(data, count, a.values), a.type = VEXA_TENSOR_INT32;
  else if (kind == "u4")
    item = 4, need(4), append_values<uint32_t>(data, count, a.values), a.type = VEXA_TENSOR_UINT32;
  else if (kind == "i8")
    item = 8, need(8), append_values<int64_t>(data, count, a.values), a.type = VEXA_TENSOR_INT64;
  else
    throw Failure("'" + path + "' holds the element type " + descr + ", which the demo does not read");
  a.bytes.assign(data, count * item);
  return a;
}

void write_npy_float32(const std::string& path, const std::vector<uint32_t>& dims, const float* values, size_t count) {
  std::string shape = "(";
  for (size_t k = 0; k < dims.size(); ++k) shape += (k ? ", " : "") + std::to_string(dims[k]);
  shape += dims.size() == 1 ? ",)" : ")";
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
  const size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint16_t len = static_cast<uint16_t>(header.size());
  out.write("\x93NUMPY\x01\x00", 8);
  const char len_bytes[2] = {static_cast<char>(len & 0xFF), static_cast<char>(len >> 8)};
  out.write(len_bytes, 2);
  out << header;
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(float)));
  out.close();
  if (!out) throw Failure("can not write '" + path + "'");
}

// ---- inputs -----------------------------------------------------------------------------

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> split_inputs(const std::string& joined) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(joined);
  while (std::getline(in, part, '#'))
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string dims_text(const std::vector<uint32_t>& dims) {
  std::string s = "[";
  for (size_t k = 0; k < dims.size(); ++k) s += (k ? ", " : "") + std::to_string(dims[k]);
  return s + "]";
}

size_t elements(const std::vector<uint32_t>& dims) {
  size_t n = 1;
  for (const uint32_t d : dims) n *= d;
  return n;
}

// The shape of output `k` that src/output_shapes.h gives, where it holds the output's `count`
// values; else the runtime's shape.
std::vector<uint32_t> output_dims(uint32_t k, const VEXATensorAttr& attr, size_t count) {
  if (k < sizeof(kOutputShapes) / sizeof(kOutputShapes[0]) && kOutputShapes[k].n_dims > 0) {
    std::vector<uint32_t> dims(kOutputShapes[k].dims, kOutputShapes[k].dims + kOutputShapes[k].n_dims);
    if (elements(dims) == count) return dims;
  }
  return std::vector<uint32_t>(attr.dims, attr.dims + attr.n_dims);
}

// The name the program prints for a tensor of the device model's name `device`.
const char* shown_name(const char* device) {
  for (const VexaShownName* n = kShownNames; n->device; ++n)
    if (std::strcmp(n->device, device) == 0) return n->shown;
  return device;
}

void check(int32_t ret, const char* call) {
  if (ret < 0) throw Failure(std::string(call) + " failed with code " + std::to_string(ret));
}

// Bounds of the integer codes of a quantised input type; false for other types.
bool code_range(int32_t type, double& lo, double& hi) {
  switch (type) {
    case VEXA_TENSOR_INT8: lo = -128, hi = 127; return true;
    case VEXA_TENSOR_UINT8: lo = 0, hi = 255; return true;
    case VEXA_TENSOR_INT16: lo = -32768, hi = 32767; return true;
    default: return false;
  }
}

// One model input, read from its file and laid out for the runtime.
struct InputData {
  std::string path;
  bool is_image = false;
  cv::Mat image;  // RGB, 8-bit
  NpyArray array;
  std::vector<uint32_t> dims;  // in the layout reported by the runtime
  std::vector<unsigned char> bytes;
};

// Whether input `index` takes its pictures in blue, green, red order.
bool takes_bgr(uint32_t index) { return index + 1 < sizeof(kInputBgr) / sizeof(kInputBgr[0]) && kInputBgr[index]; }

// The channels a picture gives input `attr`: one for a one-channel input (grey), else three.
uint32_t picture_channels(const VEXATensorAttr& attr) { return attr.n_dims == 4 && attr.dims[3] == 1 ? 1 : 3; }

InputData read_input(const std::string& path, const VEXATensorAttr& attr) {
  InputData in;
  in.path = path;
  if (ends_with(path, ".npy")) {
    in.array = read_npy(path);
    in.dims = in.array.dims;
    // NCHW data; the runtime reports a 4-D input as NHWC.
    if (in.dims.size() == 4 && attr.fmt == VEXA_TENSOR_NHWC) in.dims = {in.dims[0], in.dims[2], in.dims[3], in.dims[1]};
    return in;
  }
  in.is_image = true;
  cv::Mat bgr = cv::imread(path);
  if (bgr.empty()) throw Failure("can not read the image '" + path + "'");
  cv::cvtColor(bgr, in.image, cv::COLOR_BGR2RGB);
  // A picture is one sample, which every sample of the input's batch takes.
  const uint32_t batch = attr.n_dims == 4 ? attr.dims[0] : 1;
  in.dims = {batch, static_cast<uint32_t>(in.image.rows), static_cast<uint32_t>(in.image.cols), picture_channels(attr)};
  return in;
}

// The record and the data of one input of shape `attr` (the runtime's current shape).
VEXAInput lay_out(InputData& in, const VEXATensorAttr& attr) {
  VEXAInput rec{};
  rec.index = attr.index;
  if (in.is_image) {
    // The 8-bit pixels in NHWC order: the runtime normalises and quantises them as the
    // toolkit's simulator does.
    const int h = static_cast<int>(attr.dims[1]), w = static_cast<int>(attr.dims[2]);
    if (attr.n_dims != 4) throw Failure("the image '" + in.path + "' is given for an input that is no image");
    cv::Mat sized = in.image;
    if (sized.rows != h || sized.cols != w) cv::resize(in.image, sized, cv::Size(w, h));
    // As the toolkit reads a picture: resized, then turned to BGR, then to grey.
    const bool bgr = takes_bgr(attr.index);
    if (bgr) cv::cvtColor(sized, sized, cv::COLOR_RGB2BGR);
    if (picture_channels(attr) == 1) cv::cvtColor(sized, sized, bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
    if (!sized.isContinuous()) sized = sized.clone();
    const size_t n = sized.total() * sized.channels();
    for (uint32_t b = 0; b < attr.dims[0]; ++b)
      in.bytes.insert(in.bytes.end(), sized.ptr<unsigned char>(), sized.ptr<unsigned char>() + n);
    rec.type = VEXA_TENSOR_UINT8;
    rec.fmt = VEXA_TENSOR_NHWC;
  } else if (in.array.dims.size() == 4 && (in.array.type == VEXA_TENSOR_FLOAT32 || in.array.type < 0)) {
    // Normalised data enters the model unconverted (pass-through); a quantised input takes
    // it on its quantisation grid.
    double lo = 0, hi = 0;
    const bool grid = attr.qnt_type != 0 && attr.scale > 0 && code_range(attr.type, lo, hi);
    const float scale = attr.scale, zp = static_cast<float>(static_cast<int32_t>(attr.zp));
    std::vector<float> v(in.array.values.begin(), in.array.values.end());
    if (grid)
      for (float& x : v) {
        float q = std::nearbyint(x / scale) + zp;
        q = q < lo ? static_cast<float>(lo) : (q > hi ? static_cast<float>(hi) : q);
        x = (q - zp) * scale;
      }
    in.bytes.resize(v.size() * sizeof(float));
    std::memcpy(in.bytes.data(), v.data(), in.bytes.size());
    rec.type = VEXA_TENSOR_FLOAT32;
    rec.fmt = VEXA_TENSOR_NCHW;
    rec.pass_through = 1;
  } else if (attr.qnt_type == 0 && in.array.type == attr.type) {
    // Data of the input's own type goes as it is, every bit of it.
    in.bytes.assign(in.array.bytes.begin(), in.array.bytes.end());
    rec.type = attr.type;
    rec.fmt = VEXA_TENSOR_UNDEFINED;
  } else {
    // The runtime converts float data itself; an unquantised integer input takes its type.
    const std::vector<double>& src = in.array.values;
    auto put = [&](auto sample) {
      using T = decltype(sample);
      in.bytes.resize(src.size() * sizeof(T));
      for (size_t k = 0; k < src.size(); ++k) {
        const T x = static_cast<T>(src[k]);
        std::memcpy(in.bytes.data() + k * sizeof(T), &x, sizeof(T));
      }
    };
    rec.type = attr.qnt_type == 0 ? attr.type : VEXA_TENSOR_FLOAT32;
    switch (rec.type) {
      case VEXA_TENSOR_INT8: put(int8_t{}); break;
      case VEXA_TENSOR_UINT8:
      case VEXA_TENSOR_BOOL: put(uint8_t{}); break;
      case VEXA_TENSOR_INT16: put(int16_t{}); break;
      case VEXA_TENSOR_UINT16: put(uint16_t{}); break;
      case VEXA_TENSOR_INT32: put(int32_t{}); break;
      case VEXA_TENSOR_UINT32: put(uint32_t{}); break;
      case VEXA_TENSOR_INT64: put(int64_t{}); break;
      default: rec.type = VEXA_TENSOR_FLOAT32; put(float{});
    }
    rec.fmt = VEXA_TENSOR_UNDEFINED;
  }
  rec.buf = in.bytes.data();
  rec.size = static_cast<uint32_t>(in.bytes.size());
  return rec;
}

void make_folders(const std::string& path) {
  std::string at;
  for (size_t k = 0; k <= path.size(); ++k) {
    if (k < path.size() && path[k] != '/') continue;
    at = path.substr(0, k);
    if (!at.empty() && ::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      throw Failure("can not create the folder '" + at + "': " + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model_path = argc > 1 ? argv[1] : "model.vexa";
  const std::string inputs_arg = argc > 2 ? argv[2] : "test.npy";
  const char* const out_dir = "data/outputs/runtime";
  vexa_context vexa_app_ctx = 0;
  try {
    std::string model = read_whole(model_path);
    check(vexa_init2(&vexa_app_ctx, model.data(), static_cast<uint32_t>(model.size()), 0, nullptr, nullptr),
          "vexa_init2");
    VEXAInputOutputNum io{};
    check(vexa_query(vexa_app_ctx, VEXA_QUERY_IN_OUT_NUM, &io, sizeof(io)), "vexa_query");

    const std::vector<std::string> files = split_inputs(inputs_arg);
    if (files.size() != io.n_input)
      throw Failure(std::to_string(files.size()) + " input files for the model's " + std::to_string(io.n_input) +
                    " inputs");
    std::vector<VEXATensorAttr> attrs(io.n_input);
    std::vector<InputData> data;
    bool other_shape = false;
    for (uint32_t i = 0; i < io.n_input; ++i) {
      attrs[i].index = i;
      check(vexa_query(vexa_app_ctx, VEXA_QUERY_INPUT_ATTR, &attrs[i], sizeof(attrs[i])), "vexa_query");
      data.push_back(read_input(files[i], attrs[i]));
      const std::vector<uint32_t> dims(attrs[i].dims, attrs[i].dims + attrs[i].n_dims);
      // A model of one shape takes an array of its input's size as it is: the shape the toolkit
      // describes the input in, where the device model's is the shape inside a border Reshape
      // that remove_reshape left out.
      const bool same_size = !data[i].is_image && kModelShapeSets < 2 && elements(data[i].dims) == elements(dims);
      other_shape = other_shape || (data[i].dims != dims && !same_size);
    }
    // Inputs of another shape select the model's shape set of that shape, where the model has
    // sets (the runtime logs its refusal where none takes them); images are otherwise resized
    // to the current shape. An array is no image to resize: the runtime is asked for it.
    bool all_images = true;
    for (const InputData& d : data) all_images = all_images && d.is_image;
    if (other_shape) {
      std::vector<VEXATensorAttr> wanted = attrs;
      for (uint32_t i = 0; i < io.n_input; ++i) {
        wanted[i].n_dims = static_cast<uint32_t>(data[i].dims.size());
        for (size_t k = 0; k < data[i].dims.size() && k < VEXA_MAX_DIMS; ++k) wanted[i].dims[k] = data[i].dims[k];
      }
      const bool ask = kModelShapeSets >= 2 || !all_images;
      if (ask && vexa_set_input_shapes(vexa_app_ctx, io.n_input, wanted.data()) >= 0) {
        for (uint32_t i = 0; i < io.n_input; ++i)
          check(vexa_query(vexa_app_ctx, VEXA_QUERY_INPUT_ATTR, &attrs[i], sizeof(attrs[i])), "vexa_query");
      } else {
        std::printf("no shape set of the model takes the input files' shapes: images are resized to the model's\n");
      }
    }

    std::vector<VEXAInput> input_buffer(io.n_input);
    for (uint32_t i = 0; i < io.n_input; ++i) input_buffer[i] = lay_out(data[i], attrs[i]);
    check(vexa_inputs_set(vexa_app_ctx, io.n_input, input_buffer.data()), "vexa_inputs_set");
    VEXARunExtend run{};
    check(vexa_run(vexa_app_ctx, &run), "vexa_run");

    std::vector<VEXAOutput> output_buffer(io.n_output);
    for (uint32_t k = 0; k < io.n_output; ++k) {
      output_buffer[k].want_float = 1;
      output_buffer[k].index = k;
    }
    check(vexa_outputs_get(vexa_app_ctx, io.n_output, output_buffer.data(), nullptr), "vexa_outputs_get");
    make_folders(out_dir);
    for (uint32_t k = 0; k < io.n_output; ++k) {
      VEXATensorAttr attr{};
      attr.index = k;
      check(vexa_query(vexa_app_ctx, VEXA_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)), "vexa_query");
      const size_t count = output_buffer[k].size / sizeof(float);
      const std::vector<uint32_t> dims = output_dims(k, attr, count);
      const std::string path = std::string(out_dir) + "/output_" + std::to_string(k) + ".npy";
      write_npy_float32(path, elements(dims) == count ? dims : std::vector<uint32_t>{static_cast<uint32_t>(count)},
                        static_cast<const float*>(output_buffer[k].buf), count);
      std::printf("output %u '%s' %s -> %s\n", k, shown_name(attr.name), dims_text(dims).c_str(), path.c_str());
    }
    check(vexa_outputs_release(vexa_app_ctx, io.n_output, output_buffer.data()), "vexa_outputs_release");
    check(vexa_destroy(vexa_app_ctx), "vexa_destroy");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa_app_demo: %s\n", e.what());
    if (vexa_app_ctx) vexa_destroy(vexa_app_ctx);
    return 1;
  }
  return 0;
}
