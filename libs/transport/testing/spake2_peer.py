"""An independent SPAKE2 peer for the pairing tests, over python3-spake2.

  vector PW IDA IDB    side A seeded "A", side B seeded "B" with the library's
                       own deterministic source; prints A's message, B's
                       message and the key, hex, one per line.
  device CODE HASH     side A with the code: prints its message; reads
                       "HOSTMSG HOSTPROOF"; prints "ok" or "bad" for the host's
                       proof and the device's proof, or "refused".
  host CODE HASH       side B: reads the device's message; prints "MSG PROOF"
                       or "refused"; reads the device's proof; prints "ok"/"bad".
"""
import hashlib
import hmac
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.test.common import PRG

DEVICE = b"sidewell device"
HOST = b"sidewell host"
INFO = b"sidewell v2 pairing confirmation"


def confirmation_key(key, handshake_hash):
    prk = hmac.new(handshake_hash, key, hashlib.sha256).digest()
    return hmac.new(prk, INFO + b"\x01", hashlib.sha256).digest()


def proof(ck, role):
    return hmac.new(ck, role, hashlib.sha256).digest()


def say(*words):
    print(" ".join(words), flush=True)


def main(argv):
    mode = argv[1]
    if mode == "vector":
        pw, ida, idb = (a.encode() for a in argv[2:5])
        a = SPAKE2_A(pw, idA=ida, idB=idb, entropy_f=PRG(b"A"))
        b = SPAKE2_B(pw, idA=ida, idB=idb, entropy_f=PRG(b"B"))
        ma, mb = a.start(), b.start()
        ka, kb = a.finish(mb), b.finish(ma)
        assert ka == kb
        for v in (ma, mb, ka):
            say(v.hex())
        return
    code = argv[2].encode()
    handshake_hash = bytes.fromhex(argv[3])
    if mode == "device":
        side = SPAKE2_A(code, idA=DEVICE, idB=HOST)
        say(side.start().hex())
        host_msg, host_proof = (bytes.fromhex(w) for w in sys.stdin.readline().split())
        try:
            ck = confirmation_key(side.finish(host_msg), handshake_hash)
        except Exception:
            say("refused")
            return
        ok = hmac.compare_digest(proof(ck, HOST), host_proof)
        say("ok" if ok else "bad", proof(ck, DEVICE).hex())
    elif mode == "host":
        side = SPAKE2_B(code, idA=DEVICE, idB=HOST)
        device_msg = bytes.fromhex(sys.stdin.readline().strip())
        msg = side.start()
        try:
            ck = confirmation_key(side.finish(device_msg), handshake_hash)
        except Exception:
            say("refused")
            return
        say(msg.hex(), proof(ck, HOST).hex())
        device_proof = bytes.fromhex(sys.stdin.readline().strip())
        say("ok" if hmac.compare_digest(proof(ck, DEVICE), device_proof) else "bad")


if __name__ == "__main__":
    main(sys.argv)
