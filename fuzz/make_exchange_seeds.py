#!/usr/bin/env python3
"""Writes the seed corpus of the exchange_reply fuzz target.

Each seed is a reply of the API as the target reads it (see the comment at
the top of exchange_reply_fuzzer.cc), sealed for the target's fixed client
key. Run from the repository's root: fuzz/make_exchange_seeds.py
"""
import os

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CLIENT_SCALAR = int(
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", 16)
P = 2**256 - 2**224 + 2**192 + 2**96 - 1
OUT = "fuzz/corpus/exchange_reply"
PROFILE = (b"client\ndev tun\nproto udp\nremote 192.0.2.1 1194\n"
           b"nobind\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n"
           b"-----END CERTIFICATE-----\n</ca>\n")


def minimal(n):
    return n.to_bytes(32, "big").lstrip(b"\0")


def server(scalar):
    """The server's point (minimal coordinates) and the shared key."""
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    nums = key.public_key().public_numbers()
    client = ec.derive_private_key(CLIENT_SCALAR, ec.SECP256R1()).public_key()
    shared = key.exchange(ec.ECDH(), client).lstrip(b"\0")
    return minimal(nums.x), minimal(nums.y), shared


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, value):
    if isinstance(value, bool) or isinstance(value, int):
        return varint(number << 3) + varint(int(value))
    return varint(number << 3 | 2) + varint(len(value)) + value


def message(x=None, y=None, sealed=b"", nonce=b"", extra=b""):
    out = b""
    if x is not None:
        out += field(1, field(1, x) + field(2, y))
    if sealed:
        out += field(2, sealed)
    if nonce:
        out += field(3, nonce)
    return out + extra


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    nonce = bytes(range(1, 13))
    x, y, key = server(0x1D0C5A7E)
    assert len(key) == 32
    sealed = AESGCM(key).encrypt(nonce, PROFILE, None)
    ok_extra = field(6, True) + field(9, b"ok")

    # Serialized replies, as they come from the network.
    write("message-valid", b"\0" + message(x, y, sealed, nonce, ok_extra))
    write("message-valid-empty-profile",
          b"\0" + message(x, y, AESGCM(key).encrypt(nonce, b"", None), nonce))
    write("message-valid-leading-zeros",
          b"\0" + message(b"\0\0" + x, b"\0" + y, sealed, nonce))
    write("message-other-fields", b"\0" + message(
        x, y, sealed, nonce,
        field(4, b"https://example.com/landing") + field(7, b"E42") +
        field(8, b"first") + field(8, b"second") + field(9, b"failed")))
    tampered = bytearray(sealed)
    tampered[-1] ^= 1
    write("message-bad-tag", b"\0" + message(x, y, bytes(tampered), nonce))
    write("message-nonce-8-bytes", b"\0" + message(x, y, sealed, nonce[:8]))
    write("message-sealed-too-short", b"\0" + message(x, y, sealed[:10], nonce))
    write("message-off-curve",
          b"\0" + message(x, minimal(int.from_bytes(y, "big") ^ 1), sealed,
                          nonce))
    write("message-coordinate-is-p",
          b"\0" + message(minimal(P), y, sealed, nonce))
    write("message-no-point", b"\0" + message(None, None, sealed, nonce))
    write("message-empty", b"\0")

    # A server scalar whose shared X has a zero top byte: a 31-byte key.
    scalar = 2
    while True:
        sx, sy, skey = server(scalar)
        if len(skey) == 31:
            break
        scalar += 1
    write("message-key-31-bytes", b"\0" + message(sx, sy, sealed, nonce))

    # The same replies as plain fields.
    def fields(*parts):
        return b"".join(bytes([len(p)]) + p for p in parts)
    write("fields-valid", b"\1" + fields(x, y, nonce) + sealed)
    write("fields-bad-tag", b"\1" + fields(x, y, nonce) + bytes(tampered))
    write("fields-nonce-16-bytes", b"\1" + fields(x, y, nonce + b"abcd") +
          sealed)

    # Points made from a server scalar, with the sealed profile.
    s = minimal(0x1D0C5A7E)
    write("scalar-valid", b"\2" + bytes([len(s)]) + s + b"\0\0" +
          fields(nonce) + sealed)
    write("scalar-padded-bad-tag", b"\2" + bytes([len(s)]) + s + b"\1\3" +
          fields(nonce) + bytes(tampered))


if __name__ == "__main__":
    main()
