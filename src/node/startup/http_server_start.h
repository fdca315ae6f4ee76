// start_http_server: where and how the node listens, and the node context
// built around the bound server.
//
// In order: the bind host must be an IP literal, and without TLS a loopback
// one (127.x.x.x or ::1: "refusing non-loopback bind without TLS"), checked
// before anything is created; the root directory is created with its
// parents; the server binds (the system's port for port 0); the per-start
// internal token is made; the shared front-door objects start empty (sessions,
// the public limiter's first window, the counters at 0, the in-flight set and
// the status page cache); started_at is the wall clock now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "node/http/credentials.h"
#include "node/http/http_server.h"
#include "node/startup/node_context.h"

namespace orvel {

struct HttpServerStart {
  std::string root;
  std::string bind_host = "127.0.0.1";
  uint16_t port = 0;
  std::optional<http::OperatorTokens> auth_users;  // present exactly with --auth-file
  std::optional<http::TlsPem> tls;                 // the PEM texts of --tls-cert and --tls-key
  http::HttpServerLimits limits;
};

// The context, or the text that ends the start-up; nothing listens after an error.
Result<std::unique_ptr<NodeContext>, std::string> start_http_server(HttpServerStart start);

}  // namespace orvel
