#!/usr/bin/python3
"""The server side of the Apple ID sign-in's SRP-6a exchange, for the
store stand-in's tests.

It reads one JSON request a line on stdin and answers one JSON line on
stdout. Of an account it keeps the salt, the iteration count, the protocol
and the verifier v = g^x mod N; the password is used only to compute v when
the account is seeded.

  {"op": "seed", "user", "password", "protocol", "iterations"}
      -> {"ok": true}
  {"op": "init", "user", "a"}            (a: standard base64 of A)
      -> {"ok": true, "iteration", "salt", "b", "c", "protocol"}
  {"op": "complete", "user", "c", "m1", "m2"}
      -> {"ok": true, "m2"} or {"ok": false, "why"}

Integers are written as big-endian bytes without leading zeros unless
padded to the 256 bytes of N; B is sent padded.
"""
import base64
import hashlib
import json
import secrets
import sys

N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73",
    16,
)
G = 2
SIZE = 256


def raw(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad(n):
    return n.to_bytes(SIZE, "big")


def h(*parts):
    d = hashlib.sha256()
    for p in parts:
        d.update(p)
    return d.digest()


def num(b):
    return int.from_bytes(b, "big")


def b64(b):
    return base64.b64encode(b).decode("ascii")


def unb64(s):
    return base64.b64decode(s.encode("ascii"), validate=True)


K_MULT = num(h(pad(N), pad(G)))


def password_key(password, salt, iterations, protocol):
    digest = hashlib.sha256(password.encode("utf-8")).digest()
    if protocol == "s2k_fo":
        secret = digest.hex().encode("ascii")
    else:
        secret = digest
    return hashlib.pbkdf2_hmac("sha256", secret, salt, iterations, 32)


accounts = {}  # user -> {"salt", "iterations", "protocol", "v"}
exchanges = {}  # c -> {"user", "A", "b", "B"}


def seed(req):
    salt = secrets.token_bytes(16)
    key = password_key(req["password"], salt, req["iterations"], req["protocol"])
    x = num(h(salt, h(b":", key)))
    accounts[req["user"]] = {
        "salt": salt,
        "iterations": req["iterations"],
        "protocol": req["protocol"],
        "v": pow(G, x, N),
    }
    return {"ok": True}


def init(req):
    acct = accounts.get(req["user"])
    if acct is None:
        return {"ok": False, "why": "no such Apple ID"}
    try:
        a_pub = num(unb64(req["a"]))
    except Exception:
        return {"ok": False, "why": "a is not standard base64"}
    if a_pub % N == 0:
        return {"ok": False, "why": "A mod N is 0"}
    while True:
        b = num(secrets.token_bytes(SIZE))
        b_pub = (K_MULT * acct["v"] + pow(G, b, N)) % N
        if b_pub != 0:
            break
    c = secrets.token_hex(16)
    exchanges[c] = {"user": req["user"], "A": a_pub, "b": b, "B": b_pub}
    return {
        "ok": True,
        "iteration": acct["iterations"],
        "salt": b64(acct["salt"]),
        "b": b64(pad(b_pub)),
        "c": c,
        "protocol": acct["protocol"],
    }


def complete(req):
    ex = exchanges.pop(req.get("c", ""), None)
    if ex is None:
        return {"ok": False, "why": "unknown c"}
    if ex["user"] != req.get("user"):
        return {"ok": False, "why": "accountName differs from the one of init"}
    acct = accounts[ex["user"]]
    a_pub, b_pub = ex["A"], ex["B"]
    u = num(h(pad(a_pub), pad(b_pub))) % N
    if u == 0:
        return {"ok": False, "why": "u is 0"}
    s = pow(a_pub * pow(acct["v"], u, N) % N, ex["b"], N)
    k = h(raw(s))
    xor = bytes(p ^ q for p, q in zip(h(pad(N)), h(pad(G))))
    m1 = h(xor, h(ex["user"].encode("utf-8")), acct["salt"], raw(a_pub), pad(b_pub), k)
    m2 = raw(num(h(raw(a_pub), m1, k)))
    try:
        got_m1 = unb64(req.get("m1", ""))
        got_m2 = unb64(req.get("m2", ""))
    except Exception:
        return {"ok": False, "why": "m1 or m2 is not standard base64"}
    if got_m1 != m1:
        return {"ok": False, "why": "m1 does not match"}
    if got_m2 != m2:
        return {"ok": False, "why": "m2 does not match"}
    return {"ok": True, "m2": b64(m2)}


OPS = {"seed": seed, "init": init, "complete": complete}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
            answer = OPS[req["op"]](req)
        except Exception as e:  # a malformed request is answered, not fatal
            answer = {"ok": False, "why": "bad request: %s" % e}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
