/*
 * Validates route declarations, stores them, and resolves a method and path to the route that
 * answers. A path without placeholders goes into a map keyed by its exact text; placeholder paths
 * and expressions go into a list scanned from the front. Each Route is owned once, and the map and
 * the patterns hold plain pointers to it. Matching ends at the map when the path is there, even if
 * the method is not, so the patterns never see that path. Nothing here takes a lock, so finish
 * declaring routes before several threads match.
 */
#include "web/Router.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace arvane::web {

namespace {

constexpr std::size_t kMaxPlaceholders = 5;

struct Segment {
    bool placeholder = false;
    std::size_t number = 0;  // 1-based, placeholders only
    std::string text;        // fixed segments only
};

// Yields one part per '/', given a path that begins with one: "/a/b" gives "a" and "b", "/a/"
// gives "a" and "", and "/" gives one empty part. Pattern::matches relies on this when it compares
// slash counts. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 1;  // past the leading '/'
    while (true) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool declares(const Route& route, HttpMethod method) {
    return std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

/// The route of `routes` answering `method`; HEAD falls back to GET.
const Route* routeFor(const std::vector<const Route*>& routes, HttpMethod method) {
    // All routes are searched for the exact method before the fallback runs, so an explicit HEAD
    // route wins even over a GET route declared ahead of it.
    for (const auto* r : routes) {
        if (declares(*r, method)) return r;
    }
    if (method == HttpMethod::Head) {
        for (const auto* r : routes) {
            if (declares(*r, HttpMethod::Get)) return r;
        }
    }
    return nullptr;
}

void appendMethod(std::vector<HttpMethod>& list, HttpMethod m) {
    if (std::find(list.begin(), list.end(), m) == list.end()) list.push_back(m);
}

std::string joinMethods(const std::vector<HttpMethod>& list) {
    std::string out;
    for (auto m : list) {
        if (!out.empty()) out += ", ";
        out += methodName(m);
    }
    return out;
}

/// OPTIONS first, then every method of a route that declares OPTIONS beside
/// it; GET brings HEAD along.
std::string preflightMethods(const std::vector<const Route*>& routes) {
    std::vector<HttpMethod> list{HttpMethod::Options};
    for (const auto* r : routes) {
        // With one route declaring GET and OPTIONS and another only PUT, the list is OPTIONS, GET,
        // HEAD; the PUT route is left out.
        if (!declares(*r, HttpMethod::Options)) continue;
        for (auto m : r->methods) {
            appendMethod(list, m);
            if (m == HttpMethod::Get) appendMethod(list, HttpMethod::Head);
        }
    }
    return joinMethods(list);
}

// Unlike preflightMethods, this counts every route, whether or not it declares OPTIONS. HEAD
// follows GET because routeFor lets a GET route answer it.
std::string declaredMethods(const std::vector<const Route*>& routes) {
    std::vector<HttpMethod> list;
    for (const auto* r : routes) {
        for (auto m : r->methods) {
            appendMethod(list, m);
            if (m == HttpMethod::Get) appendMethod(list, HttpMethod::Head);
        }
    }
    return joinMethods(list);
}

bool anyDeclares(const std::vector<const Route*>& routes, HttpMethod m) {
    return std::any_of(routes.begin(), routes.end(), [&](const Route* r) { return declares(*r, m); });
}

/// A route expression of the form the route tables use: literal text with
/// one group, the group made of literal text optionally ending in ".+" or
/// ".*" ("/api/tags/(\\[.+)"). Matching it is a prefix and suffix test, so
/// its cost grows with the path, never deeper than one frame.
struct RouteExpression {
    enum class Tail { None, OneOrMore, Any };
    std::string prefix;      // before the group
    std::string groupText;   // literal start of the group
    Tail tail = Tail::None;  // what follows it inside the group
    std::string suffix;      // after the group

    // Reads the text once, left to right, with `where` tracking the position relative to the
    // group. "/api/tags/(\[.+)" gives prefix "/api/tags/", group text "[", tail OneOrMore and an
    // empty suffix. Syntax outside this small grammar throws rather than being taken literally.
    static RouteExpression parse(const std::string& pattern) {
        const auto bad = [&](std::string_view why) {
            return std::invalid_argument(fmt::format("bad route expression '{}': {}", pattern, why));
        };
        enum class Where { Before, Group, After } where = Where::Before;
        RouteExpression e;
        std::size_t groups = 0;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            char c = pattern[i];
            std::string* text = where == Where::Before ? &e.prefix : where == Where::Group ? &e.groupText : &e.suffix;
            if (c == '\\') {
                if (i + 1 >= pattern.size()) throw bad("a trailing backslash");
                c = pattern[++i];
                // An escaped letter or digit such as \d has its own meaning in regular
                // expressions, so it is refused; escaped punctuation falls through to push_back as
                // a literal. The cast is needed because isalnum is undefined for negative char
                // values.
                if (std::isalnum(static_cast<unsigned char>(c))) throw bad("character classes are not supported");
            } else if (c == '(') {
                if (++groups > 1)
                    throw std::invalid_argument(
                        fmt::format("route expression '{}' must hold exactly one group", pattern));
                where = Where::Group;
                continue;
            } else if (c == ')') {
                if (where != Where::Group) throw bad("unbalanced parenthesis");
                where = Where::After;
                continue;
            } else if (c == '.') {
                const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
                const char close = i + 2 < pattern.size() ? pattern[i + 2] : '\0';
                if (where != Where::Group || (next != '+' && next != '*') || close != ')')
                    throw bad("'.' is supported only as '.+' or '.*' closing the group");
                e.tail = next == '+' ? Tail::OneOrMore : Tail::Any;
                // Steps over the '+' or '*', which would otherwise reach the unsupported-character
                // test; the loop then continues at ')'.
                ++i;
                continue;
            } else if (std::string_view("[]{}|?*+^$").find(c) != std::string_view::npos) {
                throw bad(fmt::format("'{}' is not supported", c));
            }
            if (where == Where::Group && e.tail != Tail::None) throw bad("text after the group's wildcard");
            text->push_back(c);
        }
        if (where == Where::Group) throw bad("unbalanced parenthesis");
        if (groups != 1)
            throw std::invalid_argument(fmt::format("route expression '{}' must hold exactly one group", pattern));
        return e;
    }

    // For "/api/tags/(\[.+)" and the path "/api/tags/[a]", fixed is 10 + 1 + 0 = 11, rest is the
    // two characters "a]" and the capture is "[a]". `capture` is written only on success.
    bool matches(std::string_view path, std::string& capture) const {
        const std::size_t fixed = prefix.size() + groupText.size() + suffix.size();
        // Must come first: it keeps prefix and suffix from sharing characters and the subtractions
        // below from wrapping around.
        if (path.size() < fixed) return false;
        if (path.substr(0, prefix.size()) != prefix) return false;
        if (path.substr(prefix.size(), groupText.size()) != groupText) return false;
        if (path.substr(path.size() - suffix.size()) != suffix) return false;
        const auto rest = path.substr(prefix.size() + groupText.size(), path.size() - fixed);
        if (tail == Tail::None && !rest.empty()) return false;
        if (tail == Tail::OneOrMore && rest.empty()) return false;
        // '.' matches anything but a line break.
        if (std::any_of(rest.begin(), rest.end(), [](char c) { return c == '\r' || c == '\n'; })) return false;
        capture.assign(path.substr(prefix.size(), groupText.size() + rest.size()));
        return true;
    }
};

}  // namespace

