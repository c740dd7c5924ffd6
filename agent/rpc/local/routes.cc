/*
 * Supplies the tables that tie an HTTP method and path to a gRPC method and a body rule;
 * LocalRPCServer::Init registers both with its gateway.
 */
#include "agent/rpc/local/routes.h"

namespace zintra::local {

const std::vector<gateway::Route>& StatusRoutes() {
  // Built on the first call and kept until the process exits, so the returned reference stays
  // valid for callers.
  static const std::vector<gateway::Route> routes = {
      {"GET", "/version", "/local.Status/GetVersion", gateway::kBodyNone},
      {"PUT", "/log/level", "/local.Status/SetLogLevel", "level"},
      {"GET", "/log/level", "/local.Status/GetLogLevel", gateway::kBodyNone},
      {"PUT", "/limit/qps", "/local.Status/SetQPSLimit", "qps"},
      {"PUT", "/limit/bandwidth", "/local.Status/SetBandwidthLimit", "bandwidth"},
      {"GET", "/limit", "/local.Status/GetLimit", gateway::kBodyNone},
  };
  return routes;
}

const std::vector<gateway::Route>& EventRoutes() {
  static const std::vector<gateway::Route> routes = {
      {"GET", "/event", "/local.Event/Subscribe", gateway::kBodyNone},
      {"POST", "/event", "/local.Event/Push", gateway::kBodyWhole},
  };
  return routes;
}

}  // namespace zintra::local
