#!/usr/bin/python3
"""Times numpy on the work of bench_convert and prints both side by side.

    bench_convert_numpy.py <path to bench_convert> [extra benchmark flags...]

numpy runs `astype` for every pair of the eight element types over 16 Mi
elements, and the vectorised expressions of block quantisation and
dequantisation over a 4096 x 4096 tensor in blocks of 64 elements. Each case
runs in the benchmark binary and then in numpy, best of a few runs each; the
table gives both times and numpy's time divided by the library's (above 1.0:
the library is faster).
"""

import json
import subprocess
import sys
import timeit
import warnings

import numpy as np

CAST_ELEMENTS = 16 << 20
SIDE = 4096
BLOCK = 64
REPEATS = 5

TYPES = {
    "INT8": np.int8,
    "UINT8": np.uint8,
    "INT16": np.int16,
    "UINT16": np.uint16,
    "INT32": np.int32,
    "UINT32": np.uint32,
    "FLOAT16": np.float16,
    "FLOAT32": np.float32,
}


def make_source(name, count, rng):
    """The distribution bench_convert uses: integer patterns, floats in [-1000, 1000)."""
    dtype = np.dtype(TYPES[name])
    if dtype.kind == "f":
        return rng.uniform(-1000.0, 1000.0, count).astype(np.float32).astype(dtype)
    return rng.integers(0, 1 << 32, count, dtype=np.uint32).astype(dtype)


def best_seconds(function):
    return min(timeit.repeat(function, number=1, repeat=REPEATS))


def numpy_cases():
    """Case name -> the numpy call that does the same work."""
    rng = np.random.default_rng(42)
    sources = {name: make_source(name, CAST_ELEMENTS, rng) for name in TYPES}
    cases = {}
    for src, data in sources.items():
        for dst, dtype in TYPES.items():
            cases[f"BM_Cast/{src}/{dst}"] = lambda data=data, dtype=dtype: data.astype(dtype)

    blocks = SIDE * SIDE // BLOCK
    scales = rng.uniform(0.5, 16.0, blocks).astype(np.float32)
    zero_points = rng.uniform(-8.0, 8.0, blocks).astype(np.float32)
    floats = rng.uniform(-1000.0, 1000.0, (SIDE, SIDE)).astype(np.float32)
    int8s = make_source("INT8", SIDE * SIDE, rng).reshape(SIDE, SIDE)
    halves = floats.astype(np.float16)

    def quantise(dtype):
        rows = floats.reshape(-1, BLOCK)
        reciprocal = (np.float32(1.0) / scales)[:, None]
        return (rows * reciprocal + zero_points[:, None]).astype(dtype).reshape(SIDE, SIDE)

    def dequantise(data):
        rows = data.reshape(-1, BLOCK).astype(np.float32)
        return ((rows - zero_points[:, None]) * scales[:, None]).reshape(SIDE, SIDE)

    cases["BM_Quant/FLOAT32/INT8"] = lambda: quantise(np.int8)
    cases["BM_Quant/FLOAT32/FLOAT16"] = lambda: quantise(np.float16)
    cases["BM_Dequant/INT8/FLOAT32"] = lambda: dequantise(int8s)
    cases["BM_Dequant/FLOAT16/FLOAT32"] = lambda: dequantise(halves)
    return cases


def library_seconds(binary, name, flags):
    """The best of REPEATS runs of one benchmark case."""
    output = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={REPEATS}",
         f"--benchmark_filter=^{name}$", *flags],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    units = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}
    return min(run["real_time"] / units[run["time_unit"]]
               for run in json.loads(output)["benchmarks"] if run.get("run_type") != "aggregate")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    warnings.simplefilter("ignore")
    print(f"{'case':<30}{'vorn ms':>10}{'numpy ms':>10}{'ratio':>8}")
    with np.errstate(all="ignore"):
        # Each case runs on both sides back to back, so that both see the
        # same load on a shared machine.
        for name, work in numpy_cases().items():
            ours = library_seconds(sys.argv[1], name, sys.argv[2:])
            theirs = best_seconds(work)
            print(f"{name:<30}{ours * 1e3:>10.2f}{theirs * 1e3:>10.2f}{theirs / ours:>8.2f}",
                  flush=True)


if __name__ == "__main__":
    main()