struct Router::Impl {
    // One declared text with all the routes declared under it. `expression` is used when isRegex
    // is set, `segments` otherwise.
    struct Pattern {
        std::string text;
        bool isRegex = false;
        RouteExpression expression;
        std::vector<Segment> segments;
        std::vector<const Route*> routes;

        bool matches(std::string_view path, std::vector<std::string>& captures) const {
            // The caller reuses this vector from pattern to pattern; after a failed match it is
            // empty.
            captures.clear();
            if (isRegex) {
                std::string capture;
                if (!expression.matches(path, capture)) return false;
                captures.push_back(std::move(capture));
                return true;
            }
            // Every request is tried against many patterns: the segments are
            // compared in place, and only a match copies its arguments.
            if (path.empty() || path.front() != '/') return false;
            // With equal counts, `find` yields npos only at the last segment, where the wrapped
            // `start` is not used again. A trailing slash counts: "/x/" fits "/x/{1}" with an
            // empty argument.
            if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) != segments.size()) return false;
            std::size_t count = 0;
            for (std::size_t i = 0, start = 1; i < segments.size(); ++i) {
                const auto slash = path.find('/', start);
                const auto part =
                    path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
                if (segments[i].placeholder) {
                    ++count;
                } else if (part != segments[i].text) {
                    return false;
                }
                start = slash + 1;
            }
            captures.resize(count);
            // Arguments are ordered by placeholder number, not position: "/x/{2}/y/{1}" on
            // "/x/a/y/b" gives "b", "a". The index stays in range because add() accepts only the
            // numbers 1 to n.
            for (std::size_t i = 0, start = 1; i < segments.size(); ++i) {
                const auto slash = path.find('/', start);
                if (segments[i].placeholder)
                    captures[segments[i].number - 1].assign(
                        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
                start = slash + 1;
            }
            return true;
        }
    };

    // Holds the routes in declaration order. Each sits in its own allocation, so pointers to it
    // survive growth of this vector.
    std::vector<std::unique_ptr<Route>> routes;
    // The transparent comparator lets match() look up a string_view without building a string.
    std::map<std::string, std::vector<const Route*>, std::less<>> fixed;
    // Order decides, as match() takes the first pattern that fits. A text declared again joins its
    // existing entry and keeps that entry's earlier place.
    std::vector<Pattern> patterns;

    static void checkCommon(const std::string& path, const RouteHandler& handler,
                            const std::vector<HttpMethod>& methods) {
        if (path.empty() || path.front() != '/')
            throw std::invalid_argument(fmt::format("route path '{}' must begin with '/'", path));
        if (!handler) throw std::invalid_argument(fmt::format("route '{}' has no handler", path));
        if (methods.empty()) throw std::invalid_argument(fmt::format("route '{}' declares no method", path));
        for (auto m : methods) {
            if (m == HttpMethod::Invalid)
                throw std::invalid_argument(fmt::format("Invalid controller constraint type on route '{}'", path));
        }
    }

    // The reference is valid only until another pattern is added, since growth moves the vector's
    // elements; callers use it at once.
    Pattern& patternFor(const std::string& text) {
        for (auto& p : patterns) {
            if (p.text == text) return p;
        }
        patterns.emplace_back();
        patterns.back().text = text;
        return patterns.back();
    }

    const Route* store(Route route) {
        routes.push_back(std::make_unique<Route>(std::move(route)));
        return routes.back().get();
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
// Moving passes on the Impl pointer, so Route pointers obtained earlier stay valid under the new
// owner.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Splits and checks the path, then files the route as fixed or as a pattern. Every
// invalid_argument is thrown before store(), so a refused declaration leaves no route behind.
void Router::add(std::string path, RouteHandler handler, std::vector<HttpMethod> methods, std::string handlerName,
                 RouteOptions options) {
    Impl::checkCommon(path, handler, methods);
    std::vector<Segment> segments;
    std::set<std::size_t> numbers;
    for (auto part : splitPath(path)) {
        Segment seg;
        // A single brace of either kind marks the part as a placeholder, so "{1" or "a{1}" throws
        // instead of becoming fixed text.
        const bool hasBrace = part.find('{') != std::string_view::npos || part.find('}') != std::string_view::npos;
        if (hasBrace) {
            if (part.size() < 3 || part.front() != '{' || part.back() != '}')
                throw std::invalid_argument(fmt::format("placeholder must fill its whole segment in '{}'", path));
            const auto digits = part.substr(1, part.size() - 2);
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                digits.size() > 2)
                throw std::invalid_argument(fmt::format("bad placeholder '{}' in '{}'", part, path));
            seg.placeholder = true;
            seg.number = static_cast<std::size_t>(std::stoul(std::string(digits)));
            if (seg.number == 0) throw std::invalid_argument(fmt::format("placeholder 0 in '{}'", path));
            if (!numbers.insert(seg.number).second)
                throw std::invalid_argument(fmt::format("placeholder {} used twice in '{}'", seg.number, path));
        } else {
            seg.text = std::string(part);
        }
        segments.push_back(std::move(seg));
    }
    if (numbers.size() > kMaxPlaceholders)
        throw std::invalid_argument(fmt::format("more than {} placeholders in '{}'", kMaxPlaceholders, path));
    // The numbers are distinct and above 0, so the largest equals the count only for 1..n: {1} and
    // {3} give 3 against 2 and throw.
    if (!numbers.empty() && *numbers.rbegin() != numbers.size())
        throw std::invalid_argument(fmt::format("placeholders of '{}' are not numbered 1..n", path));
    // The count is now also the highest number. A handler may take more arguments than the path
    // supplies; match() fills the rest with empty strings.
    if (numbers.size() > handler.argCount())
        throw std::invalid_argument(fmt::format("placeholder {} exceeds the handler's {} path argument(s) in '{}'",
                                                numbers.size(), handler.argCount(), path));

    if (numbers.empty()) {
        auto& list = impl_->fixed[path];
        for (auto m : methods) {
            // OPTIONS is exempt because several routes on one path may each declare it to join the
            // preflight answer.
            if (m != HttpMethod::Options && anyDeclares(list, m))
                throw std::invalid_argument(fmt::format("{} {} declared twice", methodName(m), path));
        }
        list.push_back(
            impl_->store(Route{path, std::move(methods), std::move(handlerName), std::move(handler), options, false}));
        return;
    }
    auto& pattern = impl_->patternFor(path);
    pattern.segments = std::move(segments);
    pattern.routes.push_back(
        impl_->store(Route{path, std::move(methods), std::move(handlerName), std::move(handler), options, false}));
}

