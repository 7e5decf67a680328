"""Android's FEC parity, written in Python for the tests from the format
description: Reed-Solomon RS(255, 255 - roots) over GF(2^8) with the field
polynomial 0x11d, first consecutive root 0 and primitive element 1 (libfec's
parameters), each codeword taking byte k of blocks round, round + rounds,
round + 2 * rounds, ... of the covered data (libfec's interleaving), the
parity of codeword (round, k) at (round * 4096 + k) * roots. Slow: meant for
data of a few hundred blocks."""

BLOCK = 4096
FIELD = 255

EXP = [0] * (2 * FIELD)
LOG = [0] * 256
_value = 1
for _power in range(FIELD):
    EXP[_power] = EXP[_power + FIELD] = _value
    LOG[_value] = _power
    _value <<= 1
    if _value & 0x100:
        _value ^= 0x11D


def multiply(a, b):
    return 0 if a == 0 or b == 0 else EXP[LOG[a] + LOG[b]]


def generator(roots):
    """The generator polynomial, highest power first: the product of
    (x - a^i) for i in 0 .. roots - 1."""
    poly = [1]
    for i in range(roots):
        root = EXP[i]
        poly = [a ^ multiply(b, root) for a, b in zip(poly + [0], [0] + poly)]
    return poly


def encode(word, gen):
    """The parity of one codeword: the remainder of word(x) * x^roots
    divided by the generator."""
    roots = len(gen) - 1
    remainder = [0] * roots
    for byte in word:
        feedback = byte ^ remainder[0]
        remainder = remainder[1:] + [0]
        if feedback:
            for j in range(roots):
                remainder[j] ^= multiply(feedback, gen[j + 1])
    return remainder


def parity(covered, roots):
    """The FEC parity of `covered` (whole blocks)."""
    assert len(covered) % BLOCK == 0
    rows = FIELD - roots
    blocks = len(covered) // BLOCK
    rounds = -(-blocks // rows)
    gen = generator(roots)
    out = bytearray(rounds * BLOCK * roots)
    for round_ in range(rounds):
        members = [covered[(round_ + j * rounds) * BLOCK:][:BLOCK] for j in range(rows)]
        members = [m if m else bytes(BLOCK) for m in members]
        for k in range(BLOCK):
            at = (round_ * BLOCK + k) * roots
            out[at:at + roots] = bytes(encode([m[k] for m in members], gen))
    return bytes(out)
