"""A device played by an independent Noise implementation (dissononce).

Connects to the host on 127.0.0.1:<port>, runs the XX handshake as initiator
with the system's prologue, derives the four session keys from the split and
the handshake hash, sends two sealed control messages, reads two back and
prints what it settled as one JSON object on standard output.
"""

import json
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"SWON\x00\x06"
TAG_HANDSHAKE_START, TAG_HANDSHAKE, TAG_SEALED = 9, 10, 11


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the host closed the connection")
        data += chunk
    return data


def send_body(sock, body):
    sock.sendall(struct.pack(">I", len(body)) + body)


def recv_body(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


def hkdf(salt, ikm, info):
    extract = hmac.HMAC(salt, hashes.SHA256())
    extract.update(ikm)
    prk = extract.finalize()
    return HKDFExpand(hashes.SHA256(), 32, info).derive(prk)


def nonce(counter):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", counter)


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    dh = X25519DH()
    static = dh.generate_keypair()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(XXHandshakePattern(), True, PROLOGUE, s=static)

    first = bytearray()
    hs.write_message(b"", first)
    send_body(sock, bytes([TAG_HANDSHAKE_START]) + b"SWON" + struct.pack(">H", 6) + bytes(first))

    answer = recv_body(sock)
    assert answer[0] == TAG_HANDSHAKE, answer[0]
    payload = bytearray()
    hs.read_message(bytes(answer[1:]), payload)
    assert not payload

    last = bytearray()
    c1, c2 = hs.write_message(b"", last)
    send_body(sock, bytes([TAG_HANDSHAKE]) + bytes(last))

    handshake_hash = hs.symmetricstate.get_handshake_hash()
    split = c1._key + c2._key
    labels = {
        "control_c2h": b"sidewell v2 control client to host",
        "control_h2c": b"sidewell v2 control host to client",
        "video_c2h": b"sidewell v2 video client to host",
        "video_h2c": b"sidewell v2 video host to client",
    }
    keys = {name: hkdf(handshake_hash, split, info) for name, info in labels.items()}
    seal = ChaCha20Poly1305(keys["control_c2h"])
    open_ = ChaCha20Poly1305(keys["control_h2c"])

    # Hello: magic, version 6, 1920 x 1080, 60 Hz, decoders H.264 + HEVC.
    hello = bytes([1]) + b"SWON" + struct.pack(">HHHIB", 6, 1920, 1080, 60000, 3)
    held = bytes([17, 2])  # DeviceHeld, portrait
    for counter, body in enumerate([hello, held]):
        send_body(sock, bytes([TAG_SEALED]) + seal.encrypt(nonce(counter), body, None))

    received = []
    for counter in range(2):
        body = recv_body(sock)
        assert body[0] == TAG_SEALED, body[0]
        received.append(open_.decrypt(nonce(counter), bytes(body[1:]), None).hex())

    print(json.dumps({
        "hash": handshake_hash.hex(),
        "device_static": static.public.data.hex(),
        "host_static": hs.rs.data.hex(),
        "keys": {name: key.hex() for name, key in keys.items()},
        "received": received,
    }))
    sock.close()


if __name__ == "__main__":
    main()