void Router::addRegex(std::string pattern, RouteHandler handler, std::vector<HttpMethod> methods,
                      std::string handlerName, RouteOptions options) {
    Impl::checkCommon(pattern, handler, methods);
    RouteExpression expression = RouteExpression::parse(pattern);
    if (handler.argCount() < 1)
        throw std::invalid_argument(fmt::format("handler of '{}' takes no path argument", pattern));
    // Reached only after parsing and the argument check succeed, so a refused expression leaves no
    // pattern entry behind.
    auto& p = impl_->patternFor(pattern);
    p.isRegex = true;
    p.expression = std::move(expression);
    p.routes.push_back(
        impl_->store(Route{pattern, std::move(methods), std::move(handlerName), std::move(handler), options, true}));
}

RouteMatch Router::match(HttpMethod method, std::string_view path) const {
    RouteMatch result;
    if (const auto it = impl_->fixed.find(path); it != impl_->fixed.end()) {
        const auto& list = it->second;
        if (method == HttpMethod::Options) {
            if (anyDeclares(list, HttpMethod::Options)) {
                result.kind = RouteMatch::Kind::Preflight;
                result.allowedMethods = preflightMethods(list);
            } else {
                result.kind = RouteMatch::Kind::OptionsForbidden;
            }
            return result;
        }
        if (const auto* r = routeFor(list, method)) {
            result.kind = RouteMatch::Kind::Handler;
            result.route = r;
            // A fixed path captures nothing, so any arguments the handler takes arrive as empty
            // strings.
            result.args.resize(r->handler.argCount());
            result.maxBodySize = r->options.maxBodySize;
            return result;
        }
        result.kind = RouteMatch::Kind::MethodNotAllowed;
        result.allowedMethods = declaredMethods(list);
        return result;
    }

    std::vector<std::string> captures;
    for (const auto& p : impl_->patterns) {
        if (method == HttpMethod::Options) {
            // Only patterns with an OPTIONS route take part, and the first that fits supplies the
            // whole list; later ones add nothing to it.
            if (!anyDeclares(p.routes, HttpMethod::Options) || !p.matches(path, captures)) continue;
            result.kind = RouteMatch::Kind::Preflight;
            result.allowedMethods = preflightMethods(p.routes);
            return result;
        }
        const auto* r = routeFor(p.routes, method);
        // Testing the method first spares a path comparison. A pattern that fits but lacks the
        // method is passed over, so a later one may answer; if none does, the result is NotFound,
        // not MethodNotAllowed.
        if (r == nullptr || !p.matches(path, captures)) continue;
        result.kind = RouteMatch::Kind::Handler;
        result.route = r;
        // Pads but never shrinks: with "/x/{1}" and a handler of three arguments, "/x/a" gives
        // "a", "", "".
        captures.resize(std::max(captures.size(), r->handler.argCount()));
        result.args = std::move(captures);
        result.maxBodySize = r->options.maxBodySize;
        return result;
    }
    // OPTIONS on an unknown path is reported as forbidden too, not as NotFound.
    result.kind = method == HttpMethod::Options ? RouteMatch::Kind::OptionsForbidden : RouteMatch::Kind::NotFound;
    return result;
}

std::vector<const Route*> Router::routes() const {
    std::vector<const Route*> out;
    out.reserve(impl_->routes.size());
    for (const auto& r : impl_->routes) out.push_back(r.get());
    return out;
}

}  // namespace arvane::web
