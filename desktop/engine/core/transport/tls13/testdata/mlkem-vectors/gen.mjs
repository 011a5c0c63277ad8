// Writes ML-KEM-768 known-answer vectors computed by an independent implementation
// (@noble/post-quantum). Seeds come from SHAKE256 of a counter, so a rerun writes the same file.
// One line per vector, hex fields:
//   d z m sha3-256(ek) sha3-256(dk) sha3-256(ct) shared tampered-byte-index rejected-shared
// where rejected-shared is the decapsulation of ct with that byte's lowest bit flipped.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha3_256, shake256 } from '@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
const seed = (label, i, n) => shake256(new TextEncoder().encode(`${label} ${i}`), { dkLen: n });

console.log('# ML-KEM-768 vectors from @noble/post-quantum (see mlkem-vectors/gen.mjs)');
for (let i = 0; i < 24; i++) {
  const d = seed('d', i, 32), z = seed('z', i, 32), m = seed('m', i, 32);
  const { publicKey, secretKey } = ml_kem768.keygen(new Uint8Array([...d, ...z]));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  if (hex(ml_kem768.decapsulate(cipherText, secretKey)) !== hex(sharedSecret)) throw new Error('noble disagrees with itself');
  const at = (i * 97 + 13) % cipherText.length;
  const bad = Uint8Array.from(cipherText);
  bad[at] ^= 1;
  const rejected = ml_kem768.decapsulate(bad, secretKey);
  console.log([d, z, m, sha3_256(publicKey), sha3_256(secretKey), sha3_256(cipherText), sharedSecret]
    .map(hex).concat([String(at), hex(rejected)]).join(' '));
}
