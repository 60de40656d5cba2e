// The sweep of ONNX's operator schemas: for every schema of every version the ONNX library
// holds, models of one node of it with inputs of rank 0 to 5, empty, huge and negative
// dimensions, each attribute at extreme values, inputs given as initializers whose data
// disagree with their dims or hold extreme values, absent and undeclared inputs, each also
// placed in an If, a Loop and a Scan body. Each model runs (a) through the library alone
// (checker, then strict shape inference) and (b) through the toolkit's reader (an engine's
// load_onnx), each in a child process under a CPU-time and an address-space limit, and the
// outcomes are counted per family of case.
//   onnx_sweep [--jobs N] [--seconds S] [--memory-mb M] [--op NAME] [--keep DIR] [--case FILE]
//   --jobs N       worker processes (default: the number of cores)
//   --seconds S    CPU seconds a case may take in each run (default 5); past it, a hang
//   --memory-mb M  address space a run may add to what the worker holds (default 1536)
//   --op NAME      only the schemas of this operator
//   --keep DIR     where the cases that kill or hang the toolkit are written (default
//                  onnx-sweep-cases in the current folder)
//   --case FILE    run one model file through both runs and print the outcomes
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <onnx/checker.h>
#include <onnx/defs/data_type_utils.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "../tests/common/onnx_build.h"
#include "support/files.h"
#include "vexa/facade/vexa.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::sweep {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// ---- cases ------------------------------------------------------------------------------

struct Case {
  std::string family;     // rank, dims, attribute, combined, data, inputs
  std::string placement;  // top, If, Loop, Scan
  std::string op;         // "Conv-11", "ai.onnx.ml.LabelEncoder-2"
  onnx::ModelProto model;
};

// What one node of a schema is given.
struct Input {
  std::string name;                       // "" absent
  onnx::TypeProto type;                   // as declared (graph input), when not an initializer
  bool declared = true;                   // a graph input of that name exists
  std::optional<onnx::TensorProto> init;  // given as an initializer instead
};
struct NodeSpec {
  std::vector<Input> inputs;
  std::vector<onnx::AttributeProto> attrs;
  int outputs = 1;
};

// A tensor type of the schema's formal parameter: float when it takes it, else the first it
// takes (the set is unordered: by its text, for a fixed choice).
onnx::TypeProto formal_type(const onnx::OpSchema::FormalParameter& p) {
  std::vector<std::string> names;
  for (const auto* t : p.GetTypes()) names.push_back(*t);
  std::sort(names.begin(), names.end());
  std::string pick = names.empty() ? "tensor(float)" : names.front();
  for (const auto& n : names)
    if (n == "tensor(float)") pick = n;
  if (std::find(names.begin(), names.end(), "tensor(float)") == names.end())
    for (const auto& n : names)
      if (n.starts_with("tensor(")) {
        pick = n;
        break;
      }
  return onnx::Utils::DataTypeUtils::ToTypeProto(onnx::Utils::DataTypeUtils::ToType(pick));
}

void set_dims(onnx::TypeProto& t, const std::vector<int64_t>& dims) {
  if (t.value_case() != onnx::TypeProto::kTensorType) return;
  auto* shape = t.mutable_tensor_type()->mutable_shape();
  shape->clear_dim();
  for (int64_t d : dims) shape->add_dim()->set_dim_value(d);
}

std::vector<int64_t> dims_of_rank(int r) {
  static constexpr int64_t kDims[] = {2, 3, 4, 5, 6};
  return std::vector<int64_t>(kDims, kDims + r);
}

// The node spec of a schema with its fewest inputs (at least its formal single ones) of rank r.
NodeSpec base_spec(const onnx::OpSchema& s, int rank) {
  NodeSpec spec;
  const auto& formal = s.inputs();
  const int n = std::max<int>(s.min_input(), std::min<int>(static_cast<int>(formal.size()), 1));
  for (int i = 0; i < n; ++i) {
    Input in;
    in.name = "x" + std::to_string(i);
    in.type = formal.empty() ? onnx::TypeProto() : formal_type(formal[std::min<size_t>(i, formal.size() - 1)]);
    set_dims(in.type, dims_of_rank(rank));
    spec.inputs.push_back(std::move(in));
  }
  spec.outputs = std::max(s.min_output(), 1);
  if (s.max_output() < spec.outputs) spec.outputs = s.max_output();
  return spec;
}

