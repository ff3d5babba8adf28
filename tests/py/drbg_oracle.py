#!/usr/bin/python3
"""Independent CTR_DRBG outputs from OpenSSL 3's EVP_RAND "CTR-DRBG".

The DRBG under test takes its entropy and nonce from a "TEST-RAND" parent
whose test_entropy and test_nonce are set from the job, so its output is the
plain SP 800-90A CTR_DRBG output for those inputs. This runs in its own
process against the system's libcrypto.so.3 (ctypes); nothing that loads
BoringSSL loads it.

Input, JSON, from the file named by the first argument (else stdin): a list
of jobs
  {"cipher": "AES-128" | "AES-192" | "AES-256", "df": true | false,
   "entropy": hex, "nonce": hex, "pers": hex, "pr": false (instantiate),
   "steps": [{"op": "reseed", "entropy": hex, "adin": hex},
             {"op": "generate", "len": n, "adin": hex, "pr": false,
              "entropy": hex (optional: the parent's entropy from now on)}]}
Output on stdout: for each job one line, its generated outputs in hex,
separated by spaces.
"""
import ctypes
import json
import sys

lib = ctypes.CDLL("libcrypto.so.3")


class OsslParam(ctypes.Structure):
    _fields_ = [("key", ctypes.c_char_p), ("data_type", ctypes.c_uint), ("data", ctypes.c_void_p),
                ("data_size", ctypes.c_size_t), ("return_size", ctypes.c_size_t)]


OSSL_PARAM_UNSIGNED_INTEGER = 2
OSSL_PARAM_UTF8_STRING = 4
OSSL_PARAM_OCTET_STRING = 5

lib.EVP_RAND_fetch.restype = ctypes.c_void_p
lib.EVP_RAND_fetch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
lib.EVP_RAND_free.argtypes = [ctypes.c_void_p]
lib.EVP_RAND_CTX_new.restype = ctypes.c_void_p
lib.EVP_RAND_CTX_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
lib.EVP_RAND_CTX_free.argtypes = [ctypes.c_void_p]
lib.EVP_RAND_CTX_set_params.argtypes = [ctypes.c_void_p, ctypes.POINTER(OsslParam)]
lib.EVP_RAND_instantiate.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_size_t, ctypes.c_void_p]
lib.EVP_RAND_generate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint,
                                  ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
lib.EVP_RAND_reseed.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                                ctypes.c_char_p, ctypes.c_size_t]


class Params:
    """An OSSL_PARAM array; keeps its buffers alive while it lives."""

    def __init__(self, values):
        self.keep = []
        self.array = (OsslParam * (len(values) + 1))()
        for i, (key, value) in enumerate(values.items()):
            if isinstance(value, bytes):
                buf = ctypes.create_string_buffer(value, max(len(value), 1))
                self.array[i] = OsslParam(key.encode(), OSSL_PARAM_OCTET_STRING,
                                          ctypes.cast(buf, ctypes.c_void_p), len(value), 0)
            elif isinstance(value, str):
                buf = ctypes.create_string_buffer(value.encode())
                self.array[i] = OsslParam(key.encode(), OSSL_PARAM_UTF8_STRING,
                                          ctypes.cast(buf, ctypes.c_void_p), len(value), 0)
            else:
                buf = ctypes.c_uint(value)
                self.array[i] = OsslParam(key.encode(), OSSL_PARAM_UNSIGNED_INTEGER,
                                          ctypes.cast(ctypes.pointer(buf), ctypes.c_void_p),
                                          ctypes.sizeof(buf), 0)
            self.keep.append(buf)
        self.array[len(values)] = OsslParam(None, 0, None, 0, 0)


def must(ok, what):
    if ok != 1:
        raise SystemExit("drbg_oracle: %s failed" % what)


def set_params(ctx, values, what):
    p = Params(values)
    must(lib.EVP_RAND_CTX_set_params(ctx, p.array), what)


def run(job):
    h = bytes.fromhex
    test_rand = lib.EVP_RAND_fetch(None, b"TEST-RAND", None)
    ctr = lib.EVP_RAND_fetch(None, b"CTR-DRBG", None)
    parent = lib.EVP_RAND_CTX_new(test_rand, None)
    set_params(parent, {"strength": 256, "test_entropy": h(job["entropy"]), "test_nonce": h(job.get("nonce", ""))},
               "parent set-up")
    must(lib.EVP_RAND_instantiate(parent, 256, 0, None, 0, None), "parent instantiate")
    drbg = lib.EVP_RAND_CTX_new(ctr, parent)
    set_params(drbg, {"cipher": job["cipher"] + "-CTR", "use_derivation_function": 1 if job["df"] else 0},
               "drbg set-up")
    pers = h(job.get("pers", ""))
    must(lib.EVP_RAND_instantiate(drbg, 0, 1 if job.get("pr") else 0, pers, len(pers), None), "instantiate")
    outs = []
    for step in job["steps"]:
        adin = h(step.get("adin", ""))
        if "entropy" in step:
            set_params(parent, {"test_entropy": h(step["entropy"])}, "parent entropy")
        if step["op"] == "reseed":
            must(lib.EVP_RAND_reseed(drbg, 0, None, 0, adin, len(adin)), "reseed")
        else:
            n = step["len"]
            buf = ctypes.create_string_buffer(max(n, 1))
            must(lib.EVP_RAND_generate(drbg, buf, n, 0, 1 if step.get("pr") else 0, adin, len(adin)), "generate")
            outs.append(buf.raw[:n].hex())
    lib.EVP_RAND_CTX_free(drbg)
    lib.EVP_RAND_CTX_free(parent)
    lib.EVP_RAND_free(ctr)
    lib.EVP_RAND_free(test_rand)
    return outs


if __name__ == "__main__":
    with (open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin) as f:
        jobs = json.load(f)
    for job in jobs:
        print(" ".join(run(job)))
