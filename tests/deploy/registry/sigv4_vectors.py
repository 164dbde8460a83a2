#!/usr/bin/python3
"""Reference AWS Signature Version 4 results from botocore's own signer, on a fixed clock and fixed keys.

    sigv4_vectors.py            print the vectors as JSON
    sigv4_vectors.py --check F  exit 1 unless F holds exactly what this script prints
"""

import datetime
import hashlib
import hmac
import json
import sys
from unittest import mock

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ECR_TARGET = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"
ECR_TYPE = "application/x-amz-json-1.1"

CASES = [
    {
        "name": "ecr_get_authorization_token",
        "time": "2024-01-01T12:00:00Z",
        "method": "POST",
        "url": "https://api.ecr.us-east-1.amazonaws.com/",
        "headers": [["Content-Type", ECR_TYPE], ["X-Amz-Target", ECR_TARGET]],
        "body": '{"registryIds":["123456789012"]}',
        "region": "us-east-1",
        "service": "ecr",
        "access_key_id": "AKIDEXAMPLE",
        "secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        "session_token": None,
    },
    {
        "name": "ecr_with_session_token",
        "time": "2024-01-01T12:00:00Z",
        "method": "POST",
        "url": "https://api.ecr.us-east-1.amazonaws.com/",
        "headers": [["Content-Type", ECR_TYPE], ["X-Amz-Target", ECR_TARGET]],
        "body": '{"registryIds":["123456789012"]}',
        "region": "us-east-1",
        "service": "ecr",
        "access_key_id": "ASIAEXAMPLETEMPORARY",
        "secret_access_key": "temporary/secret+key==",
        "session_token": "FwoGZXIvYXdzEBYaDExampleSessionToken/with+chars==",
    },
    {
        "name": "ecr_non_default_port_leap_day",
        "time": "2024-02-29T23:59:59Z",
        "method": "POST",
        "url": "https://localhost:8443/",
        "headers": [["Content-Type", ECR_TYPE], ["X-Amz-Target", ECR_TARGET]],
        "body": '{"registryIds":["000000000001"]}',
        "region": "eu-central-1",
        "service": "ecr",
        "access_key_id": "AKIAIOSFODNN7EXAMPLE",
        "secret_access_key": "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY",
        "session_token": None,
    },
    {
        "name": "year_end_other_region",
        "time": "1999-12-31T00:00:01Z",
        "method": "POST",
        "url": "https://api.ecr.ap-southeast-2.amazonaws.com/",
        "headers": [["X-Amz-Target", ECR_TARGET], ["Content-Type", ECR_TYPE]],
        "body": '{"registryIds":["999999999999"]}',
        "region": "ap-southeast-2",
        "service": "ecr",
        "access_key_id": "AKID2",
        "secret_access_key": "k",
        "session_token": None,
    },
    {
        "name": "get_with_query_encoded_path_and_spaced_value",
        "time": "2038-01-19T03:14:08Z",
        "method": "GET",
        "url": "https://example.amazonaws.com/some%20path/x~y?b=2&a=1&a=0&c",
        "headers": [["My-Header", "  one   two\tthree  "], ["X-Amz-Target", "T"]],
        "body": "",
        "region": "us-west-2",
        "service": "service",
        "access_key_id": "AKIDEXAMPLE",
        "secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        "session_token": "token",
    },
]


class RecordingSigner(SigV4Auth):
    """botocore's signer, keeping each intermediate result it computes."""

    def canonical_request(self, request):
        self.recorded_canonical_request = super().canonical_request(request)
        return self.recorded_canonical_request

    def string_to_sign(self, request, canonical_request):
        self.recorded_string_to_sign = super().string_to_sign(request, canonical_request)
        return self.recorded_string_to_sign

    def signature(self, string_to_sign, request):
        self.recorded_signature = super().signature(string_to_sign, request)
        return self.recorded_signature


def signing_key(secret, date, region, service):
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key.hex()


def sign(case):
    now = datetime.datetime.strptime(case["time"], "%Y-%m-%dT%H:%M:%SZ")
    request = AWSRequest(
        method=case["method"], url=case["url"], headers=dict(case["headers"]), data=case["body"].encode()
    )
    signer = RecordingSigner(
        Credentials(case["access_key_id"], case["secret_access_key"], case["session_token"]),
        case["service"],
        case["region"],
    )
    with mock.patch("botocore.auth.datetime") as fake_datetime:
        fake_datetime.datetime.utcnow.return_value = now
        signer.add_auth(request)
    out = dict(case)
    out["expected"] = {
        "canonical_request": signer.recorded_canonical_request,
        "string_to_sign": signer.recorded_string_to_sign,
        "signing_key": signing_key(case["secret_access_key"], now.strftime("%Y%m%d"), case["region"], case["service"]),
        "signature": signer.recorded_signature,
        "authorization": request.headers["Authorization"],
        "x_amz_date": request.headers["X-Amz-Date"],
        "x_amz_security_token": request.headers.get("X-Amz-Security-Token"),
    }
    return out


def main():
    text = json.dumps([sign(case) for case in CASES], indent=2) + "\n"
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() != text:
                print(sys.argv[2] + " differs from botocore's signatures; regenerate it with this script")
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
