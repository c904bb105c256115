"""What the host must not let in from outside: libraries from the current folder, texts cut at a
NUL, modules that change with the current folder, and what the installed package holds."""

import os
import struct
import subprocess
import sys

import pytest

import yx

PKG_DIR = os.path.dirname(os.path.abspath(yx.__file__))
BUILD_DIR = os.path.dirname(os.path.dirname(PKG_DIR))
IS_BUILD_TREE = os.path.isfile(os.path.join(BUILD_DIR, "CMakeCache.txt"))

DT_RPATH, DT_RUNPATH = 15, 29


def search_paths(path):
    """The DT_RPATH and DT_RUNPATH strings of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        elf = f.read()
    assert elf[:6] == b"\x7fELF\x02\x01", f"{path} is not a 64-bit little-endian ELF file"
    (shoff,) = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    found = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 6:  # SHT_DYNAMIC
            continue
        strtab = sections[link][4]
        for pos in range(offset, offset + size, entsize):
            tag, value = struct.unpack_from("<qQ", elf, pos)
            if tag in (DT_RPATH, DT_RUNPATH):
                end = elf.index(b"\0", strtab + value)
                found.append(elf[strtab + value : end].decode())
    return found


def shared_objects(folder):
    return sorted(
        os.path.join(root, name)
        for root, _, names in os.walk(folder)
        for name in names
        if name.endswith(".so")
    )


def assert_search_paths_are_fixed(folder):
    libraries = shared_objects(folder)
    assert any(os.path.basename(p) == "libyx.so" for p in libraries)
    for lib in libraries:
        for rpath in search_paths(lib):
            for entry in rpath.split(":"):
                assert entry.startswith(("$ORIGIN", "/")), (
                    f"{os.path.relpath(lib, folder)}: search path {rpath!r} has entry {entry!r}"
                )


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The package as `cmake --install` lays it out from the build tree yx comes from."""
    if not IS_BUILD_TREE:
        pytest.skip("yx is not imported from a build tree")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(
        ["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return prefix / "yx"


def test_libraries_search_no_relative_folder():
    assert_search_paths_are_fixed(PKG_DIR)


def test_installed_libraries_search_no_relative_folder(installed):
    assert_search_paths_are_fixed(installed)


def test_installed_package_holds_the_modules_but_not_the_test_module(installed):
    modules = sorted(os.listdir(installed / "modules"))
    assert modules == ["proxima.so", "rollmid.so"]
    assert (installed / "__init__.py").is_file()


def test_a_library_in_the_current_folder_is_not_loaded(tmp_path):
    # A file under a name the package's libraries need: loading it would fail the import.
    for name in ["libtbb.so.12", "libopenblas.so.0", "libyx.so", "libqrfl.so", "libblas.so.3"]:
        (tmp_path / name).write_bytes(b"not a library")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PKG_DIR))
    code = (
        "import numpy as np, yx; x = np.arange(4.0).reshape(2, 2);"
        "print(yx.proxima(x, x, 'cos').shape, yx.rollmid(np.arange(5.0), 3)[2])"
    )
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(2, 2) 2.0"


# ---- texts with a NUL ---------------------------------------------------------------------


def test_a_text_holding_a_nul_is_no_c_string():
    # The test module gives what yxGetString (buffer of 10) and yxArrayToString made of the text.
    assert yx.call("yxtest", "string", "ab\0cd", 10, nargout=2) == ("", "")
    assert yx.call("yxtest", "string", "abcd", 10, nargout=2) == ("abcd", "abcd")


def test_module_words_holding_a_nul_are_no_words():
    import numpy as np

    x = np.array([[5.0, 1, 4, 2, 3]])
    plain, padded = yx.call("rollmid", x, 3.0)[0], yx.call("rollmid", x, 3.0, "zeropad")[0]
    assert not np.array_equal(plain, padded)
    assert np.array_equal(yx.call("rollmid", x, 3.0, "zeropad\0junk")[0], plain)
    X = np.asfortranarray([[0.0, 3.0], [0.0, 4.0]])
    assert np.array_equal(yx.call("proxima", X, X, "euc", None, None, None)[0], [[0, 5], [5, 0]])
    # An unknown code computes nothing.
    assert np.array_equal(yx.call("proxima", X, X, "euc\0", None, None, None)[0], np.zeros((2, 2)))


@pytest.mark.parametrize(
    "use",
    [
        lambda: yx.call("evil\0/", 1),
        lambda: yx.call("yxtest\0", "echo", 1),
        lambda: yx.find_module("yxtest\0"),
        lambda: yx._yx.add_module_folder("/tmp\0/x"),
    ],
)
def test_module_names_and_folders_holding_a_nul_are_refused(use):
    with pytest.raises(ValueError, match="embedded null character"):
        use()


# ---- module search ------------------------------------------------------------------------

SEARCH_SCRIPT = """
import os, sys, numpy as np, yx
first = yx.module_search_path()
print(first[1:])
os.environ["YX_PATH"] = "/elsewhere"
os.chdir(sys.argv[1])
assert yx.module_search_path() == first
print(yx.find_module("m"))
print(yx.call("m", "echo", 7.0)[0].item())
print(yx.call("./rel/m.so", np.array([[3.0, 1, 2]]), 3.0)[0].tolist())
"""


def test_search_folders_and_loaded_modules_do_not_follow_the_current_folder(tmp_path):
    import shutil

    one, two = tmp_path / "one", tmp_path / "two"
    for folder, module in [(one, "yxtest"), (two, "rollmid")]:
        (folder / "rel").mkdir(parents=True)
        shutil.copy(yx.find_module(module), folder / "rel" / "m.so")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PKG_DIR), YX_PATH="rel::/nowhere/")
    done = subprocess.run(
        [sys.executable, "-c", SEARCH_SCRIPT, str(two)],
        cwd=one,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # Read once, relative entries made absolute then; an empty entry is no folder.
    assert lines[0] == repr([str(one / "rel"), "/nowhere/"])
    assert lines[1:] == [str(one / "rel" / "m.so"), "7.0", "[[2.0, 2.0, 1.5]]"]


# ---- Ctrl-C in a forked child -------------------------------------------------------------

FORK_SCRIPT = """
import os, signal, threading, yx
signal.signal(signal.SIGINT, signal.default_int_handler)  # not SIG_IGN from a background shell
yx.call("yxtest", "echo", 1.0)  # the parent's interrupt watch is set up before the fork
pid = os.fork()
if pid == 0:
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        yx.call("yxtest", "spin", 300000)
        os._exit(1)
    except KeyboardInterrupt:
        os._exit(0 if yx.call("yxtest", "spun")[0][0][1] < 300000 else 2)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_ctrl_c_stops_a_call_in_a_forked_child():
    # The child has none of the parent's threads, the interrupt watcher's among them.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PKG_DIR))
    done = subprocess.run(
        [sys.executable, "-c", FORK_SCRIPT], env=env, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0"
