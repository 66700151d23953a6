#!/usr/bin/python3
"""Writes a random-weight whisper model in whisper.cpp's ggml format.

tiny (the default): multilingual vocabulary size (51865, so language detection
and the special tokens sit where whisper.cpp expects them), one encoder and one
decoder layer, state 64, all f32; small enough for every test.

base.en: the dimensions and weight types of the catalogue's smallest model
(English-only vocabulary of 51864, state 512, 8 heads, 6 encoder and 6 decoder
layers, f16 matrices), so that speed can be measured at a real size.

The weights are seeded noise: the model loads and runs every stage of
transcription, but its text means nothing (and says nothing about quality).

File layout: magic | 11 hyper-parameters | mel filters (n_mel, n_fft, data)
| vocabulary (count, then length + bytes per token) | tensors, each as
n_dims, name length, type, dims (innermost first), name, data.

usage: make_random_whisper.py OUT.bin [tiny|base.en]
"""
import struct
import sys

import numpy as np

SEED = 20261216
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201  # 400-sample window -> 201 frequency bins
SAMPLE_RATE = 16000
FTYPE_F32 = 0
FTYPE_F16 = 1

# vocab: whisper.cpp's n_vocab (multilingual models have 51865, English-only ones 51864);
# base_tokens: byte-level BPE tokens in the file (multilingual ones end with <|endoftext|>),
# whisper.cpp adds the special tokens after them.
SIZES = {
    "tiny": dict(vocab=51865, base_tokens=50257, state=64, head=2, layer=1, ftype=FTYPE_F32),
    "base.en": dict(vocab=51864, base_tokens=50256, state=512, head=8, layer=6, ftype=FTYPE_F16),
}
N_VOCAB = N_BASE_TOKENS = N_STATE = N_HEAD = N_LAYER = FTYPE = None  # set by main()


def mel_filters():
    """Slaney-style triangular mel filters, the shape whisper's front end expects."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log, lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        lin = m * (200.0 / 3)
        log = 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0))
        return np.where(m >= 15.0, log, lin)

    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_FFT)
    mel_points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), N_MELS + 2))
    filters = np.zeros((N_MELS, N_FFT))
    for i in range(N_MELS):
        lower = (fft_freqs - mel_points[i]) / (mel_points[i + 1] - mel_points[i])
        upper = (mel_points[i + 2] - fft_freqs) / (mel_points[i + 2] - mel_points[i + 1])
        filters[i] = np.maximum(0, np.minimum(lower, upper)) * 2.0 / (mel_points[i + 2] - mel_points[i])
    return filters.astype(np.float32)


def vocabulary(rng):
    """Printable pseudo-words, so whatever the random decoder emits is valid UTF-8."""
    with_eot = N_BASE_TOKENS > 50256
    n_words = N_BASE_TOKENS - (1 if with_eot else 0) - 95
    letters = rng.integers(ord("a"), ord("z") + 1, size=(n_words, 6), dtype=np.uint8)
    lengths = rng.integers(1, 7, size=n_words)
    spaced = rng.random(n_words) < 0.5
    tokens = [chr(32 + i).encode() for i in range(95)]  # printable ASCII first, like byte tokens
    for row, length, space in zip(letters, lengths, spaced):
        tokens.append((b" " if space else b"") + row[:length].tobytes())
    if with_eot:
        tokens.append(b"<|endoftext|>")
    return tokens


def tensor_specs():
    """(name, ggml dims innermost first, kind) for every tensor whisper.cpp creates."""
    s, f = N_STATE, 4 * N_STATE
    specs = [("encoder.positional_embedding", [s, N_AUDIO_CTX], "pos"),
             ("encoder.conv1.weight", [3, N_MELS, s], "w"),
             ("encoder.conv1.bias", [1, s], "b"),
             ("encoder.conv2.weight", [3, s, s], "w"),
             ("encoder.conv2.bias", [1, s], "b")]

    def block(prefix, cross):
        out = [(f"{prefix}.mlp_ln.weight", [s], "ln"), (f"{prefix}.mlp_ln.bias", [s], "b"),
               (f"{prefix}.mlp.0.weight", [s, f], "w"), (f"{prefix}.mlp.0.bias", [f], "b"),
               (f"{prefix}.mlp.2.weight", [f, s], "w"), (f"{prefix}.mlp.2.bias", [s], "b")]
        for attn in (["attn", "cross_attn"] if cross else ["attn"]):
            out += [(f"{prefix}.{attn}_ln.weight", [s], "ln"), (f"{prefix}.{attn}_ln.bias", [s], "b"),
                    (f"{prefix}.{attn}.query.weight", [s, s], "w"), (f"{prefix}.{attn}.query.bias", [s], "b"),
                    (f"{prefix}.{attn}.key.weight", [s, s], "w"),
                    (f"{prefix}.{attn}.value.weight", [s, s], "w"), (f"{prefix}.{attn}.value.bias", [s], "b"),
                    (f"{prefix}.{attn}.out.weight", [s, s], "w"), (f"{prefix}.{attn}.out.bias", [s], "b")]
        return out

    for i in range(N_LAYER):
        specs += block(f"encoder.blocks.{i}", cross=False)
    specs += [("encoder.ln_post.weight", [s], "ln"), ("encoder.ln_post.bias", [s], "b"),
              ("decoder.positional_embedding", [s, N_TEXT_CTX], "pos"),
              ("decoder.token_embedding.weight", [s, N_VOCAB], "w"),
              ("decoder.ln.weight", [s], "ln"), ("decoder.ln.bias", [s], "b")]
    for i in range(N_LAYER):
        specs += block(f"decoder.blocks.{i}", cross=True)
    return specs


def values(rng, dims, kind):
    shape = tuple(reversed(dims))
    if kind == "ln":
        return np.ones(shape, dtype=np.float32)
    if kind == "b":
        return np.zeros(shape, dtype=np.float32)
    return rng.normal(0.0, 0.02, size=shape).astype(np.float32)


def stored_type(name, dims, kind):
    """f16 files keep matrices in f16, and vectors, biases and positional embeddings in f32."""
    if FTYPE == FTYPE_F32 or len(dims) < 2 or kind in ("pos", "b"):
        return FTYPE_F32
    return FTYPE_F16


def main():
    global N_VOCAB, N_BASE_TOKENS, N_STATE, N_HEAD, N_LAYER, FTYPE
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in SIZES):
        sys.exit(__doc__)
    size = SIZES[sys.argv[2] if len(sys.argv) == 3 else "tiny"]
    N_VOCAB, N_BASE_TOKENS, N_STATE = size["vocab"], size["base_tokens"], size["state"]
    N_HEAD, N_LAYER, FTYPE = size["head"], size["layer"], size["ftype"]
    rng = np.random.default_rng(SEED)
    with open(sys.argv[1], "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                              N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, FTYPE))
        out.write(struct.pack("<2i", N_MELS, N_FFT))
        out.write(mel_filters().tobytes())
        tokens = vocabulary(rng)
        out.write(struct.pack("<i", len(tokens)))
        for tok in tokens:
            out.write(struct.pack("<I", len(tok)))
            out.write(tok)
        for name, dims, kind in tensor_specs():
            encoded = name.encode()
            ttype = stored_type(name, dims, kind)
            out.write(struct.pack("<iii", len(dims), len(encoded), ttype))
            out.write(struct.pack(f"<{len(dims)}i", *dims))
            out.write(encoded)
            data = values(rng, dims, kind)
            out.write((data.astype(np.float16) if ttype == FTYPE_F16 else data).tobytes())


if __name__ == "__main__":
    main()
