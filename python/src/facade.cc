// The facade VEXA for Python: keyword configuration, numpy arrays in and out, the
// description of the model boundary read back as dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "support/format.h"
#include "typed.h"
#include "vexa/facade/vexa.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/vexa_log/logger.h"

namespace pyb = pybind11;

namespace vexa {

namespace {

// What to_value cannot take: the object (or item) that has no value form, shown by its type,
// and the list, tuple and dict positions that lead to it (ints and keys). Never its repr: a
// model object prints as megabytes of text.
struct NoValueForm {
  // This is a phrase, not a bare type name, because refuse() sets it after "not" or after "is":
  // "set", "numpy.ndarray of dtype complex128" and "an int of 101 bits, beyond 64" fit both
  // places.
  std::string what;
  // The outermost step comes first: an int for a place in a list or tuple, a text for a dict key.
  // Empty means that the argument itself is the culprit; refuse() and config_values choose their
  // wording by that. It is a copy of the walker's stack, so it outlives the conversion that threw.
  std::vector<Value> at;
};

// "[0]['mean']": the positions of a NoValueForm as subscripts.
std::string subscripts(const std::vector<Value>& at) {
  // The steps are joined from the outermost inwards, so the result can stand straight after an
  // argument's name: steps 1 and 2 give "[1][2]", and refuse() then prints "custom_hybrid[1][2]".
  // With no steps the text is empty.
  std::string out;
  for (const Value& k : at) out += "[" + repr(k) + "]";
  return out;
}

// An int that does not fit in 64 bits, as messages show it: by its length, never its digits.
std::string big_int_text(pyb::handle obj) {
  // bit_length() leaves the sign out, so 2**100 and -2**100 both read "an int of 101 bits, beyond
  // 64". Asking Python for the length also avoids converting the number itself, which no 64-bit
  // C++ integer could hold.
  return fmt::format("an int of {} bits, beyond 64", obj.attr("bit_length")().cast<int64_t>());
}

// The recursive walker behind to_value. The order of the type tests is part of the result, since
// Python and numpy types overlap: bool is an int, and numpy.float64 is a float. `at` is one stack
// shared by the whole walk: a container pushes the position of a child before it descends and pops
// it after, so at a throw the stack holds the path to the culprit. A throw skips the pops, which
// does no harm because to_value makes a new stack for each conversion.
Value value_at(pyb::handle obj, bool arrays_as_lists, std::vector<Value>& at) {
  if (obj.is_none()) return Value();
  // This must come before the int test below: Python's bool is a subclass of int, so True would
  // pass there and arrive as the integer 1, and the engine could no longer tell a flag from a
  // number.
  if (pyb::isinstance<pyb::bool_>(obj)) return Value(obj.cast<bool>());
  // After the first import this is a lookup in the interpreter's module table. It is still done
  // for each item of a nested list, but None and bools have left by now.
  const pyb::module_ np = pyb::module_::import("numpy");
  // An array of no dimensions is kept out because its tolist() gives a bare Python number, not a
  // list; it goes on to the array branch below instead. For the others tolist() yields nested
  // lists that are walked again, so a complex array of shape (1, 3) is refused at its first
  // element with the path [0][0], not as a whole.
  if (arrays_as_lists && pyb::isinstance(obj, np.attr("ndarray")) && obj.attr("ndim").cast<int>() > 0)
    return value_at(obj.attr("tolist")(), true, at);
  // This has to precede the float and str tests: numpy.float64 derives from Python's float and
  // numpy.str_ from str, so either would pass there and lose its numpy nature. numpy.generic is
  // the base of the numpy scalar types.
  if (pyb::isinstance(obj, np.attr("ndarray")) || pyb::isinstance(obj, np.attr("generic"))) {
    // The dtype is tested here although to_array tests it again, because to_array's own failure
    // knows nothing of the position. Thrown from here, the refusal carries both the dtype's name
    // and the path to the item.
    if (!py::held_dtype(pyb::reinterpret_borrow<pyb::dtype>(obj.attr("dtype"))))
      throw NoValueForm{fmt::format("{} of dtype {}", py::type_text(obj),
                                    pyb::str(obj.attr("dtype").attr("name")).cast<std::string>()),
                        at};
    return Value(py::to_array(obj));
  }
  if (pyb::isinstance<pyb::int_>(obj)) {
    int overflow = 0;
    // For an int out of range this function returns -1, sets `overflow` to 1 or -1 and leaves no
    // Python error pending, so nothing has to be cleared before the throw. The flag, not the -1,
    // is what decides, since -1 is an ordinary value too. For example 2**63 overflows, while
    // -2**63 still fits.
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) throw NoValueForm{big_int_text(obj), at};
    return Value(static_cast<int64_t>(v));
  }
  if (pyb::isinstance<pyb::float_>(obj)) return Value(obj.cast<double>());
  // A str with a lone surrogate is refused by utf8_text with a ValueError, not with NoValueForm.
  // Callers of to_value therefore meet two kinds of refusal, and those that word their own
  // messages catch both.
  if (pyb::isinstance<pyb::str>(obj)) return Value(py::utf8_text(obj, "the text"));
  // This is shared by the list and tuple branches, which differ in the container they build. It
  // refers to `obj` and `at` of the enclosing call, so it is meant to run within that call.
  const auto items = [&](std::vector<Value>& out) {
    for (pyb::handle item : obj) {
      // One value is pushed per item, so the size of `out` before the push is the index of the
      // item now being converted. In [[1, 2], [3, x]] the walk reaches x with `at` holding 1 and
      // 1.
      at.emplace_back(static_cast<int64_t>(out.size()));
      out.push_back(value_at(item, arrays_as_lists, at));
      // Reached only when the child converted. It restores the stack to this container's own path,
      // so that the next sibling starts from the same prefix.
      at.pop_back();
    }
  };
  // Lists and tuples become different kinds of value, and to_python turns them back into the same
  // two Python types, so a tuple does not come back as a list.
  if (pyb::isinstance<pyb::list>(obj)) {
    List out;
    items(out);
    return out;
  }
  if (pyb::isinstance<pyb::tuple>(obj)) {
    // The items are gathered in a plain vector first and moved into the Tuple as a whole, with no
    // second copy of nested values.
    std::vector<Value> out;
    items(out);
    return Tuple(std::move(out));
  }
  if (pyb::isinstance<pyb::dict>(obj)) {
    Map out;
    for (auto [k, v] : obj.cast<pyb::dict>()) {
      // The path here leads to the dict that holds the key, since the key's position cannot be
      // written as one of the steps in use. A dict {1: "a"} given directly as `inputs` is refused
      // with "not a dict key of type int".
      if (!pyb::isinstance<pyb::str>(k)) throw NoValueForm{"a dict key of type " + py::type_text(k), at};
      std::string key = py::utf8_text(k, "the key");
      // The key is copied onto the stack, not moved, because it is still needed for the insertion
      // below.
      at.emplace_back(key);
      Value value = value_at(v, false, at);
      at.pop_back();
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }
  // Whatever no branch above took ends here: bytes, complex numbers, sets, None-like sentinels of
  // other libraries, model objects. Instances of subclasses of the accepted types have already
  // gone through their base type's branch.
  throw NoValueForm{py::type_text(obj), at};
}

// Python values as the engine's loosely typed values. A numpy scalar becomes an array of
// no dimensions: it is neither an int nor a float to the configuration checks. With
// `arrays_as_lists`, a numpy array of one or more dimensions, at any depth, becomes the nested
// list of Python values it holds (ndarray.tolist()). NoValueForm for an object, an int beyond
// 64 bits, a numpy array of a dtype the toolkit holds no form of, bytes and a dict key that is
// no str, at any depth.
Value to_value(pyb::handle obj, bool arrays_as_lists = false) {
  // The stack lives for one conversion, so a conversion that failed midway leaves no stale steps
  // for the next.
  std::vector<Value> at;
  return value_at(obj, arrays_as_lists, at);
}

// The arguments of one call of the binding, read from the Python objects. A wrong type is
// refused as the engine refuses an argument (its error line under the call's name, the
// banner, the version line, then ValueError), naming the parameter, what it takes (its type
// as help() shows it) and the type given; a conversion's own refusal (a str that is no UTF-8)
// is reported so too.
class CallArgs {
 public:
  // Methods make one of these per call, on the stack, with the name the user called. It keeps no
  // Python object, so it may stay alive while the interpreter's lock is released.
  explicit CallArgs(std::string_view call) : call_(call) {}

  // Any value the engine checks itself (to_value).
  template <class N>
  Value value(const py::Typed<N>& arg, std::string_view name, std::string_view takes = N::name.text) const {
    // Two handlers are nested on purpose. The inner one turns NoValueForm into a message about
    // this parameter; the outer one, in reported(), takes the ValueError that utf8_text throws for
    // a bad str somewhere in the value. Whether the value suits the parameter is not judged here:
    // an int given for a list of shapes converts and goes on to the engine.
    return reported([&] {
      try {
        // Arrays stay arrays on this route, since arrays_as_lists keeps its default. Reading them
        // as lists is asked for by config_values alone.
        return to_value(arg.obj);
      } catch (const NoValueForm& e) {
        // refuse() does not return; it logs and throws ReportedError. That passes through the
        // surrounding reported() untouched, so the message is logged once.
        refuse(name, takes, e);
      }
    });
  }
  // A path, a str.
  template <class N>
  std::string path(const py::Typed<N>& arg, std::string_view name) const {
    // The type is tested first because utf8_text hands the object to PyUnicode functions, which
    // need a str. The parameter's name goes into the later message too: for `path` a bad text is
    // reported as "The path '...' is no UTF-8 text".
    if (!pyb::isinstance<pyb::str>(arg.obj)) refuse(name, N::name.text, NoValueForm{py::type_text(arg.obj), {}});
    return reported([&] { return py::utf8_text(arg.obj, fmt::format("the {}", name)); });
  }
  // A path or None.
  template <class N>
  std::optional<std::string> opt_path(const py::Typed<N>& arg, std::string_view name) const {
    // None alone becomes "no path". An empty str is still a path here and reaches the engine as an
    // empty text, so what it means is decided there.
    if (arg.obj.is_none()) return std::nullopt;
    return path(arg, name);
  }
  // A path (or, `listed`, also a list of values) handed on as a value.
  template <class N>
  Value path_value(const py::Typed<N>& arg, std::string_view name, bool listed = false,
                   std::string_view takes = N::name.text) const {
    // Whether None is accepted is read from the text of the argument type itself. OptPathArg ("str
    // | None") lets it through, PathArg ("str") and OnnxPathArg ("str | list[str]") do not.
    // Editing one of those texts, for help() say, therefore changes what the call accepts, and the
    // spelling of the ending matters.
    const bool none_taken = std::string_view(N::name.text).ends_with("| None");
    // Three forms get through: a str, a list when the caller set `listed`, and None when the type
    // text allows it. Anything else is refused here with an empty path, because the argument as a
    // whole has the wrong type.
    if (!pyb::isinstance<pyb::str>(arg.obj) && !(listed && pyb::isinstance<pyb::list>(arg.obj)) &&
        !(none_taken && arg.obj.is_none()))
      refuse(name, takes, NoValueForm{py::type_text(arg.obj), {}});
    // A str takes its own route so that a bad text is reported under the parameter's name; value()
    // would speak of "the text" without saying which.
    if (pyb::isinstance<pyb::str>(arg.obj))
      return reported([&] { return Value(py::utf8_text(arg.obj, fmt::format("the {}", name))); });
    // A list or None is left by now. The list's items are converted but not required to be str:
    // [1] goes on as a list holding an int, for the engine to judge.
    return value(arg, name, takes);
  }
  // What pybind11 converts to T (a flag, an int, a str or None, a list of str), as it would
  // (a flag takes what has a truth value of its own: True, False, numpy.bool_, an int; None is
  // False); a str is checked to be UTF-8 as a path is.
  template <class T, class N>
  T cast(const py::Typed<N>& arg, std::string_view name) const {
    // A str is taken out before pybind11's caster sees it, so that a lone surrogate gets the full
    // explanation of utf8_text. Other types, None included, fall through to the caster. A list of
    // str is another T and does not pass this way, so its items are converted by pybind11.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>)
      if (pyb::isinstance<pyb::str>(arg.obj)) return T(path(arg, name));
    // The caster for T comes from pybind11; those for std::optional and std::vector are supplied
    // by pybind11/stl.h, so that include is needed for the casts to compile.
    pyb::detail::make_caster<T> caster;
    // The second argument allows implicit conversions. That is what separates this from value():
    // numpy.int64(3) becomes the int 3 here, while value() would hand the engine an array of no
    // dimensions.
    if (!caster.load(arg.obj, true)) {
      // A failed load can leave a Python error set. It has to go before other Python calls are
      // made to build the message, which must not run with an error pending.
      PyErr_Clear();
      const bool big = pyb::isinstance<pyb::int_>(arg.obj) && !pyb::isinstance<pyb::bool_>(arg.obj);
      refuse(name, N::name.text, NoValueForm{big ? big_int_text(arg.obj) : py::type_text(arg.obj), {}});
    }
    // The caster owns the converted object, so it is moved from, which lets a string or a vector
    // leave without being copied.
    return pyb::detail::cast_op<T>(std::move(caster));
  }

