#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/ControllerConfig.h"
#include "web/Router.h"

namespace arvane::api {

struct ControllerRow;
struct VerifiedRequestCaller;

// A controller's handlers keyed by the handler names of its routes ("getTags").
using ControllerHandlers = std::map<std::string, web::RouteHandler, std::less<>>;

// A REST controller: made once when the server is wired, by the provider its
// owner added (ControllerProviders.h), from the typed Deps it declares; asked
// once for its handlers. A handler may run on any
// web thread for as long as the server lives.
class Controller {
public:
    virtual ~Controller() = default;
    // Adds one handler for every route of this controller's registry row.
    virtual void bind(ControllerHandlers& handlers) = 0;
    // For a route whose access depends on its target: whether a request
    // without a token may send its body, decided from the handler name and the
    // path's arguments alone. Null lets it come; the default refuses with 401.
    virtual web::HttpResponsePtr anonymousBodyRefusal(std::string_view handler, const std::vector<std::string>& args);
    // For a caller who may send the route a body: a refusal decided from the
    // headers alone (a declared length above a limit that follows live
    // settings), before any of the body is read or spooled. Null lets it come.
    virtual web::HttpResponsePtr bodyRefusal(std::string_view handler, const web::HttpRequest& request);
    // For a caller the route's access does not let send a body: the refusal
    // the header stage sends, before any of the body is read. `refusal` is the
    // standard one (401 without a valid token, 403 without the capability); a
    // controller whose handlers refuse in words of their own (another text,
    // another header, an audit row of the refused attempt) answers with those,
    // exactly as its handler would. The handler is never asked.
    virtual web::HttpResponsePtr callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                               const web::HttpRequest& request, const VerifiedRequestCaller& caller,
                                               web::HttpResponsePtr refusal) {
        (void)handler, (void)args, (void)request, (void)caller;
        return refusal;
    }
};

}  // namespace arvane::api
