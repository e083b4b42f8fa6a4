"""Independent derivation of an index's keys and list tokens, for the C++ tests.

Recomputes with Python's hashlib and hmac alone what the index core derives from
an index key and name: the hashed name and store seed, the domain keys, and for
one list and position the salt, seed, tree-walk leaf, list token and mask.

usage: list_token_oracle.py KEY_HEX NAME LIST POSITION ROUNDS
Prints one "label hex" line per value; words are printed as 16 hex digits.
"""
import hashlib
import hmac
import struct
import sys


def hmac_sha3(key: bytes, message: bytes) -> bytes:
    return hmac.new(key, message, hashlib.sha3_256).digest()


def word(data: bytes) -> int:
    return int.from_bytes(hashlib.sha3_256(data).digest()[:8], "big")


def leaf(seed: bytes, position: int, rounds: int) -> bytes:
    state = bytearray(seed)
    for level in range(rounds - 1, -1, -1):
        state[0] ^= (position >> (level % 32)) & 1
        state = bytearray(hashlib.sha3_256(bytes(state)).digest())
    return bytes(state)


def main() -> None:
    key = bytes.fromhex(sys.argv[1])
    name = sys.argv[2].encode()
    list_number, position, rounds = (int(arg) for arg in sys.argv[3:6])

    hashed_name = hmac_sha3(key, name)
    le32 = struct.pack("<I", list_number)
    salt = hmac_sha3(hashed_name, le32)
    seed = hmac_sha3(key, le32)
    walked = leaf(seed, position, rounds)
    values = {
        "hashed_name": hashed_name.hex(),
        "store_seed": hashed_name[:8].hex(),
        "data_key": hmac_sha3(key, name + b".data").hex(),
        "content_key": hmac_sha3(key, name + b".content").hex(),
        "centroid_metadata_key": hmac_sha3(key, name + b".centroid_metadata").hex(),
        "salt": salt.hex(),
        "seed": seed.hex(),
        "leaf": walked.hex(),
        "token": "%016x" % word(salt[:16] + walked[:16]),
        "mask": "%016x" % word(salt[16:] + walked[16:]),
    }
    for label, value in values.items():
        print(label, value)


if __name__ == "__main__":
    main()