  // The refusal of `name`, which takes `takes`, for what `e` found; `prefix` and `advice`
  // begin and end the message.
  [[noreturn]] void refuse(std::string_view name, std::string_view takes, const NoValueForm& e,
                           std::string_view prefix = "", std::string_view advice = "") const {
    // An empty path gives the short form, as in "verbose takes bool | str, not list!". Otherwise
    // the culprit is pointed out inside the argument: a set at the second place of the first pair
    // gives "custom_hybrid takes list[list[str]] | None, but custom_hybrid[0][1] is set!".
    const std::string found =
        e.at.empty() ? fmt::format("not {}", e.what) : fmt::format("but {}{} is {}", name, subscripts(e.at), e.what);
    // The exclamation mark closes the sentence after `advice`, so advice must bring its own
    // leading punctuation and no final mark, as the one in onnx_model_path does.
    report(fmt::format("{}{} takes {}, {}{}!", prefix, name, takes, found, advice));
  }
  [[noreturn]] void report(const std::string& message) const {
    // Logging comes before the throw, and the exception's type then tells the handlers further out
    // that the lines have been written. Throwing a plain ValueError from here would make
    // reported() log the message again.
    VEXALog::report(call_, message);
    throw ReportedError(message, true);
  }

 private:
  // f() with a refusal of its own (a ValueError) reported under the call's name.
  template <class F>
  auto reported(F&& f) const -> decltype(f()) {
    // The result type is taken from the callable, so the same wrapper serves the texts and the
    // values. An error raised by Python itself, which pybind11 carries as error_already_set,
    // matches neither clause and goes on to Python without an engine line.
    try {
      return f();
    } catch (const ReportedError&) {
      // Standing ahead of the ValueError clause, this keeps a refusal that report() has already
      // logged from being caught there and logged a second time.
      throw;
    } catch (const ValueError& e) {
      // Only the message is carried over; the exception that leaves is the ReportedError made in
      // report(), under the name of the call.
      report(e.what());
    }
  }

