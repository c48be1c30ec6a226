"""Runs the NPY writer and reads each file it saved with numpy.load.

Each file must hold a one-dimensional array of the tensor's element type with
one element for every whole element's worth of bytes in the tensor's buffer,
and those bytes exactly, behind a version 1.0 header that puts the data at
byte 80.
"""

import argparse
import os
import pathlib
import subprocess
import sys

import numpy

DTYPES = {
    "INT8": "|i1",
    "UINT8": "|u1",
    "INT16": "<i2",
    "UINT16": "<u2",
    "INT32": "<i4",
    "UINT32": "<u4",
    "FLOAT16": "<f2",
    "FLOAT32": "<f4",
}


def check(directory, name, dtype_name):
    problems = []
    npy_path = directory / (name + ".npy")
    raw = (directory / (name + ".bin")).read_bytes()
    descr = DTYPES[dtype_name]
    itemsize = numpy.dtype(descr).itemsize
    count = len(raw) // itemsize

    with open(npy_path, "rb") as f:
        version = numpy.lib.format.read_magic(f)
        shape, fortran_order, dtype = numpy.lib.format.read_array_header_1_0(f)
        data_offset = f.tell()
    if version != (1, 0):
        problems.append("version %r" % (version,))
    if data_offset != 80:
        problems.append("data at byte %d" % data_offset)
    if fortran_order:
        problems.append("fortran order")

    array = numpy.load(npy_path, allow_pickle=False)
    if array.dtype.str != descr or dtype.str != descr:
        problems.append("dtype %s, expected %s" % (array.dtype.str, descr))
    if array.shape != (count,) or shape != (count,):
        problems.append("shape %r, expected (%d,)" % (array.shape, count))
    if array.tobytes() != raw[: count * itemsize]:
        problems.append("element bytes differ")
    if os.path.getsize(npy_path) != 80 + count * itemsize:
        problems.append("file of %d bytes" % os.path.getsize(npy_path))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()

    directory = pathlib.Path(args.work_dir)
    directory.mkdir(parents=True, exist_ok=True)
    subprocess.run([args.writer, str(directory)], check=True, stdout=subprocess.DEVNULL)

    cases = [line.split() for line in (directory / "cases.txt").read_text().splitlines()]
    missing = set(DTYPES) - {dtype_name for _, dtype_name in cases}
    if missing:
        print("no case for %s" % ", ".join(sorted(missing)))
        return 1
    failed = 0
    for name, dtype_name in cases:
        problems = check(directory, name, dtype_name)
        print("%s: %s" % (name, "; ".join(problems) if problems else "ok"))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
