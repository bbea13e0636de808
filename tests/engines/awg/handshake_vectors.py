#!/usr/bin/env python3
"""Computes the handshake vectors of handshake_vectors_test.cpp from the formulas of the WireGuard
whitepaper (section 5.4), with Python's hashlib and the cryptography package: a second, separate
derivation that the device's own code must agree with byte for byte."""
import hashlib
import hmac

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def priv(b):
    return X25519PrivateKey.from_private_bytes(b)


def DH(p, pub_bytes):
    return p.exchange(X25519PublicKey.from_public_bytes(pub_bytes))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + counter.to_bytes(8, "little"), plain, ad)


def tai64n(wall_ns):
    secs, nanos = divmod(wall_ns, 10**9)
    return (2**62 + secs).to_bytes(8, "big") + nanos.to_bytes(4, "big")


Si = priv(bytes(range(1, 33)))
Sr = priv(bytes(range(33, 65)))
Ei = priv(bytes(range(65, 97)))
Er = priv(bytes(range(97, 129)))
Q = bytes(range(129, 161))
Spub_i, Spub_r, Epub_i, Epub_r = raw(Si.public_key()), raw(Sr.public_key()), raw(Ei.public_key()), raw(Er.public_key())
I_i, I_r = 0x11223344, 0x55667788
WALL = 1765000000123456789

C = HASH(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
H = HASH(C + b"WireGuard v1 zx2c4 Jason@zx2c4.com")
H = HASH(H + Spub_r)
C = KDF(1, C, Epub_i)[0]
H = HASH(H + Epub_i)
C, k = KDF(2, C, DH(Ei, Spub_r))
enc_static = AEAD(k, 0, Spub_i, H)
H = HASH(H + enc_static)
C, k = KDF(2, C, DH(Si, Spub_r))
enc_time = AEAD(k, 0, tai64n(WALL), H)
H = HASH(H + enc_time)
init = (1).to_bytes(4, "little") + I_i.to_bytes(4, "little") + Epub_i + enc_static + enc_time
init += MAC(HASH(b"mac1----" + Spub_r), init) + b"\0" * 16

C = KDF(1, C, Epub_r)[0]
H = HASH(H + Epub_r)
C = KDF(1, C, DH(Er, Epub_i))[0]
C = KDF(1, C, DH(Er, Spub_i))[0]
C, tau, k = KDF(3, C, Q)
H = HASH(H + tau)
enc_empty = AEAD(k, 0, b"", H)
H = HASH(H + enc_empty)
resp = (2).to_bytes(4, "little") + I_r.to_bytes(4, "little") + I_i.to_bytes(4, "little") + Epub_r + enc_empty
resp += MAC(HASH(b"mac1----" + Spub_i), resp) + b"\0" * 16

T_send_i, T_recv_i = KDF(2, C, b"")
payload = b"hello, tunnel".ljust(16, b"\0")
data = (4).to_bytes(4, "little") + I_r.to_bytes(4, "little") + (0).to_bytes(8, "little") + AEAD(T_send_i, 0, payload, b"")

for name, v in [("initiation", init), ("response", resp), ("initiator send key", T_send_i),
                ("initiator receive key", T_recv_i), ("first data message", data)]:
    print(f"// {name}\n\"{v.hex()}\"")
