// Attribute values of the node builder, typed as onnx.helper.make_attribute types them, and
// the attribute edits of node messages.
#include <fmt/format.h>

#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/rules/common/builder.h"

namespace vexa::rules {

using AP = onnx::AttributeProto;

// Delegates to the private integer constructor, so true is stored as INT 1 and false as INT 0.
AttrArg::AttrArg(bool v) : AttrArg(static_cast<int64_t>(v), 0) {}

// The unnamed int only tells this constructor apart from the public integral template, which
// forwards here. Callers in this file pass a 0 with an int64_t to reach it directly.
AttrArg::AttrArg(int64_t v, int) : present_(true) {
  a_.set_type(AP::INT);
  a_.set_i(v);
}

AttrArg::AttrArg(double v) : present_(true) {
  a_.set_type(AP::FLOAT);
  // The ONNX FLOAT field is 32 bits wide, so a double such as 0.1 is rounded to the nearest float
  // here.
  a_.set_f(static_cast<float>(v));
}

AttrArg::AttrArg(std::string v) : present_(true) {
  a_.set_type(AP::STRING);
  a_.set_s(std::move(v));
}

// ONNX has no separate attribute type for raw bytes, so they share STRING with text.
AttrArg::AttrArg(const Bytes& v) : AttrArg(v.data) {}

AttrArg::AttrArg(const std::vector<int64_t>& v) : present_(true) {
  // The type is set before the elements, so an empty vector still yields a typed INTS attribute.
  // set_attr relies on that to recognise an empty list.
  a_.set_type(AP::INTS);
  for (int64_t x : v) a_.add_ints(x);
}

AttrArg::AttrArg(const std::vector<double>& v) : present_(true) {
  a_.set_type(AP::FLOATS);
  for (double x : v) a_.add_floats(static_cast<float>(x));
}

AttrArg::AttrArg(const std::vector<std::string>& v) : present_(true) {
  a_.set_type(AP::STRINGS);
  for (const auto& x : v) a_.add_strings(x);
}

AttrArg::AttrArg(const onnx::TensorProto& v) : present_(true) {
  a_.set_type(AP::TENSOR);
  *a_.mutable_t() = v;
}

AttrArg::AttrArg(const onnx::GraphProto& v) : present_(true) {
  a_.set_type(AP::GRAPH);
  *a_.mutable_g() = v;
}

AttrArg::AttrArg(const std::vector<onnx::TensorProto>& v) : present_(true) {
  a_.set_type(AP::TENSORS);
  for (const auto& x : v) *a_.add_tensors() = x;
}

AttrArg::AttrArg(const std::vector<onnx::GraphProto>& v) : present_(true) {
  a_.set_type(AP::GRAPHS);
  for (const auto& x : v) *a_.add_graphs() = x;
}

// As numpy arrays iterate: the elements, integers as INTS and floats as FLOATS; a
// zero-dimensional array as its one number.
AttrArg::AttrArg(const Array& v) {
  // Bool arrays take the integer path along with the integer dtypes. Anything that is neither
  // integral nor floating is refused before a value is built.
  bool integral = is_integer_dtype(v.dtype()) || v.dtype() == DType::bool_;
  if (!integral && !is_float_dtype(v.dtype()))
    fail("an array of {} cannot be an attribute value", dtype_name(v.dtype()));
  // Rank decides here, not element count: an int64 array of shape [] holding 3 becomes INT 3,
  // while one of shape [1] becomes INTS [3].
  if (v.ndim() == 0) {
    *this = integral ? AttrArg(v.at<int64_t>(0), 0) : AttrArg(v.at<double>(0));
  } else {
    *this = integral ? AttrArg(v.to_vector<int64_t>()) : AttrArg(v.to_vector<double>());
  }
}

// Picks the constructor that fits the kind held at run time, then assigns the finished temporary
// over this object. Lists and tuples are handled alike, by looking at all their elements.
AttrArg::AttrArg(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    // Returning without an assignment leaves present_ false, which makes set_attr and Graph::op
    // leave the attribute off.
    case K::none: return;
    case K::bool_: *this = AttrArg(v.as_bool()); return;
    case K::int_: *this = AttrArg(v.as_int(), 0); return;
    case K::float_: *this = AttrArg(v.as_float()); return;
    case K::text: *this = AttrArg(v.as_text()); return;
    case K::bytes: *this = AttrArg(v.as_bytes()); return;
    case K::array: *this = AttrArg(v.as_array()); return;
    case K::list:
    case K::tuple: {
      const auto& items = v.is_list() ? v.as_list() : v.as_tuple();
      auto all = [&](auto pred) { return std::all_of(items.begin(), items.end(), pred); };
      // The order of the tests matters. [1, 2] passes this one and gives INTS; [1, 2.5] fails it,
      // passes the number test and gives FLOATS [1.0, 2.5]. An empty list also passes here,
      // because all_of holds for an empty range, and so becomes an empty INTS.
      if (all([](const Value& x) { return x.is_int() || x.is_bool(); })) {
        std::vector<int64_t> out;
        for (const auto& x : items) out.push_back(x.is_bool() ? x.as_bool() : x.as_int());
        *this = AttrArg(out);
      } else if (all([](const Value& x) { return x.is_number(); })) {
        std::vector<double> out;
        for (const auto& x : items) out.push_back(x.as_number());
        *this = AttrArg(out);
      } else if (all([](const Value& x) { return x.is_text() || x.is_bytes(); })) {
        // Text and bytes may be mixed in one list, since both end up as STRINGS entries. A list
        // mixing text with numbers, or holding nested lists, reaches the failure below.
        std::vector<std::string> out;
        for (const auto& x : items) out.push_back(x.is_text() ? x.as_text() : x.as_bytes().data);
        *this = AttrArg(out);
      } else {
        fail("cannot tell the attribute type of the list {}", repr(v));
      }
      return;
    }
    case K::map: fail("a dict cannot be an attribute value: {}", repr(v));
  }
}

