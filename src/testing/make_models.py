#!/usr/bin/python3
"""Writes tiny ONNX models and a MANIFEST.json describing them into a folder.

Usage: make_models.py [--bench | --scene] OUTDIR

Models (every input has a dynamic height and width, so any warm-up size fits):
  coco.onnx      "images" [1,3,h,w] -> "output0" [1,1,h,w]: a 1x1 convolution
                 summing the three channels (a real computation to check).
  ocr_det.onnx   "x" [1,3,h,w] -> "sigmoid_0": identity.
  scrfd.onnx     "input.1" [1,3,h,w] -> "score_8" (identity) and
                 "bbox_8" (negated): two outputs fetched by logical name.
  int_out.onnx   "images" [1,3,h,w] -> "output0" cast to int64.
  yolo_det.onnx  "images" [1,3,h,w] -> "output0" [1,7,1]: one YOLO row of
                 three classes whatever the picture (centre 16,16, size 8x8,
                 class 2 at 0.95), for detector runs on a 32x32 input. It is
                 not in the manifest; tests that run detectors name it.
  yolo_bench.onnx "images" [1,3,640,640] -> "output0" [1,84,8400]: the
                 object detector's real shapes (80 classes, three heads of
                 stride 8, 16 and 32) behind five 3x3 convolutions with
                 random weights, about 1 GFLOP a frame. Box channels come
                 out in input pixels, class scores low (nothing detected),
                 so a benchmark times the model beside our own pre- and
                 post-processing. Not in the manifest; written only when
                 asked for: make_models.py --bench OUTDIR.
  yolo_bench_car.onnx the same model with one car planted in every
                 answer (anchor 0: centre 320,320, size 200x120, class 2 at
                 0.95), for benchmarks that need events at the real cost.
                 Written with --bench.

With --scene it writes only the two detectors of the capacity drill's
generated road scene (bench/capacity), which find what that scene shows:
  scene_vehicle.onnx "images" [1,3,640,640] -> "output0" [1,84,8400]: the
                 object detector's shapes and the 1-GFLOP stack of
                 yolo_bench.onnx; anchor 0 holds the box around the red
                 pixels of the picture (a vehicle), class 2 ("car") at 0.95
                 (above the agent's minimum confidence of 0.9, which a
                 detection must pass strictly), or nothing when there are
                 none.
  scene_plate.onnx "images" [1,3,320,320] -> "output0" [1,7,1]: the box
                 around the white pixels (a plate), class 2 at 0.9; no
                 stack behind it, so it costs next to nothing.

The manifest names them "yolo11n-coco", "paddle-ocr-det", "scrfd-10g-bnkps"
and "int-output", with the real SHA-256 of each file.
"""
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def image_input(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, "h", "w"])


def save(model_graph, path):
    model = helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def coco(path):
    weight = numpy_helper.from_array(np.ones((1, 3, 1, 1), dtype=np.float32), name="W")
    node = helper.make_node("Conv", ["images", "W"], ["output0"], kernel_shape=[1, 1])
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 1, "h", "w"])
    save(helper.make_graph([node], "coco", [image_input("images")], [out], initializer=[weight]), path)


def ocr_det(path):
    node = helper.make_node("Identity", ["x"], ["sigmoid_0"])
    out = helper.make_tensor_value_info("sigmoid_0", TensorProto.FLOAT, [1, 3, "h", "w"])
    save(helper.make_graph([node], "ocr_det", [image_input("x")], [out]), path)


def scrfd(path):
    nodes = [
        helper.make_node("Identity", ["input.1"], ["score_8"]),
        helper.make_node("Neg", ["input.1"], ["bbox_8"]),
    ]
    outs = [
        helper.make_tensor_value_info("score_8", TensorProto.FLOAT, [1, 3, "h", "w"]),
        helper.make_tensor_value_info("bbox_8", TensorProto.FLOAT, [1, 3, "h", "w"]),
    ]
    save(helper.make_graph(nodes, "scrfd", [image_input("input.1")], outs), path)


