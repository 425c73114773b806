#!/usr/bin/env python3
"""Writes synthetic model files in whisper.cpp's ggml format for tests and benchmarks.

No real weights are available on the build machines, so the tests make their own:

  whisper --preset test|tiny --mode random|scripted [--text "..."] [--ftype 1|0|7] OUT
      A Whisper model. "random" fills the weights with small random values (the
      decoder then emits garbage, but the timing is that of a real model of these
      dimensions). "scripted" zeroes every block so the decoder reduces to
      logits = te . LN(te[tok] + pe[pos]) and plants token and position embeddings
      that make greedy decoding emit the given text, word by word, then stop, for
      any audio. --ftype 7 stores the 2-D weights as q8_0, as whisper.cpp's quantizer
      does (blocks of 32 values: a 16-bit scale and 32 signed bytes).

  vad --speech|--silent OUT
      A Silero voice-activity model whose final bias makes it report speech
      everywhere (one segment over the whole input) or nowhere.

Only the standard library is used. The file is written next to OUT and renamed
into place, so parallel test processes never see a torn file.
"""

import argparse
import os
import random
import struct
import sys

MAGIC = 0x67676D6C
F32, F16 = 0, 1
Q8_0 = 8                 # the ggml tensor type
FTYPE_Q8_0 = 7           # the file type, stored with the quantization version
QNT_VERSION = 2
Q8_BLOCK = 32

PRESETS = {
    # n_audio_state/n_text_state, heads, layers
    "test": dict(state=64, heads=2, layers=1),
    "tiny": dict(state=384, heads=6, layers=4),
}
N_VOCAB = 51865          # multilingual
N_STORED_TOKENS = 50257  # ordinary tokens; whisper.cpp adds the special ones
EOT = 50257
TIMESTAMP_BEGIN = 50364    # <|0.00|>; one token per 20 ms up to <|30.00|>
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
FIRST_SCRIPT_TOKEN = 1000  # ids where the scripted words are placed in the vocabulary
SPACE_TOKEN = 220


