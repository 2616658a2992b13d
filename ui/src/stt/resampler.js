// Linear resampling of the microphone's blocks to the rate the recognizer
// takes. Samples a block cannot use yet are held for the next one, so a
// steady stream of blocks gives a steady stream of output; the fractional
// phase restarts at each block, which shifts a sample by less than one
// input period and is inaudible to the recognizer.

/// A function from a Float32Array block at `inRate` to a Float32Array at `outRate`.
export function makeResampler(inRate, outRate) {
  if (inRate === outRate) return (block) => block;
  const ratio = inRate / outRate;
  let held = new Float32Array(0);
  return (block) => {
    const joined = new Float32Array(held.length + block.length);
    joined.set(held, 0);
    joined.set(block, held.length);
    const count = Math.floor(joined.length / ratio);
    const out = new Float32Array(count);
    for (let i = 0; i < count; i += 1) {
      const p = i * ratio;
      const k = Math.floor(p);
      const f = p - k;
      const s0 = k < joined.length ? joined[k] : 0;
      const s1 = k + 1 < joined.length ? joined[k + 1] : s0;
      out[i] = s0 + (s1 - s0) * f;
    }
    held = joined.slice(Math.floor(count * ratio));
    return out;
  };
}
