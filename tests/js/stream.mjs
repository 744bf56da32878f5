// InvokeWithResponseStream through the AWS SDK for JavaScript v3, unmodified, as a front
// end reads a streamed answer: each PayloadChunk as it comes, then InvokeComplete.
// Usage: node stream.mjs ENDPOINT FUNCTION PAYLOAD; prints one JSON line per event, with
// the milliseconds since the call.
import { LambdaClient, InvokeWithResponseStreamCommand } from "@aws-sdk/client-lambda";

const [endpoint, name, payload] = process.argv.slice(2);
const client = new LambdaClient({
  endpoint, region: "us-east-1", maxAttempts: 1,
  credentials: { accessKeyId: "test", secretAccessKey: "test" },
});
const started = Date.now();
const reply = await client.send(new InvokeWithResponseStreamCommand({
  FunctionName: name, Payload: Buffer.from(payload), LogType: "Tail",
}));
console.log(JSON.stringify({ status: reply.StatusCode, version: reply.ExecutedVersion,
  contentType: reply.ResponseStreamContentType }));
for await (const event of reply.EventStream) {
  const ms = Date.now() - started;
  if (event.PayloadChunk) {
    console.log(JSON.stringify({ ms, chunk: Buffer.from(event.PayloadChunk.Payload).toString() }));
  } else if (event.InvokeComplete) {
    console.log(JSON.stringify({ ms, complete: event.InvokeComplete }));
  }
}
