#pragma once
// Declaring a route: who may call it, where its input comes from, and its handler. What
// every route does before its handler (the access check, decoding, the exhibition named in
// the request and the owner rule, each failure logged and answered) is written once, here.
//
// The handler receives, in this order and only what the declaration provides: the claims
// (any access but Public), the decoded input, and the exhibition (Owner). It may also take
// the request as its first argument. It returns its whole answer as an http::Answer, or, as a
// coroutine, an awaitable of it: such a route runs on the connection's own event loop and
// awaits the database there, its prologue's lookups included.
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "auth/access.h"
#include "auth/client.h"
#include "base/error.h"
#include "http/answer.h"
#include "http/context.h"
#include "http/json_body.h"
#include "http/query.h"
#include "logging/log.h"
#include "models/exhibit.h"
#include "models/exhibition.h"
#include "models/user.h"

namespace routers {

using Claims = auth::JWTCustomClaims;

// ---- access ----

// Anybody.
struct Public {};

// A valid session; without one the session cookie is cleared and the caller redirected to
// the sign-in page, and `refusedLog` is logged.
struct SignedIn {
  const char* refusedLog;
};

// A valid session of a role that `admits` lets through. Both refusals log `refusedLog`. A
// caller of another role gets {"error": message} with `status`, or an empty 200 when
// `status` is 0; a caller without a session gets the sign-in redirect, carrying that body.
struct Role {
  bool (*admits)(models::RoleLevel);
  const char* refusedLog;
  int status = 0;
  const char* message = "";
};

// A valid session whose user owns the exhibition named in the request (its exhibition_id,
// else its id) or is an administrator. Declared with every text named:
//   Owner{.refusedLog = …, .ownerLog = …, .message = …, .lookupMessage = …}
struct Owner {
  const char* refusedLog;     // logged when there is no session
  const char* ownerLog;       // logged when the rule refuses; its %v is the caller's address
  const char* message;        // the refusal's answer: 400 {"error": message}
  const char* lookupMessage;  // an exhibition that cannot be read: 403 {"error": lookupMessage}
};

// The owner rule on the exhibition of the exhibit that the request's id names. An exhibit or
// an exhibition that cannot be read counts as a refusal: 400 with `message`, `ownerLog` in
// the log, unless `exhibitLog` is given: then an exhibit that cannot be read logs it with the
// error. `idLog`, when given, is logged at INFO with the id before the lookups. The handler
// receives the exhibit, then its exhibition.
struct ExhibitOwner {
  const char* refusedLog;
  const char* ownerLog;
  const char* message;
  const char* exhibitLog = nullptr;
  const char* idLog = nullptr;
};

// A valid session, as SignedIn; when the request's id names an exhibition, its visits and
// offers are its owner's and the administrators' to read: others get 400 with `message`.
// An id that names no exhibition passes (there is nothing to show).
struct Reader {
  const char* refusedLog;
  const char* message;
};

bool Administrator(models::RoleLevel role);
bool AnyRole(models::RoleLevel role);

// ---- input ----

template <class T>
struct Unwrapped {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

// The request record that a route decodes, from the query or the JSON body. A failure is
// logged (`failLog` with the decoder's error) and answered with `status` and {"error":
// message}. `sane`, when given, checks the decoded record and refuses it the same way,
// logging `insaneLog`. An input of std::optional<R> is a body that may be empty: the
// handler then receives nullopt.
template <class In>
struct Input {
  using Record = typename Unwrapped<In>::type;
  bool fromQuery;
  const char* failLog;
  int status;
  const char* message;
  bool (*sane)(const Record&) = nullptr;
  const char* insaneLog = "";
};

template <class In>
Input<In> Query(const char* failLog, int status, const char* message,
                bool (*sane)(const typename Input<In>::Record&) = nullptr, const char* insaneLog = "") {
  return {true, failLog, status, message, sane, insaneLog};
}
template <class In>
Input<In> Body(const char* failLog, int status, const char* message,
               bool (*sane)(const typename Input<In>::Record&) = nullptr, const char* insaneLog = "") {
  return {false, failLog, status, message, sane, insaneLog};
}

// ---- the prologue ----

namespace prologue {

// A log text with a verb (%v, %s) is a format for the error; without one, the error follows it.
void LogFailure(const char* text, const base::Error& error);

// The refusal of a failed access check, logged; nullopt when the caller may go on.
std::optional<http::Answer> Refuse(const SignedIn& access, const http::Request& request,
                                   const std::optional<Claims>& claims);
std::optional<http::Answer> Refuse(const Role& access, const http::Request& request,
                                   const std::optional<Claims>& claims);
std::optional<http::Answer> Refuse(const Owner& access, const http::Request& request,
                                   const std::optional<Claims>& claims);
std::optional<http::Answer> Refuse(const Reader& access, const http::Request& request,
                                   const std::optional<Claims>& claims);
std::optional<http::Answer> Refuse(const ExhibitOwner& access, const http::Request& request,
                                   const std::optional<Claims>& claims);
// A console request sent by a page of another site (an Origin header that is not the venue's
// own, see auth::SameSiteOrigin) gets the route's refusal of its input, logged; nullopt when
// it may go on. A request without Origin (scripts, tests) always goes on.
std::optional<http::Answer> RefuseCrossSite(const http::Request& request, int status, const char* message);
// The reader rule on the exhibition `id`, logged; nullopt when the caller may read.
std::optional<http::Answer> RefuseForeignReader(const Reader& access, const Claims& claims, int64_t id);

boost::asio::awaitable<std::optional<http::Answer>> RefuseForeignReaderAsync(const Reader& access, const Claims& claims,
                                                                             int64_t id);

// The exhibition and the owner rule; the answer is set when either fails.
std::expected<models::Exhibition, http::Answer> OwnedExhibition(const Owner& access, const Claims& claims, int64_t id);
boost::asio::awaitable<std::expected<models::Exhibition, http::Answer>> OwnedExhibitionAsync(const Owner& access,
                                                                                             const Claims& claims,
                                                                                             int64_t id);

struct OwnedExhibit {
  models::Exhibit exhibit;
  models::Exhibition exhibition;
};
// The exhibit, its exhibition and the owner rule; the answer is set when any fails.
std::expected<OwnedExhibit, http::Answer> OwnedExhibitOf(const ExhibitOwner& access, const Claims& claims, int64_t id);
boost::asio::awaitable<std::expected<OwnedExhibit, http::Answer>> OwnedExhibitOfAsync(const ExhibitOwner& access,
                                                                                      const Claims& claims, int64_t id);

template <class In>
int64_t exhibitionId(const In& in) {
  if constexpr (requires { in.ExhibitionId; })
    return in.ExhibitionId;
  else
    return in.ID;
}

template <class In>
std::optional<http::Answer> decode(const Input<In>& input, const http::Request& request,
                                   typename Input<In>::Record& target) {
  base::Expected<void> decoded =
      input.fromQuery ? http::ParseQuery(request, target) : http::JsonParse(request.body, target);
  if (!decoded) {
    LogFailure(input.failLog, decoded.error());
    return http::Answer::Error(input.status, input.message);
  }
  if (input.sane && !input.sane(target)) {
    LOG_ERROR(input.insaneLog);
    return http::Answer::Error(input.status, input.message);
  }
  return std::nullopt;
}

// Calls the handler with the request first when it takes it; yields what the handler returns
// (an answer, or an awaitable of one).
template <class H, class... A>
decltype(auto) call(H& handler, const http::Request& request, A&&... args) {
  if constexpr (std::is_invocable_v<H&, const http::Request&, A...>)
    return handler(request, std::forward<A>(args)...);
  else
    return handler(std::forward<A>(args)...);
}

template <class H, class... A>
constexpr bool takesClaims() {
  return std::is_invocable_v<H&, const http::Request&, const Claims&, A...> ||
         std::is_invocable_v<H&, const Claims&, A...>;
}

// Calls the handler with the claims when it takes them.
template <class H, class... A>
decltype(auto) callSignedIn(H& handler, const http::Request& request, const Claims& claims, A&&... args) {
  if constexpr (takesClaims<H, A...>())
    return call(handler, request, claims, std::forward<A>(args)...);
  else
    return call(handler, request, std::forward<A>(args)...);
}

template <class T>
inline constexpr bool kIsTask = false;
template <>
inline constexpr bool kIsTask<boost::asio::awaitable<http::Answer>> = true;

// Whether the handler, called as call() calls it with these arguments, is a coroutine.
template <class H, class... A>
constexpr bool awaits() {
  if constexpr (std::is_invocable_v<H&, const http::Request&, A...>)
    return kIsTask<std::invoke_result_t<H&, const http::Request&, A...>>;
  else if constexpr (std::is_invocable_v<H&, A...>)
    return kIsTask<std::invoke_result_t<H&, A...>>;
  else
    return false;
}
template <class H, class... A>
constexpr bool awaitsSignedIn() {
  if constexpr (takesClaims<H, A...>())
    return awaits<H, const Claims&, A...>();
  else
    return awaits<H, A...>();
}

// Whether a route's handler is a coroutine, given what its declaration hands it.
template <class Access, class H>
constexpr bool onLoopWithout() {
  if constexpr (std::is_same_v<Access, Public>)
    return awaits<H>();
  else
    return awaitsSignedIn<H>();
}
template <class Access, class In, class H>
constexpr bool onLoopWith() {
  using Record = typename Unwrapped<In>::type;
  using Given = std::conditional_t<Unwrapped<In>::optional, const std::optional<Record>&, const Record&>;
  if constexpr (std::is_same_v<Access, Public>)
    return awaits<H, Given>();
  else if constexpr (std::is_same_v<Access, Owner>)
    return awaitsSignedIn<H, Given, models::Exhibition&>();
  else if constexpr (std::is_same_v<Access, ExhibitOwner>)
    return awaitsSignedIn<H, Given, const models::Exhibit&, const models::Exhibition&>();
  else
    return awaitsSignedIn<H, Given>();
}

}  // namespace prologue

// A route without input.
template <class Access, class H>
requires(!prologue::onLoopWithout<Access, H>()) http::RouteHandler Route(Access access, H handler) {
  return [access, handler](const http::Request& request) mutable -> http::Answer {
    if constexpr (std::is_same_v<Access, Public>) {
      return prologue::call(handler, request);
    } else {
      static_assert(!std::is_same_v<Access, Owner> && !std::is_same_v<Access, ExhibitOwner>,
                    "the owner rule needs a request that names the exhibition");
      auto claims = auth::Authenticate(request);
      if (auto refused = prologue::Refuse(access, request, claims)) return std::move(*refused);
      return prologue::callSignedIn(handler, request, *claims);
    }
  };
}

// A route with input.
template <class Access, class In, class H>
requires(!prologue::onLoopWith<Access, In, H>()) http::RouteHandler Route(Access access, Input<In> input, H handler) {
  return [access, input, handler](const http::Request& request) mutable -> http::Answer {
    std::optional<Claims> claims;
    if constexpr (!std::is_same_v<Access, Public>) {
      // Every console route that changes state takes its input from the body; reads that
      // do so are refused across sites too, which costs the console nothing.
      if (!input.fromQuery)
        if (auto refused = prologue::RefuseCrossSite(request, input.status, input.message)) return std::move(*refused);
      claims = auth::Authenticate(request);
      if (auto refused = prologue::Refuse(access, request, claims)) return std::move(*refused);
    }
    using Record = typename Input<In>::Record;
    std::optional<Record> in;
    if (!Unwrapped<In>::optional || !request.body.empty()) {
      in.emplace();
      if (auto refused = prologue::decode(input, request, *in)) return std::move(*refused);
    }
    auto handle = [&](auto&&... args) {
      if constexpr (std::is_same_v<Access, Public>)
        return prologue::call(handler, request, args...);
      else
        return prologue::callSignedIn(handler, request, *claims, args...);
    };
    if constexpr (std::is_same_v<Access, Owner>) {
      auto exhibition = prologue::OwnedExhibition(access, *claims, prologue::exhibitionId(*in));
      if (!exhibition) return std::move(exhibition.error());
      return handle(std::as_const(*in), *exhibition);
    } else if constexpr (std::is_same_v<Access, ExhibitOwner>) {
      auto owned = prologue::OwnedExhibitOf(access, *claims, in->ID);
      if (!owned) return std::move(owned.error());
      return handle(std::as_const(*in), std::as_const(owned->exhibit), std::as_const(owned->exhibition));
    } else if constexpr (std::is_same_v<Access, Reader>) {
      if (auto refused = prologue::RefuseForeignReader(access, *claims, in->ID)) return std::move(*refused);
      return handle(std::as_const(*in));
    } else if constexpr (Unwrapped<In>::optional) {
      return handle(std::as_const(in));
    } else {
      return handle(std::as_const(*in));
    }
  };
}

// The same two for a handler that is a coroutine: the prologue's lookups and the handler are
// awaited on the connection's loop. The closure lives in the route table for good, so the
// coroutine may keep using it; the request outlives the await (ServeRouteAsync).
template <class Access, class H>
requires(prologue::onLoopWithout<Access, H>()) http::AsyncRouteHandler Route(Access access, H handler) {
  return [access, handler](const http::Request& request) mutable -> boost::asio::awaitable<http::Answer> {
    if constexpr (std::is_same_v<Access, Public>) {
      co_return co_await prologue::call(handler, request);
    } else {
      static_assert(!std::is_same_v<Access, Owner> && !std::is_same_v<Access, ExhibitOwner>,
                    "the owner rule needs a request that names the exhibition");
      auto claims = co_await auth::AuthenticateAsync(request);
      if (auto refused = prologue::Refuse(access, request, claims)) co_return std::move(*refused);
      co_return co_await prologue::callSignedIn(handler, request, *claims);
    }
  };
}

template <class Access, class In, class H>
requires(prologue::onLoopWith<Access, In, H>()) http::AsyncRouteHandler
    Route(Access access, Input<In> input, H handler) {
  return [access, input, handler](const http::Request& request) mutable -> boost::asio::awaitable<http::Answer> {
    std::optional<Claims> claims;
    if constexpr (!std::is_same_v<Access, Public>) {
      if (!input.fromQuery)
        if (auto refused = prologue::RefuseCrossSite(request, input.status, input.message))
          co_return std::move(*refused);
      claims = co_await auth::AuthenticateAsync(request);
      if (auto refused = prologue::Refuse(access, request, claims)) co_return std::move(*refused);
    }
    using Record = typename Input<In>::Record;
    std::optional<Record> in;
    if (!Unwrapped<In>::optional || !request.body.empty()) {
      in.emplace();
      if (auto refused = prologue::decode(input, request, *in)) co_return std::move(*refused);
    }
    auto handle = [&](auto&&... args) {
      if constexpr (std::is_same_v<Access, Public>)
        return prologue::call(handler, request, args...);
      else
        return prologue::callSignedIn(handler, request, *claims, args...);
    };
    if constexpr (std::is_same_v<Access, Owner>) {
      auto exhibition = co_await prologue::OwnedExhibitionAsync(access, *claims, prologue::exhibitionId(*in));
      if (!exhibition) co_return std::move(exhibition.error());
      co_return co_await handle(std::as_const(*in), *exhibition);
    } else if constexpr (std::is_same_v<Access, ExhibitOwner>) {
      auto owned = co_await prologue::OwnedExhibitOfAsync(access, *claims, in->ID);
      if (!owned) co_return std::move(owned.error());
      co_return co_await handle(std::as_const(*in), std::as_const(owned->exhibit), std::as_const(owned->exhibition));
    } else if constexpr (std::is_same_v<Access, Reader>) {
      if (auto refused = co_await prologue::RefuseForeignReaderAsync(access, *claims, in->ID))
        co_return std::move(*refused);
      co_return co_await handle(std::as_const(*in));
    } else if constexpr (Unwrapped<In>::optional) {
      co_return co_await handle(std::as_const(in));
    } else {
      co_return co_await handle(std::as_const(*in));
    }
  };
}

}  // namespace routers
