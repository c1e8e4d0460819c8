#!/usr/bin/env python3
"""Writes crypto_vectors.h: AES-GCM known answers computed with Python's
cryptography package (OpenSSL-independent of our C++ code paths), for the
AES-GCM cryptor, sealed channel packets and sealed signal envelopes.

Run from anywhere:  python3 testdata/crypto/make_crypto_vectors.py
"""
import os
import shutil
import struct
import subprocess

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY128 = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
KEY256 = bytes.fromhex(
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")


def gcm_nonce(prefix, nonce):
    # 4-byte prefix then 8-byte counter, both little-endian.
    return struct.pack("<IQ", prefix, nonce)


def seal(key, tag_length, prefix, nonce, plaintext, ad):
    encryptor = Cipher(algorithms.AES(key),
                       modes.GCM(gcm_nonce(prefix, nonce))).encryptor()
    if ad:
        encryptor.authenticate_additional_data(ad)
    ciphertext = encryptor.update(plaintext) + encryptor.finalize()
    return ciphertext + encryptor.tag[:tag_length]


def c_bytes(data):
    if not data:
        return "{}"
    return "{" + ", ".join("0x%02x" % b for b in data) + "}"


def c_str(data):
    return '"' + data.hex() + '"'


lines = []
out = lines.append

# --- AES-GCM cryptor -------------------------------------------------------
aes_cases = [
    # name, key, tag length, prefix, nonce, plaintext, associated data
    ("aes128_tag16_prefix4_nonce5", KEY128, 16, 4, 5, bytes(range(10)), b""),
    ("aes256_tag16_max_nonce_with_ad", KEY256, 16, 3, 2**64 - 1,
     bytes(range(100, 132)), b"abc"),
    ("aes128_tag8_datagram_size", KEY128, 8, 1, 0x010203040506,
     bytes((i * 7 + 3) & 0xFF for i in range(532)), bytes([0x00, 0x03, 0x00])),
    ("aes256_tag12_empty_plaintext", KEY256, 12, 0xA1B2C3D4, 7 << 32, b"",
     bytes(range(20))),
]
out("struct AesGcmVector {")
out("  const char* name;")
out("  const char* key_hex;")
out("  unsigned int tag_length;")
out("  uint32_t prefix;")
out("  uint64_t nonce;")
out("  const char* plaintext_hex;")
out("  const char* ad_hex;")
out("  const char* sealed_hex;")
out("};")
out("")
out("inline constexpr AesGcmVector kAesGcmVectors[] = {")
for name, key, tag, prefix, nonce, pt, ad in aes_cases:
    sealed = seal(key, tag, prefix, nonce, pt, ad)
    out("    {%s," % ('"' + name + '"'))
    out("     %s," % c_str(key))
    out("     %d, 0x%08xu, 0x%016xull," % (tag, prefix, nonce))
    out("     %s," % c_str(pt))
    out("     %s," % c_str(ad))
    out("     %s}," % c_str(sealed))
out("};")
out("")

# --- Sealed channel packets (prefix 1, tag 8, nonce = trailer as 48-bit BE) --
def seal_channel_packet(plain_payload, trailer, extension, use_ad):
    nonce = int.from_bytes(trailer, "big")
    ad = extension[-3:] if use_ad else b""
    return seal(KEY128, 8, 1, nonce, plain_payload, ad) + trailer + extension


channel_cases = [
    # name, plain payload, trailer, extension, sealed with associated data
    ("source", bytes.fromhex("616263"), bytes.fromhex("000001000203"), b"", False),
    ("source_extended", bytes.fromhex("616263"), bytes.fromhex("000001000203"),
     bytes.fromhex("000300"), False),
    ("extended_repair", bytes.fromhex("00f6679321"), bytes.fromhex("000001020203"),
     bytes.fromhex("aabb000500"), True),
    # The same repair packet sealed without its associated data: must be refused.
    ("extended_repair_sealed_without_ad", bytes.fromhex("00f6679321"),
     bytes.fromhex("000001020203"), bytes.fromhex("aabb000500"), False),
    ("repair", bytes.fromhex("00f6679321"), bytes.fromhex("000001020203"), b"", False),
    ("filler_empty_payload", b"", bytes.fromhex("000005ff0001"), b"", False),
    ("large_block_id", bytes(range(1, 41)), bytes.fromhex("fedcba070809"), b"", False),
]
out("struct ChannelPacketVector {")
out("  const char* name;")
out("  const char* plain_hex;   // plain payload, trailer and extension")
out("  const char* sealed_hex;  // the datagram on the wire")
out("};")
out("")
out("inline constexpr const char* kChannelPacketKeyHex = %s;" % c_str(KEY128))
out("")
out("inline constexpr ChannelPacketVector kChannelPacketVectors[] = {")
for name, payload, trailer, extension, use_ad in channel_cases:
    plain = payload + trailer + extension
    sealed = seal_channel_packet(payload, trailer, extension, use_ad)
    out('    {"%s", %s,' % (name, c_str(plain)))
    out("     %s}," % c_str(sealed))
out("};")
out("")

# --- Sealed signal envelopes (tag 16) ---------------------------------------
def varint(value):
    result = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            result.append(byte | 0x80)
        else:
            result.append(byte)
            return bytes(result)


def field_bytes(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def envelope(prefix, nonce, serialized, ad):
    sealed = seal(KEY128, 16, prefix, nonce, serialized, ad)
    return sealed + struct.pack("<IQ", prefix, nonce) + ad


CLIENT_ID = b"123e4567-e89b-12d3-a456-426655440000"
# Signal { register (18) { client_id (1), name (3) } }, encoded by hand.
register = field_bytes(1, CLIENT_ID) + field_bytes(3, b"control_streamer")
register_signal = field_bytes(18, register)

signal_cases = [
    # name, prefix, nonce, serialized Signal, associated data
    ("empty_signal", 4, 7 << 32, b"", b""),
    ("register_with_client_id", 4, (7 << 32) + 1, register_signal, CLIENT_ID),
    ("register_from_server_prefix3", 3, 0x0123456789abcdef, register_signal, b""),
]
out("struct SignalEnvelopeVector {")
out("  const char* name;")
out("  uint32_t prefix;")
out("  uint64_t nonce;")
out("  const char* serialized_hex;  // the serialized Signal")
out("  const char* ad_hex;")
out("  const char* envelope_hex;")
out("};")
out("")
out("inline constexpr const char* kSignalKeyHex = %s;" % c_str(KEY128))
out('inline constexpr const char* kSignalClientId = "%s";' % CLIENT_ID.decode())
out("")
out("inline constexpr SignalEnvelopeVector kSignalEnvelopeVectors[] = {")
for name, prefix, nonce, serialized, ad in signal_cases:
    out('    {"%s", %d, 0x%016xull,' % (name, prefix, nonce))
    out("     %s," % c_str(serialized))
    out("     %s," % c_str(ad))
    out("     %s}," % c_str(envelope(prefix, nonce, serialized, ad)))
out("};")

header = """// Generated by testdata/crypto/make_crypto_vectors.py with Python's
// cryptography package; do not edit by hand. Hex strings, byte order as on
// the wire.
#ifndef TESTDATA_CRYPTO_CRYPTO_VECTORS_H_
#define TESTDATA_CRYPTO_CRYPTO_VECTORS_H_

#include <cstdint>

namespace cloud::zentrik::testdata {

%s

}  // namespace cloud::zentrik::testdata

#endif  // TESTDATA_CRYPTO_CRYPTO_VECTORS_H_
""" % "\n".join(lines)

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crypto_vectors.h")
with open(path, "w") as f:
    f.write(header)
if shutil.which("clang-format"):
    subprocess.run(["clang-format", "-i", path], check=True)
print("wrote", path)
