#pragma once
// The gateway serves on the tree's one HTTP server; its routes, middlewares and request helpers
// name the server's types as `kestrum::gateway::http::...`.
#include "platform/http_server.hpp"

namespace kestrum::gateway::http {

using linvo::platform::http::App;
using linvo::platform::http::blocking;
using linvo::platform::http::blocking_executor;
using linvo::platform::http::detail_response;
using linvo::platform::http::Handler;
using linvo::platform::http::Headers;
using linvo::platform::http::json_response;
using linvo::platform::http::Middleware;
using linvo::platform::http::Request;
using linvo::platform::http::Response;
using linvo::platform::http::Route;
using linvo::platform::http::run_blocking;
using linvo::platform::http::Server;
using linvo::platform::http::ServerOptions;
using linvo::platform::http::StreamProducer;
using linvo::platform::http::StreamSink;
using linvo::platform::http::SyncHandler;

}  // namespace kestrum::gateway::http