using test::attr;

// Extreme values of an attribute of the type `t`.
std::vector<onnx::AttributeProto> attr_values(const std::string& name, onnx::AttributeProto::AttributeType t) {
  std::vector<onnx::AttributeProto> out;
  auto base = [&] {
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(t);
    return a;
  };
  switch (t) {
    case onnx::AttributeProto::INT:
      for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{2}, int64_t{-1000}, int64_t{1} << 32, kMin, kMax})
        out.push_back(attr(name, v));
      break;
    case onnx::AttributeProto::INTS:
      for (const auto& v : std::vector<std::vector<int64_t>>{{},
                                                             {0},
                                                             {-1},
                                                             {2, 2},
                                                             std::vector<int64_t>(16, 1),
                                                             {kMin, kMin},
                                                             {int64_t{1} << 32, int64_t{1} << 32},
                                                             {kMax},
                                                             {-1, -1, -1, -1}})
        out.push_back(attr(name, v));
      break;
    case onnx::AttributeProto::FLOAT:
      for (float v :
           {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
        auto a = base();
        a.set_f(v);
        out.push_back(a);
      }
      break;
    case onnx::AttributeProto::FLOATS:
      for (const auto& v : std::vector<std::vector<float>>{{}, {0.0f}, {std::numeric_limits<float>::quiet_NaN()}}) {
        auto a = base();
        for (float x : v) a.add_floats(x);
        out.push_back(a);
      }
      break;
    case onnx::AttributeProto::STRING:
      for (const char* v : {"", "SAME_LOWER", "SAME_UPPER", "VALID", "NOTSET", "?"}) {
        auto a = base();
        a.set_s(v);
        out.push_back(a);
      }
      break;
    case onnx::AttributeProto::STRINGS:
      for (const auto& v : std::vector<std::vector<std::string>>{{}, {""}, {"a", "b"}}) {
        auto a = base();
        for (const auto& x : v) a.add_strings(x);
        out.push_back(a);
      }
      break;
    case onnx::AttributeProto::TENSOR: {
      auto a = base();
      a.mutable_t()->set_data_type(onnx::TensorProto::FLOAT);
      a.mutable_t()->add_dims(0);
      out.push_back(a);
      a.mutable_t()->clear_dims();
      a.mutable_t()->add_dims(2);
      a.mutable_t()->add_float_data(1);
      out.push_back(a);
      auto b = base();
      b.mutable_t()->set_data_type(onnx::TensorProto::INT64);
      b.mutable_t()->add_int64_data(-1);
      out.push_back(b);
      auto c = base();
      c.mutable_t()->set_data_type(onnx::TensorProto::INT64);
      c.mutable_t()->add_dims(-1);
      out.push_back(c);
      break;
    }
    case onnx::AttributeProto::GRAPH: {
      auto a = base();
      a.mutable_g()->set_name("empty");
      out.push_back(a);
      break;
    }
    case onnx::AttributeProto::TENSORS: {
      auto a = base();
      auto* t = a.add_tensors();
      t->set_data_type(onnx::TensorProto::FLOAT);
      t->add_dims(3);
      out.push_back(a);
      break;
    }
    default: break;
  }
  return out;
}

// A typical value of an attribute of type `t` for the combined cases.
std::optional<onnx::AttributeProto> typical(const std::string& name, onnx::AttributeProto::AttributeType t, int rank) {
  if (t == onnx::AttributeProto::INT) return attr(name, name == "blocksize" ? 2 : 1);
  if (t == onnx::AttributeProto::INTS) {
    const int spatial = std::max(rank - 2, 1);
    if (name == "pads") return std::nullopt;  // beside auto_pad
    if (name == "strides") return attr(name, std::vector<int64_t>(spatial, 2));
    return attr(name, std::vector<int64_t>(spatial, 1));
  }
  if (t == onnx::AttributeProto::STRING && name == "auto_pad") {
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(t);
    a.set_s("SAME_UPPER");
    return a;
  }
  return std::nullopt;
}

