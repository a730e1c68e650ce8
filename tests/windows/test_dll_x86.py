"""The real 32-bit Quibrel1.dll: its export table read from the file, and its
routines executed on an emulated CPU with the 32-bit host argument layout."""
import ctypes
import re
import struct
import subprocess

import pefile
import pytest

NAMES = ["CopieDonnees", "DisposePtr", "InitRan3", "Melange", "MemError", "MoyenneSerie", "MyNewHandle",
         "NewPtrClear", "Ran3", "StatistiqueTest"]
ARG_BYTES = {"CopieDonnees": 16, "DisposePtr": 4, "InitRan3": 4, "Melange": 16, "MemError": 0, "MoyenneSerie": 16,
             "MyNewHandle": 4, "NewPtrClear": 4, "Ran3": 4, "StatistiqueTest": 24}


def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def test_export_table(dll_path):
    pe = pefile.PE(str(dll_path))
    assert pe.FILE_HEADER.Machine == 0x14C, "a 32-bit x86 image"
    exports = pe.DIRECTORY_ENTRY_EXPORT
    assert pe.get_string_at_rva(exports.struct.Name) == b"Quibrel1.DLL"
    assert exports.struct.Base == 1
    assert [(s.ordinal, s.name.decode()) for s in exports.symbols] == list(enumerate(NAMES, 1))
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported == {"kernel32.dll", "msvcrt.dll"}, "only system DLLs"


def test_each_routine_removes_its_arguments_with_ret_n(dll_path):
    pe = pefile.PE(str(dll_path))
    base = pe.OPTIONAL_HEADER.ImageBase
    text = subprocess.run(["objdump", "-d", str(dll_path)], capture_output=True, text=True, check=True).stdout
    functions = re.split(r"\n(?=[0-9a-f]{8} <)", text)
    by_address = {int(f[:8], 16): f for f in functions if re.match(r"[0-9a-f]{8} <", f)}
    for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        body = by_address[base + sym.address]
        rets = re.findall(r"\tret\s*(\$0x[0-9a-f]+)?", body)
        expected = f"$0x{ARG_BYTES[sym.name.decode()]:x}" if ARG_BYTES[sym.name.decode()] else ""
        assert rets and all(r == expected for r in rets), (sym.name, rets)


def test_every_routine_is_the_same_by_name_and_by_ordinal(dll):
    for ordinal, name in enumerate(NAMES, 1):
        assert dll.ordinals[ordinal] == dll.exports[name]
    assert dll.call("MyNewHandle", [100], by_ordinal=7) == 0


def _pointer(dll, values, kind):
    """A host array in the emulator's memory, or the null pointer for None."""
    if values is None:
        return 0
    return dll.doubles(values) if kind == "double" else dll.int32s(values)


def _is_nan(bits):
    return (bits >> 52) & 0x7FF == 0x7FF and bits & ((1 << 52) - 1)


def test_published_means_and_statistics(dll, published):
    dll.reset_data()
    for c in published["means"]:
        args = [_pointer(dll, c["data"], "double"), _pointer(dll, c["permutation"], "int"), c["count"], c["first"]]
        got = dll.call("MoyenneSerie", args, "double")
        expected = c["expected"]
        assert _is_nan(got) if expected != expected else got == dbits(expected), (c["name"], hex(got))
    for c in published["statistics"]:
        args = [_pointer(dll, c["data1"], "double"), _pointer(dll, c["data2"], "double"),
                _pointer(dll, c["permutation"], "int"), c["n1"], c["n2"], c["testT"]]
        got = dll.call("StatistiqueTest", args, "double")
        expected = c["expected"]
        assert _is_nan(got) if expected != expected else got == dbits(expected), (c["name"], hex(got))


def test_generator_published_stream_and_edge_seeds(dll, native, published):
    dll.reset_data()
    stream = published["generator"]["stream"]
    seed = dll.int32s([stream["seed"]])
    assert [dll.call("Ran3", [seed], "float") for _ in stream["deviates"]] == stream["deviates"]
    assert dll.read_int32s(seed, 1) == [stream["seed_after"]]
    for c in published["generator"]["init_skips"]["cases"]:
        dll.call("InitRan3", [c["count"]])
        keys, perm = dll.doubles([0.0]), dll.int32s([0])
        dll.call("Melange", [dll.int32s([keys]), dll.int32s([perm]), 1, 0])
        assert fbits(dll.read_doubles(keys, 1)[0]) == stream["deviates"][c["consumed"]], c
    for c in published["generator"]["first_deviates"]["cases"]:
        dll.uc.mem_write(seed, struct.pack("<i", c["seed"]))
        assert dll.call("Ran3", [seed], "float") == c["deviate"], c
    for start in (-1, -2, -1618033, -5618033, -20000000, -16777217, -2147483648):
        dll.uc.mem_write(seed, struct.pack("<i", start))
        mine = ctypes.c_int32(start)
        for i in range(150):
            assert dll.call("Ran3", [seed], "float") == fbits(native.Ran3(ctypes.byref(mine))), (start, i)