class Writer:
    def __init__(self, out, seed):
        self.out = out
        self.rng = random.Random(seed)
        # One pool of random values per type, tiled over each tensor: cheap even
        # for the 20-million-entry token embedding of the tiny preset.
        self.pool = {
            F16: struct.pack("<4099e", *(self.rng.uniform(-0.05, 0.05) for _ in range(4099))),
            F32: struct.pack("<4099f", *(self.rng.uniform(-0.05, 0.05) for _ in range(4099))),
        }

    def i32(self, *values):
        self.out.write(struct.pack("<%di" % len(values), *values))

    def tensor(self, name, ne, ttype, data):
        encoded = name.encode()
        self.i32(len(ne), len(encoded), ttype)
        self.i32(*ne)
        self.out.write(encoded)
        self.out.write(data)

    def random_data(self, count, ttype):
        if ttype == Q8_0:
            return quantized_q8(count, {i: v for i, v in enumerate(struct.unpack("<64f", self.pool[F32][:256]))}, tile=True)
        pool = self.pool[ttype]
        size = count * (2 if ttype == F16 else 4)
        return (pool * (size // len(pool) + 1))[:size]


def elements(ne):
    n = 1
    for d in ne:
        n *= d
    return n


def quantized_q8(count, values, tile=False):
    """q8_0 blocks for `count` values, zero except the {flat index: value} entries (with
    `tile`, the entries of the first 64 values repeat over the whole tensor)."""
    blocks = count // Q8_BLOCK
    block_size = 2 + Q8_BLOCK
    by_block = {}
    for index, value in values.items():
        by_block.setdefault(index // Q8_BLOCK, {})[index % Q8_BLOCK] = value
    encoded = {}
    for block, entries in by_block.items():
        scale = max(abs(v) for v in entries.values()) / 127.0
        quants = [0] * Q8_BLOCK
        for offset, value in entries.items():
            quants[offset] = int(round(value / scale)) if scale else 0
        encoded[block] = struct.pack("<e32b", scale, *quants)
    if tile:
        pattern = b"".join(encoded.get(b, bytes(block_size)) for b in range(len(by_block)))
        return (pattern * (blocks // len(by_block) + 1))[:blocks * block_size]
    data = bytearray(blocks * block_size)
    for block, piece in encoded.items():
        data[block * block_size:(block + 1) * block_size] = piece
    return bytes(data)


def filled(count, ttype, value):
    fmt = "<e" if ttype == F16 else "<f"
    return struct.pack(fmt, value) * count


def zeros(count, ttype):
    if ttype == Q8_0:
        return bytes(count // Q8_BLOCK * (2 + Q8_BLOCK))
    return bytes(count * (2 if ttype == F16 else 4))


def with_values(count, ttype, values):
    """A tensor of zeros with the given {flat index: value} entries set."""
    if ttype == Q8_0:
        return quantized_q8(count, values)
    width = 2 if ttype == F16 else 4
    fmt = "<e" if ttype == F16 else "<f"
    data = bytearray(count * width)
    for index, value in values.items():
        struct.pack_into(fmt, data, index * width, value)
    return bytes(data)


def whisper_tensors(state, layers, wtype):
    """(name, ne, type, role) in the order the loader lists them; role tells the filler
    what the tensor is: "weight", "bias", "ln_weight", "ln_bias", "pe", "te"."""
    a = t = state
    conv_type = F16 if wtype != F32 else F32
    out = [
        ("encoder.positional_embedding", [a, N_AUDIO_CTX], F32, "enc_pe"),
        ("encoder.conv1.weight", [3, N_MELS, a], conv_type, "weight"),
        ("encoder.conv1.bias", [1, a], F32, "bias"),
        ("encoder.conv2.weight", [3, a, a], conv_type, "weight"),
        ("encoder.conv2.bias", [1, a], F32, "bias"),
        ("encoder.ln_post.weight", [a], F32, "ln_weight"),
        ("encoder.ln_post.bias", [a], F32, "ln_bias"),
    ]

    def block(prefix, width, cross):
        parts = []
        attns = ["attn"] + (["cross_attn"] if cross else [])
        for attn in attns:
            for proj in ("query", "key", "value", "out"):
                parts.append(("%s.%s.%s.weight" % (prefix, attn, proj), [width, width], wtype, "weight"))
                if proj != "key":
                    parts.append(("%s.%s.%s.bias" % (prefix, attn, proj), [width], F32, "bias"))
            parts.append(("%s.%s_ln.weight" % (prefix, attn), [width], F32, "ln_weight"))
            parts.append(("%s.%s_ln.bias" % (prefix, attn), [width], F32, "ln_bias"))
        parts += [
            ("%s.mlp_ln.weight" % prefix, [width], F32, "ln_weight"),
            ("%s.mlp_ln.bias" % prefix, [width], F32, "ln_bias"),
            ("%s.mlp.0.weight" % prefix, [width, 4 * width], wtype, "weight"),
            ("%s.mlp.0.bias" % prefix, [4 * width], F32, "bias"),
            ("%s.mlp.2.weight" % prefix, [4 * width, width], wtype, "weight"),
            ("%s.mlp.2.bias" % prefix, [width], F32, "bias"),
        ]
        return parts

    for i in range(layers):
        out += block("encoder.blocks.%d" % i, a, cross=False)
    out += [
        ("decoder.positional_embedding", [t, N_TEXT_CTX], F32, "pe"),
        ("decoder.token_embedding.weight", [t, N_VOCAB], wtype, "te"),
        ("decoder.ln.weight", [t], F32, "ln_weight"),
        ("decoder.ln.bias", [t], F32, "ln_bias"),
    ]
    for i in range(layers):
        out += block("decoder.blocks.%d" % i, t, cross=True)
    return out


def script_rows(script_ids, state, end_token):
    """Token-embedding entries of the script: the k-th word's row is 10.0 on dimension
    k. After the words comes the closing timestamp (needed when timestamps are on,
    else whisper.cpp drops the segment), then end-of-text. End-of-text also scores
    9.0 on the timestamp's dimension, so it wins there when timestamps are
    suppressed."""
    n = len(script_ids)
    rows = {tok * state + k: 10.0 for k, tok in enumerate(script_ids)}
    rows[end_token * state + n] = 10.0
    rows[EOT * state + n] = 9.0
    rows[EOT * state + n + 1] = 10.0
    return rows


def write_whisper(out, preset, mode, words, ftype, seed, end_seconds):
    dims = PRESETS[preset]
    state, heads, layers = dims["state"], dims["heads"], dims["layers"]
    wtype = {0: F32, 1: F16, FTYPE_Q8_0: Q8_0}[ftype]
    if ftype == FTYPE_Q8_0:
        ftype += QNT_VERSION * 1000
    end_token = TIMESTAMP_BEGIN + round(end_seconds * 50)
    if not TIMESTAMP_BEGIN < end_token < N_VOCAB:
        sys.exit("the segment end must lie in (0, 30] seconds")
    if mode == "scripted" and len(words) + 2 > state:
        sys.exit("the scripted text has more words than the model has dimensions")
    w = Writer(out, seed)
    w.i32(MAGIC)  # written as i32; the same four bytes as the u32 magic
    w.i32(N_VOCAB, N_AUDIO_CTX, state, heads, layers, N_TEXT_CTX, state, heads, layers, N_MELS, ftype)
    w.i32(N_MELS, N_FFT)
    w.out.write(filled(N_MELS * N_FFT, F32, 1.0 / N_FFT))

    # Vocabulary: placeholder tokens, the one-byte space the decoder looks up, and
    # the scripted words at known ids.
    tokens = [b"<t%d>" % i for i in range(N_STORED_TOKENS)]
    tokens[SPACE_TOKEN] = b" "
    script_ids = []
    for k, word in enumerate(words):
        tokens[FIRST_SCRIPT_TOKEN + k] = (" " + word).encode()
        script_ids.append(FIRST_SCRIPT_TOKEN + k)
    w.i32(len(tokens))
    for token in tokens:
        w.i32(len(token))
        w.out.write(token)

    for name, ne, ttype, role in whisper_tensors(state, layers, wtype):
        count = elements(ne)
        if role == "ln_weight":
            data = filled(count, ttype, 1.0)
        elif role == "ln_bias":
            data = zeros(count, ttype)
        elif mode == "random":
            data = w.random_data(count, ttype)
        elif role == "te":
            data = with_values(count, ttype, script_rows(script_ids, state, end_token))
        elif role == "pe":
            # Position 3 + k (after sot, language, task and a no-timestamps or initial
            # timestamp token) points at dimension k, so at the k-th scripted token.
            data = with_values(count, ttype, {(3 + k) * state + k: 100.0 for k in range(len(script_ids) + 2)})
        else:
            data = zeros(count, ttype)
        w.tensor(name, ne, ttype, data)


def write_vad(out, speech, seed):
    w = Writer(out, seed)
    model_type = b"silero-16k"
    w.i32(MAGIC)
    w.i32(len(model_type))
    w.out.write(model_type)
    w.i32(5, 1, 2)        # version
    w.i32(512, 64)        # n_window, n_context
    encoder = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
    w.i32(len(encoder))
    for layer in encoder:
        w.i32(*layer)
    w.i32(128, 128, 128, 1)  # lstm input, lstm hidden, final conv in, final conv out

    w.tensor("_model.stft.forward_basis_buffer", [256, 1, 258], F16, w.random_data(256 * 258, F16))
    for i, (cin, cout, kernel) in enumerate(encoder):
        w.tensor("_model.encoder.%d.reparam_conv.weight" % i, [kernel, cin, cout], F16,
                 w.random_data(kernel * cin * cout, F16))
        w.tensor("_model.encoder.%d.reparam_conv.bias" % i, [cout], F32, w.random_data(cout, F32))
    w.tensor("_model.decoder.rnn.weight_ih", [128, 512], F32, w.random_data(128 * 512, F32))
    w.tensor("_model.decoder.rnn.weight_hh", [128, 512], F32, w.random_data(128 * 512, F32))
    w.tensor("_model.decoder.rnn.bias_ih", [512], F32, w.random_data(512, F32))
    w.tensor("_model.decoder.rnn.bias_hh", [512], F32, w.random_data(512, F32))
    w.tensor("_model.decoder.decoder.2.weight", [128, 1], F16, w.random_data(128, F16))
    # With small weights the final bias alone decides the speech probability.
    w.tensor("_model.decoder.decoder.2.bias", [1], F32, struct.pack("<f", 10.0 if speech else -10.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="kind", required=True)
    whisper = sub.add_parser("whisper")
    whisper.add_argument("--preset", choices=sorted(PRESETS), default="test")
    whisper.add_argument("--mode", choices=["random", "scripted"], default="scripted")
    whisper.add_argument("--text", default="hello world this is a test")
    whisper.add_argument("--ftype", type=int, choices=[0, 1, FTYPE_Q8_0], default=1)
    whisper.add_argument("--end-seconds", type=float, default=30.0,
                         help="where the scripted segment ends when timestamps are on")
    whisper.add_argument("--seed", type=int, default=1)
    whisper.add_argument("out")
    vad = sub.add_parser("vad")
    group = vad.add_mutually_exclusive_group(required=True)
    group.add_argument("--speech", action="store_true")
    group.add_argument("--silent", action="store_true")
    vad.add_argument("--seed", type=int, default=1)
    vad.add_argument("out")
    args = parser.parse_args()

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    partial = "%s.%d.tmp" % (args.out, os.getpid())
    try:
        with open(partial, "wb") as out:
            if args.kind == "whisper":
                write_whisper(out, args.preset, args.mode, args.text.split(), args.ftype, args.seed,
                              args.end_seconds)
            else:
                write_vad(out, args.speech, args.seed)
        os.replace(partial, args.out)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


if __name__ == "__main__":
    main()