// Initializers for input i of element type `type`: data that disagree with the dims, and
// extreme values.
std::vector<onnx::TensorProto> data_values(int32_t type) {
  std::vector<onnx::TensorProto> out;
  auto t = [&](std::vector<int64_t> dims) {
    onnx::TensorProto p;
    p.set_data_type(type);
    for (int64_t d : dims) p.add_dims(d);
    return p;
  };
  const bool i64 = type == onnx::TensorProto::INT64;
  const bool f32 = type == onnx::TensorProto::FLOAT;
  {
    auto p = t({1});
    p.set_raw_data("");
    out.push_back(p);
  }
  out.push_back(t({1}));     // no data
  out.push_back(t({}));      // a scalar, no data
  out.push_back(t({2, 2}));  // no data
  {
    auto p = t({2});
    p.set_raw_data(std::string(3, '\1'));
    out.push_back(p);
  }
  if (i64 || f32) {
    auto add = [&](std::vector<int64_t> dims, std::vector<double> values) {
      auto p = t(dims);
      for (double v : values)
        if (i64)
          p.add_int64_data(v <= -9.2e18 ? kMin : v >= 9.2e18 ? kMax : static_cast<int64_t>(v));
        else
          p.add_float_data(static_cast<float>(v));
      out.push_back(p);
    };
    add({2}, {1});
    for (double v : {0.0, -1.0, -2.0, -1e19, 1e19, 4294967296.0, 1e8})
      for (const auto& dims : std::vector<std::vector<int64_t>>{{}, {1}, {2}}) {
        std::vector<double> values(dims.empty() ? 1 : static_cast<size_t>(dims[0]), v);
        if (dims.size() == 1 && dims[0] == 2) values[0] = 1;  // [1, v]
        add(dims, values);
      }
  }
  return out;
}

// The model of one node of `s` from `spec`, placed at the top or in a body.
onnx::ModelProto build(const onnx::OpSchema& s, const NodeSpec& spec, const std::string& placement) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain(s.domain());
  o->set_version(s.SinceVersion());
  if (!s.domain().empty()) {
    auto* d = m.add_opset_import();
    d->set_domain("");
    d->set_version(17);
  }
  const int64_t opset = s.domain().empty() ? s.SinceVersion() : 17;  // of the control flow
  onnx::GraphProto& outer = *m.mutable_graph();
  outer.set_name("outer");
  onnx::GraphProto body;
  onnx::GraphProto& g = placement == "top" ? outer : body;
  g.set_name(placement == "top" ? "outer" : "body");
  onnx::NodeProto& n = *g.add_node();
  n.set_op_type(s.Name());
  n.set_domain(s.domain());
  n.set_name("n");
  for (const Input& in : spec.inputs) {
    n.add_input(in.name);
    if (in.name.empty()) continue;
    if (in.init) {
      onnx::TensorProto t = *in.init;
      t.set_name(in.name);
      *g.add_initializer() = std::move(t);
    } else if (in.declared) {
      auto* vi = outer.add_input();  // read from outside the body
      vi->set_name(in.name);
      *vi->mutable_type() = in.type;
    }
  }
  for (const auto& a : spec.attrs) *n.add_attribute() = a;
  std::vector<std::string> outs;
  for (int i = 0; i < spec.outputs; ++i) {
    outs.push_back("y" + std::to_string(i));
    n.add_output(outs.back());
    g.add_output()->set_name(outs.back());
  }
  if (placement == "top") return m;

  auto scalar = [](const std::string& name, int32_t type) {
    onnx::ValueInfoProto vi;
    vi.set_name(name);
    vi.mutable_type()->mutable_tensor_type()->set_elem_type(type);
    vi.mutable_type()->mutable_tensor_type()->mutable_shape();
    return vi;
  };
  onnx::NodeProto& flow = *outer.add_node();
  flow.set_op_type(placement);
  flow.set_name("flow");
  auto graph_attr = [&](const char* name) {
    onnx::AttributeProto* a = flow.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::GRAPH);
    *a->mutable_g() = body;
    return a->mutable_g();
  };
  if (placement == "If") {
    *outer.add_input() = scalar("c", onnx::TensorProto::BOOL);
    flow.add_input("c");
    graph_attr("then_branch");
    graph_attr("else_branch");
  } else if (placement == "Loop") {
    flow.add_input("");
    flow.add_input("");
    onnx::GraphProto& b = *graph_attr("body");
    *b.add_input() = scalar("it", onnx::TensorProto::INT64);
    *b.add_input() = scalar("cin", onnx::TensorProto::BOOL);
    onnx::NodeProto& id = *b.add_node();
    id.set_op_type("Identity");
    id.add_input("cin");
    id.add_output("cout");
    onnx::ValueInfoProto cout;
    cout.set_name("cout");
    b.mutable_output()->Add(std::move(cout));
    std::rotate(b.mutable_output()->begin(), b.mutable_output()->end() - 1, b.mutable_output()->end());
  } else {  // Scan
    onnx::ValueInfoProto sl;
    sl.set_name("SL0");
    sl.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    set_dims(*sl.mutable_type(), {3, 2});
    if (opset < 9) {  // Scan-8: a batch axis first, and the sequence lengths before the inputs
      set_dims(*sl.mutable_type(), {1, 3, 2});
      flow.add_input("");
    }
    *outer.add_input() = sl;
    flow.add_input("SL0");
    onnx::GraphProto& b = *graph_attr("body");
    onnx::ValueInfoProto in;
    in.set_name("sL0");
    in.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    set_dims(*in.mutable_type(), {2});
    *b.add_input() = in;
    *flow.add_attribute() = attr("num_scan_inputs", 1);
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    flow.add_output("f" + std::to_string(i));
    outer.add_output()->set_name("f" + std::to_string(i));
  }
  return m;
}

