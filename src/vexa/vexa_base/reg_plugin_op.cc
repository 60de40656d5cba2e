// Registration of a user operator type in the process-wide custom operator registry.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "vexa/op_extensions/op_extensions.h"
#include "vexa/op_extensions/plugin_op.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

// Filled with the op_type when the name is reserved but no user registered it. The '{}' is the
// only placeholder, so any brace added to this text must be doubled for fmt.
constexpr std::string_view kReservedWarning =
    "The op_type = '{}' is invalid, Ignore this call!\n"
    "                 If you only need to overwrite the runtime implementation of the existing ONNX OP,\n"
    "                 Please directly call the runtime interface to implement it.";

// A type a user registered before, on this engine or another one of the process.
constexpr std::string_view kRegisteredWarning =
    "The op_type = '{}' is registered already, Ignore this call!\n"
    "                 Its first registration serves every engine of this process until it ends.";

// Logged as it stands, without fmt, so braces added to the sample class would need no doubling.
constexpr std::string_view kInvalidObject =
    "The 'plugin_op' parameter of vexa.reg_plugin_op is incorrect, needs to be a class similar to the following "
    "cases:\n"
    "    import numpy as np\n"
    "    from vexa.api.plugin_op import get_node_attr\n"
    "    class cstSoftmax:\n"
    "        op_type = 'cstSoftmax'\n"
    "        def shape_infer(self, node, in_shapes, in_dtypes):\n"
    "            out_shapes = in_shapes.copy()\n"
    "            out_dtypes = in_dtypes.copy()\n"
    "            return out_shapes, out_dtypes\n"
    "        def compute(self, node, inputs):\n"
    "            x = inputs[0]\n"
    "            axis = get_node_attr(node, 'axis')\n"
    "            x_max = np.max(x, axis=axis, keepdims=True)\n"
    "            tmp = np.exp(x - x_max)\n"
    "            s = np.sum(tmp, axis=axis, keepdims=True)\n"
    "            outputs = [tmp / s]\n"
    "            return outputs\n"
    "  The applicable situations:\n"
    "    User needs to customize a new OP, which is not among the standard ONNX operators.\n"
    "    The op_type of this new OP is recommended to start with 'cst', and the 'shape_infer'\n"
    "    and 'compute' functions need to be implemented.\n";

}  // namespace

// Ignored and successful registrations both return 0, so the return value does not tell a caller
// whether the operator was taken; only the logged warning does.
int VEXABase::reg_plugin_op(std::shared_ptr<PluginOp> op) {
  return error_catch([&]() -> int {
    TraceScope scope;
    // A null op is read as an empty type name, which lets the check for an invalid object below
    // handle both cases.
    const std::string op_type = op ? op->op_type() : std::string();
    scope.value("op_type", op_type);
    // An empty name skips this test and falls through to the message that explains the expected
    // class.
    if (!op_type.empty() && reserved_op_type(op_type)) {
      VEXALog::w(is_user_op(op_type) ? fmt::format(kRegisteredWarning, op_type)
                                     : fmt::format(kReservedWarning, op_type));
      return 0;
    }
    // The order of the two tests matters: a null op has an empty op_type, so op->well_formed() is
    // evaluated only when op points to an object.
    if (op_type.empty() || !op->well_formed()) VEXALog::e(kInvalidObject);
    if (std::find(plugin_op.begin(), plugin_op.end(), op_type) != plugin_op.end())
      fail(logged, "Custom OP '{}' has already registered, please do not register again!", op_type);
    // The registry decides under its lock: a type another thread registered since the check
    // above is registered already, as it would be found one call after the other.
    if (!register_op_extension(op_type, plugin_op_extension(op))) {
      // Losing the race against another thread ends like the early check above: a warning, 0, and
      // no entry in plugin_op.
      VEXALog::w(fmt::format(kRegisteredWarning, op_type));
      return 0;
    }
    // Added only after the registry accepted the type, so a refused call leaves this engine's own
    // list unchanged.
    plugin_op.push_back(op_type);
    return 0;
  });
}

}  // namespace vexa
