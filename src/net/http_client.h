#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"
#include "net/proxy.h"

namespace torvik::net {

// Decides whether a redirect is followed. Called before each redirect with the request
// about to be made (`next`) and the requests already made for this call, oldest first
// (`previous.front()` is the caller's request, `previous.back()` the one that was answered
// with the redirect). An empty error follows the redirect; UseLastResponse() ends the call
// with the redirect response itself; any other error ends the call with the error
// "redirect: <its text>", which keeps it as the cause (err.Is(refusal) holds).
using RedirectPolicy =
    std::function<Error(const HttpRequest& next, const std::vector<HttpRequest>& previous)>;

// The policy used when none is given: refuses the eleventh request of a call, that is it
// follows at most 10 redirects, with "stopped after 10 redirects".
Error DefaultRedirectPolicy(const HttpRequest& next, const std::vector<HttpRequest>& previous);

// Returned by a RedirectPolicy to stop following and return the redirect response.
const Error& UseLastResponse();  // "use last response"

// The cause of every time-limit error, so that callers can tell it with err.Is(Timeout()).
const Error& Timeout();  // "timeout"

// Receives the final response's body piece by piece, instead of HttpResponse::body, and
// is called on the client's own thread: keep it short. `head` holds status, headers and URL.
// An error it returns ends the call with that error.
using BodyWriter = std::function<Error(const HttpResponse& head, std::string_view chunk)>;

struct HttpClientOptions {
  // Limit on the whole call: connecting, TLS, every redirect and reading the whole body.
  // Zero means no limit. Measured on `clock`.
  Duration timeout{0};
  // Empty: DefaultRedirectPolicy.
  RedirectPolicy check_redirect;
  Clock* clock = &SystemClock();
  // Certificates (PEM, one or more) trusted besides the system's store. For tests.
  std::string extra_ca_pem;
  // Where connections go; the default reads the environment once, at construction of the
  // options. Loopback hosts never use a proxy under the default.
  ProxyFunc proxy = ProxyFromEnvironment();
  // Largest accepted body of the final response; 0 means no limit.
  uint64_t max_body_bytes = 64ull << 20;
  std::string user_agent = "torvik.lan/" TORVIK_VERSION;
  // Idle keep-alive connections kept per scheme, host and port (and proxy), and how long
  // an idle one stays usable.
  size_t max_idle_per_host = 4;
  Duration idle_timeout = std::chrono::seconds(90);
  // Where the sockets and calls run. Empty: on a thread of the client's own. Given (an
  // io_context's executor, not a strand: each call gets a strand of its own): no thread of
  // its own; the calls are tasks of the client that Stop, and the destructor, end and wait
  // for.
  asio::any_io_executor executor;
};

// An HTTP/1.1 client over TCP and TLS (OpenSSL; the server's certificate is verified
// against the system's store plus `extra_ca_pem`, with the host name or IP address checked
// and SNI sent). Idle connections are kept per scheme, host and port and reused by later
// calls; a call that finds a reused connection dead before any byte of the response came
// is retried once on a new connection when its method is idempotent (GET, HEAD, OPTIONS,
// TRACE, PUT, DELETE).
//
// Without HttpClientOptions::executor the client runs its sockets on one thread of its own;
// Do may be called from any task and from several tasks at once, and resumes the caller on
// the caller's executor (best on an io_context, plain or through a strand, as Spawn and
// RunSync run tasks). The client's thread finishes handing a result back just after the
// caller has resumed, so a loop that is stopped from outside (IoThreads' destructor) must
// outlive the client. The client object may then be destroyed while calls are in flight:
// they keep what they need alive and run to their end.
//
// With an executor the calls run there, as tasks that the client owns: Stop (and the
// destructor) ends every call in flight, which then fails with Canceled() unless its own
// context or time limit ended first, and waits until all of them have finished; a call
// made after Stop fails at once with Canceled(). Stop blocks its thread: destroy such a
// client off the executor's threads, or with no call in flight, or after StopAsync. The
// executor must outlive the client.
//
// The system's certificates are loaded once per process, on the first https connection
// (see TlsClientContext).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req`, following redirects like a browser would: 301, 302 and 303 turn any
  // method but GET and HEAD into a GET without body (dropping Content-Type and
  // Content-Length); 307 and 308 repeat method and body; a relative Location is resolved
  // against the current URL; a 3xx without Location is returned as it is. Authorization
  // and Cookie headers go along only to the same host or its subdomains. Each redirect is
  // put to the redirect policy first. Any status is a response, not an error.
  //
  // Error texts; <reason> is the system's, OpenSSL's or the URL parser's message:
  //   parse url "<url>": <reason>                  not an absolute URL (also "missing host",
  //                                                "invalid port"); see ParseHttpURL
  //   unsupported protocol scheme "<scheme>"       neither http nor https
  //   invalid method "<m>",  invalid header field name "<n>",
  //   invalid header field value for "<n>"         (CR, LF or NUL in a value)
  //   proxy: parse url "<url>": <reason>,  proxy: unsupported proxy scheme "<scheme>"
  //   dial tcp: lookup <host>: <reason>            name resolution failed
  //   dial tcp <host>:<port>: <reason>             connecting failed ("Connection refused")
  //   proxy CONNECT <host>:<port>: <reason>,  proxy CONNECT <host>:<port>: status <n>
  //   tls: no certificate in the extra CA PEM
  //   tls handshake: certificate verify failed: <reason>   ("hostname mismatch", ...)
  //   tls handshake: <reason>
  //   write request: <reason>,  read response: <reason>,  read response body: <reason>
  //   redirect: bad Location "<value>": <reason>
  //   redirect: <the policy's error text>          a refused redirect (the error is its cause)
  //   redirect: stopped after 10 redirects         the default policy's refusal
  //   response body exceeds <n> bytes              more than max_body_bytes
  //   timeout: no complete reply within <limit>    the time limit, e.g. "... within 10s"
  //                                                (its cause is Timeout())
  //   the context's own error, Canceled() or DeadlineExceeded(), when `ctx` ends first; the
  //   call then ends at once, whatever it was waiting for. Canceled() also when an
  //   executor's client is stopped.
  // No URL in an error text carries its user information (a proxy's password included).
  //   A BodyWriter's error is returned as it is.
  Awaitable<Result<HttpResponse>> Do(Context ctx, HttpRequest req);
  // The same, handing the final response's body to `writer` (see BodyWriter).
  Awaitable<Result<HttpResponse>> Do(Context ctx, HttpRequest req, BodyWriter writer);

  // With an executor: ends the calls in flight and waits for them (see above); idempotent.
  // Without one: nothing.
  void Stop();
  // The same without blocking a thread, for a task on the client's executor.
  Awaitable<void> StopAsync();

  // Number of idle connections kept for reuse (for tests and diagnostics).
  size_t IdleConnections() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace torvik::net
