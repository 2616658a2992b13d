"""Writes the speech tests' models and audio into OUTDIR.

The models are real ONNX models in the engine's NeMo CTC form: input 0 the
features (batch, 64 mel bins, frames), input 1 their lengths, output 0 the
per-frame log-probabilities (batch, frames, vocabulary); the metadata the
engine reads (vocab_size, subsampling_factor, normalize_type empty). Each
model folder holds model.int8.onnx and tokens.txt, as the model folder of
the cache does.

- tone/: per frame "▁low" when the strongest mel band lies under about
  1 kHz, "▁high" above, the blank for silence.
- voice/: "▁word" for any sound within a 110 ms window, else the blank.
- padded/: tone with an unused initializer of a few MiB.
- large/: tone plus a stack of dense layers whose output barely counts, so
  that the engine's own time dominates a decode.
- truncated/, no_metadata/, no_blank/: damaged copies of tone.

Audio (16 kHz mono float32, raw): low_1s.f32 (300 Hz), high_1s.f32 (3 kHz)
and silence_1s.f32 from sox; tones.f32 = low, silence, high, silence, low;
three.f32 ("one two three") and six.f32 (a six-word sentence) from espeak-ng,
words 600 ms apart, resampled by sox.

Run with Debian's /usr/bin/python3 (python3-onnx, python3-numpy).
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MEL_BINS = 64
# Mel bins below this index lie under about 1 kHz (20 Hz to 8 kHz on the mel
# scale: mel(1 kHz) falls near bin 22).
LOW_BINS = 22
# Log mel energy above which a frame counts as sound (the engine's features
# of speech lie around -5 to 0, of digital silence near -16).
SOUND_LEVEL = -8.0


def sliced_max(name, source, start, end):
    return [
        helper.make_node("Slice", [source, f"{name}_s", f"{name}_e", f"{name}_a"], [f"{name}_slice"]),
        helper.make_node("ReduceMax", [f"{name}_slice"], [name], axes=[1], keepdims=1),
    ], [
        numpy_helper.from_array(np.array([start], dtype=np.int64), f"{name}_s"),
        numpy_helper.from_array(np.array([end], dtype=np.int64), f"{name}_e"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), f"{name}_a"),
    ]


def finish(nodes, inits, logits_btv, vocab, extra_inputs=()):
    """The graph around `logits_btv` (batch, frames, vocab) with its metadata."""
    nodes = list(nodes) + [helper.make_node("LogSoftmax", [logits_btv], ["logprobs"], axis=2)]
    graph = helper.make_graph(
        nodes,
        "ctc",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", MEL_BINS, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [helper.make_tensor_value_info("logprobs", TensorProto.FLOAT, ["N", "T", vocab])],
        initializer=list(inits),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    for key, value in (("vocab_size", str(vocab)), ("subsampling_factor", "1"), ("normalize_type", ""),
                       ("model_type", "EncDecCTCModelBPE")):
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    return model


def tone_parts():
    """Nodes computing (batch, 3, frames) logits: low, high, blank."""
    low_nodes, low_inits = sliced_max("low", "audio_signal", 0, LOW_BINS)
    high_nodes, high_inits = sliced_max("high", "audio_signal", LOW_BINS, MEL_BINS)
    level = numpy_helper.from_array(np.array(SOUND_LEVEL, dtype=np.float32), "level")
    nodes = low_nodes + high_nodes + [
        helper.make_node("Max", ["low", "high"], ["energy"]),
        helper.make_node("Sub", ["energy", "level"], ["sound"]),
        helper.make_node("Sub", ["level", "energy"], ["blank"]),
        helper.make_node("Sub", ["low", "high"], ["low_minus_high"]),
        helper.make_node("Sub", ["high", "low"], ["high_minus_low"]),
        helper.make_node("Add", ["low_minus_high", "sound"], ["is_low"]),
        helper.make_node("Add", ["high_minus_low", "sound"], ["is_high"]),
        helper.make_node("Concat", ["is_low", "is_high", "blank"], ["logits_bvt"], axis=1),
    ]
    return nodes, low_inits + high_inits + [level]


def tone_model(pad_bytes=0, heavy_layers=0):
    nodes, inits = tone_parts()
    if heavy_layers:
        rng = np.random.default_rng(7)
        width = 768
        nodes.append(helper.make_node("Transpose", ["audio_signal"], ["h0"], perm=[0, 2, 1]))
        shapes = [(MEL_BINS, width)] + [(width, width)] * heavy_layers + [(width, 3)]
        for i, shape in enumerate(shapes):
            w = (rng.standard_normal(shape) / np.sqrt(shape[0])).astype(np.float32)
            inits.append(numpy_helper.from_array(w, f"w{i}"))
            nodes.append(helper.make_node("MatMul", [f"h{i}", f"w{i}"], [f"m{i}"]))
            nodes.append(helper.make_node("Tanh", [f"m{i}"], [f"h{i + 1}"]))
        last = f"h{len(shapes)}"
        inits.append(numpy_helper.from_array(np.array(1e-4, dtype=np.float32), "tiny"))
        nodes += [
            helper.make_node("Mul", [last, "tiny"], ["heavy_btv"]),
            helper.make_node("Transpose", ["logits_bvt"], ["tone_btv"], perm=[0, 2, 1]),
            helper.make_node("Add", ["tone_btv", "heavy_btv"], ["logits_btv"]),
        ]
    else:
        nodes.append(helper.make_node("Transpose", ["logits_bvt"], ["logits_btv"], perm=[0, 2, 1]))
    if pad_bytes:
        inits.append(numpy_helper.from_array(np.ones(pad_bytes // 4, dtype=np.float32), "unused_padding"))
    return finish(nodes, inits, "logits_btv", 3)


def voice_model():
    nodes, inits = sliced_max("energy", "audio_signal", 0, MEL_BINS)
    level = numpy_helper.from_array(np.array(SOUND_LEVEL, dtype=np.float32), "level")
    nodes += [
        # 11 frames of 10 ms: a short pause inside a word stays sound.
        helper.make_node("MaxPool", ["energy"], ["smooth"], kernel_shape=[11], pads=[5, 5], strides=[1]),
        helper.make_node("Sub", ["smooth", "level"], ["word"]),
        helper.make_node("Sub", ["level", "smooth"], ["blank"]),
        helper.make_node("Concat", ["word", "blank"], ["logits_bvt"], axis=1),
        helper.make_node("Transpose", ["logits_bvt"], ["logits_btv"], perm=[0, 2, 1]),
    ]
    return finish(nodes, inits + [level], "logits_btv", 2)


def write_model(folder, model, tokens):
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.int8.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tokens)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sox_to_f32(src, dest):
    run("sox", src, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", "16000", dest)


def write_audio(out):
    with tempfile.TemporaryDirectory() as tmp:
        for name, synth in (("low_1s", ["sine", "300"]), ("high_1s", ["sine", "3000"])):
            run("sox", "-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                "-t", "raw", os.path.join(out, name + ".f32"), "synth", "1", *synth, "vol", "0.5")
        silence = np.zeros(16000, dtype=np.float32)
        silence.tofile(os.path.join(out, "silence_1s.f32"))
        low = np.fromfile(os.path.join(out, "low_1s.f32"), dtype=np.float32)
        high = np.fromfile(os.path.join(out, "high_1s.f32"), dtype=np.float32)
        half = silence[:8000]
        np.concatenate([low, half, high, half, low]).tofile(os.path.join(out, "tones.f32"))
        for name, text in (("three", "one two three"), ("six", "the quick brown fox jumps high")):
            wav = os.path.join(tmp, name + ".wav")
            run("espeak-ng", "-g", "60", "-w", wav, text)
            sox_to_f32(wav, os.path.join(out, name + ".f32"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tone_tokens = "\u2581low 0\n\u2581high 1\n<blk> 2\n"
    write_model(os.path.join(out, "tone"), tone_model(), tone_tokens)
    write_model(os.path.join(out, "voice"), voice_model(), "\u2581word 0\n<blk> 1\n")
    write_model(os.path.join(out, "padded"), tone_model(pad_bytes=4 << 20), tone_tokens)
    write_model(os.path.join(out, "large"), tone_model(heavy_layers=6), tone_tokens)

    tone_path = os.path.join(out, "tone", "model.int8.onnx")
    os.makedirs(os.path.join(out, "truncated"), exist_ok=True)
    with open(tone_path, "rb") as f:
        data = f.read()
    with open(os.path.join(out, "truncated", "model.int8.onnx"), "wb") as f:
        f.write(data[: len(data) // 2])
    shutil.copy(os.path.join(out, "tone", "tokens.txt"), os.path.join(out, "truncated", "tokens.txt"))
    bare = tone_model()
    del bare.metadata_props[:]
    write_model(os.path.join(out, "no_metadata"), bare, tone_tokens)
    write_model(os.path.join(out, "no_blank"), tone_model(), "\u2581low 0\n\u2581high 1\nsil 2\n")
    write_audio(out)


if __name__ == "__main__":
    main()