  // An owned copy of the name given to the constructor, so the object does not depend on the
  // caller's text staying alive. The logger gets it as the name that opens the error line.
  std::string call_;
};

// The configuration keys whose numpy arrays are read as the lists they hold, with the same
// checks (dynamic_input and check_data take arrays as arrays: a sample of the input).
bool reads_arrays_as_lists(const std::string& key) {
  // Keys are compared exactly. A new key that should take a numpy array as if it were a list has
  // to be added here, or its array reaches the engine as an array value.
  return key == "mean_values" || key == "std_values" || key == "quant_img_RGB2BGR" || key == "inputs_yuv_fmt";
}

// The way back from value_at, recursive over lists, tuples and maps. The containers and arrays it
// makes are new Python objects, so a caller who edits a returned dict changes nothing in the
// engine. It creates Python objects throughout and therefore needs the interpreter's lock, which
// its callers hold again once read_engine has returned.
pyb::object to_python(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none: return pyb::none();
    case Value::Kind::bool_: return pyb::bool_(v.as_bool());
    case Value::Kind::int_: return pyb::int_(v.as_int());
    case Value::Kind::float_: return pyb::float_(v.as_float());
    case Value::Kind::text: return pyb::str(v.as_text());
    // This kind goes one way. The engine may hold bytes and Python can read them, but value_at has
    // no branch for them and refuses them as an argument.
    case Value::Kind::bytes: return pyb::bytes(v.as_bytes().data);
    case Value::Kind::list: {
      pyb::list out;
      for (const Value& x : v.as_list()) out.append(to_python(x));
      return out;
    }
    case Value::Kind::tuple: {
      // A Python tuple cannot grow, so the items are collected in a list and converted at the end.
      pyb::list items;
      for (const Value& x : v.as_tuple()) items.append(to_python(x));
      return pyb::tuple(items);
    }
    case Value::Kind::map: {
      pyb::dict out;
      for (const auto& [k, x] : v.as_map()) out[pyb::str(k)] = to_python(x);
      return out;
    }
    // to_numpy copies and carries the read-only state over, so an array the engine marks as
    // read-only cannot be written in Python either.
    case Value::Kind::array: return py::to_numpy(v.as_array());
  }
  // Each case above returns, so this is reached only by a kind that no case names. A kind added to
  // Value without a case here would come out as None.
  return pyb::none();
}

// The docstring of config: the signature line, then every key with its type, default and
// meaning, from the facade's key table.
std::string config_doc() {
  // One pass over the key table fills three texts: the signature, the list of named keys and the
  // list of extra settings. A key added to the table thus appears in help() without a change here.
  // The bare "*" tells the reader that config takes keywords alone.
  std::string sig = "config(self, *";
  std::string named, extra;
  for (const ConfigKey& k : VEXA::config_keys()) {
    // Extra settings have no default to show. They are left out of the signature, where
    // **extra_settings stands for them, and get a list of their own.
    if (k.extra) {
      extra += fmt::format("    {} ({}): {}\n", k.name, k.type, k.meaning);
      continue;
    }
    const std::string def = repr(k.default_value);
    sig += fmt::format(", {}: {} = {}", k.name, k.type, def);
    // For target_platform the key list says that it must be set, while the signature line built
    // just above still shows the table's default. The signature thus stays uniform, and the list
    // carries the warning.
    named += fmt::format("    {} ({}, default {}): {}\n", k.name, k.type,
                         k.name == "target_platform" ? std::string("None: must be set") : def, k.meaning);
  }
  sig += ", **extra_settings) -> int\n\n";
  // Only the two key lists come from the table. The prose that follows names keys, limits and
  // corrections by hand, so a change to the engine's checks or to a key's name has to be repeated
  // in this text.
  return sig +
         "Configures the conversion: the first call of every job, before any load_* call. Every key\n"
         "that is not given keeps its default; calling config again starts from the defaults.\n\n"
         "Keys:\n" +
         named + "\nExtra settings (absent unless given):\n" + extra +
         "\nReturns 0, never -1. Raises ValueError for a wrong value, naming its key (the first wrong one), except\n"
         "these, which are corrected and the call goes on: optimization_level below 0 or above 3 (set to 0\n"
         "or 3, with a warning), quantized_hybrid_level below 0 (set to 0, with a warning), sparse_infer on\n"
         "a chip without sparse inference (set to False, with an error line), quantize_weight=True\n"
         "(quantized_dtype becomes 'w8a16', with a warning) and the older quantized_dtype names\n"
         "asymmetric_quantized-8, asymmetric_quantized-16 and dynamic_fix_point_quantized-16 (taken as\n"
         "w8a8, w16a16i and w16a16i_dfp); target_platform is taken in any letter case. The on/off keys\n"
         "take True or False only. An unknown key is refused naming first the valid key that begins with\n"
         "it and '_' (target_platform for target), else the nearest valid key. A chip that does not exist\n"
         "is refused with the list of chips.\n"
         "mean_values, std_values, quant_img_RGB2BGR and inputs_yuv_fmt take numpy arrays too, read as the\n"
         "lists they hold. Within one input's list of mean_values or std_values give all integers or all\n"
         "floats, as Python numbers (a numpy scalar is neither); NaN, infinities and complex numbers are\n"
         "refused, naming the key, the input and the channel.\n\n"
         "Once a model is loaded, the keys the load read (target_platform, mean_values, std_values,\n"
         "quant_img_RGB2BGR, optimization_level, inputs_yuv_fmt, dynamic_input, op_target, check_data)\n"
         "keep the values it was loaded with, and once it is built every key does: a call that changes\n"
         "any of them raises ValueError, naming each with both values (each call starts from the defaults).";
}

// The configuration keys as values. A value that has no such form is refused naming its key,
// what the key takes and the type given; a number that no key takes (a complex number, a numpy
// scalar of such a dtype) in mean_values or std_values names the channel and the input it
// stands for. An unknown key's value is not looked at: the engine refuses the key.
Map config_values(const pyb::kwargs& keys) {
  const CallArgs call("config");
  Map m;
  // The keys are converted in the order the caller wrote them, and the first that fails ends the
  // call. As the map is handed to the engine after the loop, such a failure leaves the engine's
  // configuration as it was.
  for (auto [k, v] : keys) {
    const std::string key = k.cast<std::string>();
    // The table entry supplies the type text for a refusal. Not finding one is no error at this
    // point, because the engine has the better answer for an unknown key.
    const auto entry = std::find_if(VEXA::config_keys().begin(), VEXA::config_keys().end(),
                                    [&](const ConfigKey& c) { return c.name == key; });
    try {
      // Values are put into the map under the key exactly as given, with no change of letter case
      // or spelling. Checks of range and form are the engine's part.
      m.insert_or_assign(key, to_value(v, reads_arrays_as_lists(key)));
    } catch (const NoValueForm& e) {
      // This handler and the one for ValueError below are siblings, and an exception thrown from
      // one handler is not seen by the others of the same try. The refusals thrown from here
      // therefore leave the function directly and are not wrapped again.
      if (entry == VEXA::config_keys().end()) {
        // The unconvertible value is replaced by None so that the key itself still reaches the
        // engine, which can then refuse the name. Refusing here would complain about the type of a
        // value that belongs to no key.
        m.insert_or_assign(key, Value());
        continue;
      }
      // The special message needs a path made of ints alone, as just such a path can be read as
      // input and channel. For other keys, for a value wrong as a whole, or for a path through a
      // dict, the general refusal is used.
      if ((key != "mean_values" && key != "std_values") || e.at.empty() ||
          !std::all_of(e.at.begin(), e.at.end(), [](const Value& i) { return i.is_int(); }))
        call.refuse(key, entry->type, e, "config: ");
      // The refusal carries positions but not the object, so the same steps are taken again from
      // the argument. Python indexing works alike on lists, tuples and arrays, and tolist() keeps
      // the order of the elements, so the steps fit even where an array was read as a list.
      pyb::object item = pyb::reinterpret_borrow<pyb::object>(v);
      for (const Value& i : e.at) item = item[pyb::int_(i.as_int())];
      const pyb::module_ np = pyb::module_::import("numpy");
      // Something that is no number, a set for instance, makes no sense as "a value for a channel"
      // and gets the general refusal. What remains is a Python complex number or a numpy scalar.
      if (!PyComplex_Check(item.ptr()) && !pyb::isinstance(item, np.attr("generic")))
        call.refuse(key, entry->type, e, "config: ");
      // The prefix test that follows covers Python's complex and numpy's complex64 and complex128
      // with one wording. Another scalar is shown with its type's name, since its printed value
      // alone would not tell what is wrong with it.
      const std::string type = pyb::str(item.get_type().attr("__name__")).cast<std::string>();
      const std::string what = type.starts_with("complex")
                                   ? "the complex number " + pyb::repr(item).cast<std::string>()
                                   : fmt::format("{} of type '{}'", pyb::repr(item).cast<std::string>(), type);
      // With two or more steps the first is the input and the second the channel; a flat list has
      // one step, which is then the channel of input 0. So mean_values=[[0, 0, 0], [0, 0, 1j]] has
      // the path 1, 2 and is reported for channel 2 of input 1, while [0, 0, 1j] has the path 2
      // and is reported for channel 2 of input 0.
      const size_t input = e.at.size() > 1 ? e.at[0].as_int() : 0;
      const size_t channel = e.at.size() > 1 ? e.at[1].as_int() : e.at[0].as_int();
      // report() is used directly because this sentence does not follow the "takes ..., not ..."
      // pattern that refuse() builds. The whole argument is printed as well, so the user can find
      // the place by eye.
      call.report(fmt::format("config: {} {} holds {} for channel {} of input {}; each value must be a finite number!",
                              key, pyb::repr(v).cast<std::string>(), what, channel, input));
    } catch (const ValueError& e) {
      // Reached for a str that is no UTF-8, among others. The value is shown through its repr,
      // which writes a lone surrogate as an escape; printing the str itself would fail on the very
      // character being reported.
      call.report(fmt::format("config: {} {}: {}", key, pyb::repr(v).cast<std::string>(), e.what()));
    }
  }
  return m;
}

// The Python types of the loosely typed arguments and results.
VEXA_PY_TYPE(VerboseArg, "bool | str");
// This and TextArg carry the same text and are still two types: one marks a path, the other a
// plain word. The refusals print the text as it stands here, so help() and the error messages
// agree.
VEXA_PY_TYPE(PathArg, "str");
VEXA_PY_TYPE(OnnxPathArg, "str | list[str]");
VEXA_PY_TYPE(NamesArg, "list[str] | None");
VEXA_PY_TYPE(ShapesArg, "list[list[int]] | None");
VEXA_PY_TYPE(ShapeListArg, "list[list[int]]");
VEXA_PY_TYPE(OptPathArg, "str | None");
VEXA_PY_TYPE(OptTextArg, "str | None");
VEXA_PY_TYPE(TextArg, "str");
VEXA_PY_TYPE(InputNameArg, "str | list[str] | None");
VEXA_PY_TYPE(NameListArg, "list[str]");
VEXA_PY_TYPE(OptNameListArg, "list[str] | None");
VEXA_PY_TYPE(OptShapeListArg, "list[list[int]] | None");
VEXA_PY_TYPE(ValuesArg, "list[numpy.ndarray | None] | None");
VEXA_PY_TYPE(LevelArg, "int");
VEXA_PY_TYPE(IntArg, "int");
VEXA_PY_TYPE(OptIntArg, "int | None");
VEXA_PY_TYPE(BoolArg, "bool");
VEXA_PY_TYPE(DataArg, "str | list[str] | None");
VEXA_PY_TYPE(ArraysArg, "list[numpy.ndarray]");
VEXA_PY_TYPE(InputsArg, "list[str | numpy.ndarray]");
VEXA_PY_TYPE(FormatArg, "str | list[str] | None");
VEXA_PY_TYPE(FlagsArg, "list[int] | None");
VEXA_PY_TYPE(PairsArg, "list[list[str]] | None");
// From here on the types wrap results. A method names one as its return type and fills it from a
// braced Python object, which is how a method that gives either an int or bytes, or either data or
// None, still has a telling signature.
VEXA_PY_TYPE(BuildReturn, "int | bytes");
VEXA_PY_TYPE(OutputsReturn, "list[numpy.ndarray] | None");
VEXA_PY_TYPE(FeedReturn, "dict[str, numpy.ndarray] | None");
VEXA_PY_TYPE(DevicesReturn, "tuple[list[str], list[str]]");
VEXA_PY_TYPE(MemoryReturn, "dict[str, int] | None");
VEXA_PY_TYPE(FiguresReturn, "list[dict] | None");
VEXA_PY_TYPE(InputsMetaReturn, "dict");
VEXA_PY_TYPE(TargetReturn, "str | None");

// The model path of load_onnx and optimize_onnx: a model object is refused saying how to save
// it first.
template <class N>
Value onnx_model_path(const CallArgs& call, const py::Typed<N>& model, bool listed) {
  // Built as a local string because refuse() and path_value take views of it; it has to live until
  // both are done. Both kinds of refusal then say what is wanted in the same words.
  const std::string takes = fmt::format("the path of an .onnx file ({})", N::name.text);
  const pyb::handle type = model.obj.get_type();
  // The object is recognised by the names of its class and module, so the toolkit need not import
  // onnx and the test works where onnx is not installed. The prefix is enough because the class
  // sits in a submodule, such as onnx.onnx_ml_pb2. The message then ends with "not
  // onnx.onnx_ml_pb2.ModelProto: save the model first, ..., and pass that path!".
  if (pyb::str(type.attr("__name__")).cast<std::string>() == "ModelProto" &&
      pyb::str(type.attr("__module__")).cast<std::string>().starts_with("onnx"))
    call.refuse("model", takes, NoValueForm{py::type_text(model.obj), {}}, "",
                ": save the model first, onnx.save(model, 'model.onnx'), and pass that path");
  // `listed` is true for load_onnx, which takes one path per exported shape, and false for
  // optimize_onnx, so a list is refused there. None is refused for both, as neither type text
  // allows it.
  return call.path_value(model, "model", listed, takes);
}

// inference with its inputs as values. An array (or numpy scalar) of an element type the
// toolkit holds no form of (float128, complex, object, text) is refused as the engine refuses
// an element type it does not take: an error line naming it, and None. An entry that is no
// array and has no value form is handed on as its type's name, which the engine refuses as no
// array.
pyb::object inference(VEXA& self, const ArraysArg& inputs_arg, const FormatArg& data_format,
                      const FlagsArg& pass_through, const BoolArg& frame_id) {
  // Needed for the three arguments after the inputs. The inputs themselves do not go through it,
  // because their refusals are logged by this function or by the engine and end in None or the
  // engine's own error.
  const CallArgs call("inference");
  const pyb::handle inputs = inputs_arg.obj;
  const pyb::module_ np = pyb::module_::import("numpy");
  const auto array_like = [&](pyb::handle x) {
    return pyb::isinstance(x, np.attr("ndarray")) || pyb::isinstance(x, np.attr("generic"));
  };
  const auto entry_value = [](pyb::handle x) {
    try {
      // Both refusals of the conversion are turned into a text value here, so one odd entry does
      // not end the call in the binding. A set arrives as the text "set", and a str that is no
      // UTF-8 as "str". The engine sees no array in that place and answers as it does for any
      // wrong entry.
      return to_value(x);
    } catch (const NoValueForm& e) {
      return Value(e.what);
    } catch (const ValueError&) {
      return Value(py::type_text(x));
    }
  };
  // Kept apart from the test for arrays because it also decides the shape of the result: a list
  // stays a list, while a bare array is handed over bare, and the engine sees which form the
  // caller used.
  const bool listed = pyb::isinstance<pyb::list>(inputs);
  Value in;
  if (listed || array_like(inputs)) {
    List items;
    size_t i = 0;
    // A bare array is put into a list of one so that the dtype check below is written once. It is
    // then reported as inputs[0].
    const pyb::list entries = listed ? pyb::reinterpret_borrow<pyb::list>(inputs) : pyb::list(pyb::make_tuple(inputs));
    for (pyb::handle x : entries) {
      // This comes before the conversion, whose own refusal would end up as a text value and be
      // reported as "no array". For inputs=[a, b] with b of dtype complex128 the line reads
      // "Unsupport inputs[1].dtype: complex128", and the call returns None without touching the
      // runtime.
      if (array_like(x) && !py::held_dtype(pyb::reinterpret_borrow<pyb::dtype>(x.attr("dtype")))) {
        VEXALog::e(fmt::format("Unsupport inputs[{}].dtype: {}", i,
                               pyb::str(x.attr("dtype").attr("name")).cast<std::string>()),
                   false);
        return pyb::none();
      }
      items.push_back(entry_value(x));
      ++i;
    }
    in = listed ? Value(std::move(items)) : std::move(items.front());
  } else {
    in = entry_value(inputs);
  }
  // The remaining arguments are read after the inputs, so an unsupported dtype is reported first
  // when several things are wrong. This has to happen before the interpreter's lock is given up,
  // as the conversions work on Python objects.
  const Value fmt = call.value(data_format, "data_format"), pass = call.value(pass_through, "inputs_pass_through");
  const bool get_frame_id = call.cast<bool>(frame_id, "get_frame_id");
  std::optional<InferenceResult> r;
  {
    // The run may take long and may call back into Python for a user operator, so other threads
    // must be able to take the lock. The arguments are the engine's own copies by now: a thread
    // that writes to the caller's arrays meanwhile does not affect the run. The inner block ends
    // the release before the results are built.
    py::ReleaseGil nogil;
    r = self.inference(in, fmt, pass, get_frame_id);
  }
  // No result means that the engine refused the call and logged why. That differs from a result
  // with no outputs, which would give an empty list.
  if (!r) return pyb::none();
  pyb::list out;
  for (const Array& a : r->outputs) out.append(py::to_numpy(a));
  // The frame ids follow the arrays as plain ints, first the outputs' id and then the run's, and
  // each is added only when the result holds it. Code that reads the list should therefore take
  // the arrays by the number of model outputs, not by the length of the list.
  if (r->outputs_frame_id) out.append(pyb::int_(*r->outputs_frame_id));
  if (r->run_frame_id) out.append(pyb::int_(*r->run_frame_id));
  return out;
}

pyb::list config_keys_list() {
  pyb::list out;
  // The fields stand in the order that the docstring in init_facade names. The default is given as
  // its repr, the same text that config's signature shows, so a tool that compares the two finds
  // them equal.
  for (const ConfigKey& k : VEXA::config_keys())
    out.append(pyb::make_tuple(std::string(k.name), std::string(k.type),
                               k.extra ? std::string() : repr(k.default_value), std::string(k.meaning), k.extra));
  return out;
}

}  // namespace

