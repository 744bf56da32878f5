// A deploy rehearsal through the AWS SDK for JavaScript v3 as a user's script runs it:
// create two functions from zips, invoke, publish a version, point an alias at it, update
// the code and wait for it, invoke the alias and $LATEST, tag, throttle, delete.
// Usage: node deploy.mjs ENDPOINT V1_ZIP V2_ZIP; exits 0 when every step answered as Lambda does.
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import {
  LambdaClient, CreateFunctionCommand, InvokeCommand, PublishVersionCommand, CreateAliasCommand,
  UpdateFunctionCodeCommand, ListTagsCommand, PutFunctionConcurrencyCommand, DeleteFunctionCommand,
  GetFunctionCommand, ListFunctionsCommand, waitUntilFunctionActiveV2, waitUntilFunctionUpdatedV2,
} from "@aws-sdk/client-lambda";

const [endpoint, v1, v2] = process.argv.slice(2);
const client = new LambdaClient({
  endpoint, region: "us-east-1", maxAttempts: 1,
  credentials: { accessKeyId: "test", secretAccessKey: "test" },
});
const role = "arn:aws:iam::000000000000:role/r";
const waiter = { client, maxWaitTime: 10, minDelay: 1, maxDelay: 1 };

async function codeVersion(name) {
  const reply = await client.send(new InvokeCommand({ FunctionName: name, Payload: Buffer.from('{"env":true}') }));
  assert.equal(reply.StatusCode, 200);
  return JSON.parse(Buffer.from(reply.Payload).toString()).env.CODE_VERSION ?? null;
}

const made = await client.send(new CreateFunctionCommand({
  FunctionName: "deployed", Role: role, Runtime: "provided.al2023", Handler: "main.handle",
  Code: { ZipFile: readFileSync(v1) }, Tags: { stage: "rehearsal" },
}));
assert.equal(made.State, "Active");
await client.send(new CreateFunctionCommand({ FunctionName: "helper", Role: role, Code: { ZipFile: readFileSync(v1) } }));
await waitUntilFunctionActiveV2(waiter, { FunctionName: "deployed" });
assert.equal(await codeVersion("deployed"), null);

const published = await client.send(new PublishVersionCommand({ FunctionName: "deployed" }));
assert.equal(published.Version, "1");
const alias = await client.send(new CreateAliasCommand({ FunctionName: "deployed", Name: "live", FunctionVersion: "1" }));
assert.equal(alias.AliasArn, made.FunctionArn + ":live");

await client.send(new UpdateFunctionCodeCommand({ FunctionName: "deployed", ZipFile: readFileSync(v2) }));
await waitUntilFunctionUpdatedV2(waiter, { FunctionName: "deployed" });
assert.equal(await codeVersion("deployed"), "2");
assert.equal(await codeVersion("deployed:live"), null);

const tags = await client.send(new ListTagsCommand({ Resource: made.FunctionArn }));
assert.deepEqual(tags.Tags, { stage: "rehearsal" });
const names = (await client.send(new ListFunctionsCommand({}))).Functions.map((f) => f.FunctionName);
assert.deepEqual(names, ["deployed", "function", "helper"]);

await client.send(new PutFunctionConcurrencyCommand({ FunctionName: "deployed", ReservedConcurrentExecutions: 0 }));
await assert.rejects(client.send(new InvokeCommand({ FunctionName: "deployed", Payload: Buffer.from("{}") })),
  (e) => e.name === "TooManyRequestsException" && e.$metadata.httpStatusCode === 429);

await client.send(new DeleteFunctionCommand({ FunctionName: "deployed" }));
await assert.rejects(client.send(new GetFunctionCommand({ FunctionName: "deployed" })),
  (e) => e.name === "ResourceNotFoundException" && e.$metadata.httpStatusCode === 404);
console.log("deploy rehearsal: every step answered");
