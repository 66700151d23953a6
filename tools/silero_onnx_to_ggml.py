#!/usr/bin/python3
"""Converts the Silero VAD v5 ONNX model into whisper.cpp's ggml VAD format.

The ONNX graph holds the 16 kHz and the 8 kHz networks as the two branches of
an If node on the sample rate; their weights are Constant nodes named after the
original parameters (encoder.N.reparam_conv.*, decoder.rnn.*, decoder.decoder.2.*,
stft.forward_basis_buffer). We take the 16 kHz branch (the one whose STFT basis
has 258 rows) and write it as whisper.cpp's loader reads it:

  magic 'ggml' | model type string | version major/minor/patch
  | window 512 | context 64 | encoder layers and their channels/kernels
  | LSTM input/hidden | final conv in/out | tensors

Each tensor: n_dims, name length, type (0 f32, 1 f16), dims (innermost first),
name, data. Convolution weights and the STFT basis are f16, the rest f32.

usage: silero_onnx_to_ggml.py silero_vad.onnx OUT.bin
"""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GGML_MAGIC = 0x67676D6C
MODEL_TYPE = b"silero-16k"
VERSION = (5, 1, 2)  # the v5 network; whisper.cpp only logs it
WINDOW = 512
CONTEXT = 64
ENCODER_IN = [129, 128, 64, 64]
ENCODER_OUT = [128, 64, 64, 128]
KERNEL = 3
LSTM_INPUT = 128
LSTM_HIDDEN = 128
FINAL_IN = 128
FINAL_OUT = 1

# (name in whisper.cpp, original parameter name, stored as f16)
TENSORS = [(f"_model.encoder.{i}.reparam_conv.{part}", f"encoder.{i}.reparam_conv.{part}", part == "weight")
           for i in range(4) for part in ("weight", "bias")]
TENSORS += [(f"_model.decoder.rnn.{p}", f"decoder.rnn.{p}", False)
            for p in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]
TENSORS += [("_model.decoder.decoder.2.weight", "decoder.decoder.2.weight", True),
            ("_model.decoder.decoder.2.bias", "decoder.decoder.2.bias", False),
            ("_model.stft.forward_basis_buffer", "stft.forward_basis_buffer", True)]


def constants(graph, found):
    """Collects named Constant tensors of a graph and its sub-graphs, keyed by branch."""
    for node in graph.node:
        if node.op_type == "Constant":
            for attr in node.attribute:
                if attr.name == "value" and attr.t.name:
                    found.setdefault(attr.t.name, []).append(numpy_helper.to_array(attr.t))
        for attr in node.attribute:
            if attr.type == onnx.AttributeProto.GRAPH:
                constants(attr.g, found)
            elif attr.type == onnx.AttributeProto.GRAPHS:
                for g in attr.graphs:
                    constants(g, found)


def branch_16k(model):
    """Returns {parameter name: array} for the 16 kHz network."""
    top_if = next(n for n in model.graph.node if n.op_type == "If")
    for attr in top_if.attribute:
        found = {}
        constants(attr.g, found)
        basis = found.get("stft.forward_basis_buffer")
        if basis and basis[0].shape == (258, 1, 256):
            return {name: arrays[0] for name, arrays in found.items()}
    sys.exit("no 16 kHz branch found in the ONNX model")


def ggml_shape(name, array):
    if name == "stft.forward_basis_buffer":
        return list(reversed(array.shape))  # [256, 1, 258] keeps the middle 1
    # A one-element tensor (the final bias) squeezes to no dimensions at all, as in the
    # published model file: its size then matches the catalogue's byte for byte.
    return list(reversed([d for d in array.shape if d != 1]))


def write_tensor(out, ggml_name, array, f16, shape):
    data = np.ascontiguousarray(array, dtype=np.float16 if f16 else np.float32)
    name = ggml_name.encode()
    out.write(struct.pack("<iii", len(shape), len(name), 1 if f16 else 0))
    if shape:
        out.write(struct.pack(f"<{len(shape)}i", *shape))
    out.write(name)
    out.write(data.tobytes())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    weights = branch_16k(onnx.load(sys.argv[1]))
    missing = [src for _, src, _ in TENSORS if src not in weights]
    if missing:
        sys.exit(f"missing tensors in the ONNX model: {missing}")

    with open(sys.argv[2], "wb") as out:
        out.write(struct.pack("<I", GGML_MAGIC))
        out.write(struct.pack("<i", len(MODEL_TYPE)))
        out.write(MODEL_TYPE)
        out.write(struct.pack("<3i", *VERSION))
        out.write(struct.pack("<2i", WINDOW, CONTEXT))
        out.write(struct.pack("<i", len(ENCODER_IN)))
        for cin, cout in zip(ENCODER_IN, ENCODER_OUT):
            out.write(struct.pack("<3i", cin, cout, KERNEL))
        out.write(struct.pack("<4i", LSTM_INPUT, LSTM_HIDDEN, FINAL_IN, FINAL_OUT))
        for ggml_name, src, f16 in TENSORS:
            array = weights[src]
            write_tensor(out, ggml_name, array, f16, ggml_shape(src, array))


if __name__ == "__main__":
    main()