def int_out(path):
    node = helper.make_node("Cast", ["images"], ["output0"], to=TensorProto.INT64)
    out = helper.make_tensor_value_info("output0", TensorProto.INT64, [1, 3, "h", "w"])
    save(helper.make_graph([node], "int_out", [image_input("images")], [out]), path)


def yolo_det(path):
    row = np.array([16, 16, 8, 8, 0, 0, 0.95], dtype=np.float32).reshape(1, 7, 1)
    const = numpy_helper.from_array(row, name="row")
    zero = numpy_helper.from_array(np.zeros((1,), dtype=np.float32), name="zero")
    nodes = [
        # Ties the output to the input so the runtime keeps the input.
        helper.make_node("ReduceMean", ["images"], ["mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nil"]),
        helper.make_node("Add", ["row", "nil"], ["output0"]),
    ]
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 7, 1])
    save(helper.make_graph(nodes, "yolo_det", [image_input("images")], [out], initializer=[const, zero]), path)


def conv_stack(nodes, inits, src, size, nout, seed=7):
    """Five 3x3 convolutions with random weights and three 1x1 heads of
    stride 8, 16 and 32, as a YOLO detector's output [1, nout, anchors]:
    box channels in input pixels, class scores low (nothing detected).
    About 1 GFLOP a frame at 640 x 640. Returns the output's name."""
    rng = np.random.default_rng(seed)

    def conv(name, src, cin, cout, k, stride, relu=True, bias=0.0):
        # He-scaled random weights keep activations in range through the stack.
        w = rng.normal(0, np.sqrt(2.0 / (cin * k * k)), size=(cout, cin, k, k)).astype(np.float32)
        b = np.full((cout,), bias, dtype=np.float32)
        inits.append(numpy_helper.from_array(w, name=name + "_w"))
        inits.append(numpy_helper.from_array(b, name=name + "_b"))
        out = name if not relu else name + "_pre"
        nodes.append(helper.make_node("Conv", [src, name + "_w", name + "_b"], [out], kernel_shape=[k, k],
                                      strides=[stride, stride], pads=[k // 2] * 4))
        if relu:
            nodes.append(helper.make_node("Relu", [out], [name]))
        return name

    x = conv("c1", src, 3, 16, 3, 2)         # size / 2
    x = conv("c2", x, 16, 32, 3, 2)          # size / 4
    p3 = conv("c3", x, 32, 64, 3, 2)         # stride 8
    p4 = conv("c4", p3, 64, 128, 3, 2)       # stride 16
    p5 = conv("c5", p4, 128, 128, 3, 2)      # stride 32
    heads = []
    for name, src, cin in (("h3", p3, 64), ("h4", p4, 128), ("h5", p5, 128)):
        h = conv(name, src, cin, nout, 1, 1, relu=False, bias=-8.0)
        shape = numpy_helper.from_array(np.array([1, nout, -1], dtype=np.int64), name=name + "_shape")
        inits.append(shape)
        nodes.append(helper.make_node("Reshape", [h, name + "_shape"], [name + "_flat"]))
        heads.append(name + "_flat")
    nodes.append(helper.make_node("Concat", heads, ["raw"], axis=2))
    nodes.append(helper.make_node("Sigmoid", ["raw"], ["prob"]))
    scale = np.ones((1, nout, 1), dtype=np.float32)
    scale[0, :4, 0] = float(size)
    inits.append(numpy_helper.from_array(scale, name="scale"))
    nodes.append(helper.make_node("Mul", ["prob", "scale"], ["scaled"]))
    return "scaled"


def yolo_bench(path, plant_car=False):
    inits, nodes = [], []
    scaled = conv_stack(nodes, inits, "images", 640, 84)
    if plant_car:
        plant = np.zeros((1, 84, 8400), dtype=np.float32)
        plant[0, :4, 0] = [320.0, 320.0, 200.0, 120.0]
        plant[0, 4 + 2, 0] = 0.95
        inits.append(numpy_helper.from_array(plant, name="plant"))
        nodes.append(helper.make_node("Max", [scaled, "plant"], ["output0"]))
    else:
        nodes.append(helper.make_node("Identity", [scaled], ["output0"]))
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 84, 8400])
    save(helper.make_graph(nodes, "yolo_bench", [inp], [out], initializer=inits), path)


# The colours of the capacity drill's generated road scene (bench/capacity):
# vehicles are saturated red boxes, each carrying a white plate with black
# text, on a grey road. In the model's input units (RGB planes, byte / 255).
SCENE_MASKS = {
    # red: R high, G and B low
    "vehicle": [("Greater", 0, 0.55), ("Less", 1, 0.35), ("Less", 2, 0.35)],
    # white: every channel high
    "plate": [("Greater", 0, 0.7), ("Greater", 1, 0.7), ("Greater", 2, 0.7)],
}


def scene_detector(path, size, nclasses, cls, mask, score, stack=True):
    """A detector that finds what the drill's scene shows: the box around
    the pixels of the mask's colour in its input (columns and rows with at
    least 3 of them), as anchor 0 of the output with class `cls` at
    `score`, nothing when there are none. With `stack` the other anchors come from
    conv_stack, so the model costs what that stack costs; without, anchor 0
    is the whole output and the model costs next to nothing."""
    nout = 4 + nclasses
    inits, nodes = [], []
    scaled = conv_stack(nodes, inits, "images", size, nout) if stack else None

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name=name))
        return name

    nodes.append(helper.make_node("Split", ["images"], ["ch0", "ch1", "ch2"], axis=1))
    tests = []
    for i, (op, ch, level) in enumerate(SCENE_MASKS[mask]):
        nodes.append(helper.make_node(op, ["ch%d" % ch, const("level%d" % i, level)], ["test%d" % i]))
        tests.append("test%d" % i)
    nodes.append(helper.make_node("And", [tests[0], tests[1]], ["test01"]))
    nodes.append(helper.make_node("And", ["test01", tests[2]], ["hit"]))
    nodes.append(helper.make_node("Cast", ["hit"], ["hitf"], to=TensorProto.FLOAT))
    idx = const("idx", np.arange(size, dtype=np.float32).reshape(1, size))
    const("big", [1.0e4])
    const("one", [1.0])
    const("half", [0.5])
    const("min_hits", [2.5])
    ends = {}
    for axis_name, axes in (("x", [1, 2]), ("y", [1, 3])):
        a = axis_name
        nodes.append(helper.make_node("ReduceSum", ["hitf", const(a + "_axes", axes, np.int64)], [a + "_sum"],
                                      keepdims=0))
        nodes.append(helper.make_node("Greater", [a + "_sum", "min_hits"], [a + "_on"]))
        nodes.append(helper.make_node("Cast", [a + "_on"], [a + "_onf"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("Mul", [a + "_onf", idx], [a + "_at"]))
        nodes.append(helper.make_node("ReduceMax", [a + "_at"], [a + "_last"], axes=[1], keepdims=0))
        nodes.append(helper.make_node("Add", [a + "_last", "one"], [a + "_end"]))
        nodes.append(helper.make_node("Sub", ["one", a + "_onf"], [a + "_off"]))
        nodes.append(helper.make_node("Mul", [a + "_off", "big"], [a + "_far"]))
        nodes.append(helper.make_node("Add", [a + "_at", a + "_far"], [a + "_from"]))
        nodes.append(helper.make_node("ReduceMin", [a + "_from"], [a + "_start"], axes=[1], keepdims=0))
        nodes.append(helper.make_node("ReduceMax", [a + "_onf"], [a + "_seen"], axes=[1], keepdims=0))
        # Centre and size, both 0 when nothing is seen.
        nodes.append(helper.make_node("Add", [a + "_start", a + "_end"], [a + "_sum2"]))
        nodes.append(helper.make_node("Mul", [a + "_sum2", "half"], [a + "_mid"]))
        nodes.append(helper.make_node("Mul", [a + "_mid", a + "_seen"], [a + "_c"]))
        nodes.append(helper.make_node("Sub", [a + "_end", a + "_start"], [a + "_len"]))
        nodes.append(helper.make_node("Mul", [a + "_len", a + "_seen"], [a + "_size"]))
        ends[a] = (a + "_c", a + "_size", a + "_seen")
    nodes.append(helper.make_node("Mul", [ends["x"][2], ends["y"][2]], ["seen"]))
    nodes.append(helper.make_node("Mul", ["seen", const("score", [score])], ["cls_score"]))
    parts = [ends["x"][0], ends["y"][0], ends["x"][1], ends["y"][1]]
    if cls > 0:
        parts.append(const("zeros_before", np.zeros(cls, dtype=np.float32)))
    parts.append("cls_score")
    if nclasses - cls - 1 > 0:
        parts.append(const("zeros_after", np.zeros(nclasses - cls - 1, dtype=np.float32)))
    nodes.append(helper.make_node("Concat", parts, ["row"], axis=0))
    row_shape = const("row_shape", [1, nout, 1], np.int64)
    if not stack:
        nodes.append(helper.make_node("Reshape", ["row", row_shape], ["output0"]))
        anchors = 1
    else:
        nodes.append(helper.make_node("Reshape", ["row", row_shape], ["anchor0"]))
        nodes.append(helper.make_node("Slice", [scaled, const("s_start", [1], np.int64),
                                                const("s_end", [2 ** 31 - 1], np.int64),
                                                const("s_axes", [2], np.int64)], ["rest"]))
        nodes.append(helper.make_node("Concat", ["anchor0", "rest"], ["output0"], axis=2))
        anchors = sum((size // s) ** 2 for s in (8, 16, 32))
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, nout, anchors])
    save(helper.make_graph(nodes, "scene_" + mask, [inp], [out], initializer=inits), path)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    args = sys.argv[1:]
    bench = bool(args) and args[0] == "--bench"
    scene = bool(args) and args[0] == "--scene"
    if bench or scene:
        args = args[1:]
    if len(args) != 1:
        print("usage: make_models.py [--bench | --scene] OUTDIR", file=sys.stderr)
        return 2
    out = args[0]
    os.makedirs(out, exist_ok=True)
    if scene:
        scene_detector(os.path.join(out, "scene_vehicle.onnx"), 640, 80, 2, "vehicle", 0.95)
        scene_detector(os.path.join(out, "scene_plate.onnx"), 320, 3, 2, "plate", 0.9, stack=False)
        return 0
    if bench:
        yolo_bench(os.path.join(out, "yolo_bench.onnx"))
        yolo_bench(os.path.join(out, "yolo_bench_car.onnx"), plant_car=True)
    builders = {"coco.onnx": coco, "ocr_det.onnx": ocr_det, "scrfd.onnx": scrfd, "int_out.onnx": int_out,
                "yolo_det.onnx": yolo_det}
    for name, build in builders.items():
        build(os.path.join(out, name))
    digest = {name: sha256(os.path.join(out, name)) for name in builders}
    manifest = {
        "schema_version": 1,
        "models": {
            "yolo11n-coco": {
                "path": "coco.onnx",
                "version": "1.0.0",
                "sha256": digest["coco.onnx"],
                "input_name": "images",
                "output_name": "output0",
                "imgsz": 32,
                "class_names": ["person", "bicycle", "car"],
                "kind_class_map": {"vehicle": [1, 2], "person": [0]},
            },
            "paddle-ocr-det": {
                "path": "ocr_det.onnx",
                "version": "2.0",
                "sha256": digest["ocr_det.onnx"],
                "input_name": "x",
                "output_name": "sigmoid_0",
            },
            "scrfd-10g-bnkps": {
                "path": "scrfd.onnx",
                "version": "0.9",
                "sha256": digest["scrfd.onnx"],
                "input_name": "input.1",
                "outputs": {"score_8": "score_8", "bbox_8": "bbox_8"},
                "imgsz": 16,
            },
            "int-output": {
                "path": "int_out.onnx",
                "version": "0.1",
                "sha256": digest["int_out.onnx"],
                "input_name": "images",
                "output_name": "output0",
            },
        },
    }
    with open(os.path.join(out, "MANIFEST.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
