"""The HTTP fronts of local-lambda (--api): a SAM template's REST and HTTP APIs and the
functions' URLs, through real HTTP clients (urllib and http.client) and boto3, over
127.0.0.1 only. The function is tests/functions/scripted.py, which an HTTP event's body
tells what to answer.

Environment: as local_lambda_test.
"""
import base64
import functools
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

import botocore.auth
import botocore.awsrequest
import botocore.credentials
import botocore.exceptions

from local_lambda_test import SCRIPTED, Service

TEMPLATE = """\
Transform: AWS::Serverless-2016-10-31
Globals:
  Function:
    Timeout: 5
  HttpApi:
    CorsConfiguration:
      AllowOrigins: ["http://allowed.test"]
      AllowMethods: [GET, POST]
      AllowHeaders: [content-type]
      ExposeHeaders: [x-made]
      MaxAge: 60
Resources:
  Rest:
    Type: AWS::Serverless::Api
    Properties:
      StageName: dev
      Cors: "'http://allowed.test'"
      BinaryMediaTypes: ["image~1png"]
      Variables:
        color: blue
      Auth:
        Authorizers:
          TokenAuth:
            FunctionArn: !GetAtt Auth.Arn
            Identity:
              ReauthorizeEvery: 60
          RequestAuth:
            FunctionArn: !GetAtt Auth.Arn
            FunctionPayloadType: REQUEST
            Identity:
              Headers: [X-Key]
              ReauthorizeEvery: 0
  Guarded:
    Type: AWS::Serverless::HttpApi
    Properties:
      StageName: v2
      Auth:
        DefaultAuthorizer: Simple
        Authorizers:
          Simple:
            FunctionArn: !GetAtt Auth.Arn
            AuthorizerPayloadFormatVersion: "2.0"
            EnableSimpleResponses: true
            Identity:
              Headers: [X-Key]
          Policy:
            FunctionArn: !GetAtt Auth.Arn
            AuthorizerPayloadFormatVersion: "1.0"
            Identity:
              Headers: [X-Key]
              ReauthorizeEvery: 0
  Auth:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: auth/
  Fn:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      FunctionUrlConfig:
        AuthType: NONE
        Cors:
          AllowOrigins: ["*"]
          AllowMethods: [POST]
      Events:
        Item:
          Type: Api
          Properties:
            RestApiId: !Ref Rest
            Path: /items/{id}
            Method: get
        Special:
          Type: Api
          Properties:
            RestApiId: !Ref Rest
            Path: /items/special
            Method: get
        Files:
          Type: Api
          Properties:
            RestApiId: !Ref Rest
            Path: /files/{path+}
            Method: ANY
        Slow:
          Type: Api
          Properties:
            RestApiId: !Ref Rest
            Path: /slow
            Method: post
            TimeoutInMillis: 500
        TokenGuarded:
          Type: Api
          Properties:
            RestApiId: !Ref Rest
            Path: /guarded
            Method: get
            Auth:
              Authorizer: TokenAuth
        RequestGuarded:
          Type: Api
          Properties:
            RestApiId: !Ref Rest
            Path: /guarded-request
            Method: get
            Auth:
              Authorizer: RequestAuth
        SimpleGuarded:
          Type: HttpApi
          Properties:
            ApiId: !Ref Guarded
            Path: /simple
            Method: GET
        PolicyGuarded:
          Type: HttpApi
          Properties:
            ApiId: !Ref Guarded
            Path: /policy
            Method: GET
            Auth:
              Authorizer: Policy
        Hello:
          Type: HttpApi
          Properties:
            Path: /hello
            Method: POST
        Old:
          Type: HttpApi
          Properties:
            Path: /old/{x}
            Method: GET
            PayloadFormatVersion: "1.0"
        Default:
          Type: HttpApi
  Throttled:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      ReservedConcurrentExecutions: 0
      Events:
        Route:
          Type: HttpApi
          Properties:
            Path: /throttled
            Method: GET
  Signed:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      FunctionUrlConfig:
        AuthType: AWS_IAM
"""

KEYS = ("AKIDLOCALTEST", "local-secret")


def function_folder(root, name, script):
    """root/name/bootstrap, which runs the Python function `script`: a template's CodeUri."""
    os.makedirs(os.path.join(root, name))
    bootstrap = os.path.join(root, name, "bootstrap")
    open(bootstrap, "w").write("#!/bin/sh\nexec /usr/bin/python3 %s\n" % script)
    os.chmod(bootstrap, 0o755)
AUTHORIZER = os.path.join(os.path.dirname(SCRIPTED), "authorizer.py")


