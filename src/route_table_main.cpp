// Prints the route table the gateway serves, one route a line in table
// order: row, handler, methods and path, separated by tabs. scripts/route-list
// writes docs/ROUTES.md from it.

#include <cstdio>
#include <string>

#include "app/bootstrap/GatewayRoutes.h"

int main() {
    for (const auto& row : arvane::app::gatewayRouteTable())
        for (const auto& route : row.routes)
            std::printf("%s\t%s\t%s\t%s\n", std::string(row.name).c_str(), std::string(route.handler).c_str(),
                        std::string(route.methods).c_str(), std::string(route.path).c_str());
    return 0;
}
