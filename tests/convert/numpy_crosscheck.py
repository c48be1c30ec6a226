#!/usr/bin/python3
"""Checks the library's conversions against numpy where the two agree.

    numpy_crosscheck.py <path to vorn_cast_tool>

The element rules differ from numpy's on purpose for half-precision ties and
subnormals, NaN payloads and out-of-range values; those cells are checked by
the C++ tests. Here numpy is the reference for:
  - every integer-to-integer pair, exhaustively for 8- and 16-bit sources;
  - INT32 and UINT32 to FLOAT32 (rounding to nearest, ties to even);
  - all 65,536 FLOAT16 patterns to FLOAT32 (NaNs compared as NaNs);
  - FLOAT32 to FLOAT16 for values with a normal result that are not ties;
  - float-to-integer truncation of in-range values;
  - block quantisation and dequantisation, computed in float32 arithmetic.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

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
INTEGERS = ["INT8", "UINT8", "INT16", "UINT16", "INT32", "UINT32"]

TOOL = None
WORK = None
FAILURES = []


def run_tool(*args):
    subprocess.run([TOOL, *args], check=True)


def path(name):
    return os.path.join(WORK, name)


def vorn_cast(src_name, dst_name, values):
    values.astype(TYPES[src_name]).tofile(path("in"))
    run_tool("cast", src_name, dst_name, path("in"), path("out"))
    return np.fromfile(path("out"), dtype=TYPES[dst_name])


def vorn_blocks(mode, src_name, dst_name, values, block_shape, scales, zero_points):
    values.astype(TYPES[src_name]).tofile(path("in"))
    scales.astype(np.float32).tofile(path("scales"))
    zero_points.astype(np.float32).tofile(path("zero_points"))
    shape = ",".join(str(extent) for extent in values.shape)
    blocks = ",".join(str(extent) for extent in block_shape)
    run_tool(mode, src_name, dst_name, shape, blocks, path("scales"), path("zero_points"),
             path("in"), path("out"))
    return np.fromfile(path("out"), dtype=TYPES[dst_name]).reshape(values.shape)


def compare(what, got, expected, inputs):
    got_bits = np.ascontiguousarray(got).view(np.uint8)
    expected_bits = np.ascontiguousarray(expected).view(np.uint8)
    if got.shape == expected.shape and np.array_equal(got_bits, expected_bits):
        return
    itemsize = got.dtype.itemsize
    wrong = np.flatnonzero(
        np.any(got_bits.reshape(-1, itemsize) != expected_bits.reshape(-1, itemsize), axis=1))
    first = wrong[0]
    FAILURES.append(f"{what}: {wrong.size} elements differ, first at {first}: "
                    f"input {inputs.reshape(-1)[first]!r} gave {got.reshape(-1)[first]!r}, "
                    f"numpy {expected.reshape(-1)[first]!r}")


def all_patterns(name):
    dtype = np.dtype(TYPES[name])
    unsigned = np.dtype(f"u{dtype.itemsize}")
    return np.arange(1 << (8 * dtype.itemsize), dtype=np.uint64).astype(unsigned).view(dtype)


def check_integer_pairs():
    for src in ["INT8", "UINT8", "INT16", "UINT16"]:
        values = all_patterns(src)
        for dst in INTEGERS:
            compare(f"{src} -> {dst}", vorn_cast(src, dst, values), values.astype(TYPES[dst]),
                    values)


def check_wide_integers_to_float(rng):
    edges = np.array([0, 1, -1, 2**24, 2**24 + 1, 2**24 + 3, 2**31 - 1, -2**31, 2**31 - 65,
                      2**31 - 64, 2**31 - 63], dtype=np.int64)
    for src in ["INT32", "UINT32"]:
        dtype = TYPES[src]
        values = np.concatenate([
            edges.astype(dtype),
            rng.integers(0, 2**32, 1 << 20, dtype=np.uint64).astype(np.uint32).view(dtype),
            rng.integers(0, 2**26, 1 << 16, dtype=np.uint64).astype(dtype),
        ])
        compare(f"{src} -> FLOAT32", vorn_cast(src, "FLOAT32", values),
                values.astype(np.float32), values)


def check_half_to_float():
    halves = all_patterns("FLOAT16")
    got = vorn_cast("FLOAT16", "FLOAT32", halves)
    expected = halves.astype(np.float32)
    nan = np.isnan(expected)
    if not np.array_equal(np.isnan(got), nan):
        FAILURES.append("FLOAT16 -> FLOAT32: NaN patterns differ")
    compare("FLOAT16 -> FLOAT32 (numbers)", got[~nan], expected[~nan], halves[~nan])


def check_float_to_half(rng):
    # Normal half results: magnitudes from 2^-14 up to the largest finite
    # half; a tie has exactly 0x1000 in the 13 bits that are dropped.
    bits = rng.integers(0, 2**32, 1 << 20, dtype=np.uint64).astype(np.uint32)
    magnitude = bits & np.uint32(0x7FFFFFFF)
    keep = ((magnitude >= 0x38800000) & (magnitude <= 0x477FE000) &
            ((bits & np.uint32(0x1FFF)) != 0x1000))
    values = bits[keep].view(np.float32)
    compare("FLOAT32 -> FLOAT16", vorn_cast("FLOAT32", "FLOAT16", values),
            values.astype(np.float16), values)


def in_range_floats(rng, dst, count):
    info = np.iinfo(TYPES[dst])
    low = float(info.min) - 0.99
    high = float(info.max) + 0.99
    values = np.concatenate([
        rng.uniform(low, high, count),
        rng.uniform(-4.0, 4.0, count // 4),
    ]).astype(np.float32)
    values = values[(values > info.min - 1.0) & (values < info.max + 1.0)]
    return np.concatenate([values, np.float32([0.0, -0.0, 0.5, -0.5, 0.99, -0.99])])


def check_float_truncation(rng):
    for dst in INTEGERS:
        values = in_range_floats(rng, dst, 1 << 18)
        compare(f"FLOAT32 -> {dst}", vorn_cast("FLOAT32", dst, values),
                values.astype(TYPES[dst]), values)
    halves = all_patterns("FLOAT16")
    finite = halves[np.isfinite(halves)]
    for dst in INTEGERS:
        info = np.iinfo(TYPES[dst])
        fits = finite[(finite.astype(np.float64) > info.min - 1.0) &
                      (finite.astype(np.float64) < info.max + 1.0)]
        compare(f"FLOAT16 -> {dst}", vorn_cast("FLOAT16", dst, fits), fits.astype(TYPES[dst]),
                fits)


def block_index(shape, block_shape):
    """The block number of every element: row-major over the block grid."""
    grid = [-(-extent // block) for extent, block in zip(shape, block_shape)]
    index = np.zeros(shape, dtype=np.int64)
    for axis, (extent, block) in enumerate(zip(shape, block_shape)):
        position = np.arange(extent) // block
        view = [1] * len(shape)
        view[axis] = extent
        index = index * grid[axis] + position.reshape(view)
    return index, int(np.prod(grid))


def half_ties(values):
    """FLOAT32 values that lie exactly halfway between two halves."""
    bits = values.astype(np.float32).view(np.uint32)
    return (bits & np.uint32(0x1FFF)) == 0x1000


def check_blocks(rng):
    cases = [((37, 50), (8, 16)), ((4, 6), (2, 4)), ((3, 5, 7), (2, 5, 3)), ((1000,), (64,)),
             ((6, 64), (1, 64))]
    for shape, block_shape in cases:
        index, blocks = block_index(shape, block_shape)
        scales = rng.uniform(0.05, 4.0, blocks).astype(np.float32)
        zero_points = rng.uniform(-20.0, 20.0, blocks).astype(np.float32)
        reciprocal = (np.float32(1.0) / scales)[index]
        where = f"{shape} in blocks of {block_shape}"

        floats = rng.uniform(-3.0, 3.0, shape).astype(np.float32)
        quantised = floats * reciprocal + zero_points[index]
        compare(f"quant FLOAT32 -> FLOAT32 {where}",
                vorn_blocks("quant", "FLOAT32", "FLOAT32", floats, block_shape, scales,
                            zero_points), quantised, floats)
        for dst in ["INT8", "UINT8", "INT16", "INT32"]:
            info = np.iinfo(TYPES[dst])
            fits = (quantised > info.min - 1.0) & (quantised < info.max + 1.0)
            got = vorn_blocks("quant", "FLOAT32", dst, floats, block_shape, scales, zero_points)
            compare(f"quant FLOAT32 -> {dst} {where}", got[fits],
                    quantised[fits].astype(TYPES[dst]), floats[fits])
        got = vorn_blocks("quant", "FLOAT32", "FLOAT16", floats, block_shape, scales, zero_points)
        normal = (np.abs(quantised) >= 2.0**-14) & ~half_ties(quantised)
        compare(f"quant FLOAT32 -> FLOAT16 {where}", got[normal],
                quantised[normal].astype(np.float16), floats[normal])

        for src in ["INT8", "UINT8", "INT16", "UINT32"]:
            info = np.iinfo(TYPES[src])
            integers = rng.integers(info.min, int(info.max) + 1, shape, dtype=np.int64).astype(
                TYPES[src])
            dequantised = (integers.astype(np.float32) - zero_points[index]) * scales[index]
            compare(f"dequant {src} -> FLOAT32 {where}",
                    vorn_blocks("dequant", src, "FLOAT32", integers, block_shape, scales,
                                zero_points), dequantised, integers)
        halves = rng.uniform(-100.0, 100.0, shape).astype(np.float16)
        dequantised = (halves.astype(np.float32) - zero_points[index]) * scales[index]
        compare(f"dequant FLOAT16 -> FLOAT32 {where}",
                vorn_blocks("dequant", "FLOAT16", "FLOAT32", halves, block_shape, scales,
                            zero_points), dequantised, halves)


def main():
    global TOOL, WORK
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    TOOL = sys.argv[1]
    rng = np.random.default_rng(20260120)
    with tempfile.TemporaryDirectory() as work, np.errstate(all="ignore"):
        WORK = work
        check_integer_pairs()
        check_wide_integers_to_float(rng)
        check_half_to_float()
        check_float_to_half(rng)
        check_float_truncation(rng)
        check_blocks(rng)
    for failure in FAILURES:
        print(failure)
    if FAILURES:
        sys.exit(1)
    print("all conversions agree with numpy")


if __name__ == "__main__":
    main()
