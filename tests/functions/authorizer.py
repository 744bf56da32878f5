#!/usr/bin/python3
"""A Lambda authorizer for the custom runtime, for testing the HTTP fronts: the token (a
TOKEN event's, or the first identity source: the X-Key header of a REQUEST event) decides.
"allow..." allows the event's own ARN, with a context; "deny..." denies it; "other" allows
another resource; "unauthorized" fails with Unauthorized; "broken" answers what is no
policy. A simple-response event (version 2.0) is answered {"isAuthorized": ...}. Each
question is logged, "authorizer asked TOKEN", so a test can count them.
"""
import json
import os
import sys
import urllib.request

API = "http://" + os.environ["AWS_LAMBDA_RUNTIME_API"] + "/2018-06-01/runtime/invocation/"


def post(path, body):
    urllib.request.urlopen(urllib.request.Request(API + path, data=body.encode(), method="POST")).read()


while True:
    with urllib.request.urlopen(API + "next") as reply:
        request_id = reply.headers["Lambda-Runtime-Aws-Request-Id"]
        event = json.loads(reply.read())
    if event.get("type") == "TOKEN":
        token, arn = event["authorizationToken"], event["methodArn"]
    else:
        token = (event.get("identitySource") or [None])[0] or event["headers"].get("X-Key") or event["headers"].get("x-key")
        arn = event.get("routeArn") or event.get("methodArn")
    print("authorizer asked %s" % token, file=sys.stderr, flush=True)
    context = {"user": "u1", "n": 1, "ok": True}
    if token == "unauthorized":
        post(request_id + "/error", json.dumps({"errorMessage": "Unauthorized", "errorType": "Error"}))
        continue
    if token == "broken":
        post(request_id + "/response", json.dumps("nonsense"))
        continue
    if event.get("version") == "2.0" and "routeArn" in event and os.environ.get("SIMPLE") != "0" \
            and event.get("routeKey", "").endswith("/simple"):
        post(request_id + "/response", json.dumps({"isAuthorized": token.startswith("allow"), "context": context}))
        continue
    effect = "Deny" if token.startswith("deny") else "Allow"
    resource = "arn:aws:execute-api:*:*:elsewhere/*" if token == "other" else arn.rsplit("/", 2)[0] + "/*"
    post(request_id + "/response", json.dumps({
        "principalId": "user-" + token,
        "policyDocument": {"Version": "2012-10-17", "Statement": [
            {"Action": "execute-api:Invoke", "Effect": effect, "Resource": resource}]},
        "context": context}))
