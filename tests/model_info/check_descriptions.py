#!/usr/bin/python3
"""Reads the model descriptions as another program would and checks them.

vorn_model_info_dump writes every sample model of the model writer, a model
with odd fields and a container, each with its description. Each
description is parsed with Python's json module and compared with what
`flatc --json` reads from the same file: names, data types, shapes, the
configuration, quantisation infos and every memory figure (rounded to 64
bytes). flatc refuses a union with a string member outside C++, so it is
given a copy of the schemas in which that member is a placeholder table:
the tags, slots and sizes stay, so the copy reads the files unchanged.
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys

DESCRIPTION_KEYS = {"info", "input", "output", "quant_info", "mem_usage"}
PLACEHOLDER = "VornJsonPlaceholder"
CLASS_NAMES = {0: "INT", 1: "UINT", 2: "FLOAT", 3: "BFLOAT", 4: "OBJECT", 5: "COMPLEX",
               10: "STRING"}
DEVICE_TYPES = {"PLACEHOLDER", "HOST", "DEV0", "DEV1", "INNER_DEV", "COMPND"}


class Mismatch(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Mismatch(what)


def expect_equal(actual, expected, what):
    expect(actual == expected, f"{what}: {actual!r} != {expected!r}")


def round64(size):
    return (size + 63) & ~63 & (2**64 - 1)


def as_int64(value):
    value &= 2**64 - 1
    return value - 2**64 if value >= 2**63 else value


def placeholder_schemas(schema_dir, out_dir):
    """The schemas with the string member of `Value` swapped for a table."""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(schema_dir, "vorn_model.fbs")) as f:
        model = f.read()
    union = re.compile(r"union Value \{([^}]*)\}")
    match = union.search(model)
    expect(match is not None, "vorn_model.fbs has no union Value")
    members = match.group(1)
    expect(len(re.findall(r"\bstring\s*:\s*string\b", members)) == 1,
           "union Value has no single string member")
    swapped = re.sub(r"\bstring\s*:\s*string\b", f"string:{PLACEHOLDER}", members)
    model = (model[:match.start()] + f"table {PLACEHOLDER} {{}}\n\n"
             + f"union Value {{{swapped}}}" + model[match.end():])
    with open(os.path.join(out_dir, "vorn_model.fbs"), "w") as f:
        f.write(model)
    shutil.copy(os.path.join(schema_dir, "vorn_container.fbs"), out_dir)


def flatc_json(flatc, schema, binary, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run([flatc, "--json", "--raw-binary", "--strict-json", "--defaults-json",
                    "-o", out_dir, schema, "--", binary], check=True)
    name = os.path.splitext(os.path.basename(binary))[0] + ".json"
    with open(os.path.join(out_dir, name)) as f:
        return json.load(f)


def enum_value(value, names):
    """flatc writes a named enum value as its name and any other as a number."""
    return value if isinstance(value, str) else names.get(value, "")


def dtype_text(dtype):
    if dtype is None:
        return None
    class_name = dtype["type_class"]
    if not isinstance(class_name, str):
        class_name = CLASS_NAMES.get(class_name, "")
    return f"{class_name}{dtype['bits']}"


def check_tensor_info(ours, theirs, what):
    expect_equal(set(ours), {"name", "dtype", "format", "shape", "stride", "block_layout"},
                 what + " members")
    theirs = theirs or {}
    expect_equal(ours["name"], theirs.get("name", ""), what + " name")
    expect_equal(ours["dtype"], dtype_text(theirs.get("dtype")), what + " dtype")
    expect_equal(ours["format"], enum_value(theirs.get("format", "FMT_ND"), {}), what + " format")
    for key in ("shape", "stride", "block_layout"):
        expect_equal(ours[key], theirs.get(key, []), f"{what} {key}")


def same_float(a, b):
    return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-12)


def check_floats(ours, theirs, what):
    expect_equal(len(ours), len(theirs), what + " length")
    for i, (a, b) in enumerate(zip(ours, theirs)):
        expect(same_float(a, b), f"{what}[{i}]: {a} != {b}")


def check_quant_infos(ours, quant_infos, what):
    """`quant_infos`: flatc's vectors in order; of one name the first vector's
    last entry counts."""
    expected = {}
    for vector in quant_infos:
        within = {}
        for quant in vector:
            within[quant.get("name", "")] = quant
        for name, quant in within.items():
            expected.setdefault(name, quant)
    expect_equal(set(ours), set(expected), what + " names")
    for name, quant in expected.items():
        mine = ours[name]
        expect_equal(set(mine), {"scale", "zero_point", "block_shape", "min", "max"},
                     f"{what} {name} members")
        check_floats(mine["scale"], quant.get("scale", []), f"{what} {name} scale")
        check_floats(mine["zero_point"], quant.get("zero_point", []), f"{what} {name} zero_point")
        expect_equal(mine["block_shape"], quant.get("block_shape", []), f"{what} {name} block_shape")
        for key in ("min", "max"):
            expect(same_float(mine[key], quant.get(key, 0.0)), f"{what} {name} {key}")


def last_by_key(entries):
    by_key = {}
    for entry in entries or []:
        if "key" in entry:
            by_key[entry["key"]] = entry
    return by_key


def check_model(ours, theirs, entry):
    info = ours["info"]
    config = theirs.get("model_config", {})
    expected_info = {
        "name": theirs.get("name", ""),
        "version": as_int64(theirs.get("header", {}).get("version", 0)),
        "args_num": config.get("args_num", 0),
        "core_num": config.get("core_num", 0),
        "tile_num": config.get("tile_num", 4),
        "batch_num": config.get("batch_num", 1),
        "pack_inout": "true" if config.get("pack_inout", False) else "false",
    }
    metadata = last_by_key(theirs.get("metadata"))
    expect_equal(set(metadata), set(entry["metadata"]), "metadata keys (flatc against ours)")
    for key, value in entry["metadata"].items():
        is_string = metadata[key].get("value_type") == "string"
        expect_equal(is_string, value is not None, f"metadata {key} type")
        expected_info[key] = value if is_string else "null"
    expect_equal(info, expected_info, "info")

    for member, field in (("input", "inputs"), ("output", "outputs")):
        tensors = theirs.get(field, [])
        expect_equal(len(ours[member]), len(tensors), member + " count")
        for i, (mine, tensor) in enumerate(zip(ours[member], tensors)):
            check_tensor_info(mine, tensor, f"{member}[{i}]")
    check_quant_infos(ours["quant_info"], [theirs.get("quant_infos", [])], "quant_info")

    usage = ours["mem_usage"]
    expect_equal(set(usage), {"workspace", "inout", "weights", "kernel", "total"}, "mem_usage")
    workspace = [round64(w["size"]) for w in theirs.get("workspaces", [])]
    tensors = theirs.get("inputs", []) + theirs.get("outputs", [])
    inout = [t.get("mem_size", 0) for t in tensors]
    weights = sum(round64(h.get("size", 0)) for s in theirs.get("weights", [])
                  for h in s.get("headers", []))
    kernel = sum(round64(len(s.get("data", []))) for s in theirs.get("kernels", []))
    total = sum(workspace) + sum(round64(size) for size in inout) + weights + kernel
    expect_equal(usage["workspace"], [as_int64(w) for w in workspace], "mem_usage workspace")
    expect_equal(usage["inout"], inout, "mem_usage inout")
    expect_equal(usage["weights"], as_int64(weights), "mem_usage weights")
    expect_equal(usage["kernel"], as_int64(kernel), "mem_usage kernel")
    expect_equal(usage["total"], as_int64(total), "mem_usage total")
    expect(usage["total"] > 0, "a sample model uses memory")


def check_container(ours, theirs, entry):
    expect(ours["mem_usage"] is None, "mem_usage of a container is null")
    metadata = last_by_key(theirs.get("metadata"))
    expect_equal(set(metadata), set(entry["metadata"]), "metadata keys (flatc against ours)")
    expected_info = {key: value if value is not None else "" for key, value in
                     entry["metadata"].items()}
    expect_equal(ours["info"], expected_info, "info")

    addresses = {}
    for member, field in (("input", "inputs"), ("output", "outputs")):
        values = theirs.get(field, [])
        expect_equal(len(ours[member]), len(values), member + " count")
        for i, (mine, value) in enumerate(zip(ours[member], values)):
            what = f"{member}[{i}]"
            expect_equal(set(mine), {"info", "dev_type", "attrs", "void_ptr", "sub_tensors"},
                         what + " members")
            check_tensor_info(mine["info"], value.get("info"), what + " info")
            dev_type = value.get("dev_type", "DEV0")
            expect_equal(mine["dev_type"], dev_type if dev_type in DEVICE_TYPES else "",
                         what + " dev_type")
            attrs = last_by_key(value.get("attrs"))
            expect_equal(set(mine["attrs"]), set(attrs), what + " attrs")
            for key, attr in attrs.items():
                if attr.get("value_type") != "string":
                    expect_equal(mine["attrs"][key], "", f"{what} attr {key}")
            parts = value.get("sub_tensors", [])
            expect_equal(len(mine["sub_tensors"]), len(parts), what + " sub_tensors")
            for j, (part, theirs_part) in enumerate(zip(mine["sub_tensors"], parts)):
                check_tensor_info(part["info"], theirs_part.get("info"), f"{what} part {j}")
                expect_equal(part["rois"], theirs_part.get("rois", []), f"{what} part {j} rois")
                expect_equal(part["dev_id"], theirs_part.get("dev_id", 0), f"{what} part {j} dev")
            addresses[(member, i)] = mine["void_ptr"]
    # One table, one address: the entry says which tensors share a table.
    index = {("input", i): v for i, v in enumerate(entry["inputs"])}
    index.update({("output", i): v for i, v in enumerate(entry["outputs"])})
    for a in addresses:
        for b in addresses:
            expect_equal(addresses[a] == addresses[b], index[a] == index[b],
                         f"void_ptr of {a} and {b}")

    vectors = []
    for op in theirs.get("operations", []):
        attr = op.get("spec_attr", {})
        if (op.get("op_type", "Parallel") == "BlockStart"
                and op.get("spec_attr_type") == "BlockStartAttr"
                and attr.get("block_type", "Default") == "Function"
                and attr.get("dev_attr_type") == "DevQuant"):
            vectors.append(attr.get("dev_attr", {}).get("quant_infos", []))
    expect(vectors, "the container has Function blocks with quant infos")
    check_quant_infos(ours["quant_info"], vectors, "quant_info")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--flatc", required=True)
    parser.add_argument("--schema-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work_dir, ignore_errors=True)
    models_dir = os.path.join(args.work_dir, "models")
    schema_dir = os.path.join(args.work_dir, "schema")
    flatc_dir = os.path.join(args.work_dir, "flatc")
    os.makedirs(models_dir)
    subprocess.run([args.dump, models_dir], check=True)
    placeholder_schemas(args.schema_dir, schema_dir)

    with open(os.path.join(models_dir, "manifest.json")) as f:
        manifest = json.load(f)
    expect(len(manifest) >= 3, "the dump wrote the samples, a model and a container")
    failures = 0
    for entry in manifest:
        try:
            with open(os.path.join(models_dir, entry["description"]), "rb") as f:
                raw = f.read()
            expect(raw.endswith(b"}\n") and not raw.endswith(b"\n\n"), "one line break at the end")
            ours = json.loads(raw.decode("utf-8"))
            expect_equal(set(ours), DESCRIPTION_KEYS, "members")
            schema = "vorn_container.fbs" if entry["kind"] == "container" else "vorn_model.fbs"
            theirs = flatc_json(args.flatc, os.path.join(schema_dir, schema),
                                os.path.join(models_dir, entry["file"]), flatc_dir)
            if entry["kind"] == "container":
                check_container(ours, theirs, entry)
            else:
                check_model(ours, theirs, entry)
            print(f"ok    {entry['name']}")
        except (Mismatch, KeyError, TypeError, ValueError, subprocess.CalledProcessError) as e:
            failures += 1
            print(f"FAIL  {entry['name']}: {e!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
