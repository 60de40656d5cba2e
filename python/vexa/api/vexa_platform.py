"""Board connection: chips and NPU generations, host identity, packaged tools and boards."""

from vexa._vexa import _platform as _p

ROOT_DIR = _p.root_dir()
support_soc_npu_target = _p.support_soc_npu_target()
os_platform = _p.os_platform()
platform_machine = _p.platform_machine()

get_soc_from_npu_target = _p.get_soc_from_npu_target
parse_target_platform = _p.parse_target_platform
get_host_os_platform = _p.get_host_os_platform
get_vexa_lib_path = _p.get_vexa_lib_path
get_res_path = _p.get_res_path
get_adb_path = _p.get_adb_path
get_nlr_path = _p.get_nlr_path
get_vexa_crypt_tool_path = _p.get_vexa_crypt_tool_path
get_adb_devices = _p.get_adb_devices
get_ntb_devices = _p.get_ntb_devices
get_board_info = _p.get_board_info
