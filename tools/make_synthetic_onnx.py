#!/usr/bin/python3
"""Writes the synthetic ONNX models and the tiny sentencepiece tokenizer.

- tokenizer.model: a small unigram sentencepiece model trained with spm_train
  on a multilingual corpus written here (seeded, so the same every run).
- minilm-synthetic.onnx: shaped like a multilingual MiniLM sentence encoder:
  input_ids, attention_mask, token_type_ids (int64 [batch, seq]) ->
  last_hidden_state (float [batch, seq, 384]). A token-embedding lookup sized to
  the tokenizer's vocabulary plus a token-type embedding, masked.
- seg.onnx: shaped like the pyannote segmentation-3.0 model: x [N, 1, T] ->
  [N, frames, 7] log-probabilities of the powerset classes, with the metadata
  sherpa-onnx reads. A single strided convolution gives exactly the frame count
  the receptive field implies (991 samples, shift 270).
- emb.onnx: shaped like a WeSpeaker embedding model: fbank x [N, T, 80] ->
  embs [N, 192], with the metadata sherpa-onnx reads (a missing or wrong key
  makes sherpa-onnx abort the process, so these must be exact).

The weights are seeded noise: the models exercise loading and inference only.

usage: make_synthetic_onnx.py OUT_DIR
"""
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEED = 384
HIDDEN = 384
VOCAB_SIZE = 600  # upper bound: the small corpus yields fewer pieces, and the encoder is sized to what was trained
OPSET = 13

WORDS = {
    "en": "the meeting starts at nine and we record every screen with a short note about the project".split(),
    "de": "das treffen beginnt um neun und wir nehmen jeden bildschirm mit einer kurzen notiz auf".split(),
    "fr": "la réunion commence à neuf heures et nous enregistrons chaque écran avec une courte note".split(),
    "es": "la reunión empieza a las nueve y grabamos cada pantalla con una nota breve sobre el proyecto".split(),
    "it": "la riunione inizia alle nove e registriamo ogni schermo con una breve nota sul progetto".split(),
    "pt": "a reunião começa às nove e gravamos cada tela com uma nota curta sobre o projeto".split(),
    "ru": "встреча начинается в девять и мы записываем каждый экран с короткой заметкой о проекте".split(),
    "ja": "会議 は 九時 に 始まり 画面 を 録画 して 短い メモ を 残します".split(),
}


def write_corpus(path, rng):
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(400):
            for words in WORDS.values():
                picked = rng.choice(words, size=int(rng.integers(5, 12)))
                f.write(" ".join(picked) + ".\n")


def train_tokenizer(out_dir, rng):
    # spm_train records its input path in the model: relative names keep it the same every run.
    write_corpus(os.path.join(out_dir, "tokenizer-corpus.txt"), rng)
    subprocess.run(["spm_train", "--input=tokenizer-corpus.txt", "--model_prefix=tokenizer",
                    f"--vocab_size={VOCAB_SIZE}", "--model_type=unigram", "--character_coverage=1.0",
                    "--num_threads=1", "--shuffle_input_sentence=false", "--hard_vocab_limit=false",
                    "--minloglevel=2"],
                   cwd=out_dir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(out_dir, "tokenizer.vocab"), encoding="utf-8") as f:
        return sum(1 for _ in f)


def save(model, path, metadata=None):
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def sentence_encoder(path, vocab, rng):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])
    types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", HIDDEN])
    inits = [const("word_embeddings", rng.normal(0, 0.5, (vocab, HIDDEN)).astype(np.float32)),
             const("token_type_embeddings", rng.normal(0, 0.1, (2, HIDDEN)).astype(np.float32)),
             const("last_axis", np.array([-1], dtype=np.int64))]
    nodes = [helper.make_node("Gather", ["word_embeddings", "input_ids"], ["words"]),
             helper.make_node("Gather", ["token_type_embeddings", "token_type_ids"], ["kinds"]),
             helper.make_node("Add", ["words", "kinds"], ["summed"]),
             helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
             helper.make_node("Mul", ["summed", "mask_3d"], ["last_hidden_state"])]
    graph = helper.make_graph(nodes, "sentence_encoder", [ids, mask, types], [out], inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path)


SEG_WINDOW = 160000
SEG_RECEPTIVE = 991
SEG_SHIFT = 270
SEG_CLASSES = 7


def segmentation(path, rng):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "T"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", "frames", SEG_CLASSES])
    inits = [const("conv_w", rng.normal(0, 0.05, (SEG_CLASSES, 1, SEG_RECEPTIVE)).astype(np.float32)),
             const("conv_b", np.zeros(SEG_CLASSES, dtype=np.float32))]
    nodes = [helper.make_node("Conv", ["x", "conv_w", "conv_b"], ["frames"],
                              kernel_shape=[SEG_RECEPTIVE], strides=[SEG_SHIFT]),
             helper.make_node("Transpose", ["frames"], ["frames_last"], perm=[0, 2, 1]),
             helper.make_node("LogSoftmax", ["frames_last"], ["y"], axis=-1)]
    graph = helper.make_graph(nodes, "segmentation", [x], [y], inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path, {
        "model_type": "pyannote-segmentation-3.0",
        "sample_rate": 16000,
        "window_size": SEG_WINDOW,
        "receptive_field_size": SEG_RECEPTIVE,
        "receptive_field_shift": SEG_SHIFT,
        "num_speakers": 3,
        "powerset_max_classes": 2,
        "num_classes": SEG_CLASSES,
    })


EMB_FEATURES = 80
EMB_DIM = 192


def embedding(path, rng):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", EMB_FEATURES])
    y = helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["N", EMB_DIM])
    inits = [const("proj", rng.normal(0, 0.1, (EMB_FEATURES, EMB_DIM)).astype(np.float32))]
    nodes = [helper.make_node("ReduceMean", ["x"], ["pooled"], axes=[1], keepdims=0),
             helper.make_node("MatMul", ["pooled", "proj"], ["embs"])]
    graph = helper.make_graph(nodes, "speaker_embedding", [x], [y], inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path, {
        "framework": "wespeaker",
        "output_dim": EMB_DIM,
        "sample_rate": 16000,
        "normalize_samples": 0,
        "language": "English",
    })


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(SEED)
    vocab = train_tokenizer(out_dir, rng)
    sentence_encoder(os.path.join(out_dir, "minilm-synthetic.onnx"), vocab, rng)
    segmentation(os.path.join(out_dir, "seg.onnx"), rng)
    embedding(os.path.join(out_dir, "emb.onnx"), rng)


if __name__ == "__main__":
    main()