class HttpFronts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        function_folder(cls.tmp.name, "fn", SCRIPTED)
        function_folder(cls.tmp.name, "auth", AUTHORIZER)
        template = os.path.join(cls.tmp.name, "template.yaml")
        open(template, "w").write(TEMPLATE)
        env = dict(os.environ, AWS_ACCESS_KEY_ID=KEYS[0], AWS_SECRET_ACCESS_KEY=KEYS[1])
        env.pop("AWS_SESSION_TOKEN", None)
        cls.service = Service("--template", template, "--api", "127.0.0.1:0", env=env)
        banner = "\n".join(cls.service.banner)
        cls.port = int(re.search(r"POST http://127\.0\.0\.1:(\d+)/hello -> Fn", banner).group(1))
        cls.urls = dict((name, url_id) for url_id, name in
                        re.findall(r"URL http://([a-z0-9]+)\.lambda-url\.us-east-1\.localhost:\d+/ \(also [^)]*\) -> (\w+)",
                                   banner))

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        cls.tmp.cleanup()

    def call(self, method, path, body=None, headers=None, host=None):
        """status, headers (a list), body (bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        sent = dict(headers or {})
        if host:
            sent["Host"] = host
        conn.request(method, path, body=body, headers=sent)
        reply = conn.getresponse()
        out = (reply.status, reply.getheaders(), reply.read())
        conn.close()
        return out

    def event(self, method, path, body=None, headers=None, host=None):
        status, _, text = self.call(method, path, body, headers, host)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def answer(self, path, answer, method="POST", **kw):
        return self.call(method, path, json.dumps({"answer": answer}), **kw)

    def test_a_rest_route_gets_the_proxy_event(self):
        e = self.event("GET", "/dev/items/42?a=1&a=2&b=x%20y", headers={"X-Multi": "1"})
        self.assertEqual((e["resource"], e["path"], e["httpMethod"]), ("/items/{id}", "/items/42", "GET"))
        self.assertEqual(e["pathParameters"], {"id": "42"})
        self.assertEqual(e["queryStringParameters"], {"a": "2", "b": "x y"})
        self.assertEqual(e["multiValueQueryStringParameters"], {"a": ["1", "2"], "b": ["x y"]})
        self.assertEqual(e["stageVariables"], {"color": "blue"})
        self.assertEqual(e["headers"]["X-Multi"], "1")
        self.assertEqual(e["multiValueHeaders"]["X-Multi"], ["1"])
        context = e["requestContext"]
        self.assertEqual((context["stage"], context["path"], context["resourcePath"], context["identity"]["sourceIp"]),
                         ("dev", "/dev/items/42", "/items/{id}", "127.0.0.1"))
        self.assertEqual((e["body"], e["isBase64Encoded"]), (None, False))
        self.assertRegex(context["requestId"], r"^[0-9a-f-]{36}$")

    def test_an_http_api_route_gets_the_2_0_event_and_its_answer_maps_back(self):
        e = self.event("POST", "/hello?q=1&q=2", body='{"x":1}',
                       headers={"Cookie": "a=1; b=2", "Content-Type": "application/json"})
        self.assertEqual((e["version"], e["routeKey"], e["rawPath"], e["rawQueryString"]),
                         ("2.0", "POST /hello", "/hello", "q=1&q=2"))
        self.assertEqual(e["cookies"], ["a=1", "b=2"])
        self.assertNotIn("cookie", e["headers"])
        self.assertEqual(e["queryStringParameters"], {"q": "1,2"})
        self.assertEqual((e["body"], e["isBase64Encoded"]), ('{"x":1}', False))
        self.assertEqual(e["requestContext"]["http"]["method"], "POST")
        status, headers, body = self.answer("/hello", {"statusCode": 201, "headers": {"X-Made": "yes"},
                                                       "cookies": ["c=1", "d=2"], "body": "made"})
        self.assertEqual((status, body), (201, b"made"))
        self.assertEqual([v for k, v in headers if k == "Set-Cookie"], ["c=1", "d=2"])
        # Without a statusCode, 2.0 takes the whole answer as a JSON body.
        status, headers, body = self.answer("/hello", {"plain": True})
        self.assertEqual((status, json.loads(body)), (200, {"plain": True}))
        self.assertIn(("Content-Type", "application/json"), headers)

    def test_the_most_specific_route_wins(self):
        for method, path, resource in (("GET", "/dev/items/special", "/items/special"),
                                       ("GET", "/dev/items/7", "/items/{id}"),
                                       ("DELETE", "/dev/files/a/b/c", "/files/{path+}")):
            self.assertEqual(self.event(method, path)["resource"], resource, path)
        self.assertEqual(self.event("DELETE", "/dev/files/a/b")["pathParameters"], {"path": "a/b"})
        self.assertEqual(self.event("GET", "/old/9")["resource"], "/old/{x}")
        for method, path, key in (("GET", "/anything/else", "$default"), ("GET", "/hello", "$default")):
            self.assertEqual(self.event(method, path)["routeKey"], key, path)

    def test_no_route_is_answered_as_each_api_answers_it(self):
        status, headers, body = self.call("GET", "/dev/nothing")
        self.assertEqual((status, json.loads(body)), (403, {"message": "Missing Authentication Token"}))
        self.assertIn(("x-amzn-ErrorType", "MissingAuthenticationTokenException"), headers)
        status, _, body = self.call("PUT", "/dev/items/7")
        self.assertEqual(status, 403)
        status, _, body = self.call("GET", "/lambda-url/nosuchurl/")
        self.assertEqual((status, json.loads(body)), (404, {"message": "Not Found"}))

    def test_binary_bodies_go_base64(self):
        png = b"\x89PNG\r\n\x00\xff"
        e = self.event("GET", "/dev/files/up", body=png, headers={"Content-Type": "image/png"})
        self.assertEqual((base64.b64decode(e["body"]), e["isBase64Encoded"]), (png, True))
        e = self.event("GET", "/dev/files/up", body="{}", headers={"Content-Type": "application/json"})
        self.assertEqual((e["body"], e["isBase64Encoded"]), ("{}", False))
        e = self.event("POST", "/anything", body=png, headers={"Content-Type": "application/octet-stream"})
        self.assertEqual((base64.b64decode(e["body"]), e["isBase64Encoded"]), (png, True))
        status, _, body = self.answer("/hello", {"statusCode": 200, "isBase64Encoded": True,
                                                 "body": base64.b64encode(png).decode()})
        self.assertEqual((status, body), (200, png))

    def test_cors_preflights_and_answers(self):
        asked = {"Origin": "http://allowed.test", "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "content-type"}
        status, headers, _ = self.call("OPTIONS", "/hello", headers=asked)
        self.assertEqual(status, 204)
        self.assertIn(("Access-Control-Allow-Origin", "http://allowed.test"), headers)
        self.assertIn(("Access-Control-Max-Age", "60"), headers)
        for refused in (dict(asked, Origin="http://evil.test"), dict(asked, **{"Access-Control-Request-Method": "PUT"})):
            status, headers, _ = self.call("OPTIONS", "/hello", headers=refused)
            self.assertEqual(status, 204)
            self.assertFalse([k for k, _ in headers if k.startswith("Access-Control")], refused)
        # A REST API's Cors answers its preflights; its answers carry the function's own fields.
        status, headers, _ = self.call("OPTIONS", "/dev/items/1", headers=dict(asked, **{"Access-Control-Request-Headers": ""}))
        self.assertEqual(status, 204)
        self.assertIn(("Access-Control-Allow-Origin", "http://allowed.test"), headers)
        status, headers, _ = self.answer("/dev/items/1", {"statusCode": 200, "headers": {"Access-Control-Allow-Origin": "*"}},
                                         method="GET", headers={"Origin": "http://allowed.test"})
        self.assertEqual([v for k, v in headers if k == "Access-Control-Allow-Origin"], ["*"])
        # An HTTP API's configuration's fields replace the function's.
        status, headers, _ = self.answer("/hello", {"statusCode": 200, "headers": {"Access-Control-Allow-Origin": "*"}},
                                         headers={"Origin": "http://allowed.test"})
        self.assertEqual([v for k, v in headers if k == "Access-Control-Allow-Origin"], ["http://allowed.test"])
        self.assertIn(("Access-Control-Expose-Headers", "x-made"), headers)

    def test_failures_map_to_the_fronts_answers(self):
        cases = (("POST", "/hello", {"fail": True}, 500, {"message": "Internal Server Error"}),
                 ("GET", "/dev/items/1", {"fail": True}, 502, {"message": "Internal server error"}),
                 ("GET", "/dev/items/1", {"answer": {"no": "statusCode"}}, 502, {"message": "Internal server error"}),
                 ("GET", "/old/1", {"answer": "text"}, 500, {"message": "Internal Server Error"}),
                 ("GET", "/dev/items/1", {"answer": "not json", "raw": True}, 502, {"message": "Internal server error"}),
                 ("POST", "/dev/slow", {"sleep": 2}, 504, {"message": "Endpoint request timed out"}),
                 ("POST", "/hello", {"sleep": 6}, 503, {"message": "Service Unavailable"}),
                 ("GET", "/throttled", {}, 429, {"message": "Too Many Requests"}))
        for method, path, body, status, answered in cases:
            got, _, text = self.call(method, path, json.dumps(body))
            self.assertEqual((got, json.loads(text)), (status, answered), (path, body))
        # A function's header that would end the head's line early is no header sent; its
        # name reaches the log on one line.
        got, headers, _ = self.answer("/hello", {"statusCode": 200, "headers": {"X-A": "1\r\nSet-Cookie: evil=1"}})
        self.assertEqual(got, 500)
        self.assertNotIn("Set-Cookie", dict(headers))
        got, _, _ = self.answer("/hello", {"statusCode": 200, "headers": {"Bad\nName": "v"}})
        self.assertEqual(got, 500)
        self.service.wait_for_line(r"answered 500: malformed answer: the header Bad\\x0aName cannot be sent")
        self.service.wait_for_line(r"answered 502: malformed answer: the answer has no statusCode")
        self.service.wait_for_line(r"answered 504: the integration timed out after 500 ms")

    def test_bad_input_gets_its_status_and_nothing_hangs(self):
        status, _, body = self.call("POST", "/hello", body=b"x" * (10 * 1024 * 1024 + 1))
        self.assertEqual((status, json.loads(body)), (413, {"message": "Request Entity Too Large"}))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n")
            reply = s.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply)
        self.assertIn(b'{"message":"Bad Request"}', reply)
        status, _, body = self.call("GET", "/hello", headers={"X-Big": "v" * 10240})
        self.assertEqual((status, json.loads(body)), (431, {"message": "Request Header Fields Too Large"}))
        self.assertEqual(self.call("GET", "/long/" + "p" * 9000)[0], 200)
        # HEAD is answered with a head alone, and a 204 with no Content-Length: the next
        # answer on the same connection still reads.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("HEAD", "/hello")
        reply = conn.getresponse()
        self.assertEqual((reply.status, reply.read()), (200, b""))
        conn.request("POST", "/hello", body=json.dumps({"answer": {"statusCode": 204, "body": "dropped"}}))
        reply = conn.getresponse()
        self.assertEqual((reply.status, reply.getheader("Content-Length"), reply.read()), (204, None, b""))
        conn.request("POST", "/hello", body=json.dumps({"answer": "after"}))
        self.assertEqual(conn.getresponse().read(), b"after")
        conn.close()
        # A function whose event would pass a synchronous payload's bound.
        status, _, _ = self.call("POST", "/anything", body=b"\xff" * (5 * 1024 * 1024))
        self.assertEqual(status, 500)
        self.assertEqual(self.call("GET", "/hello")[0], 200)

    def test_function_urls_through_the_api(self):
        c = self.service.client()
        url = c.get_function_url_config(FunctionName="Fn")
        self.assertEqual((url["AuthType"], url["Cors"]["AllowMethods"]), ("NONE", ["POST"]))
        # Read as it comes too: the botocore of some systems predates InvokeMode.
        def raw(qualifier=""):
            with urllib.request.urlopen(self.service.url + "/2021-10-31/functions/Fn/url" + qualifier) as reply:
                return json.loads(reply.read())
        self.assertEqual(raw()["InvokeMode"], "BUFFERED")
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            c.create_function_url_config(FunctionName="Fn", AuthType="NONE")
        self.assertEqual(e.exception.response["Error"]["Code"], "ResourceConflictException")
        c.create_alias(FunctionName="Fn", Name="live", FunctionVersion="$LATEST")
        made = c.create_function_url_config(FunctionName="Fn", Qualifier="live", AuthType="NONE",
                                            Cors={"AllowOrigins": ["http://a.test"], "MaxAge": 10})
        self.assertTrue(made["FunctionArn"].endswith(":function:Fn:live"), made)
        url_id = re.match(r"http://([a-z0-9]{32})\.lambda-url\.us-east-1\.localhost:%d/$" % self.port,
                          made["FunctionUrl"]).group(1)
        e = self.event("POST", "/p?x=1", body="{}", host="%s.lambda-url.us-east-1.localhost:%d" % (url_id, self.port))
        self.assertEqual((e["routeKey"], e["rawPath"], e["requestContext"]["apiId"]), ("$default", "/p", url_id))
        self.assertNotIn("pathParameters", e)
        updated = c.update_function_url_config(FunctionName="Fn", Qualifier="live", AuthType="AWS_IAM")
        self.assertEqual((updated["AuthType"], updated["Cors"]["MaxAge"]), ("AWS_IAM", 10))
        self.assertEqual(raw("?Qualifier=live")["InvokeMode"], "BUFFERED")
        listed = c.list_function_url_configs(FunctionName="Fn")["FunctionUrlConfigs"]
        self.assertEqual(sorted(u["FunctionArn"].rsplit(":", 1)[-1] for u in listed), ["Fn", "live"])
        c.delete_function_url_config(FunctionName="Fn", Qualifier="live")
        for call in (lambda: c.get_function_url_config(FunctionName="Fn", Qualifier="live"),
                     lambda: c.create_function_url_config(FunctionName="Fn", Qualifier="nosuch", AuthType="NONE"),
                     lambda: c.get_function_url_config(FunctionName="Nobody")):
            with self.assertRaises(botocore.exceptions.ClientError) as e:
                call()
            self.assertEqual(e.exception.response["Error"]["Code"], "ResourceNotFoundException")
        self.assertEqual(self.call("POST", "/p", body="{}", host="%s.lambda-url.us-east-1.localhost" % url_id)[0], 404)
        # The template's URL, under the path prefix, answers with urllib as a plain client sees it.
        with urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/lambda-url/%s/x" % (self.port, self.urls["Fn"]),
                data=json.dumps({"answer": "hi"}).encode())) as reply:
            self.assertEqual(reply.read(), b"hi")

    def test_an_aws_iam_url_takes_only_requests_signed_with_the_services_credentials(self):
        url_id = self.urls["Signed"]
        def signed(secret, body=b'{"answer":"signed"}', access=KEYS[0]):
            url = "http://%s.lambda-url.us-east-1.localhost:%d/a%%20b?z=1&a=2" % (url_id, self.port)
            request = botocore.awsrequest.AWSRequest(method="POST", url=url, data=body,
                                                     headers={"Content-Type": "application/json"})
            botocore.auth.SigV4Auth(botocore.credentials.Credentials(access, secret), "lambda", "us-east-1").add_auth(
                request)
            prepared = request.prepare()
            parts = urllib.parse.urlsplit(prepared.url)
            headers = dict(prepared.headers, Host=parts.netloc)
            return self.call("POST", parts.path + "?" + parts.query, prepared.body, headers)
        status, _, body = signed(KEYS[1])
        self.assertEqual((status, body), (200, b"signed"))
        e = json.loads(signed(KEYS[1], body=b"{}")[2])
        self.assertEqual(e["requestContext"]["authorizer"]["iam"]["accessKey"], KEYS[0])
        for status, _, body in (signed("wrong"), signed(KEYS[1], access="AKIDOTHER"),
                                self.call("POST", "/lambda-url/%s/" % url_id, b"{}")):
            self.assertEqual((status, json.loads(body)), (403, {"Message": "Forbidden"}))
        self.service.wait_for_line(r"the URL of Signed .* answered 403: the signature does not match")

    def test_lambda_authorizers_allow_and_deny(self):
        denied = {"Message": "User is not authorized to access this resource with an explicit deny"}
        cases = (
            ("/dev/guarded", {}, 401, {"message": "Unauthorized"}),
            ("/dev/guarded", {"Authorization": "allow"}, 200, None),
            ("/dev/guarded", {"Authorization": "deny"}, 403, denied),
            ("/dev/guarded", {"Authorization": "other"}, 403, {"Message": "User is not authorized to access this resource"}),
            ("/dev/guarded", {"Authorization": "unauthorized"}, 401, {"message": "Unauthorized"}),
            ("/dev/guarded", {"Authorization": "broken"}, 500, {"message": None}),
            ("/dev/guarded-request", {"X-Key": "allow"}, 200, None),
            ("/dev/guarded-request", {"X-Key": "deny"}, 403, denied),
            ("/dev/guarded-request", {"Authorization": "allow"}, 401, {"message": "Unauthorized"}),
            ("/v2/simple", {"X-Key": "allow"}, 200, None),
            ("/v2/simple", {"X-Key": "deny"}, 403, {"message": "Forbidden"}),
            ("/v2/simple", {}, 401, {"message": "Unauthorized"}),
            ("/v2/policy", {"X-Key": "allow"}, 200, None),
            ("/v2/policy", {"X-Key": "deny"}, 403, {"message": "Forbidden"}),
        )
        for path, headers, status, body in cases:
            got, _, text = self.call("GET", path, headers=headers)
            self.assertEqual(got, status, (path, headers, text))
            if body is not None:
                self.assertEqual(json.loads(text), body, (path, headers))
        # What the function is told of the caller, in each format.
        e = self.event("GET", "/dev/guarded", headers={"Authorization": "allow"})
        self.assertEqual(e["requestContext"]["authorizer"], {"principalId": "user-allow", "user": "u1", "n": 1, "ok": True})
        e = self.event("GET", "/v2/simple", headers={"X-Key": "allow"})
        self.assertEqual(e["requestContext"]["authorizer"], {"lambda": {"user": "u1", "n": 1, "ok": True}})
        # A TOKEN authorizer's answer is kept for its ReauthorizeEvery; a REQUEST one's of 0 is not.
        before = len([l for l in self.service.lines if "authorizer asked allow-kept" in l])
        for _ in range(3):
            self.assertEqual(self.call("GET", "/dev/guarded", headers={"Authorization": "allow-kept"})[0], 200)
            self.assertEqual(self.call("GET", "/dev/guarded-request", headers={"X-Key": "allow-asked"})[0], 200)
        self.service.wait_for_line(r"authorizer asked allow-kept")
        self.assertEqual(len([l for l in self.service.lines if "authorizer asked allow-kept" in l]) - before, 1)
        self.assertEqual(len([l for l in self.service.lines if "authorizer asked allow-asked" in l]), 3)

    def test_a_streamed_url_sends_its_prelude_as_the_head_and_its_body_as_it_comes(self):
        c = self.service.client()
        c.create_alias(FunctionName="Fn", Name="streamed", FunctionVersion="$LATEST")
        made = c.create_function_url_config(FunctionName="Fn", Qualifier="streamed", AuthType="NONE")
        url_id = re.search(r"http://([a-z0-9]+)\.", made["FunctionUrl"]).group(1)
        self.addCleanup(c.delete_function_url_config, FunctionName="Fn", Qualifier="streamed")
        with urllib.request.urlopen(urllib.request.Request(
                self.service.url + "/2021-10-31/functions/Fn/url?Qualifier=streamed", method="PUT",
                data=json.dumps({"InvokeMode": "RESPONSE_STREAM"}).encode())) as reply:
            self.assertEqual(json.loads(reply.read())["InvokeMode"], "RESPONSE_STREAM")
        gate = os.path.join(self.tmp.name, "second-piece")
        prelude = json.dumps({"statusCode": 201, "headers": {"X-Streamed": "yes"}, "cookies": ["s=1"]}) + "\u0000" * 8
        ask = {"stream": [prelude + "first ", "second"], "wait_for": gate,
               "stream_type": "application/vnd.awslambda.http-integration-response"}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/lambda-url/%s/" % url_id, body=json.dumps(ask))
        reply = conn.getresponse()
        # The head and the first bytes have come while the function waits to send the rest.
        self.assertEqual((reply.status, reply.getheader("X-Streamed"), reply.getheader("Set-Cookie")), (201, "yes", "s=1"))
        self.assertEqual(reply.read1(), b"first ")
        open(gate, "w").close()
        self.assertEqual(reply.read(), b"second")
        conn.close()
        # Another type: the stream is the body of a 200 of that type; a plain answer maps as buffered.
        status, headers, body = self.call("POST", "/lambda-url/%s/" % url_id,
                                          json.dumps({"stream": ["a", "b"], "stream_type": "text/plain"}))
        self.assertEqual((status, dict(headers)["Content-Type"], body), (200, "text/plain", b"ab"))
        status, _, body = self.answer("/lambda-url/%s/" % url_id, {"statusCode": 202, "body": "whole"})
        self.assertEqual((status, body), (202, b"whole"))
        status, _, body = self.call("POST", "/lambda-url/%s/" % url_id, json.dumps(
            {"stream": ["no delimiter"], "stream_type": "application/vnd.awslambda.http-integration-response"}))
        self.assertEqual(status, 502)
        self.service.wait_for_line(r"answered 502: the stream ended before its prelude's delimiter")

    def test_function_urls_through_the_aws_cli(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                       AWS_DEFAULT_REGION="us-east-1", AWS_PAGER="", AWS_CONFIG_FILE=os.path.join(home, "config"))

            def aws(*args, fails=False):
                run = subprocess.run(["/usr/bin/aws", "--endpoint-url", self.service.url, "lambda", *args], env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode != 0, fails, run.stdout + run.stderr)
                return json.loads(run.stdout) if not fails else run.stderr

            c = self.service.client()
            c.create_alias(FunctionName="Fn", Name="cli", FunctionVersion="$LATEST")
            made = aws("create-function-url-config", "--function-name", "Fn", "--qualifier", "cli", "--auth-type", "NONE",
                       "--cors", json.dumps({"AllowOrigins": ["http://a.test"], "AllowMethods": ["GET"]}))
            self.assertEqual((made["AuthType"], made["Cors"]["AllowOrigins"]), ("NONE", ["http://a.test"]))
            got = aws("get-function-url-config", "--function-name", "Fn:cli")
            self.assertEqual(got["FunctionUrl"], made["FunctionUrl"])
            listed = aws("list-function-url-configs", "--function-name", "Fn", "--max-items", "1")
            self.assertEqual(len(listed["FunctionUrlConfigs"]), 1)
            self.assertIn("NextToken", listed)
            self.assertIn("ResourceConflictException", aws("create-function-url-config", "--function-name", "Fn",
                                                           "--auth-type", "NONE", fails=True))
            self.assertIn("ValidationException", aws("create-function-url-config", "--function-name", "Fn",
                                                     "--qualifier", "cli", "--auth-type", "NONE", "--cors",
                                                     json.dumps({"MaxAge": 90000}), fails=True))
            aws_run = subprocess.run(["/usr/bin/aws", "--endpoint-url", self.service.url, "lambda",
                                      "delete-function-url-config", "--function-name", "Fn", "--qualifier", "cli"],
                                     env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(aws_run.returncode, 0, aws_run.stderr)
            self.assertIn("ResourceNotFoundException",
                          aws("get-function-url-config", "--function-name", "Fn", "--qualifier", "cli", fails=True))

    def test_the_event_command_prints_what_a_front_sends(self):
        run = subprocess.run([os.environ["LOCAL_LAMBDA"], "event", "api", "POST", "/items/1?a=1", "--body", '{"k":1}'],
                             capture_output=True, text=True, timeout=10)
        e = json.loads(run.stdout)
        self.assertEqual((e["httpMethod"], e["path"], e["body"], e["queryStringParameters"]),
                         ("POST", "/items/1", '{"k":1}', {"a": "1"}))
        # The event invokes a function as a front would have.
        reply = self.service.client().invoke(FunctionName="Fn", Payload=run.stdout.encode())
        self.assertEqual(json.loads(reply["Payload"].read())["statusCode"], 200)
        run = subprocess.run([os.environ["LOCAL_LAMBDA"], "event", "url", "--header", "nocolon"],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(run.returncode, 2)
        self.assertIn('--header wants NAME:VALUE, not "nocolon"', run.stderr)


if __name__ == "__main__":
    unittest.main()


EXAMPLE_TEMPLATE = """\
Transform: AWS::Serverless-2016-10-31
Globals:
  Api:
    BinaryMediaTypes: ["image~1png"]
