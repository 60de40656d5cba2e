"""What user operators registered with VEXA.reg_plugin_op use: the attribute reader for the
nodes their functions receive."""

from vexa._vexa import _plugin_op as _p

Node = _p.Node
get_node_attr = _p.get_node_attr

__all__ = ["get_node_attr", "Node"]