std::string op_label(const onnx::OpSchema& s) {
  return (s.domain().empty() ? "" : s.domain() + ".") + s.Name() + "-" + std::to_string(s.SinceVersion());
}

// Every case, in a fixed order, each handed to `visit` (false from it stops the walk).
void for_each_case(const std::string& only_op, const std::function<void(Case&&)>& visit) {
  auto schemas = onnx::OpSchemaRegistry::get_all_schemas_with_history();
  std::sort(schemas.begin(), schemas.end(), [](const onnx::OpSchema& a, const onnx::OpSchema& b) {
    return std::tuple(a.domain(), a.Name(), a.SinceVersion()) < std::tuple(b.domain(), b.Name(), b.SinceVersion());
  });
  for (const onnx::OpSchema& s : schemas) {
    if (!only_op.empty() && s.Name() != only_op) continue;
    std::vector<std::pair<std::string, NodeSpec>> specs;
    for (int r = 0; r <= 5; ++r) specs.emplace_back("rank", base_spec(s, r));
    for (int r : {1, 3, 4, 5})
      for (int64_t d : {int64_t{0}, int64_t{-1}, kMin, int64_t{1} << 31, int64_t{1} << 62, kMax})
        for (int at : {0, r - 1}) {
          NodeSpec spec = base_spec(s, r);
          for (Input& in : spec.inputs)
            if (in.type.value_case() == onnx::TypeProto::kTensorType)
              in.type.mutable_tensor_type()->mutable_shape()->mutable_dim(at)->set_dim_value(d);
          specs.emplace_back("dims", std::move(spec));
          if (r == 1) break;
        }
    for (const auto& [name, a] : s.attributes())
      for (auto& v : attr_values(name, a.type))
        for (int r : {1, 3, 4}) {
          NodeSpec spec = base_spec(s, r);
          spec.attrs.push_back(v);
          specs.emplace_back("attribute", std::move(spec));
        }
    // Every attribute at a typical value, on inputs with a huge or bounded last dimension.
    for (int r : {3, 4})
      for (int64_t d : {int64_t{1} << 62, int64_t{1} << 31, int64_t{2147483647}, int64_t{5}}) {
        NodeSpec spec = base_spec(s, r);
        for (Input& in : spec.inputs)
          if (in.type.value_case() == onnx::TypeProto::kTensorType)
            in.type.mutable_tensor_type()->mutable_shape()->mutable_dim(r - 1)->set_dim_value(d);
        for (const auto& [name, a] : s.attributes())
          if (auto v = typical(name, a.type, r)) spec.attrs.push_back(*v);
        specs.emplace_back("combined", std::move(spec));
      }
    const NodeSpec base = base_spec(s, 1);
    for (size_t i = 0; i < base.inputs.size(); ++i) {
      const auto& type = base.inputs[i].type;
      if (type.value_case() != onnx::TypeProto::kTensorType) continue;
      for (auto& t : data_values(type.tensor_type().elem_type())) {
        NodeSpec spec = base;
        spec.inputs[i].init = t;
        specs.emplace_back("data", std::move(spec));
      }
    }
    for (size_t i = 0; i < base.inputs.size(); ++i) {
      NodeSpec absent = base;
      absent.inputs[i].name.clear();
      specs.emplace_back("inputs", std::move(absent));
      NodeSpec undeclared = base;
      undeclared.inputs[i].declared = false;
      specs.emplace_back("inputs", std::move(undeclared));
    }
    if (!base.inputs.empty()) {
      NodeSpec fewer = base;
      fewer.inputs.pop_back();
      specs.emplace_back("inputs", std::move(fewer));
    }
    {
      NodeSpec more = base;
      for (int i = 0; i < 3; ++i) {
        Input in = more.inputs.empty() ? Input{} : more.inputs.back();
        in.name = "z" + std::to_string(i);
        if (in.type.value_case() == onnx::TypeProto::VALUE_NOT_SET) {
          in.type.mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
          set_dims(in.type, {2});
        }
        more.inputs.push_back(in);
      }
      specs.emplace_back("inputs", std::move(more));
      NodeSpec none = base;
      none.outputs = 0;
      specs.emplace_back("inputs", std::move(none));
    }
    for (const auto& [family, spec] : specs)
      for (const char* placement : {"top", "If", "Loop", "Scan"})
        visit(Case{family, placement, op_label(s), build(s, spec, placement)});
  }
}

