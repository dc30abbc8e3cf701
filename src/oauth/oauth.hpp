#pragma once
// The sign-in callback: a one-shot HTTP listener on the loopback interface. The browser is sent back to
// http://127.0.0.1:<port>/callback?<query>; the listener answers with a small page in the interface's words,
// hands the raw query to the interface as "oauth://redirect", brings the window forward and closes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace oauth {

// The page's texts, already translated by the interface.
struct Page {
  std::string title;
  std::string success;  // shown when the callback carries no error parameter
  std::string failure;  // shown when it does
};
// From an object or an array of the three texts in that order.
base::Result<Page> read_page(const nlohmann::json& v);

// The event's payload.
struct Redirect {
  std::uint16_t port = 0;
  std::string query;  // everything after "/callback?" in the request target, not decoded
};
nlohmann::ordered_json to_json(const Redirect& r);

struct Timings {
  std::chrono::milliseconds lifetime{600'000};  // the listener ends after this, looked at between connections
  std::chrono::milliseconds poll{100};          // pause when nobody is waiting to connect
  std::chrono::milliseconds read_timeout{5'000};  // one read of a connection
  // A whole connection, however slowly its bytes trickle in, so one client cannot hold the listener.
  std::chrono::milliseconds connection_deadline{10'000};
};

// HTML escaping of &, <, > and the double quotation mark (apostrophes stay).
std::string escape(std::string_view text);
// The callback page with the title twice and the message once.
std::string page_html(std::string_view title, std::string_view message);
// The query of a request whose request line is "GET /callback?<query>[ ...]"; none for any other request.
std::optional<std::string> callback_query(std::string_view request);
// Whether one of the query's "&"-separated parameters begins with "error=".
bool is_failure(std::string_view query);

// Reads one request from the connection (which it closes) and answers it: the callback page, or 404 for anything
// else. Answers the callback's query, or none.
std::optional<std::string> answer(int connection, const Page& page, const Timings& timings = {});

// Opens a listener on 127.0.0.1 with a port the system chooses and serves it on a thread of its own; answers the
// port or the system's error text.
base::Result<std::uint16_t> oauth_listen(shell::App& app, Page page, Timings timings = {});

}  // namespace oauth
