#include "signin/signin.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "auth/callback.hpp"
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace signin {

namespace {

constexpr std::string_view kNoShell = "shell state not registered";

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// Steps after the hand-off arrived: the exchange, the credentials, the device, the runner.
runtime::Task<std::expected<std::string, std::string>> complete_sign_in(
    window_shell::App& app, shell::Shell& shell, const auth::CallbackPayload& payload) {
  auto code = util::trim(payload.pairing_code);
  if (code.empty()) co_return std::unexpected("pairing_code_missing");
  auto response = co_await redeem_pairing(app, code);
  if (!response) co_return std::unexpected(response.error());
  std::optional<std::string> mode;
  if (payload.mode == "platform" || payload.mode == "byo") mode = payload.mode;
  auto stored = keychain::store_login(payload.user, response->token, response->device_id, mode,
                                      payload.org_slug);
  if (!stored) co_return std::unexpected(stored.error());
  if (response->device_id && payload.org_id) {
    // The sign-in stands without the record; the page reads it again later.
    auto recorded = local_state::set_device(app, *response->device_id, *payload.org_id);
    if (!recorded) util::log_line("local state: " + recorded.error());
  }
  if (shell.supervisor) shell.supervisor->connect(response->token);
  shell::show_window(app);
  co_return payload.user;
}

}  // namespace

std::string device_name() {
  if (auto configured = util::env_var("QUORB_DEVICE_NAME")) {
    auto name = util::trim(*configured);
    if (!name.empty()) return name;
  }
  if (auto host = host_name(); host && util::is_valid_utf8(*host)) {
    auto name = util::trim(*host);
    if (!name.empty()) return name;
  }
  return "Velmora desktop";
}

runtime::Task<std::expected<void, std::string>> begin_desktop_login(window_shell::App& app) {
  auto shell = app.state<shell::Shell>();
  if (!shell) co_return std::unexpected(std::string(kNoShell));
  auto origin = auth::allowed_origin(shell->config.platform_url);
  if (!origin) co_return std::unexpected(origin.error());
  auto fingerprint = shell->config.device_fingerprint;

  auto slot = co_await shell->login->lock();
  // While a wait runs, or is still ending after a cancel: one sign-in at a time, and no second
  // server listening for a sign-in that the ending wait would clear away.
  if (slot->callback_rx || slot->wait_running) co_return std::unexpected("login_already_pending");
  auto state = util::uuid_v4_simple();
  auto server = auth::start_callback(*origin, state);
  if (!server) co_return std::unexpected(server.error());
  auto url = auth::authorize_url(shell->config.platform_url, server->port, state, fingerprint,
                                 device_name());
  if (!url) co_return std::unexpected(url.error());
  // The closure holds only references (into this frame, which outlives the call): with g++ 12,
  // spawn_blocking destroys its callable once too often, harmless only for a trivial one.
  // The default handler is only started, never waited for: a browser may run for hours.
  const std::string& address = *url;
  auto opened =
      co_await runtime::spawn_blocking([&app, &address] { return app.open_url(address); });
  if (!opened) co_return std::unexpected("open_browser: " + opened.error());

  auto [cancel_tx, cancel_rx] = runtime::oneshot<runtime::Unit>();
  slot->callback_rx = std::move(server->handoff);
  slot->cancel_rx = std::move(cancel_rx);
  slot->cancel_tx = std::move(cancel_tx);
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<std::string, std::string>> finish_desktop_login(
    window_shell::App& app, runtime::Duration wait_limit) {
  auto shell = app.state<shell::Shell>();
  if (!shell) co_return std::unexpected(std::string(kNoShell));
  std::optional<runtime::Receiver<auth::CallbackRequest>> callback_rx;
  std::optional<runtime::Receiver<runtime::Unit>> cancel_rx;
  // Destroyed only once the slot has been cleared: that tells a cancel the wait is over.
  std::optional<runtime::Sender<runtime::Unit>> ended;
  {
    auto slot = co_await shell->login->lock();
    callback_rx = std::exchange(slot->callback_rx, std::nullopt);
    cancel_rx = std::exchange(slot->cancel_rx, std::nullopt);
    if (callback_rx) {
      auto [tx, rx] = runtime::oneshot<runtime::Unit>();
      ended = std::move(tx);
      slot->wait_running = std::make_shared<runtime::Receiver<runtime::Unit>>(std::move(rx));
    }
  }
  if (!callback_rx) {
    cancel_rx.reset();
    co_return std::unexpected("no_pending_login");
  }
  // A start always fills both receivers; without one, only the hand-off and the clock count.
  std::optional<runtime::Sender<runtime::Unit>> no_cancel;
  if (!cancel_rx) {
    auto [tx, rx] = runtime::oneshot<runtime::Unit>();
    no_cancel = std::move(tx);
    cancel_rx = std::move(rx);
  }

  std::expected<auth::CallbackRequest, std::string> outcome = std::unexpected("login_timeout");
  auto winner = co_await runtime::first_of(runtime::SteadyClock::now() + wait_limit, *callback_rx,
                                           *cancel_rx);
  if (winner == 0u) {
    auto received = callback_rx->try_recv();
    if (received && *received)
      outcome = std::move(**received);
    else
      outcome = std::unexpected("login_closed");
  } else if (winner) {
    outcome = std::unexpected("login_cancelled");
  }
  callback_rx.reset();
  cancel_rx.reset();
  co_await clear_login_slot(*shell->login);
  ended.reset();
  if (!outcome) co_return std::unexpected(outcome.error());

  auto result = co_await complete_sign_in(app, *shell, outcome->payload);
  if (outcome->reply) (void)outcome->reply->send(result);
  co_return result;
}

runtime::Task<void> clear_login_slot(runtime::AsyncMutexed<LoginSlot>& slot) {
  auto locked = co_await slot.lock();
  locked->callback_rx.reset();
  locked->cancel_rx.reset();
  locked->cancel_tx.reset();
  locked->wait_running.reset();
}

runtime::Task<std::expected<void, std::string>> desktop_login_start(window_shell::App& app) {
  co_return co_await begin_desktop_login(app);
}

runtime::Task<std::expected<std::string, std::string>> desktop_login_wait(window_shell::App& app) {
  co_return co_await finish_desktop_login(app);
}

runtime::Task<void> desktop_cancel_login(window_shell::App& app) {
  auto shell = app.state<shell::Shell>();
  if (!shell) co_return;
  std::shared_ptr<runtime::Receiver<runtime::Unit>> wait_running;
  {
    auto slot = co_await shell->login->lock();
    if (auto tx = std::exchange(slot->cancel_tx, std::nullopt)) (void)tx->send(runtime::Unit{});
    wait_running = slot->wait_running;
  }
  // A cancelled wait ends at once; answering only after it has cleared the slot lets the page
  // start the next sign-in right away without finding the old one still in the way.
  if (wait_running) (void)co_await runtime::first_of(std::nullopt, *wait_running);
}

}  // namespace signin