// ---- runs -------------------------------------------------------------------------------

enum class Outcome { passed, refused, killed, hung };

struct Run {
  Outcome outcome = Outcome::passed;
  int signal = 0;
  std::string message;  // a refusal's
};

struct Limits {
  int seconds = 5;
  int64_t memory_mb = 1536;
};

int64_t address_space() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
  return 0;
}

// Runs the steps in turn in one child under the limits (each step a CPU-time limit of its
// own), and gives each step's outcome and the message it throws: a step after one that
// killed or hung the child is not run (its outcome is left as `passed`, `ran` false).
struct Step {
  std::function<void()> run;
  Run result;
  bool ran = false;
};
void in_child(const Limits& limits, std::vector<Step>& steps) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const int64_t base = address_space();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    const auto as = static_cast<rlim_t>(base + limits.memory_mb * (int64_t{1} << 20));
    rlimit mem{as, as};
    ::setrlimit(RLIMIT_AS, &mem);
    // Each step: a start mark, then its code and message on ending.
    for (Step& step : steps) {
      rusage used{};
      ::getrusage(RUSAGE_SELF, &used);
      const auto spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec);
      rlimit cpu{spent + static_cast<rlim_t>(limits.seconds), spent + static_cast<rlim_t>(limits.seconds) + 1};
      ::setrlimit(RLIMIT_CPU, &cpu);
      ::alarm(static_cast<unsigned>(limits.seconds * 6));  // a step that waits rather than computes
      (void)!::write(fds[1], "S", 1);
      std::string message;
      try {
        step.run();
      } catch (const std::exception& e) {
        message = e.what();
        if (message.empty()) message = "?";
      }
      message.resize(std::min<size_t>(message.size(), 4000));
      const auto n = static_cast<uint32_t>(message.size());
      (void)!::write(fds[1], "E", 1);
      (void)!::write(fds[1], &n, sizeof n);
      (void)!::write(fds[1], message.data(), message.size());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string data;
  char buf[4096];
  for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(k));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t at = 0;
  for (Step& step : steps) {
    if (at >= data.size() || data[at] != 'S') break;
    step.ran = true;
    ++at;
    if (at < data.size() && data[at] == 'E' && at + 1 + sizeof(uint32_t) <= data.size()) {
      uint32_t n = 0;
      std::memcpy(&n, data.data() + at + 1, sizeof n);
      at += 1 + sizeof n;
      step.result.message = data.substr(at, n);
      at += n;
      if (!step.result.message.empty()) step.result.outcome = Outcome::refused;
      continue;
    }
    // The child ended inside this step.
    step.result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    step.result.outcome =
        step.result.signal == SIGXCPU || step.result.signal == SIGALRM ? Outcome::hung : Outcome::killed;
    break;
  }
}

