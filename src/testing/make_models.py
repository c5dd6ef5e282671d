#!/usr/bin/python3
"""Writes tiny ONNX models and a MANIFEST.json describing them into a folder.

Usage: make_models.py [--bench] OUTDIR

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


def yolo_bench(path, plant_car=False):
    rng = np.random.default_rng(7)
    inits, nodes = [], []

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

    x = conv("c1", "images", 3, 16, 3, 2)    # 320 x 320
    x = conv("c2", x, 16, 32, 3, 2)          # 160 x 160
    p3 = conv("c3", x, 32, 64, 3, 2)         # 80 x 80, stride 8
    p4 = conv("c4", p3, 64, 128, 3, 2)       # 40 x 40, stride 16
    p5 = conv("c5", p4, 128, 128, 3, 2)      # 20 x 20, stride 32
    heads = []
    for name, src, cin in (("h3", p3, 64), ("h4", p4, 128), ("h5", p5, 128)):
        h = conv(name, src, cin, 84, 1, 1, relu=False, bias=-8.0)
        shape = numpy_helper.from_array(np.array([1, 84, -1], dtype=np.int64), name=name + "_shape")
        inits.append(shape)
        nodes.append(helper.make_node("Reshape", [h, name + "_shape"], [name + "_flat"]))
        heads.append(name + "_flat")
    nodes.append(helper.make_node("Concat", heads, ["raw"], axis=2))
    nodes.append(helper.make_node("Sigmoid", ["raw"], ["prob"]))
    scale = np.ones((1, 84, 1), dtype=np.float32)
    scale[0, :4, 0] = 640.0
    inits.append(numpy_helper.from_array(scale, name="scale"))
    if plant_car:
        plant = np.zeros((1, 84, 8400), dtype=np.float32)
        plant[0, :4, 0] = [320.0, 320.0, 200.0, 120.0]
        plant[0, 4 + 2, 0] = 0.95
        inits.append(numpy_helper.from_array(plant, name="plant"))
        nodes.append(helper.make_node("Mul", ["prob", "scale"], ["scaled"]))
        nodes.append(helper.make_node("Max", ["scaled", "plant"], ["output0"]))
    else:
        nodes.append(helper.make_node("Mul", ["prob", "scale"], ["output0"]))
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 84, 8400])
    save(helper.make_graph(nodes, "yolo_bench", [inp], [out], initializer=inits), path)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    args = sys.argv[1:]
    bench = bool(args) and args[0] == "--bench"
    if bench:
        args = args[1:]
    if len(args) != 1:
        print("usage: make_models.py [--bench] OUTDIR", file=sys.stderr)
        return 2
    out = args[0]
    os.makedirs(out, exist_ok=True)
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
