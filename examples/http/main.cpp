// A function behind an HTTP front (API Gateway's REST or HTTP API, or a function URL),
// routing a few paths with the runtime layer's HTTP helpers, and answering in the
// payload format its event came in:
//   GET /hello?name=Ada   -> 200 text "Hello, Ada!", and a cookie
//   GET /items/{id}       -> 200 {"id": ...} (the front's path parameter, or the path's)
//   POST /echo            -> 200 with the body as it came, of the same type (bytes too)
//   anything else         -> 404 {"message":"no route for METHOD PATH"}
#include <string>
#include <string_view>

#include <echo_lambda/json/json.hpp>
#include <echo_lambda/lambda/function.hpp>
#include <echo_lambda/runtime/http_event.hpp>
#include <echo_lambda/runtime/runtime.hpp>

namespace {

runtime::HttpResponse Route(const runtime::HttpRequest& request) {
  const std::string_view path = request.path;
  if (request.method == "GET" && path.ends_with("/hello")) {
    const std::string name(request.Query("name").value_or("world"));
    return runtime::HttpResponse(200)
        .Header("content-type", "text/plain; charset=utf-8")
        .Cookie("greeted=" + name + "; Path=/")
        .Text("Hello, " + name + "!");
  }
  if (const std::size_t at = path.find("/items/"); request.method == "GET" && at != std::string_view::npos) {
    json::Writer w;
    w.BeginObject().Key("id").String(request.PathParameter("id").value_or(path.substr(at + 7))).EndObject();
    return runtime::HttpResponse(200).Header("content-type", "application/json").Text(w.text());
  }
  if (request.method == "POST" && path.ends_with("/echo")) {
    const std::string type(request.Header("content-type").value_or("application/octet-stream"));
    runtime::HttpResponse out(200);
    out.Header("content-type", type);
    const bool text = type.starts_with("text/") || type.starts_with("application/json");
    return text ? out.Text(request.body) : out.Binary(request.body);
  }
  json::Writer w;
  w.BeginObject().Key("message").String("no route for " + std::string(request.method) + " " + std::string(path)).EndObject();
  return runtime::HttpResponse(404).Header("content-type", "application/json").Text(w.text());
}

lambda::Result Handle(const lambda::InvocationContext&, std::string payload) {
  auto request = runtime::HttpRequest::Parse(payload);
  if (!request) return std::unexpected(request.error());
  const runtime::HttpResponse response = Route(*request);
  return request->version == 2 ? response.Format2() : response.Format1();
}

}  // namespace

int main() { runtime::Start(Handle); }