// (a) The library alone: its checker, then its strict shape inference.
void library_run(const onnx::ModelProto& m) {
  std::string error;
  try {
    onnx::checker::check_model(m);
  } catch (const std::exception& e) {
    error = e.what();
  }
  onnx::ModelProto copy = m;
  onnx::ShapeInferenceOptions options{true, 1, false};
  try {
    onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance(), options);
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  if (!error.empty()) throw std::runtime_error(error);
}

// (b) The toolkit's reader: an engine's load_onnx of the file.
void toolkit_run(const std::string& path) {
  VEXALog::reset_log_level_and_file_path(level::CRITICAL + 1, std::nullopt);
  VEXABase engine("", false);
  auto args = std::make_shared<ConfigArgs>(VEXA::config_defaults());
  args->insert_or_assign("target_platform", "qz0300");
  args->insert_or_assign("kwargs", Map{});
  engine.config(args);
  engine.load_onnx(Value(path));
}

// Both runs of a model (its file at `path`): the library's first, then the toolkit's in the
// same child, or in a child of its own when the library's killed or hung the first. The
// toolkit's run installs its guards in the library's registry: the library's run goes first.
std::pair<Run, Run> both_runs(const Limits& limits, const onnx::ModelProto& m, const std::string& path) {
  std::vector<Step> steps{{[&] { library_run(m); }, {}}, {[&] { toolkit_run(path); }, {}}};
  in_child(limits, steps);
  if (!steps[1].ran) {
    std::vector<Step> again{{[&] { toolkit_run(path); }, {}}};
    in_child(limits, again);
    steps[1] = again[0];
  }
  return {steps[0].result, steps[1].result};
}

// The kind of a refusal, by its message.
std::string refusal_kind(const std::string& message) {
  static const std::vector<std::pair<std::regex, std::string>> kinds = [] {
    std::vector<std::pair<std::regex, std::string>> k;
    for (const auto& [re, name] : std::vector<std::pair<const char*, const char*>>{
             {"is refused: ONNX.s|crashed on it|did not finish within",
              "net: the library crashed or hung in its child"},
             {"imports the operator set", "check: an operator set imported twice"},
             {"declares the value .* twice", "check: a value declared twice"},
             {"dimension cannot be negative", "check: a negative dimension"},
             {"more than the .* the toolkit takes", "check: beyond the toolkit's bounds"},
             {"bytes of raw data|values in [a-z0-9]+_data|holds no data|holds raw data", "check: tensor data"},
             {"is declared nowhere", "check: an undeclared input"},
             {"has no attribute '.*'; the operator requires it", "check: a required attribute absent"},
             {"the operator requires it|inputs; the operator needs at least|outputs; the operator needs at least",
              "check: too few inputs or outputs"},
             {"The attribute '.*' of .*(holds|has [0-9]+ entries|; the node has)", "check: an attribute out of range"},
             {"outside the [0-9]+ dimensions of its input", "check: an axis outside its input"},
             {"the operator needs rank|which does not fit its input", "check: a rank the operator cannot take"},
             {"gives a shape of", "check: a shape operand too long"},
             {"holds the size", "check: a size below 1"},
         })
      k.emplace_back(std::regex(re), name);
    return k;
  }();
  for (const auto& [re, name] : kinds)
    if (std::regex_search(message, re)) return name;
  // The message with its names and numbers taken out, as far as its first 90 characters.
  std::string gist = std::regex_replace(message, std::regex("'[^']*'|\\([^)]*\\)|[0-9]+|\\n.*"), "_");
  gist = std::regex_replace(gist, std::regex("[\t\n]"), " ");
  return "other: " + gist.substr(0, 90);
}

// ---- the table --------------------------------------------------------------------------

