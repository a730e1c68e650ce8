"""Runs the real 32-bit Quibrel1.dll on an emulated x86 CPU, as a 32-bit host
would call it.

The image is mapped at its preferred base, and its entry point is never run
(a host's loader would run only the C runtime's start-up there). Its imports
are bound to stand-ins: the process heap (zero-filling, recording the flags it
is given) and the thread error code; a call to any other import — the C
runtime included — fails the test, so the routines are shown to need nothing
else. Each call lays out a real frame: the
arguments pushed in declaration order, then the return address. After the
call the stack pointer must sit exactly above the removed arguments, and the
x87 stack must hold exactly the one result for double and single returns.
"""
import struct

import pefile
from unicorn import UC_ARCH_X86, UC_HOOK_CODE, UC_MODE_32, Uc, UcError
from unicorn import x86_const as X

STUBS = 0x0F000000
STACK_BASE, STACK_SIZE = 0x0E000000, 0x00100000
HEAP_BASE, HEAP_SIZE = 0x20000000, 0x01000000
DATA_BASE, DATA_SIZE = 0x30000000, 0x00400000
RETURN_MAGIC = STUBS + 0xFFF0
HEAP_HANDLE = 0x00ABC000

# KERNEL32 is stdcall: bytes of arguments the stand-in removes.
STDCALL_ARGS = {"GetProcessHeap": 0, "HeapAlloc": 12, "HeapFree": 12, "GetLastError": 0, "SetLastError": 4}


class EmulationError(AssertionError):
    pass


