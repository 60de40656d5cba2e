"""The board connection module from Python, against the package's stand-in adb and relay."""

import os

import pytest

import vexa
from vexa.api import vexa_platform as vp

LINUX_X86 = vp.os_platform == "Linux_x64" and vp.platform_machine == "x86_64"
PACKAGED_ADB = os.path.join(vp.ROOT_DIR, "3rdparty", "platform-tools", "adb", "linux-x86_64", "adb")


@pytest.fixture
def virtual_board(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path / "board"


def test_package_root_and_chip_table():
    assert vp.ROOT_DIR == os.path.dirname(os.path.abspath(vexa.__file__))
    assert list(vp.support_soc_npu_target)[:3] == ["qz0220", "qz0230", "qz0400"]
    assert vp.get_soc_from_npu_target("lite") == ["qz0220", "qz0230"]
    assert vp.get_soc_from_npu_target("lite", ret_str=True) == "qz0220/qz0230"
    assert vp.parse_target_platform("vendor,qz0400s") == "qz0400"
    assert vp.parse_target_platform(None) is None
    assert "get_board_info" in vp.get_board_info.__doc__ and "chip" in vp.get_board_info.__doc__


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_virtual_board_through_the_stand_ins(virtual_board, monkeypatch):
    assert vp.get_ntb_devices() == []
    assert vp.get_board_info(PACKAGED_ADB) == {"target_platform": "qz0400", "os_type": "Linux", "aarch": "aarch64"}
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0230")
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_OS", "Android")
    info = vp.get_board_info(adb_path=PACKAGED_ADB, device_id="vexa-virtual-board")
    assert (info["target_platform"], info["os_type"]) == ("qz0230", "Android")
    with pytest.raises(ValueError, match="Invalid device_id"):
        vp.get_board_info(PACKAGED_ADB, "-x")
    if not os.path.exists("/usr/bin/adb"):  # an installed adb would take precedence
        assert vp.get_adb_path() == PACKAGED_ADB
        assert vp.get_adb_devices() == ["vexa-virtual-board"]