// Dispatches at compile time on the alternative held. Pointer alternatives are copied by value, so
// the AttrArg does not depend on the pointed-to messages afterwards.
AttrArg::AttrArg(const AttrValue& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          *this = AttrArg(x, 0);
        } else if constexpr (std::is_same_v<T, const onnx::TensorProto*> ||
                             std::is_same_v<T, const onnx::GraphProto*>) {
          // A null pointer leaves the value absent, just as the monostate alternative does.
          if (x) *this = AttrArg(*x);
        } else if constexpr (std::is_same_v<T, std::vector<const onnx::TensorProto*>>) {
          std::vector<onnx::TensorProto> out;
          for (const auto* t : x) out.push_back(*t);
          *this = AttrArg(out);
        } else if constexpr (std::is_same_v<T, std::vector<const onnx::GraphProto*>>) {
          std::vector<onnx::GraphProto> out;
          for (const auto* g : x) out.push_back(*g);
          *this = AttrArg(out);
        } else if constexpr (std::is_same_v<T, Array>) {
          *this = AttrArg(to_tensor_proto(x, ""));  // a tensor attribute's value
        } else {
          *this = AttrArg(x);
        }
      },
      v);
}

onnx::AttributeProto AttrArg::to_proto(const std::string& name) const {
  // Works on a copy, so the stored attribute stays unnamed and one AttrArg can be written under
  // several names.
  onnx::AttributeProto a = a_;
  a.set_name(name);
  return a;
}

void remove_attr(onnx::NodeProto& node, std::string_view name) {
  auto* attrs = node.mutable_attribute();
  for (int i = 0; i < attrs->size(); ++i)
    if (attrs->Get(i).name() == name) {
      // Deleting shifts the later attributes down, so the loop ends here rather than going on with
      // a stale index. One match is enough, as ONNX attribute names are unique within a node.
      attrs->DeleteSubrange(i, 1);
      return;
    }
}

void set_input(onnx::NodeProto& node, int idx, const std::string& name) {
  // A negative index is an error; it does not count from the end.
  if (idx < 0) fail("Input {} of '{}' set", idx, node.name());
  while (node.input_size() <= idx) node.add_input("");
  // The slot exists by now: for a node with one input and idx 2, the loop has appended "" at
  // positions 1 and 2, and position 2 is overwritten here.
  node.set_input(idx, name);
}

void set_attr(onnx::NodeProto& node, const std::string& name, const AttrArg& value) {
  // Removal comes first, so a none value or an empty list also clears what was there before.
  remove_attr(node, name);
  if (!value.present()) return;
  const onnx::AttributeProto& a = value.proto();
  // An empty list counts as no attribute: setting axes to {} drops the old axes and adds nothing.
  // Graph::op makes no such test and writes an empty list it is given.
  const bool empty_list = (a.type() == AP::INTS && a.ints_size() == 0) ||
                          (a.type() == AP::FLOATS && a.floats_size() == 0) ||
                          (a.type() == AP::STRINGS && a.strings_size() == 0);
  if (!empty_list) *node.add_attribute() = value.to_proto(name);
}

}  // namespace vexa::rules
