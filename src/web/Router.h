#pragma once
// Route declaration and matching. Fixed paths are looked up first; then
// placeholder and regular-expression patterns are tried in registration
// order. Declarations are checked when made: a bad one throws
// std::invalid_argument, so a broken route table stops the server at start.

#include "web/HttpTypes.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace arvane::web {

/// A handler together with how many path arguments it takes.
class RouteHandler {
public:
    using Fn = std::function<void(const HttpRequestPtr&, ResponseCallback&&, std::vector<std::string>&&)>;

    RouteHandler() = default;
    RouteHandler(Fn fn, std::size_t argCount) : fn_(std::move(fn)), argCount_(argCount) {}

    /// Any callable taking (request, callback) only.
    template <class F>
        requires std::is_invocable_v<F&, const HttpRequestPtr&, ResponseCallback&&>
    RouteHandler(F f)  // NOLINT(google-explicit-constructor): handlers read like lambdas
        : fn_([f = std::move(f)](const HttpRequestPtr& req, ResponseCallback&& cb,
                                 std::vector<std::string>&&) mutable { f(req, std::move(cb)); }),
          argCount_(0) {}

    /// A callable taking (request, callback, N strings).
    template <std::size_t N, class F>
    static RouteHandler withArgs(F f) {
        return RouteHandler(
            [f = std::move(f)](const HttpRequestPtr& req, ResponseCallback&& cb,
                               std::vector<std::string>&& args) mutable {
                args.resize(N);
                callWith(f, req, std::move(cb), args, std::make_index_sequence<N>{});
            },
            N);
    }

    /// A member function (request, callback, string...) of a living object;
    /// the strings may be taken by value or by const reference.
    template <class C, class... S>
    static RouteHandler member(C* object, void (C::*method)(const HttpRequestPtr&, ResponseCallback&&, S...)) {
        return withArgs<sizeof...(S)>(
            [object, method](const HttpRequestPtr& req, ResponseCallback&& cb, auto&&... args) {
                (object->*method)(req, std::move(cb), std::forward<decltype(args)>(args)...);
            });
    }

    explicit operator bool() const { return static_cast<bool>(fn_); }
    std::size_t argCount() const { return argCount_; }
    void operator()(const HttpRequestPtr& req, ResponseCallback&& cb, std::vector<std::string>&& args) const {
        fn_(req, std::move(cb), std::move(args));
    }

private:
    template <class F, std::size_t... I>
    static void callWith(F& f, const HttpRequestPtr& req, ResponseCallback&& cb, std::vector<std::string>& args,
                         std::index_sequence<I...>) {
        f(req, std::move(cb), std::move(args[I])...);
    }

    Fn fn_;
    std::size_t argCount_ = 0;
};

struct RouteOptions {
    /// Largest request body this route accepts; 0 means the server's limit.
    /// Only a larger value has an effect.
    std::size_t maxBodySize = 0;
};

/// One declared route.
struct Route {
    std::string path;                  ///< as declared
    std::vector<HttpMethod> methods;   ///< as declared (Options included when declared)
    std::string handlerName;           ///< "Controller::method"
    RouteHandler handler;
    RouteOptions options;
    bool isRegex = false;
};

struct RouteMatch {
    enum class Kind {
        Handler,           ///< `route` answers; `args` are its path arguments
        Preflight,         ///< OPTIONS on a path whose routes declare it; `allowedMethods` filled
        MethodNotAllowed,  ///< fixed path known, method not declared (405)
        OptionsForbidden,  ///< OPTIONS that no route declares (403)
        NotFound,          ///< nothing matches (static files may still answer)
    };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;
    std::vector<std::string> args;
    /// For Preflight and MethodNotAllowed: "OPTIONS, GET, HEAD, PUT" style list.
    std::string allowedMethods;
    /// The largest body any route matching this path and method accepts (0: default).
    std::size_t maxBodySize = 0;
};

class Router final {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    /// Fixed ("/api/tags/rename") or placeholder ("/api/x/{1}/y/{2}") path.
    /// Throws std::invalid_argument: path not starting with '/', empty method
    /// set or Invalid method, placeholder 0, gaps, repeats, more than five,
    /// a placeholder sharing its segment with other text, a number above the
    /// handler's argument count, an empty handler, or the same fixed path and
    /// method declared twice.
    void add(std::string path, RouteHandler handler, std::vector<HttpMethod> methods, std::string handlerName,
             RouteOptions options = {});
    /// A regular-expression path whose whole text must match and whose one
    /// capture group is the handler's one argument ("/api/tags/(\[.+)").
    /// Throws std::invalid_argument for a bad expression or not exactly one group.
    void addRegex(std::string pattern, RouteHandler handler, std::vector<HttpMethod> methods,
                  std::string handlerName, RouteOptions options = {});

    /// Finds what answers `method` on the decoded `path`. HEAD matches a GET
    /// route when no route declares HEAD for it.
    RouteMatch match(HttpMethod method, std::string_view path) const;

    /// All routes in declaration order.
    std::vector<const Route*> routes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace arvane::web