Resources:
  Example:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: %s
      Runtime: provided.al2023
      FunctionUrlConfig:
        AuthType: NONE
      Events:
        Hello:
          Type: HttpApi
          Properties:
            Path: /hello
            Method: GET
        Item:
          Type: HttpApi
          Properties:
            Path: /items/{id}
            Method: GET
        Echo:
          Type: HttpApi
          Properties:
            Path: /echo
            Method: POST
        Rest:
          Type: Api
          Properties:
            Path: /{proxy+}
            Method: ANY
"""


class TheHttpExample(unittest.TestCase):
    """examples/http, the C++ function on the runtime layer's HTTP helpers, packaged as its
    users package it, behind each front."""

    def test_each_route_behind_each_front(self):
        program = os.environ["HTTP_EXAMPLE"]
        package = os.path.dirname(os.path.dirname(program)) + "/http_example.zip"
        with tempfile.TemporaryDirectory() as tmp:
            if os.path.basename(program) == "bootstrap" and os.path.exists(package):
                code = package
            else:
                code = os.path.join(tmp, "fn")
                os.makedirs(code)
                os.symlink(program, os.path.join(code, "bootstrap"))
            template = os.path.join(tmp, "template.yaml")
            open(template, "w").write(EXAMPLE_TEMPLATE % code)
            with Service("--template", template, "--api", "127.0.0.1:0") as s:
                banner = "\n".join(s.banner)
                base = re.search(r"GET (http://127\.0\.0\.1:\d+)/hello -> Example", banner).group(1)
                url = re.search(r"\(also (http://\S+/lambda-url/[a-z0-9]+/)\)", banner).group(1)

                def call(address, data=None, headers=None):
                    request = urllib.request.Request(address, data=data, headers=headers or {})
                    try:
                        with urllib.request.urlopen(request, timeout=30) as reply:
                            return reply.status, reply.headers, reply.read()
                    except urllib.error.HTTPError as refused:
                        return refused.code, refused.headers, refused.read()

                for front in (base, base + "/Prod", url.rstrip("/")):
                    status, headers, body = call(front + "/hello?name=Ada")
                    self.assertEqual((status, body), (200, b"Hello, Ada!"), front)
                    self.assertEqual(headers["Set-Cookie"], "greeted=Ada; Path=/", front)
                    status, _, body = call(front + "/items/42")
                    self.assertEqual((status, json.loads(body)), (200, {"id": "42"}), front)
                    png = b"\x89PNG\x00\xff"
                    status, headers, body = call(front + "/echo", png, {"Content-Type": "image/png"})
                    self.assertEqual((status, body, headers["Content-Type"]), (200, png, "image/png"), front)
                    status, _, body = call(front + "/echo", b'{"a":1}', {"Content-Type": "application/json"})
                    self.assertEqual((status, body), (200, b'{"a":1}'), front)
                status, _, body = call(base + "/Prod/nothing")
                self.assertEqual((status, json.loads(body)), (404, {"message": "no route for GET /nothing"}))


BROWSER_TEMPLATE = """\
Transform: AWS::Serverless-2016-10-31
Globals:
  HttpApi:
    CorsConfiguration:
      AllowOrigins: ["%(page)s"]
      AllowMethods: [POST]
      AllowHeaders: [content-type]