// The methods below share one order of steps, which new ones should keep. CallArgs is made with
// the method's name; the arguments are converted while the interpreter's lock is held; then
// ReleaseGil gives the lock up and the engine is called. ReleaseGil is declared last so that it is
// destroyed first: the lock is back before the other locals end and before pybind11 converts the
// result. Methods that build Python objects themselves confine the release to an inner block.
void init_facade(pyb::module_& m) {
  m.def("_config_keys", &config_keys_list,
        "Every configuration key as (name, type, default, meaning, extra), in the order config documents them.");
  // Kept as a named object because config is defined on its own, under other docstring settings,
  // between the constructor and the chain of the other methods.
  pyb::class_<VEXA> cls(m, "VEXA", R"(The conversion and deployment engine: one object per conversion job.

A job configures the target and the input normalisation (config), loads a model
(load_onnx, load_pytorch, load_caffe, load_darknet or load_vexa), builds it (optimisation,
quantisation with a calibration dataset, compilation to the device model), exports the
device model (export_vexa), and can run it on the host simulator or a board (init_runtime,
inference, eval_perf, eval_memory, accuracy_analysis). build and hybrid_quantization_step1
run once per engine: a second build needs a new VEXA object. release() frees everything it
holds.

One engine may serve several threads: its calls run one after another, each waiting for the
call running on another thread to return (a Ctrl-C stops the wait), so that release,
init_runtime or a load made while another thread builds or runs inference waits for that
call instead of pulling the engine from under it, and each inference returns the outputs of
its own inputs. A call made from a user operator's function (or a signal handler) while a
call of this engine runs raises ValueError instead, since it cannot wait there; the
properties are read at once on the running call's own thread.

    vexa = VEXA(verbose=True, log_file="convert.log")
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    vexa.load_onnx(model="model.onnx")
    vexa.build(do_quantization=True, dataset="dataset.txt")
    vexa.export_vexa("model.vexa")

Layouts: inference takes its arrays as "nhwc" unless data_format says otherwise, while
accuracy_analysis, demo_emitter and the .npy files of a calibration list take them in the
model's own layout (NCHW for a 4-D input).

A refused call says why on standard error (and in the log file). Either it logs one line
    E <function>: <message>
(the engine's function that refused, and why) and returns -1, or None for the calls that
return data; or it logs three lines
    E <function>: <message>
    I ===================== WARN(<n>) =====================
    E vexa-lumora2 version: <version>
(the refusal; the number of warnings logged since the last such banner, shown as W when
above 0; the toolkit's version) and raises ValueError with the message. The compiler's
library and the board's runtime library may write lines of their own before them
("E vexac: ...", "E vexa_api: ..." on the virtual board). In verbose mode the
log file also holds the error's trace. A call made out of order (no model loaded, nothing
built, a second build, inference before init_runtime) returns -1 (None), as do a few
refusals each call names (a missing dataset list, a damaged device model file, an array of
another element type); a load before config, a wrong argument or key, a file that cannot be
read or written, an array of another shape or layout and a model the load, the compiler or
the board refuses raise. A keyword a call does not take, or a missing argument, raises
TypeError before the call runs, as for any Python function. Each call's documentation lists its cases under Returns and
Raises; config, load_onnx, load_caffe, load_darknet, load_mxnet, optimize_onnx and
get_sdk_version never return -1.)");
  cls.def(pyb::init([](VerboseArg verbose, OptPathArg log_file) {
            // The name here is that of the class, so a wrong argument of the constructor is logged
            // under what the user wrote, VEXA(...).
            const CallArgs call("VEXA");
            // The constructor keeps the interpreter's lock. No other thread can hold this engine
            // yet, so there is no running call to wait for. The unique_ptr passes ownership to the
            // Python object.
            return std::make_unique<VEXA>(call.value(verbose, "verbose"), call.opt_path(log_file, "log_file"));
          }),
          pyb::arg("verbose") = false, pyb::arg("log_file") = pyb::none(),
          R"(Creates the engine and sets the logger up.

Parameters:
    verbose: False shows information, warnings and errors on standard error; True shows
        debug lines too and writes the models after the build's stages into the working
        folder (check0_base_optimize.onnx, check2_correct_ops.onnx, ...); "debug" writes
        a few more and compares each stage with the one before.
    log_file: path of the log file, emptied first; written only when verbose is True or
        "debug". It holds the console's lines without colours, and the traces of errors.
        A symbolic link there is replaced by the new log file, as every file a call writes
        replaces one: what the link names is left as it was.

Raises ValueError for any other verbose value (another text, such as 'DEBUG') and for a
log_file that cannot be opened in verbose mode (a folder, a FIFO or a device there, or a
link to one, is refused and left as it is).)");
  {
    // The signature line of config lists every key: config_doc writes it.
    pyb::options own_signature;
    // The setting holds while this object lives, so the block limits it to config. Without it
    // pybind11 would put its own line, with a bare **kwargs, above the signature that config_doc
    // writes; the methods after the block get their generated signatures again.
    own_signature.disable_function_signatures();
    // pybind11 copies the docstring while it defines the method, so this text may end with the
    // block.
    const std::string doc = config_doc();
    cls.def(
        "config",
        [](VEXA& self, const pyb::kwargs& keys) {
          // The keywords are converted as a whole before the engine is called. A wrong key or
          // value that the binding finds thus raises with the engine untouched.
          const Map m = config_values(keys);
          py::ReleaseGil nogil;
          return self.config(m);
        },
        doc.c_str());
  }
  cls.def(
         "load_onnx",
         [](VEXA& self, OnnxPathArg model, NamesArg inputs, ShapesArg input_size_list, ValuesArg input_initial_val,
            NamesArg outputs) {
           const CallArgs call("load_onnx");
           // Initialisers in one declaration run from left to right, so when several arguments are
           // wrong the leftmost is the one reported. The same holds for the other methods that
           // read arguments this way.
           const Value a = onnx_model_path(call, model, true), b = call.value(inputs, "inputs"),
                       c = call.value(input_size_list, "input_size_list"),
                       d = call.value(input_initial_val, "input_initial_val"), e = call.value(outputs, "outputs");
           py::ReleaseGil nogil;
           return self.load_onnx(a, b, c, d, e);
         },
         pyb::arg("model"), pyb::arg("inputs") = pyb::none(), pyb::arg("input_size_list") = pyb::none(),
         pyb::arg("input_initial_val") = pyb::none(), pyb::arg("outputs") = pyb::none(),
         R"(Loads an ONNX model (after config) and creates the engine's graph of it.

Parameters:
    model: path of the .onnx file (external data beside it is read: each location must name
        a path below the model's folder as it is written, and a file that, links followed,
        lies in that folder or in the folder of the model file's own real path, as ONNX
        Runtime reads it: a model hub's download cache, whose snapshot folder holds links to
        the model and its weights in a blob folder, is read; a link out of both is refused).
        A list of paths loads one network exported per input shape. A loaded onnx.ModelProto
        is refused: save it first (onnx.save) and pass the path.
    inputs: names of the tensors that become the model inputs, in order (the model is cut
        there); None keeps the model's inputs.
    input_size_list: with inputs, one shape per input, e.g. [[1, 3, 224, 224]]; fixes
        inputs of open sizes.
    input_initial_val: with inputs, per input a fixed value (numpy.ndarray) or None.
    outputs: names of the tensors that become the model outputs; None keeps the model's.

Returns 0. Raises ValueError before config, for a missing or damaged file or one without
the .onnx extension, an opset above 17, arguments of the wrong type or form (inputs without
input_size_list, a size that is no positive integer, names the model lacks), an input of
open shape that neither the arguments nor config's dynamic_input fix, or a configuration
that does not fit the model (for example more mean_values lists than the model has inputs),
and on an engine that holds a built model (build or a hybrid step ran: release() first; every
load refuses it). A refused load leaves the engine as it was.)")
      .def(
          "load_pytorch",
          [](VEXA& self, PathArg model, ShapeListArg input_size_list) {
            const CallArgs call("load_pytorch");
            // input_size_list is converted but not checked for being a list of lists. An int or a
            // flat list passes here and meets the engine's own answer, which for this call is a
            // return of -1, not an exception.
            const Value m = call.path_value(model, "model"), sizes = call.value(input_size_list, "input_size_list");
            py::ReleaseGil nogil;
            return self.load_pytorch(m, sizes);
          },
          pyb::arg("model"), pyb::arg("input_size_list"),
          R"(Loads a TorchScript model (after config) and creates the engine's graph of it.

Parameters:
    model: path of the .pt or .torchscript file (saved by torch.jit.trace or torch.jit.save;
        .pth is refused).
    input_size_list: one shape per input of the module's forward, a list of lists, e.g.
        [[1, 3, 224, 224]].

An input that the module's graph uses as indices (an Embedding's, gather's, index_select's)
is taken as int64, one it uses as a mask (masked_fill's, where's) as bool, any other as
float32. A list or tuple output gives its tensors in order, a dict output its values in
order, named by their keys. A quantisation-aware-trained module keeps its fake quantisation
(torch's default QAT setting included). PyTorch (Debian's python3-torch) runs in a child
process of /usr/bin/python3. With verbose="debug" the module also runs in PyTorch on the
check inputs, and input_feed and ori_outputs hold the check's data.

Returns 0, or -1 when input_size_list is not a list of lists or when a quantisation-aware-
trained module cannot be converted (an error line says why). Raises ValueError before
config, for a missing file, another extension, sizes that are not integers, another number
of shapes than the module takes, an input whose type its graph does not tell and which the
module refuses as float32 (the message shows the ONNX route), a list or dict output that
holds other values than tensors, an archive with a damaged member or a tensor beyond the
bytes of its record (naming the member), a file PyTorch cannot load as TorchScript (its
reason in one line; weights beyond the memory it can allocate are said so, with their size
and largest storage), or a file that torch.save wrote (a state_dict of weights, or a pickled
module) instead of a TorchScript file: the message says how to save one.)")
      .def(
          "load_darknet",
          [](VEXA& self, PathArg darknet_model, PathArg darknet_weight) {
            const CallArgs call("load_darknet");
            // path_value, unlike path, keeps the result a Value, the form this engine call takes.
            // Both arguments are of type PathArg, so None is refused already here.
            const Value m = call.path_value(darknet_model, "darknet_model"),
                        w = call.path_value(darknet_weight, "darknet_weight");
            py::ReleaseGil nogil;
            return self.load_darknet(m, w);
          },
          pyb::arg("darknet_model"), pyb::arg("darknet_weight"),
          R"(Loads a Darknet model (after config) and creates the engine's graph of it.

Parameters:
    darknet_model: path of its configuration, a .cfg file.
    darknet_weight: path of its weights file.

The graph's outputs are the layers no later layer reads, in the file's order; a [yolo] or
[region] head is not converted: the raw map it reads is the output, decoded by your code.

With verbose="debug" the network also runs in OpenCV's dnn module, and input_feed and
ori_outputs hold the check's data.

Returns 0. Raises ValueError before config, for a missing file, another extension, a section
the converter does not take or a weights file that does not fit the configuration (naming
the layer).)")
      .def(
          "load_caffe",
          [](VEXA& self, PathArg caffe_model, OptPathArg caffe_blobs, InputNameArg input_name) {
            const CallArgs call("load_caffe");
            // caffe_blobs may be None because the text of OptPathArg ends in "| None"; the engine
            // then gets an empty value. input_name goes through value() since it may be a single
            // name or a list.
            const Value m = call.path_value(caffe_model, "caffe_model"),
                        b = call.path_value(caffe_blobs, "caffe_blobs"), n = call.value(input_name, "input_name");
            py::ReleaseGil nogil;
            return self.load_caffe(m, b, n);
          },
          pyb::arg("caffe_model"), pyb::arg("caffe_blobs") = pyb::none(), pyb::arg("input_name") = pyb::none(),
          R"(Loads a Caffe model (after config) and creates the engine's graph of it.

Parameters:
    caffe_model: path of its description, a .prototxt file.
    caffe_blobs: path of its weights, a .caffemodel file; None converts with random
        weights (with a warning: the outputs then mean nothing); a path that names no file
        is refused.
    input_name: the order of the model inputs, a name or a list of names; None keeps the
        description's order.

With verbose="debug" the network also runs in OpenCV's dnn module (with USE_QZ_CAFFE=1 in
the environment, in the Caffe build's stand-in), and input_feed and ori_outputs hold the
check's data; without weights the graph's own outputs are the reference.

The graph's outputs are the blobs no layer reads. PriorBox layers are removed with the
layers that read them; a DetectionOutput is refused naming the blobs that are the outputs
once it is taken out of the description.

Returns 0. Raises ValueError before config, for a missing file (the weights' included),
another extension, an input_name or caffe_blobs of another type, or a description the
converter cannot read.)")
      .def(
          "load_tensorflow",
          [](VEXA& self, PathArg tf_pb, NameListArg inputs, ShapeListArg input_size_list, NameListArg outputs,
             BoolArg input_is_nchw) {
            const CallArgs call("load_tensorflow");
            // input_is_nchw is handed on as a value and not cast to bool. A 1 therefore reaches
            // the engine as an int and not as True, and the engine decides whether to accept it.
            const Value m = call.path_value(tf_pb, "tf_pb"), in = call.value(inputs, "inputs"),
                        sizes = call.value(input_size_list, "input_size_list"), out = call.value(outputs, "outputs"),
                        nchw = call.value(input_is_nchw, "input_is_nchw");
            py::ReleaseGil nogil;
            return self.load_tensorflow(m, in, sizes, out, nchw);
          },
          pyb::arg("tf_pb"), pyb::arg("inputs"), pyb::arg("input_size_list"), pyb::arg("outputs"),
          pyb::arg("input_is_nchw") = false,
          R"(Loads a TensorFlow frozen graph (after config) and creates the engine's graph of it.

Parameters:
    tf_pb: path of the frozen graph, a .pb file.
    inputs: the graph's input node names, a list (without ":0").
    input_size_list: one shape per input in TensorFlow's layout, a list of lists, e.g.
        [[1, 224, 224, 3]]; four-dimensional shapes become NCHW in the engine's graph.
    outputs: the graph's output node names, a list (without ":0").
    input_is_nchw: True when the graph's inputs are already NCHW.

TensorFlow and its ONNX converter tf2onnx are not installed with the toolkit: without
TensorFlow the call logs one error line, naming what is missing and the tf2onnx command that
converts the model to ONNX (for load_onnx) where they are installed, and returns -1 before
looking at the file. With verbose="debug" the graph also runs in TensorFlow, and
input_feed, ori_outputs and ori_inputs hold the check's data.

Returns 0, or -1 when TensorFlow cannot be imported (the error line) or the conversion fails
(warnings and the trace are logged). Raises ValueError before config, for a missing file, another
extension, arguments that are not lists or a file that holds no GraphDef.)")
      .def(
          "load_tflite",
          [](VEXA& self, PathArg tflite_model, BoolArg input_is_nchw) {
            const CallArgs call("load_tflite");
            const Value m = call.path_value(tflite_model, "tflite_model"),
                        nchw = call.value(input_is_nchw, "input_is_nchw");
            py::ReleaseGil nogil;
            return self.load_tflite(m, nchw);
          },
          pyb::arg("tflite_model"), pyb::arg("input_is_nchw") = false,
          R"(Loads a TensorFlow Lite model (after config) and creates the engine's graph of it.

Parameters:
    tflite_model: path of the .tflite file.
    input_is_nchw: True when the model's inputs are already NCHW.

TensorFlow and its ONNX converter tf2onnx are not installed with the toolkit: without
TensorFlow the call logs one error line, naming what is missing and the tf2onnx command that
converts the model to ONNX (for load_onnx) where they are installed, and returns -1 before
looking at the file.

Returns 0, or -1 when TensorFlow cannot be imported (the error line) or its Lite
interpreter cannot open the model (warnings and the trace are logged). Raises ValueError before config, for a
missing file or another extension.)")
      .def(
          "load_mxnet",
          [](VEXA& self, PathArg symbol, PathArg params, OptShapeListArg input_size_list) {
            const CallArgs call("load_mxnet");
            // input_size_list has no default, so leaving it out is a TypeError from pybind11. An
            // explicit None does convert, and it is the engine that refuses it.
            const Value y = call.path_value(symbol, "symbol"), p = call.path_value(params, "params"),
                        sizes = call.value(input_size_list, "input_size_list");
            py::ReleaseGil nogil;
            return self.load_mxnet(y, p, sizes);
          },
          pyb::arg("symbol"), pyb::arg("params"), pyb::arg("input_size_list"),
          R"(Loads an MXNet model (after config) and creates the engine's graph of it.

Parameters:
    symbol: path of its symbol file, a .json file.
    params: path of its params file.
    input_size_list: one shape per model input, e.g. [[1, 3, 224, 224]]; None is refused.

MXNet and its ONNX converter are not installed with the toolkit: without them the call
raises ValueError after the argument checks.

Returns 0. Raises ValueError before config, for a missing file, another extension, an absent
input_size_list or a missing converter.)")
      .def(
          "tf_ver_check",
          [](VEXA& self, BoolArg tflite) {
            // One argument needs no named CallArgs. The temporary lasts to the end of this
            // statement, and the Value it returns does not refer to it.
            const Value t = CallArgs("tf_ver_check").value(tflite, "tflite");
            py::ReleaseGil nogil;
            return self.tf_ver_check(t);
          },
          pyb::arg("tflite") = false,
          R"(Checks that TensorFlow can be imported by the framework interpreter.

Parameters:
    tflite: True names "tflite" models, else "pb", in the warning of a failed import.

Warns when the installed release lies outside the supported range or between 2.8.2 and
2.11.1. Returns 0 when TensorFlow can be imported, else -1 after three warnings; raises
nothing of its own.)")
      .def(
          "export_vexa",
          [](VEXA& self, PathArg path, NamesArg inputs, NamesArg outputs) {
            const CallArgs call("export_vexa");
            // This engine call takes its path as a plain string, hence path() and not
            // path_value(). The tensor names stay values, with None meaning that the side was not
            // named.
            const std::string p = call.path(path, "path");
            const Value in = call.value(inputs, "inputs"), out = call.value(outputs, "outputs");
            py::ReleaseGil nogil;
            return self.export_vexa(p, in, out);
          },
          pyb::arg("path"), pyb::arg("inputs") = pyb::none(), pyb::arg("outputs") = pyb::none(),
          R"(Writes the built device model to path (after build).

Parameters:
    path: the file to write; a path ending in "vexair" writes the intermediate-graph
        package there, which load_vexa reloads in place of a new build, and the device
        model beside it as <stem>.vexa (a file of that name is replaced, with a warning
        naming it).
    inputs, outputs: tensor names to cut the model at; the cut model is compiled anew (beside
        path as <stem>.vexa) from its ONNX form with the quantisation annotated, which stays
        beside it as <stem>.edit.onnx (and <stem>.edit.onnx.data for a model of more than
        2 GB). Naming one side alone keeps the model's own inputs or outputs on the other:
        the inputs the cut still reads, in the model's order. The cut model takes its inputs
        in that order (named ones in the order named), each read as the model reads it.

Returns 0, or -1 after a logged refusal (nothing built yet). Raises ValueError when the path
cannot be written (a folder that does not exist, no write permission), when a file it would
write is one the engine read (the loaded model or its weight files, the calibration list
and each picture and .npy file it names, the files of hybrid step 2; by any name or link:
nothing is written then), for inputs or
outputs that are not lists of names or name a tensor the model lacks, when the cut model
does not compile, for a "vexair" path without a loaded model, for a model holding a node of
a user operator (reg_plugin_op: its compute runs in this process, no board runs it; the
error names the node), and after release. Nothing is left half-written.)")
      .def(
          "load_vexa",
          [](VEXA& self, PathArg path, BoolArg load_model_in_npu) {
            const CallArgs call("load_vexa");
            const std::string p = call.path(path, "path");
            // Cast to a real bool, so numpy.bool_, 0, 1 and None are taken as well, None as False.
            // This is looser than the flags of the load calls above that are passed on as values.
            const bool in_npu = call.cast<bool>(load_model_in_npu, "load_model_in_npu");
            py::ReleaseGil nogil;
            return self.load_vexa(p, in_npu);
          },
          pyb::arg("path"), pyb::arg("load_model_in_npu") = false,
          R"(Loads a device model file (.vexa) or an intermediate-graph package (.vexair).

Parameters:
    path: the file. A device model runs only on a board (init_runtime with a target); a
        package restores the built graph, so the simulator can run it too.
    load_model_in_npu: the board runtime takes the model from the board's own storage.

Returns 0, or -1 after a logged refusal: a path that names no file, a model loaded already,
a device model file that is foreign, of another format version, truncated or damaged (the
file carries SHA-256 digests of every part its readers read: each network of its graph and
weights, the model of its description text with inputs_meta and quant_tab, its inputs'
and outputs' descriptions, settings and header; checked here and by the board, naming the
damaged part; files written without them are read as before). A second device model on an engine that
holds one is not read (0). Raises ValueError for a
device model built for another chip than config's target_platform, an intermediate-graph
package that is foreign, damaged (it carries a SHA-256 digest of each part of its record:
the graph, the weights, the device model, the settings and tables; a part that does not
match is named; packages written without them are read as before) or configured otherwise
than config, a file that cannot be read, and after release.)")
      .def(
          "get_encrypted_vexa_model",
          [](VEXA& self, PathArg input_model, PathArg output_model, LevelArg crypt_level) {
            const CallArgs call("get_encrypted_vexa_model");
            const std::string in = call.path(input_model, "input_model"), out = call.path(output_model, "output_model");
            // The level is not limited here. Another number goes through to the engine, in keeping
            // with the documented exit status for it, where a check in the binding would raise
            // instead.
            const Value level = call.value(crypt_level, "crypt_level");
            py::ReleaseGil nogil;
            return self.get_encrypted_vexa_model(in, out, level);
          },
          pyb::arg("input_model"), pyb::arg("output_model"), pyb::arg("crypt_level"),
          R"(Encrypts a device model file with the packaged encryption tool.

Parameters:
    input_model: the device model file.
    output_model: the encrypted file to write.
    crypt_level: 1, 2 or 3 (AES-128, -192 or -256 in GCM mode). The key comes from the
        environment variable VEXA_CRYPT_KEY or the file named by VEXA_CRYPT_KEY_FILE.

Returns the tool's exit status, the tool saying why on standard error: 0 when the encrypted
file is written, 1 for an input file that cannot be read or an output_model that names the
input_model (by any path or link: the plain model is kept), 2 without a key, 3 for another
crypt_level, 4 for an input that is no device model, 5 when encrypting or writing fails.
Returns -1 after a logged refusal when the tool is missing, cannot be run or is ended by a
signal. Raises nothing of its own.)")
      .def(
          "demo_emitter",
          [](VEXA& self, PathArg output_folder, DataArg inputs, BoolArg overwrite) {
            const CallArgs call("demo_emitter");
            const std::string folder = call.path(output_folder, "output_folder");
            // `inputs` may be one path, a list of paths or None, and the three arrive as different
            // kinds of value. Whether their number fits the model is left to the engine, which
            // knows its inputs.
            const Value in = call.value(inputs, "inputs"), ow = call.value(overwrite, "overwrite");
            py::ReleaseGil nogil;
            return self.demo_emitter(folder, in, ow);
          },
          pyb::arg("output_folder"), pyb::arg("inputs") = pyb::none(), pyb::arg("overwrite") = false,
          R"(Creates a C++ demo project for the exported device model.

Parameters:
    output_folder: the project folder to create; its README.md tells how to build and run it.
    inputs: per model input, in input order, the path of an image or .npy file (one path for
        a one-input model); the model runs once on them for the golden outputs. A .npy file
        holds the input in the model's own layout (NCHW for a 4-D input), unlike
        inference's "nhwc" default; after build(expand_batch_size=N) the N samples, or one,
        which the project stores repeated (a picture is one sample). None: no data and no run.
    overwrite: replace an existing folder made by an earlier demo_emitter, once the new
        project is complete.

Returns 0, or -1 after a logged refusal (no export_vexa before, or a cut's alone, whose demo
is made in an engine that loads its package; an existing folder without
overwrite, or one that demo_emitter did not make). Raises ValueError for another number of
inputs than the model has, an input file that does not exist or does not fit its input,
an old folder that cannot be removed, and a failure during the generation; a refusal or a
failure leaves no new folder behind (an earlier project stays as it was).)")
      .def(
          "build",
          [](VEXA& self, BoolArg do_quantization_arg, OptPathArg dataset_arg, OptIntArg expand_batch_size_arg,
             BoolArg return_opt_ir_arg) -> BuildReturn {
            const CallArgs call("build");
            const bool do_quantization = call.cast<bool>(do_quantization_arg, "do_quantization");
            const std::optional<std::string> dataset = call.opt_path(dataset_arg, "dataset");
            // None becomes an empty optional, which keeps "not given" apart from a batch size of
            // 0. A float such as 4.0 is refused, because pybind11 does not turn floats into ints.
            const auto expand_batch_size =
                call.cast<std::optional<int64_t>>(expand_batch_size_arg, "expand_batch_size");
            const bool return_opt_ir = call.cast<bool>(return_opt_ir_arg, "return_opt_ir");
            // Declared outside the block below, so that both results survive the end of the lock's
            // release and Python objects can be made from them.
            BuildResult r;
            std::string model;
            {
              // Taken before exclusive(), which may have to wait for a call on another thread.
              // Waiting there with the interpreter's lock held could block that call for good if
              // it needs Python for a user operator.
              py::ReleaseGil nogil;
              // The graph build lends is read before another call can change it.
              self.exclusive("build", [&](VEXABase& e) {
                // The work is done on the object that exclusive() passes in, not through `self`,
                // so that build and the reading of its graph form one step that no other call can
                // come between.
                r = e.build(do_quantization, dataset, expand_batch_size, return_opt_ir);
                // The graph is turned into bytes while the engine is still held. Once exclusive()
                // has returned, another thread may release the engine or load a new model, and the
                // graph that opt_ir refers to may be gone.
                if (r.opt_ir) model = e.serialized_model(*r.opt_ir);
              });
            }
            // opt_ir is only tested for presence here and no longer followed; the bytes come from
            // `model`. They are made after the block because creating a Python object needs the
            // interpreter's lock.
            if (r.opt_ir) return {pyb::bytes(model)};
            return {pyb::int_(r.code)};
          },
          pyb::arg("do_quantization") = true, pyb::arg("dataset") = pyb::none(),
          pyb::arg("expand_batch_size") = pyb::none(), pyb::arg("return_opt_ir") = false,
          R"(Optimises, quantises and compiles the loaded model into the device model.

Parameters:
    do_quantization: quantise with the calibration dataset; False builds a float model.
    dataset: the calibration list file: one line per sample, on each line one file per
        model input, separated by blanks (paths relative to the list's folder). Images
        (.jpg, .jpeg, .png, .bmp) are read as height x width x channels and resized to
        the input; .npy files hold the input in the model's own layout (NCHW for a 4-D
        input), with or without the batch dimension. With config's dynamic_input the
        samples take the shapes of the largest set. Needed when do_quantization is True.
        Every listed file is checked before the build starts; grey and RGBA pictures for a
        3-channel input are taken (grey copied to the three channels, alpha dropped) with
        a warning.
    expand_batch_size: build for this batch size (the model's batch must be 1); the device
        model then takes and gives batches of this size, on the simulator and the board.
    return_opt_ir: return the optimised ONNX model instead.

build runs once per engine (so does hybrid_quantization_step1): a second call returns -1.

Returns 0, -1 after a logged refusal (no model loaded, no dataset for a quantised build, a
missing dataset file, a float build on qy0110, qy0110b, qy0120 or qy0120b, a quantised
build of an already quantised model, weights its external data lacks, an expand_batch_size
outside 1 to 128 or that the model's batch or dynamic_input contradicts, a second build, no
device model generated), or with return_opt_ir the optimised ONNX model as bytes. Raises
ValueError for a dataset line whose number of files differs from the number of model
inputs, a listed file that does not exist or an image that cannot be read (naming the
line), a sample that does not fit its input, and a stage that fails (a rewrite, the
calibration, the compiler refusing the model, its reason in the error: LSTM and GRU layers
on qz0220, qz0230, qy0110, qy0110b, qy0120 and qy0120b, which run neither).)")
      .def(
          "hybrid_quantization_step1",
          [](VEXA& self, OptPathArg dataset, OptIntArg expand_batch_size_arg, OptPathArg output_path,
             BoolArg proposal_arg, IntArg proposal_dataset_size_arg, PairsArg custom_hybrid) {
            const CallArgs call("hybrid_quantization_step1");
            const std::optional<std::string> list = call.opt_path(dataset, "dataset");
            const auto expand_batch_size =
                call.cast<std::optional<int64_t>>(expand_batch_size_arg, "expand_batch_size");
            const std::optional<std::string> out = call.opt_path(output_path, "output_path");
            const bool proposal = call.cast<bool>(proposal_arg, "proposal");
            // Not an optional, so None does not mean "use the default": it is refused with
            // "proposal_dataset_size takes int, not NoneType!". custom_hybrid on the next line
            // does take None, as it goes through value().
            const auto proposal_dataset_size = call.cast<int64_t>(proposal_dataset_size_arg, "proposal_dataset_size");
            const Value pairs = call.value(custom_hybrid, "custom_hybrid");
            py::ReleaseGil nogil;
            return self.hybrid_quantization_step1(list, expand_batch_size, out, proposal, proposal_dataset_size, pairs);
          },
          pyb::arg("dataset"), pyb::arg("expand_batch_size") = pyb::none(), pyb::arg("output_path") = pyb::none(),
          pyb::arg("proposal") = false, pyb::arg("proposal_dataset_size") = 1, pyb::arg("custom_hybrid") = pyb::none(),
          R"(Hybrid quantisation, step 1: optimises and calibrates the loaded model and writes three
files for step 2. Runs once per engine, and not after build.

Parameters:
    dataset: the calibration list file (as for build).
    expand_batch_size: build for this batch size (None: 1).
    output_path: an existing folder for the files; None or "": the current directory.
    proposal: also run the automatic mixed-precision proposal on the first
        proposal_dataset_size dataset entries: it measures each layer's sensitivity and
        writes the layers it raises to float16 under custom_quantize_layers (it takes
        precedence over custom_hybrid). It raises the most sensitive layers first until the
        cosine to the float model is above 0.999765, and stops at the latest once it has
        raised more than 10 layers and more than a third of its candidates (one per number
        of layers raised, 0 to all); stopped there below the target, it warns with the
        cosine it reached. The comment beside custom_quantize_layers: is the cosine with no
        layer raised, the one beside an entry the cosine once its layer is raised too: each
        that of the model step 2 builds from the file listing those layers, over every output
        of the entries the proposal uses. Where optimization_level=3 corrected fills of
        finfo(float32).min to -10000 and that changes the outputs on these entries, each of
        these cosines, and the warning's, is to the corrected float model, with the cosine to
        the loaded model beside it.
    proposal_dataset_size: dataset entries the proposal uses, each run on its own (checked
        only with proposal). The proposal takes a w8a8 model alone: quantized_dtype w8a16,
        w16a16i and w16a16i_dfp are refused.
    custom_hybrid: None or a list of [input tensor, output tensor] pairs; the layers between
        each pair are computed in float16 (int16 on the t3 and w1 generations).

Writes <name>.model (the optimised, calibrated ONNX model), <name>.data (the engine state)
and <name>.quantization.cfg (the editable YAML configuration: per-tensor dtypes under
custom_quantize_layers, ranges under quantize_parameters, every tensor name in double
quotes), <name> being the source model's
file name without its last extension. The tensor names of the .quantization.cfg are those of
the optimised model (<name>.model), which accuracy_analysis's report names too. The three
files replace those of an earlier step 1 as one set: a Ctrl-C or an error before the last is
written leaves the earlier files as they were, and no set is ever part new and part old.
Returns 0, or -1 after a logged refusal: no model loaded, no dataset or a missing one, an output_path
that does not exist, an already quantised model, an expand_batch_size build refuses, a
proposal_dataset_size below 1, a custom_hybrid that is not a list of lists, a second call
or a call after build. Raises ValueError as build does for the dataset and the stages, for
custom_hybrid names the model lacks, a proposal of another quantized_dtype than w8a8 or on
qy0110, qy0110b, qy0120 or qy0120b, an output_path that is no folder (said before the work),
and files that cannot be written.)")
      .def(
          "hybrid_quantization_step2",
          [](VEXA& self, PathArg model_input, PathArg data_input, PathArg model_quantization_cfg, OptPathArg dataset) {
            const CallArgs call("hybrid_quantization_step2");
            // Three paths of one type are read in the order of the parameters, and each refusal
            // names its own. That helps here, where the files of step 1 are easily passed in the
            // wrong order.
            const std::string model = call.path(model_input, "model_input"), data = call.path(data_input, "data_input"),
                              cfg = call.path(model_quantization_cfg, "model_quantization_cfg");
            // Not used: any value is taken (with a warning), a str as a path.
            const Value ds = pyb::isinstance<pyb::str>(dataset.obj) ? call.path_value(dataset, "dataset")
                                                                    : call.value(dataset, "dataset");
            py::ReleaseGil nogil;
            return self.hybrid_quantization_step2(model, data, cfg, ds);
          },
          pyb::arg("model_input"), pyb::arg("data_input"), pyb::arg("model_quantization_cfg"),
          pyb::arg("dataset") = pyb::none(),
          R"(Hybrid quantisation, step 2: restores the engine from the files of step 1, applies the
edited configuration and generates the device model (then export_vexa or init_runtime).

Parameters:
    model_input: the .model file of step 1 (read on every call, also on the engine of step 1).
    data_input: the .data file of step 1.
    model_quantization_cfg: the (edited) .quantization.cfg file of step 1; the range of a
        float32 input or output goes to the integer tensor its conversion quantises with.
    dataset: not used (a warning when given).

Step 2 may be called again on one engine, with the same or another edit: each call builds
from the three files, as a fresh engine does. The engine's earlier device model, and a
runtime opened on it, goes before anything changes: after a Ctrl-C or an error on the way it
holds none (export_vexa returns -1) rather than the earlier one.

Returns 0, or -1 for a missing file or when no device model was generated. Raises
ValueError for a configuration that differs from step 1's, a damaged data file, a
model_input that is no ONNX model, a model_input, its weight file (a model over 2 GB) or a
data file changed after step 1 (only the .quantization.cfg is for editing), an edited
configuration that breaks its rules (the message names the key; on qy0110, qy0110b, qy0120 and
qy0120b every layer takes int8 or int16, none float16) and a model the compiler refuses.)")
      .def(
          "optimize_onnx",
          [](VEXA& self, PathArg model, OptPathArg optimized_path, OptNameListArg passes_enable_arg,
             NamesArg inputs_for_dump) {
            const CallArgs call("optimize_onnx");
            // as_text() is justified by the call before it: with `listed` false and a type text
            // that does not allow None, only a str gets through, so the value is a text.
            const std::string m = onnx_model_path(call, model, false).as_text();
            const std::optional<std::string> out = call.opt_path(optimized_path, "optimized_path");
            // A list of str, or None for an empty optional. An empty list is a third case: the
            // optional then holds a vector without entries. A single str is refused, because
            // pybind11 does not read a str as a sequence of texts; "correct_ops" has to be given
            // as ["correct_ops"].
            const auto passes_enable =
                call.cast<std::optional<std::vector<std::string>>>(passes_enable_arg, "passes_enable");
            const Value dump = call.value(inputs_for_dump, "inputs_for_dump");
            py::ReleaseGil nogil;
            return self.optimize_onnx(m, out, passes_enable, dump);
          },
          pyb::arg("model"), pyb::arg("optimized_path"), pyb::arg("passes_enable") = pyb::none(),
          pyb::arg("inputs_for_dump") = pyb::none(),
          R"(Optimises an ONNX model whose quantization_annotation list fixes its quantisation and
compiles it into a device model (then export_vexa or init_runtime). Needs config first.

Parameters:
    model: the annotated .onnx file; its annotations name the scale, zero_point, min and max
        initializers and carry dtype, qtype, qcoeff ("1": the constant holds integer codes)
        and other keys as text.
    optimized_path: the optimised annotated model's path (written in check mode only); the
        device model goes to this path without its extension plus ".vexa". None or "":
        model with ".onnx" replaced by "_optimized.onnx".
    passes_enable: None (every rule may fire; the rules that fired are printed as such a
        list) or the list of rule keys to run ("correct_ops" runs the operator correction).
    inputs_for_dump: None or a list of .npy files, one per model input by input position,
        of the input's dtype and shape: the quantised model is simulated before and after
        the optimisation on them, the two compared, and the optimised run's tensors saved
        under ./dump_q/simulator.

Returns 0. Raises ValueError before config, for a bad argument or input file, an
optimized_path whose files would write over the model or land on a folder, a FIFO, a device
or a socket (nothing is written then; a link there is replaced, as export_vexa replaces
one), a model without usable annotations and a failed compile (no device model is then
written).)")
      .def(
          "release",
          [](VEXA& self) {
            // Releasing the engine waits for a call that runs on another thread, and that call may
            // need the interpreter to finish. Keeping the lock here could leave the two waiting
            // for each other.
            py::ReleaseGil nogil;
            self.release();
          },
          R"(Releases the board runtime, the simulator, the temporary files and the model state.

A call running on this engine in another thread (build, inference, accuracy_analysis, any
other) is waited for: release begins once it has returned, and never pulls the engine from
under it. Returns None. Raises ValueError only when called from a user operator's function
(or a signal handler) while a call of this engine runs, which it cannot wait for. The engine can be configured and loaded again
afterwards: config, or a load (with the configuration the last config call gave), starts it
anew (a temporary folder of its own, no device model, runtime or export of before), so that
the model loaded then builds, exports and runs as on a new engine.)")
      .def(
          "init_runtime",
          [](VEXA& self, OptTextArg target_arg, OptTextArg device_id_arg, BoolArg perf_debug_arg, BoolArg eval_mem_arg,
             BoolArg async_mode_arg, IntArg core_mask_arg, OptTextArg fallback_prior_device_arg, BoolArg dump_arg,
             TextArg dump_type_arg) {
            const CallArgs call("init_runtime");
            // These are words and not paths, yet a str takes the same UTF-8 check on its way
            // through cast(), so a bad one is reported as "The target '...' is no UTF-8 text".
            // None gives an empty optional; an empty str does not.
            const auto target = call.cast<std::optional<std::string>>(target_arg, "target");
            const auto device_id = call.cast<std::optional<std::string>>(device_id_arg, "device_id");
            const bool perf_debug = call.cast<bool>(perf_debug_arg, "perf_debug"),
                       eval_mem = call.cast<bool>(eval_mem_arg, "eval_mem"),
                       async_mode = call.cast<bool>(async_mode_arg, "async_mode");
            // The number goes to the engine as it is; which masks a chip takes is not known here.
            // The cast settles just that it is an integer that fits in 64 bits.
            const auto core_mask = call.cast<int64_t>(core_mask_arg, "core_mask");
            const auto fallback_prior_device =
                call.cast<std::optional<std::string>>(fallback_prior_device_arg, "fallback_prior_device");
            const bool dump = call.cast<bool>(dump_arg, "dump");
            // A plain string and no optional: None is refused with "dump_type takes str, not
            // NoneType!", though the other text arguments of this call accept it.
            const auto dump_type = call.cast<std::string>(dump_type_arg, "dump_type");
            py::ReleaseGil nogil;
            return self.init_runtime(target, device_id, perf_debug, eval_mem, async_mode, core_mask,
                                     fallback_prior_device, dump, dump_type);
          },
          pyb::arg("target") = pyb::none(), pyb::arg("device_id") = pyb::none(), pyb::arg("perf_debug") = false,
          pyb::arg("eval_mem") = false, pyb::arg("async_mode") = false, pyb::arg("core_mask") = 0,
          pyb::arg("fallback_prior_device") = pyb::none(), pyb::arg("dump") = false, pyb::arg("dump_type") = "int8",
          R"(Opens a runtime for the built device model: the host simulator or a board.

Parameters:
    target: None for the host simulator; else the board's chip, a target_platform name
        (the configured one).
    device_id: the board's serial when several are connected.
    perf_debug: the board collects per-layer times (for eval_perf).
    eval_mem: the board collects the memory profile; eval_memory needs it.
    async_mode: the board runs asynchronously.
    core_mask: NPU cores to use: 0 (the runtime chooses); on qz0300 (two cores) also 1,
        2, 3, on qz0400 (three cores) also 1, 2, 4, 3, 7; on both 65535 for all of them.
    fallback_prior_device: "cpu" or "gpu", where layers go that the NPU cannot run.
    dump: the board dumps every layer's tensors.
    dump_type: "float" dumps them as floats (files "..._float.npy"), any other value in the
        type the board holds each in: the codes of an int8 or int16 layer ("..._int8.npy",
        "..._int16.npy"), float16 for a float16 layer ("..._float16.npy"), float32 otherwise.

Returns 0 once the runtime is open, or -1 after a logged refusal (no device model built or
loaded, or the simulator asked to run a model loaded with load_vexa). Raises ValueError for
an unknown chip, a target other than the configured one, qz0100, a fallback_prior_device
other than cpu and gpu, a core_mask on the simulator or one the chip does not take, and
when the board's runtime does not open the model: a board of another chip
("VEXA init failed. error code: VEXA_ERR_TARGET_PLATFORM_UNMATCH: the model is built for
'qz0300', the board is a qz0400"; the virtual board is the chip VEXA_VIRTUAL_BOARD_CHIP
names, as the error then says; a board that names itself qz0400s is a qz0400), no board
reached, or its server not answering; the board's reason follows the error code. A refused
call leaves the engine as it was: the simulator or the board runtime opened before stays
in use.)")
      .def(
          "inference",
          [](VEXA& self, ArraysArg inputs, FormatArg data_format, FlagsArg inputs_pass_through, BoolArg get_frame_id)
              -> OutputsReturn { return {inference(self, inputs, data_format, inputs_pass_through, get_frame_id)}; },
          pyb::arg("inputs"), pyb::arg("data_format") = pyb::none(), pyb::arg("inputs_pass_through") = pyb::none(),
          pyb::arg("get_frame_id") = false,
          R"(Runs the model once on the open runtime (after init_runtime).

Parameters:
    inputs: one numpy.ndarray per model input (float32, float16, uint8, int8, uint16,
        int16, uint32, int32, int64 or bool; float64 is taken as float32, as float64 .npy
        files are elsewhere, a finite value beyond float32 as its largest). For an
        integer or bool input an array of another type is taken where the input's type
        holds each value exactly (3.0 for int64, 0 and 1 for bool), else refused. After
        build(expand_batch_size=N) each array holds N samples, or one, which is repeated N
        times (with a warning).
    data_format: layout of the arrays: "nhwc" (the default, with a warning the first three
        times), "nchw" or "undefined"; one name for all inputs or one per input. "nc1hwc2"
        (channel blocks) is refused, on the simulator and the board alike.
    inputs_pass_through: per input, 1 takes the array without the mean/std normalisation:
        it holds the values the model computes with, (x - mean) / std, in the type of the
        model's input (float32 for a picture input; inputs_meta names it), in the layout
        data_format names; the model quantises it as any input, on the simulator and on
        the board alike. The toolkit normalises per channel in float64 and rounds once,
        ((x.astype(numpy.float64) - mean) / std).astype(numpy.float32): an array computed
        so gives the outputs of the raw data bit for bit, where float32 arithmetic differs
        in the last bit of some values, which can change outputs.
    get_frame_id: on a board, also return the two frame ids after the outputs.

Returns the list of output arrays (float32 for float outputs; an integer or bool output in
its own type on the simulator, float32 on the board), or None after a logged refusal (no
runtime or a released engine, inputs None, an empty array or an entry that is no numpy.ndarray, an element type not listed
above, an unknown layout name, a data_format or inputs_pass_through list of another length
than inputs). Raises ValueError when the number of arrays differs from the number of model
inputs (an empty list included), for an array whose shape does not fit its input in the
given layout, data_format "nc1hwc2", an array whose value an integer or bool input's type
does not hold exactly, a passed-through array of another type than the model's input, a shape none
of the dynamic sets holds, a data_format or inputs_pass_through of another type, and a run
the board fails (its reason after the error code) or ends at its timeout.)")
      .def(
          "list_devices",
          [](VEXA& self) -> DevicesReturn {
            // Without arguments there is nothing to refuse, so this method makes no CallArgs. The
            // record is filled inside the block and read after it.
            DeviceLists d;
            {
              py::ReleaseGil nogil;
              d = self.list_devices();
            }
            // The two vectors of text become Python lists through pybind11/stl.h. That creates
            // Python objects, so it stands after the block in which the lock is released.
            return {pyb::make_tuple(d.adb, d.ntb)};
          },
          R"(Lists the boards connected to this host.

Returns (serials of the boards adb reaches, ids of the boards on the PCIe/USB link relay);
an adb that fails is logged and lists none. Raises nothing of its own.)")
      .def(
          "get_sdk_version",
          [](VEXA& self) {
            // Reading the versions asks the open board runtime, which may take a while. The result
            // is converted to Python after this guard has ended.
            py::ReleaseGil nogil;
            return self.get_sdk_version();
          },
          R"(Returns the API and driver versions of the open board runtime, as text.

Raises ValueError on the simulator, without an open runtime, and when the board's runtime
does not open the model.)")
      .def(
          "eval_perf",
          [](VEXA& self, BoolArg is_print_arg, BoolArg fix_freq_arg) {
            const CallArgs call("eval_perf");
            // Both flags are real bools for the engine, so numpy.bool_ values from a computed
            // condition work as well.
            const bool is_print = call.cast<bool>(is_print_arg, "is_print"),
                       fix_freq = call.cast<bool>(fix_freq_arg, "fix_freq");
            py::ReleaseGil nogil;
            return self.eval_perf(is_print, fix_freq);
          },
          pyb::arg("is_print") = true, pyb::arg("fix_freq") = true,
          R"(Runs the model once on the board and reports its speed (board runtime only).

Parameters:
    is_print: print the report.
    fix_freq: fix the CPU, NPU and DDR clocks first. This needs root on the board:
        without it every clock that cannot be set gives a warning (pass False there).

Returns the clock and performance report (per layer with init_runtime(perf_debug=True)),
or None after a logged refusal (a board of a chip the toolkit does not know). Raises
ValueError when the simulator is open, without an open runtime, when the board gives no
performance information, and when its run fails.)")
      .def(
          "eval_memory",
          [](VEXA& self, BoolArg is_print_arg) -> MemoryReturn {
            // is_print governs the printed report alone as far as the binding goes: the dict below
            // is built from the record whichever value it has.
            const bool is_print = CallArgs("eval_memory").cast<bool>(is_print_arg, "is_print");
            std::optional<MemoryRecord> mem;
            {
              py::ReleaseGil nogil;
              mem = self.eval_memory(is_print);
            }
            // An absent record stands for a refusal that the engine has logged, and it comes back
            // as None. It is not turned into a dict of zeros, which could pass for a measurement.
            if (!mem) return {pyb::none()};
            pyb::dict d;
            d["weight_memory"] = mem->weight_memory;
            d["internal_memory"] = mem->internal_memory;
            d["other_memory"] = mem->other_memory;
            d["total_memory"] = mem->total_memory;
            return {d};
          },
          pyb::arg("is_print") = true,
          R"(Reports the board's memory profile of the model (board runtime only).

Parameters:
    is_print: print the report.

Returns {'weight_memory', 'internal_memory', 'other_memory', 'total_memory'} in bytes, or
None after a logged refusal: the runtime was opened without init_runtime(eval_mem=True),
the board is of a chip the toolkit does not know, or it gave no memory detail. Raises
ValueError when the simulator is open, without an open runtime, and when the board's run
fails.)")
      .def(
          "accuracy_analysis",
          [](VEXA& self, InputsArg inputs, OptPathArg output_dir, OptTextArg target_arg, OptTextArg device_id_arg) {
            const CallArgs call("accuracy_analysis");
            // A list entry of a dtype that has no value form is refused here by raising, where
            // inference logs a line and returns None. A complex array as the first entry gives
            // "inputs takes list[str | numpy.ndarray], but inputs[0] is numpy.ndarray of dtype
            // complex128!".
            const Value in = call.value(inputs, "inputs");
            const std::optional<std::string> dir = call.opt_path(output_dir, "output_dir");
            const auto target = call.cast<std::optional<std::string>>(target_arg, "target");
            // The serial has to be given as a str. It is not converted from an int, since a serial
            // may begin with zeros or hold letters.
            const auto device_id = call.cast<std::optional<std::string>>(device_id_arg, "device_id");
            py::ReleaseGil nogil;
            return self.accuracy_analysis(in, dir, target, device_id);
          },
          pyb::arg("inputs"), pyb::arg("output_dir") = pyb::none(), pyb::arg("target") = pyb::none(),
          pyb::arg("device_id") = pyb::none(),
          R"(Compares the quantised model with the float model layer by layer (after build).

Parameters:
    inputs: one entry per model input: an array or the path of an image or .npy file.
        Arrays and .npy files are taken in the model's own layout (NCHW for a 4-D
        input), unlike inference, whose data_format defaults to "nhwc". With dynamic_input
        the entries' shapes choose the shape set: arrays or .npy files, no pictures.
    output_dir: the report's folder (made with its missing parents): "error_analysis.txt"
        (per layer the cosine and Euclidean errors, chained and layer by layer; a cell that
        holds no number says why: f_zero, f_nan or f_inf where the float model's tensor is
        all zeros or holds NaN or inf, q_zero, q_nan or q_inf where the quantised model's
        is so and the float one is not: a q_zero layer is computed as all zeros, as one that
        float16 flushes to zero, which inference's warning names),
        "map_name_to_file.txt" (each tensor's file stem: a name's control characters are
        shown escaped, a stem repeated or too long for a file name is made unique) and the
        per-tensor snapshots; needed with a target. With DUMP_Q=1 (or
        DEBUG_SAVE_DISTRIBUTE=1) it also receives distribution charts (JPEG).
    target: also compare with the board's own tensor dump on this chip.
    device_id: the board's serial when several are connected.

A graph output that Concats join from tensors of very different ranges (a detector's boxes
in pixels beside its class scores) gets a row per part, named <output> (part '<tensor>'),
each judged on its own; a model of several shape sets gets its outputs' rows of every other
set, named <output> at shape set <k>, measured on the inputs cut to the set's shapes. The report ends
with the lowest cosine of these judged rows (entire), naming its row.

A Ctrl-C stops it between its layers and within one (KeyboardInterrupt), the engine as
before the call: the report is not written then, the per-tensor files written so far stay.

Returns 0, or -1 after a logged refusal (no inputs, nothing built, a target without
output_dir, a quantised (QAT) model without a target, an unknown target). Raises ValueError
when the number of inputs differs from the number of model inputs, for an entry that is
neither an array nor a path, a file that cannot be read, a picture under dynamic_input, an
array or file whose shape does not fit its input in the model's own layout (an NHWC array
for an NCHW input) or any shape set, a target of qz0100, a board that does not run the
model, and a report folder that cannot be written.)")
      .def(
          "compare_outputs",
          [](VEXA& self, ArraysArg outputs, ArraysArg reference) -> FiguresReturn {
            const CallArgs call("compare_outputs");
            // Both lists are copied into values before the engine is asked. The caller may go on
            // using or overwriting the arrays from another thread while the comparison runs.
            const Value got = call.value(outputs, "outputs"), ref = call.value(reference, "reference");
            std::optional<std::vector<OutputFigure>> figures;
            {
              py::ReleaseGil nogil;
              figures = self.compare_outputs(got, ref);
            }
            // This distinguishes a logged refusal from a comparison without rows; the latter would
            // return an empty list.
            if (!figures) return {pyb::none()};
            pyb::list out;
            for (const OutputFigure& f : *figures) {
              pyb::dict d;
              d["output"] = f.output;
              // An empty name marks a whole output and is shown as None, so that Python code can
              // test it plainly. Both arms are wrapped as pyb::object because a conditional
              // expression needs one common type.
              d["part"] = f.part.empty() ? pyb::object(pyb::none()) : pyb::object(pyb::str(f.part));
              // The test is for presence, not for the number, so shape set 0 comes out as 0 and
              // only an absent set as None.
              d["shape_set"] = f.shape_set ? pyb::object(pyb::int_(*f.shape_set)) : pyb::object(pyb::none());
              d["cosine"] = f.cosine();
              out.append(d);
            }
            return {out};
          },
          pyb::arg("outputs"), pyb::arg("reference"),
          R"(Judges outputs of the built model against reference outputs for the same inputs, as
every accuracy figure of the toolkit does (after build).

Parameters:
    outputs: one array per model output, in the model's order (what inference returns).
    reference: the reference's outputs for the same inputs (the float model's, or the
        source framework's), in the same order and sizes.

Each output is judged on its own; an output that Concats join from tensors of very
different ranges (a detector's boxes in pixels beside its class scores, which one int8
range for the whole output leaves a few steps) is judged part by part. Returns a list of
{'output', 'part' (the first joined tensor of the part, None for a whole output),
'shape_set' (the one shape set whose output sizes the arrays have; None for a model of one
set, or where several sets give outputs of these sizes),
'cosine'}, one per output or part: the lowest is the model's figure. Two zero vectors have
cosine 1, a zero vector and another 0, values that are not finite -1. Returns None after a
logged refusal (nothing built). Raises ValueError for another number of arrays than model
outputs, an entry that is no array, and an output whose size differs from its
reference's.)")
      .def_property_readonly(
          "inputs_meta",
          [](const VEXA& self) -> InputsMetaReturn {
            // The description is copied into a Value under the engine's lock and turned into
            // Python objects after read_engine has returned. That order matters: inside the
            // callback the interpreter's lock is not held, so no Python object may be made there.
            return {to_python(
                py::read_engine(self, "inputs_meta", [](const VEXABase& e) { return Value(e.inputs_meta); }))};
          },
          "The description of the model boundary: per input and output tensor its index, shape, layout, element "
          "type and normalisation.")
      .def_property_readonly(
          "input_feed",
          [](const VEXA& self) -> FeedReturn {
            // The callback returns by value, so `f` is a copy and stays valid if another thread
            // releases the engine before the next line reads it. For large inputs each access of
            // the property therefore copies the arrays.
            const auto f = py::read_engine(self, "input_feed", [](const VEXABase& e) { return e.input_feed; });
            return {f ? to_python(to_value(*f)) : pyb::object(pyb::none())};
          },
          "The load check's inputs by input name (with verbose='debug'), or None.")
      .def_property_readonly(
          "ori_outputs",
          [](const VEXA& self) -> OutputsReturn {
            // Handled like input_feed, with the copy made under the engine's lock. The Python
            // result is made anew at each access, so reading the property twice gives two separate
            // lists.
            const auto o = py::read_engine(self, "ori_outputs", [](const VEXABase& e) { return e.ori_outputs; });
            return {o ? to_python(to_value(*o)) : pyb::object(pyb::none())};
          },
          "The load check's reference outputs: the source framework's (with verbose='debug'), or None.")
      .def_property_readonly(
          "npu_target",
          [](const VEXA& self) -> TargetReturn {
            // The target is copied out as an optional and turned into its text afterwards. The
            // chip's generation may be absent, and the property then gives None without raising.
            const auto t = py::read_engine(self, "npu_target", [](const VEXABase& e) { return e.npu_target; });
            return {t ? pyb::object(pyb::str(std::string(enum_text(*t)))) : pyb::object(pyb::none())};
          },
          "The NPU generation of the configured chip (lite, v2, t3, t4, f2, w1, w2), or None.");
}

}  // namespace vexa