struct Counts {
  int64_t cases = 0, lib_killed = 0, lib_hung = 0, read = 0, checked = 0, net = 0, other = 0, killed = 0, hung = 0;
  void add(const Counts& o) {
    cases += o.cases, lib_killed += o.lib_killed, lib_hung += o.lib_hung, read += o.read, checked += o.checked;
    net += o.net, other += o.other, killed += o.killed, hung += o.hung;
  }
};

// One line per case of a worker: family, placement, op, library outcome, toolkit outcome,
// signal, refusal kind.
std::string line_of(const Case& c, const Run& a, const Run& b) {
  auto name = [](Outcome o) {
    switch (o) {
      case Outcome::passed: return "passed";
      case Outcome::refused: return "refused";
      case Outcome::killed: return "killed";
      case Outcome::hung: return "hung";
    }
    return "?";
  };
  std::string kind = b.outcome == Outcome::refused ? refusal_kind(b.message) : "";
  return c.family + "\t" + c.placement + "\t" + c.op + "\t" + name(a.outcome) + "\t" + name(b.outcome) + "\t" +
         std::to_string(b.signal) + "\t" + kind + "\n";
}

int worker(int k, int jobs, const Limits& limits, const std::string& only_op, const std::string& dir,
           const std::string& keep) {
  const std::string model_path = dir + "/w" + std::to_string(k) + ".onnx";
  // The engines' scratch folders, in the sweep's folder (a killed run leaves its own).
  const std::string tmp = dir + "/tmp" + std::to_string(k);
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::ofstream out(dir + "/w" + std::to_string(k) + ".tsv");
  int64_t i = -1;
  for_each_case(only_op, [&](Case&& c) {
    if (++i % jobs != k) return;
    const std::string bytes = c.model.SerializeAsString();
    std::ofstream(model_path, std::ios::binary | std::ios::trunc) << bytes;
    const auto [a, b] = both_runs(limits, c.model, model_path);
    out << line_of(c, a, b);
    if (b.outcome == Outcome::killed || b.outcome == Outcome::hung) {
      std::filesystem::create_directories(keep);
      write_file_atomic(keep + "/" + c.op + "-" + c.family + "-" + c.placement + "-" + std::to_string(i), bytes);
    }
  });
  return 0;
}

