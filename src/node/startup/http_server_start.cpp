/*
 * Turns the start settings into a bound server and the node context that owns it. The host check,
 * the root directory and the bind all come before the context is made, so a failure in them
 * returns only its text and no half-built node.
 */
#include "node/startup/http_server_start.h"

#include "common/file_system.h"
#include "node/http/front_door_clock.h"
#include "node/http/internal_token.h"
#include "node/http/listener.h"

namespace orvel {

Result<std::unique_ptr<NodeContext>, std::string> start_http_server(HttpServerStart start) {
  const bool tls = start.tls.has_value();
  if (Status<IoError> s = http::check_bind_host(start.bind_host, tls); !s) return Err(s.error().text());
  if (Status<IoError> s = create_dirs(real_file_system(), start.root, 0777); !s) return Err(s.error().text());

  Result<std::unique_ptr<http::HttpServer>, IoError> server =
      http::HttpServer::create(start.bind_host, start.port, start.tls, start.limits);
  if (!server) return Err(server.error().text());

  auto node = std::make_unique<NodeContext>();
  node->root = std::move(start.root);
  node->listen_scheme = (*server)->scheme();
  node->public_scheme = node->listen_scheme;
  node->port = (*server)->port();
  // Scheme and port are read through `server` above because this move leaves it holding a null
  // pointer.
  node->server = std::move(*server);
  node->internal_token = make_internal_token();
  // Without operator tokens the pointer stays null, which make_request_context turns into
  // credentials_configured = false.
  if (start.auth_users) node->auth_users = std::make_shared<const http::OperatorTokens>(std::move(*start.auth_users));
  node->queue_in_flight = std::make_shared<InFlightTargets>();
  node->status_cache = std::make_shared<StatusPageCache>();
  node->sessions = std::make_shared<http::SessionStore>();
  node->public_limiter = std::make_shared<http::PublicLimiter>();
  node->metrics = std::make_shared<http::MetricsCounters>();
  node->started_at = http::unix_seconds(std::chrono::system_clock::now());
  return node;
}

}  // namespace orvel