Resources:
  Open:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      FunctionUrlConfig:
        AuthType: NONE
        Cors:
          AllowOrigins: ["%(page)s"]
          AllowMethods: [POST]
          AllowHeaders: [content-type]
      Events:
        Route:
          Type: HttpApi
          Properties:
            Path: /open
            Method: POST
  Closed:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      FunctionUrlConfig:
        AuthType: NONE
        Cors:
          AllowOrigins: ["http://elsewhere.test"]
          AllowMethods: [POST]
      Events:
        Route:
          Type: Api
          Properties:
            Path: /closed
            Method: POST
"""

# Each call a cross-origin POST of JSON, so the browser asks a preflight first; what came
# back, or that the browser refused it, is written into the page.
PAGE = """<!doctype html><title>fronts</title><pre id="out"></pre><script>
const calls = %s;
(async () => {
  const out = [];
  for (const [name, url] of calls) {
    try {
      const reply = await fetch(url, {method: "POST", headers: {"content-type": "application/json"},
                                      body: JSON.stringify({answer: {statusCode: 200, body: "ok " + name}})});
      out.push(name + ": " + reply.status + " " + await reply.text());
    } catch (e) {
      out.push(name + ": refused");
    }
  }
  document.getElementById("out").textContent = out.join("\\n");
  document.title = "done";
})();
</script>"""


@unittest.skipUnless(shutil.which("chromium"), "Debian's chromium is not installed (scripts/setup installs it)")
class InABrowser(unittest.TestCase):
    """Headless Chromium loads a page from another origin that calls a route and a function
    URL: CORS lets the allowed ones through and the browser refuses the others."""

    def test_cors_allows_and_denies_in_a_real_browser(self):
        with tempfile.TemporaryDirectory() as tmp:
            function_folder(tmp, "fn", SCRIPTED)
            site = os.path.join(tmp, "site")
            os.makedirs(site)
            # The page's own server: another origin than the fronts'.
            server = http.server.ThreadingHTTPServer(
                ("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler, directory=site))
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.addCleanup(server.shutdown)
            page_origin = "http://127.0.0.1:%d" % server.server_address[1]
            template = os.path.join(tmp, "template.yaml")
            open(template, "w").write(BROWSER_TEMPLATE % {"page": page_origin})
            with Service("--template", template, "--api", "127.0.0.1:0") as s:
                banner = "\n".join(s.banner)
                base = re.search(r"POST (http://127\.0\.0\.1:\d+)/open -> Open", banner).group(1)
                urls = dict((name, url) for url, name in
                            re.findall(r"\(also (http://\S+/lambda-url/[a-z0-9]+/)\) -> (\w+)", banner))
                calls = [["route", base + "/open"], ["url", urls["Open"]],
                         ["closed route", base + "/Prod/closed"], ["closed url", urls["Closed"]]]
                open(os.path.join(site, "page.html"), "w").write(PAGE % json.dumps(calls))
                with tempfile.TemporaryDirectory() as profile:
                    run = subprocess.run(
                        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + profile, "--virtual-time-budget=15000", "--dump-dom",
                         page_origin + "/page.html"],
                        capture_output=True, text=True, timeout=120)
                printed = re.search(r'<pre id="out">(.*?)</pre>', run.stdout, re.S)
                self.assertTrue(printed, run.stdout + run.stderr[-2000:])
                self.assertEqual(printed.group(1).splitlines(),
                                 ["route: 200 ok route", "url: 200 ok url", "closed route: refused", "closed url: refused"])


class RoutesUnderWatch(unittest.TestCase):
    """With --watch, a template that changes changes the routes; one that cannot be read
    leaves the last ones served."""

    def test_a_changed_template_changes_the_routes(self):
        route = "        %s:\n          Type: HttpApi\n          Properties:\n            Path: %s\n            Method: GET\n"
        head = ("Resources:\n  Fn:\n    Type: AWS::Serverless::Function\n    Properties:\n      CodeUri: fn/\n"
                "      Runtime: provided.al2023\n      Events:\n")
        with tempfile.TemporaryDirectory() as tmp:
            function_folder(tmp, "fn", SCRIPTED)
            template = os.path.join(tmp, "template.yaml")
            open(template, "w").write(head + route % ("One", "/one"))
            with Service("--template", template, "--api", "127.0.0.1:0", "--watch") as s:
                port = int(re.search(r"GET http://127\.0\.0\.1:(\d+)/one", "\n".join(s.banner)).group(1))

                def status(path):
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    conn.request("GET", path)
                    got = conn.getresponse().status
                    conn.close()
                    return got

                self.assertEqual((status("/one"), status("/two")), (200, 404))
                # Written whole into place, as an editor saves.
                with open(template + ".new", "w") as f:
                    f.write(head + route % ("One", "/one") + route % ("Two", "/two"))
                os.replace(template + ".new", template)
                s.wait_for_line(r"the routes of .* taken again: 2 route\(s\)", timeout=20)
                self.assertEqual(status("/two"), 200)
                with open(template + ".new", "w") as f:
                    f.write(head + route % ("Bad", "no-slash"))
                os.replace(template + ".new", template)
                s.wait_for_line(r"not taken again, the last ones still served: .*Path: wants a path that begins with /",
                                timeout=20)
                self.assertEqual((status("/one"), status("/two")), (200, 200))


@unittest.skipUnless(os.environ.get("PROJECT_ROOT"), "PROJECT_ROOT not given")
class TheReadmeBlock(unittest.TestCase):
    """The README's --api block, run as a user pastes it into a fresh folder, on a free port
    rather than 3000 and with this build tree's local-lambda."""

    def test_it_runs_as_pasted(self):
        readme = open(os.path.join(os.environ["PROJECT_ROOT"], "README.md")).read()
        section = readme.split("### HTTP in front of functions (`--api`)", 1)[1].split("\nwhich prints", 1)[0]
        block = "\n".join(line[4:] for line in section.splitlines() if line.startswith("    "))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(os.environ["LOCAL_LAMBDA"]))))
        # A block that fails part of the way still ends the service it started.
        script = "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + block.replace("127.0.0.1:3000", "127.0.0.1:%d" % port).replace(
            '"$ECHO_LAMBDA/build/', '"%s/' % tree)
        with tempfile.TemporaryDirectory() as cwd:
            run = subprocess.run(["bash", "-c", script], cwd=cwd, capture_output=True, text=True, timeout=60,
                                 env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn('{"route": "GET /items/{id}", "path": {"id": "42"}, "body": null}', lines)
        self.assertIn("HTTP/1.1 404 Not Found", [line.rstrip("\r") for line in lines])
        self.assertIn('{"message":"Not Found"}', lines)
        self.assertIn('{"route": "$default", "path": null, "body": "to the URL"}', lines)
