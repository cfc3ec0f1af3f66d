"""Signed client tokens for the tests: keys made with python3-cryptography,
tokens signed by hand (hmac, RSA, ECDSA) so that a test can also make the
forgeries a real library refuses to make."""

import base64
import hashlib
import hmac
import json
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

SECRET = "a test secret of thirty-two bytes or more"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_pem(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def new_ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def sign(alg, key, claims, header=None):
    """A compact JWT over `claims` (a dict, or bytes taken as the payload);
    `key` is the secret (bytes or text) for HS256, a private key for RS256
    and ES256, and unused for none."""
    head = b64url(json.dumps(header or {"alg": alg, "typ": "JWT"}).encode())
    payload = claims if isinstance(claims, bytes) else json.dumps(claims).encode()
    signing_input = (head + "." + b64url(payload)).encode()
    if alg == "HS256":
        secret = key.encode() if isinstance(key, str) else key
        signature = hmac.new(secret, signing_input, hashlib.sha256).digest()
    elif alg == "RS256":
        signature = key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
    elif alg == "ES256":
        r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
        signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    else:
        signature = b""
    return signing_input.decode() + "." + b64url(signature)


def claims(sub="user-7", lifetime=300, **more):
    now = int(time.time())
    made = {"sub": sub, "exp": now + lifetime, "iat": now}
    made.update(more)
    return {name: value for name, value in made.items() if value is not None}