def test_published_shuffles(dll, published):
    dll.reset_data()
    for c in published["shuffles"]["cases"]:
        n = c["n1"] + c["n2"]
        keys, perm = dll.doubles([0.0] * n), dll.int32s(range(n))
        cles, permutation = dll.int32s([keys]), dll.int32s([perm])
        dll.call("InitRan3", [c["stream"]])
        dll.call("Melange", [cles, permutation, c["n1"], c["n2"]])
        assert dll.read_int32s(perm, n) == c["first"], c["stream"]
        dll.call("Melange", [cles, permutation, c["n1"], c["n2"]])
        assert dll.read_int32s(perm, n) == c["second"], c["stream"]
        if c["second_keys"]:
            assert [fbits(k) for k in dll.read_doubles(keys, n)] == c["second_keys"], c["stream"]


def test_shuffles_at_2001_with_ties_match_the_reference_model(dll, reference):
    n = 2001
    model = reference.ref_new()
    ties = 0
    for stream in (0, 7):
        dll.reset_data()
        keys, perm = dll.doubles([0.0] * n), dll.int32s(range(n))
        keys_ref, perm_ref = (ctypes.c_double * n)(), (ctypes.c_int32 * n)(*range(n))
        cles, permutation = dll.int32s([keys]), dll.int32s([perm])
        dll.call("InitRan3", [stream])
        reference.ref_init(model, stream)
        for round_ in range(6):
            dll.call("Melange", [cles, permutation, 700, n - 700])
            reference.ref_shuffle(model, keys_ref, perm_ref, 700, n - 700)
            assert dll.read_int32s(perm, n) == list(perm_ref), (stream, round_)
            mine = dll.read_double_bits(keys, n)
            assert mine == [dbits(k) for k in keys_ref], (stream, round_)
            ties += len(set(mine)) < n
    reference.ref_free(model)
    assert ties >= 1, "the fixture must include shuffles with tied keys"


def test_statistics_over_shuffled_data_match_the_native_build(dll, native):
    dll.reset_data()
    n = 2001
    values = [((i * 7919) % 1000 - 400) * 10.0 ** ((i % 15) - 3) for i in range(n)]
    order = list(range(n))
    for step in range(1, 6):
        order = order[step:] + order[:step]
        order[::step + 1] = reversed(order[::step + 1])
        data, perm = dll.doubles(values), dll.int32s(order)
        c_data, c_perm = (ctypes.c_double * n)(*values), (ctypes.c_int32 * n)(*order)
        for n1 in (1, 500, 2000):
            for testT in (0, 1):
                got = dll.call("StatistiqueTest", [data, 0, perm, n1, n - n1, testT], "double")
                assert got == dbits(native.StatistiqueTest(c_data, None, c_perm, n1, n - n1, testT))
                got = dll.call("StatistiqueTest", [data, data + 8 * n1, 0, n1, n - n1, testT], "double")
                want = native.StatistiqueTest(c_data, ctypes.addressof(c_data) + 8 * n1, None, n1, n - n1, testT)
                assert got == dbits(want)
            got = dll.call("MoyenneSerie", [data, perm, n - n1, n1], "double")
            assert got == dbits(native.MoyenneSerie(c_data, c_perm, n - n1, n1))


def test_memory_services_on_the_process_heap(dll):
    dll.reset_data()
    dll.heap_calls.clear()
    block = dll.call("NewPtrClear", [16])
    assert block and dll.read_bytes(block, 16) == b"\0" * 16
    assert dll.heap_calls == [("HeapAlloc", 8, 16)], "HEAP_ZERO_MEMORY and no other flag"
    dll.call("DisposePtr", [block])
    assert dll.heap_calls[-1] == ("HeapFree", 0, block)
    dll.heap_calls.clear()
    dll.call("DisposePtr", [0])
    assert dll.heap_calls == [], "a null pointer is not handed to HeapFree"
    assert dll.call("NewPtrClear", [-1]) == 0
    assert dll.heap_calls == [], "a negative size never reaches HeapAlloc"
    assert dll.call("MyNewHandle", [100]) == 0 and dll.call("MyNewHandle", [0]) == 0
    dll.last_error = 0x00012345
    assert dll.call("MemError", [], "ax") == 0x2345

    nan_payload, y = 0x7FF4000000ABCDEF, [10.0, -0.0]
    x = dll.alloc(24)
    dll.uc.mem_write(x, struct.pack("<dQd", 1.0, nan_payload, 3.0))
    both = dll.call("CopieDonnees", [x, dll.doubles(y), 3, 2])
    assert dll.read_double_bits(both, 5) == [dbits(1.0), nan_payload, dbits(3.0), dbits(10.0), dbits(-0.0)]
    assert dll.heap_calls[-1] == ("HeapAlloc", 8, 40)