int run_all(int jobs, const Limits& limits, const std::string& only_op, const std::string& keep) {
  const TempDir dir("vexa-onnx-sweep-");
  std::vector<pid_t> pids;
  for (int k = 0; k < jobs; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 1;
      try {
        code = worker(k, jobs, limits, only_op, dir.path(), keep);
      } catch (const std::exception& e) {
        std::cerr << "onnx_sweep: worker " << k << ": " << e.what() << "\n";
      }
      std::fflush(nullptr);
      ::_exit(code);
    }
    pids.push_back(pid);
  }
  bool failed = false;
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  std::map<std::string, Counts> families;
  std::map<std::string, int64_t> kinds;
  std::map<std::string, int64_t> broken;  // op and family of what killed or hung the toolkit
  std::set<std::string> schemas;
  for (int k = 0; k < jobs; ++k) {
    std::ifstream in(dir.path() + "/w" + std::to_string(k) + ".tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      f.resize(7);
      Counts& c = families[f[0]];
      schemas.insert(f[2]);
      ++c.cases;
      if (f[3] == "killed") ++c.lib_killed;
      if (f[3] == "hung") ++c.lib_hung;
      if (f[4] == "passed") ++c.read;
      if (f[4] == "killed") ++c.killed;
      if (f[4] == "hung") ++c.hung;
      if (f[4] == "killed" || f[4] == "hung")
        ++broken[f[2] + " " + f[0] + "/" + f[1] + " " + f[4] + (f[4] == "killed" ? " (signal " + f[5] + ")" : "")];
      if (f[4] == "refused") {
        ++kinds[f[6]];
        if (f[6].starts_with("check:"))
          ++c.checked;
        else if (f[6].starts_with("net:"))
          ++c.net;
        else
          ++c.other;
      }
    }
  }
  Counts all;
  std::printf("ONNX sweep: %zu schema versions, %d CPU seconds and %lld MiB a run\n\n", schemas.size(), limits.seconds,
              static_cast<long long>(limits.memory_mb));
  std::printf("%-10s %8s | %12s %10s | %8s %9s %7s %7s %7s %5s\n", "family", "cases", "lib killed", "lib hung", "read",
              "checked", "net", "other", "killed", "hung");
  auto row = [](const char* name, const Counts& c) {
    std::printf("%-10s %8lld | %12lld %10lld | %8lld %9lld %7lld %7lld %7lld %5lld\n", name,
                static_cast<long long>(c.cases), static_cast<long long>(c.lib_killed),
                static_cast<long long>(c.lib_hung), static_cast<long long>(c.read), static_cast<long long>(c.checked),
                static_cast<long long>(c.net), static_cast<long long>(c.other), static_cast<long long>(c.killed),
                static_cast<long long>(c.hung));
  };
  for (const auto& [name, c] : families) {
    row(name.c_str(), c);
    all.add(c);
  }
  row("all", all);
  std::printf(
      "\n(lib: the library's checker and inference alone; then the toolkit's load_onnx: read, refused by "
      "its checks, by the net, otherwise, killed, hung)\n\nRefusals by kind:\n");
  std::vector<std::pair<int64_t, std::string>> others;
  for (const auto& [kind, n] : kinds)
    if (kind.starts_with("other"))
      others.emplace_back(-n, kind);
    else
      std::printf("  %8lld  %s\n", static_cast<long long>(n), kind.c_str());
  std::sort(others.begin(), others.end());
  int64_t rest = 0;
  for (size_t i = 0; i < others.size(); ++i)
    if (i < 25)
      std::printf("  %8lld  %s\n", static_cast<long long>(-others[i].first), others[i].second.c_str());
    else
      rest -= others[i].first;
  if (rest) std::printf("  %8lld  other: the rest\n", static_cast<long long>(rest));
  if (!broken.empty()) {
    std::printf("\nWhat killed or hung the toolkit (cases kept in %s):\n", keep.c_str());
    for (const auto& [what, n] : broken) std::printf("  %6lld  %s\n", static_cast<long long>(n), what.c_str());
  }
  return failed ? 2 : (all.killed + all.hung > 0 ? 1 : 0);
}

int one_case(const Limits& limits, const std::string& path) {
  onnx::ModelProto m;
  if (!m.ParseFromString(read_file(path))) {
    std::cerr << "onnx_sweep: " << path << " is no ONNX model\n";
    return 2;
  }
  auto show = [](const char* what, const Run& r) {
    static const char* names[] = {"passed", "refused", "killed", "hung"};
    std::printf("%s: %s", what, names[static_cast<int>(r.outcome)]);
    if (r.signal) std::printf(" (signal %d)", r.signal);
    if (!r.message.empty()) std::printf(": %s [%s]", r.message.c_str(), refusal_kind(r.message).c_str());
    std::printf("\n");
  };
  const auto [a, b] = both_runs(limits, m, path);
  show("library", a);
  show("toolkit", b);
  return 0;
}

}  // namespace
}  // namespace vexa::sweep

int main(int argc, char** argv) {
  using namespace vexa::sweep;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Limits limits;
  std::string only_op, keep = "onnx-sweep-cases", one;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "onnx_sweep: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--jobs")
        jobs = std::max(1, std::stoi(value()));
      else if (a == "--seconds")
        limits.seconds = std::max(1, std::stoi(value()));
      else if (a == "--memory-mb")
        limits.memory_mb = std::max<int64_t>(64, std::stoll(value()));
      else if (a == "--op")
        only_op = value();
      else if (a == "--keep")
        keep = value();
      else if (a == "--case")
        one = value();
      else {
        std::cerr << "usage: onnx_sweep [--jobs N] [--seconds S] [--memory-mb M] [--op NAME] [--keep DIR] "
                     "[--case FILE]\n";
        return 2;
      }
    } catch (const std::logic_error&) {
      std::cerr << "onnx_sweep: " << a << " takes a number\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return one.empty() ? run_all(jobs, limits, only_op, keep) : one_case(limits, one);
  } catch (const std::exception& e) {
    std::cerr << "onnx_sweep: " << e.what() << "\n";
    return 2;
  }
}