class X86Dll:
    def __init__(self, path):
        pe = pefile.PE(path)
        self.pe = pe
        self.uc = uc = Uc(UC_ARCH_X86, UC_MODE_32)
        base = pe.OPTIONAL_HEADER.ImageBase
        size = (pe.OPTIONAL_HEADER.SizeOfImage + 0xFFF) & ~0xFFF
        uc.mem_map(base, size)
        uc.mem_write(base, pe.get_memory_mapped_image()[:size])
        for start, length in ((STUBS, 0x10000), (STACK_BASE, STACK_SIZE), (HEAP_BASE, HEAP_SIZE),
                              (DATA_BASE, DATA_SIZE)):
            uc.mem_map(start, length)
        self.exports = {}
        self.ordinals = {}
        for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            self.exports[sym.name.decode()] = base + sym.address
            self.ordinals[sym.ordinal] = base + sym.address
        self.last_error = 0
        self.heap_next = HEAP_BASE
        self.heap_calls = []  # (function, flags, size or pointer)
        self.data_end = DATA_BASE + DATA_SIZE
        self.data_next = DATA_BASE
        self.imports = {}
        stub = STUBS
        for entry in pe.DIRECTORY_ENTRY_IMPORT:
            for imp in entry.imports:
                name = imp.name.decode()
                pops = STDCALL_ARGS.get(name, 0)
                code = b"\xc3" if pops == 0 else b"\xc2" + struct.pack("<H", pops)
                uc.mem_write(stub, code)
                uc.mem_write(imp.address, struct.pack("<I", stub))
                self.imports[stub] = name
                stub += 16
        uc.hook_add(UC_HOOK_CODE, self._on_stub, begin=STUBS, end=STUBS + 0xFFFF)

    # -- the host's data -------------------------------------------------
    def alloc(self, nbytes):
        addr = self.data_next
        self.data_next += (nbytes + 15) & ~15
        if self.data_next > self.data_end:
            raise EmulationError("harness data area exhausted")
        self.uc.mem_write(addr, b"\0" * max(nbytes, 1))
        return addr

    def reset_data(self):
        self.data_next = DATA_BASE

    def doubles(self, values):
        addr = self.alloc(8 * len(values))
        self.uc.mem_write(addr, struct.pack(f"<{len(values)}d", *values))
        return addr

    def int32s(self, values):
        addr = self.alloc(4 * len(values))
        self.uc.mem_write(addr, struct.pack(f"<{len(values)}i", *values))
        return addr

    def read_doubles(self, addr, n):
        return list(struct.unpack(f"<{n}d", self.uc.mem_read(addr, 8 * n)))

    def read_double_bits(self, addr, n):
        return list(struct.unpack(f"<{n}Q", self.uc.mem_read(addr, 8 * n)))

    def read_int32s(self, addr, n):
        return list(struct.unpack(f"<{n}i", self.uc.mem_read(addr, 4 * n)))

    def read_bytes(self, addr, n):
        return bytes(self.uc.mem_read(addr, n))

    # -- imports -----------------------------------------------------------
    def _arg(self, i):
        esp = self.uc.reg_read(X.UC_X86_REG_ESP)
        return struct.unpack("<I", self.uc.mem_read(esp + 4 + 4 * i, 4))[0]

    def _on_stub(self, uc, address, size, _):
        if address == RETURN_MAGIC:
            return
        name = self.imports.get(address)
        result = 0
        if name == "GetProcessHeap":
            result = HEAP_HANDLE
        elif name == "HeapAlloc":
            heap, flags, nbytes = self._arg(0), self._arg(1), self._arg(2)
            self.heap_calls.append(("HeapAlloc", flags, nbytes))
            if heap != HEAP_HANDLE:
                raise EmulationError("HeapAlloc on a foreign heap")
            if nbytes >= 0x80000000 or self.heap_next + nbytes > HEAP_BASE + HEAP_SIZE:
                self.last_error = 8  # ERROR_NOT_ENOUGH_MEMORY
                result = 0
            else:
                result = self.heap_next
                uc.mem_write(result, b"\0" * nbytes)  # HEAP_ZERO_MEMORY
                self.heap_next += (nbytes + 15) & ~15
        elif name == "HeapFree":
            self.heap_calls.append(("HeapFree", self._arg(1), self._arg(2)))
            result = 1
        elif name == "GetLastError":
            result = self.last_error
        elif name == "SetLastError":
            self.last_error = self._arg(0)
        else:
            raise EmulationError(f"the DLL called the unexpected import {name}")
        uc.reg_write(X.UC_X86_REG_EAX, result & 0xFFFFFFFF)

    # -- calls -------------------------------------------------------------
    def call(self, name, args, result="eax", by_ordinal=None):
        """Calls an export with args (32-bit slots, declaration order)."""
        uc = self.uc
        target = self.ordinals[by_ordinal] if by_ordinal else self.exports[name]
        top = STACK_BASE + STACK_SIZE - 0x1000
        sp = top
        for value in args:  # first declared argument pushed first: farthest from the return address
            sp -= 4
            uc.mem_write(sp, struct.pack("<I", value & 0xFFFFFFFF))
        sp -= 4
        uc.mem_write(sp, struct.pack("<I", RETURN_MAGIC))
        uc.reg_write(X.UC_X86_REG_ESP, sp)
        uc.reg_write(X.UC_X86_REG_EBP, 0xDEADBEEF)
        uc.reg_write(X.UC_X86_REG_FPCW, 0x037F)  # the default: extended precision, all masked
        uc.reg_write(X.UC_X86_REG_FPTAG, 0xFFFF)
        uc.reg_write(X.UC_X86_REG_FPSW, 0)
        try:
            uc.emu_start(target, RETURN_MAGIC, count=200_000_000)
        except UcError as e:
            raise EmulationError(f"{name}: emulation stopped: {e} at {uc.reg_read(X.UC_X86_REG_EIP):#x}")
        if uc.reg_read(X.UC_X86_REG_EIP) != RETURN_MAGIC:
            raise EmulationError(f"{name}: did not return")
        esp = uc.reg_read(X.UC_X86_REG_ESP)
        if esp != top:
            raise EmulationError(f"{name}: the callee removed {esp - sp - 4} bytes of arguments; "
                                 f"exactly {4 * len(args)} expected")
        fp_top = (uc.reg_read(X.UC_X86_REG_FPSW) >> 11) & 7
        pushed = (0 - fp_top) & 7
        if result in ("double", "float"):
            if pushed != 1:
                raise EmulationError(f"{name}: x87 stack holds {pushed} values after return, expected the result")
            mantissa, exponent = uc.reg_read(getattr(X, f"UC_X86_REG_FP{fp_top}"))
            bits = _extended_to_double_bits(mantissa, exponent)
            if result == "double":
                return bits
            return struct.unpack("<I", struct.pack("<f", struct.unpack("<d", struct.pack("<Q", bits))[0]))[0]
        if pushed != 0:
            raise EmulationError(f"{name}: x87 stack unbalanced ({pushed} values left)")
        eax = uc.reg_read(X.UC_X86_REG_EAX)
        return eax & 0xFFFF if result == "ax" else eax


def _extended_to_double_bits(mantissa, exponent):
    """The double whose value an x87 register holds (exact for values loaded from doubles or singles)."""
    sign = (exponent >> 15) & 1
    e = exponent & 0x7FFF
    if e == 0x7FFF:  # infinity or NaN: keep the payload's top bits
        return (sign << 63) | (0x7FF << 52) | ((mantissa >> 11) & ((1 << 52) - 1))
    if mantissa == 0:
        return sign << 63
    import math
    value = math.ldexp(mantissa >> 11, e - 16383 - 52) if (mantissa & 0x7FF) == 0 else math.ldexp(mantissa, e - 16383 - 63)
    return struct.unpack("<Q", struct.pack("<d", -value if sign else value))[0]
