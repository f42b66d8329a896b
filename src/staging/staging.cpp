#include "staging/staging.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "window_shell/window_shell.hpp"

namespace staging {

namespace {

// How long the probe's answer may take to reach its end once the runner has exited after the
// deadline: enough for the processes of its group to go on a busy machine.
constexpr auto kReadAfterExitLimit = std::chrono::seconds(1);

void diagnostic(const std::string& line) { util::log_line(line); }

// The system's temporary directory, as the platform reports it (not tested for existence).
fs::path temp_dir() {
  if (auto tmp = util::env_var("TMPDIR"); tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

// The last normal component: "a/b/" gives "b"; a path ending in ".." or a bare root gives none.
std::optional<fs::path> file_name(const fs::path& p) {
  std::optional<fs::path> last;
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::expected<off_t, std::string> size_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(util::os_error(errno));
  return st.st_size;
}

// A regular file, links followed; any error counts as no.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> runner_in(const window_shell::Result<fs::path>& dir) {
  if (!dir || dir->empty()) return std::nullopt;
  auto candidate = *dir / kRunnerName;
  if (is_file(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

fs::path runner_config_dir(window_shell::App& app) {
  auto dir = app.app_config_dir();
  if (dir) return *dir;
  auto fallback = temp_dir() / "quorb-runner";
  diagnostic("app config dir unavailable (" + dir.error() + "); runner files fall back to " +
             fallback.string());
  return fallback;
}

std::optional<fs::path> runner_binary_override() {
  auto value = util::env_var("SNIVO_RUNNER_BIN");
  if (!value) return std::nullopt;
  auto trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(trimmed);
}

fs::path sidecar_binary(window_shell::App& app) {
  if (auto path = runner_binary_override()) return *path;
  if (auto path = runner_in(app.executable_dir())) return *path;
  if (auto path = runner_in(app.resource_dir())) return *path;
  return VELMORA_RUNNER_DEV_PATH;
}

std::expected<fs::path, std::string> stage_binary(const fs::path& source, const fs::path& base,
                                                  std::string_view version) {
  const auto dir = base / "runner" / "bin" / fs::path(std::string(version));
  // Each folder on the way, the base included: the fallback base lies in the shared temporary
  // directory, where another user could otherwise plant or swap the executable that is run.
  for (const auto& d : {base, base / "runner", base / "runner" / "bin", dir})
    if (auto made = util::make_private_dir(d); !made) return std::unexpected(made.error());

  auto name = file_name(source);
  if (!name) return std::unexpected("source has no file name");
  const auto target = dir / *name;

  auto source_size = size_of(source);
  if (!source_size) return std::unexpected(source_size.error());
  // Only the size is compared: staging is skipped on every later start of the same version.
  if (auto target_size = size_of(target); target_size && *target_size == *source_size)
    return target;

  // A target in the way of the rename (for example a folder) is removed and the rename repeated.
  if (auto copied = util::replace_file_with(
          target, [&source](int fd) { return util::copy_contents(source, fd); },
          {.mode = 0755, .clear_the_way = true});
      !copied)
    return std::unexpected(copied.error());
  return target;
}

void cleanup_old_versions(const fs::path& base, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(base / "runner" / "bin", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto type = it->symlink_status(ec);
    if (ec) continue;
    if (!fs::is_directory(type) || it->path().filename().native() == keep) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::optional<RunnerCapabilities> parse_capabilities(std::string_view output) {
  static const auto kKeysRead =
      util::RepeatedKeys::RefusedAmong({"protocol", "lifeline", "control", "snivoHome"});
  auto value = util::parse_json(util::lossy_utf8(output), kKeysRead);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = *value;
  auto protocol = object.find("protocol");
  auto lifeline = object.find("lifeline");
  auto control = object.find("control");
  if (protocol == object.end() || !protocol->is_number_unsigned()) return std::nullopt;
  auto number = protocol->get<std::uint64_t>();
  if (number < 1 || number > UINT32_MAX) return std::nullopt;
  if (lifeline == object.end() || !lifeline->is_boolean()) return std::nullopt;
  if (control == object.end() || !control->is_boolean()) return std::nullopt;
  auto snivo_home = object.find("snivoHome");
  return RunnerCapabilities{
      .protocol = static_cast<std::uint32_t>(number),
      .lifeline = lifeline->get<bool>(),
      .control = control->get<bool>(),
      .snivo_home =
          snivo_home != object.end() && snivo_home->is_boolean() && snivo_home->get<bool>(),
  };
}

void ProbeCancel::cancel() {
  std::lock_guard lock(m_);
  cancelled_ = true;
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

bool ProbeCancel::wait_reaped(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return ended_.wait_for(lock, limit, [this] { return !running_; });
}

bool ProbeCancel::begin() {
  std::lock_guard lock(m_);
  running_ = !cancelled_;
  return running_;
}

void ProbeCancel::attach(pid_t group) {
  std::lock_guard lock(m_);
  group_ = group;
  if (cancelled_) ::kill(-group_, SIGKILL);
}

std::expected<std::optional<util::ExitStatus>, std::string> ProbeCancel::poll(util::Child& child) {
  std::lock_guard lock(m_);
  auto polled = child.try_wait();
  if (polled && *polled) group_ = 0;
  return polled;
}

void ProbeCancel::detach() {
  std::lock_guard lock(m_);
  group_ = 0;
}

void ProbeCancel::end() {
  std::lock_guard lock(m_);
  group_ = 0;
  running_ = false;
  ended_.notify_all();
}

bool ProbeCancel::cancelled() {
  std::lock_guard lock(m_);
  return cancelled_;
}

std::optional<RunnerCapabilities> probe_capabilities(const fs::path& binary,
                                                     const ProbeLimits& limits,
                                                     ProbeCancel* cancel) {
  ProbeCancel uncancellable;
  ProbeCancel& watch = cancel ? *cancel : uncancellable;
  if (!watch.begin()) return std::nullopt;
  struct End {
    ProbeCancel& watch;
    ~End() { watch.end(); }
  } end{watch};

  util::Command command{.program = binary.string(),
                        .args = {"--capabilities"},
                        .stdin_mode = util::StdinMode::Null,
                        .stdout_mode = util::StdoutMode::Piped,
                        .stderr_mode = util::StderrMode::Null,
                        .own_process_group = true};
  auto child = util::spawn(command);
  if (!child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  auto out = child->take_stdout();
  watch.attach(child->pid());
  auto give_up = [&] {
    // Out of cancel()'s reach before the reaping frees the process's id.
    watch.detach();
    (void)child->kill();
    (void)child->wait();
    return std::nullopt;
  };

  std::optional<util::ExitStatus> status;
  for (;;) {
    auto polled = watch.poll(*child);
    if (!polled) return give_up();
    if (*polled) {
      status = **polled;
      break;
    }
    if (watch.cancelled() || std::chrono::steady_clock::now() >= deadline) return give_up();
    std::this_thread::sleep_for(limits.poll_interval);
  }
  if (watch.cancelled() || !status->success()) return std::nullopt;
  // The runner has exited and what it started has been sent SIGKILL with it, so its answer is in
  // the pipe. The pipe ends once those are gone, which takes them a moment after the signal;
  // one that escaped the group may hold it for good. So the read is bounded by the deadline, or
  // by that moment when the answer came in the last poll interval, and by size.
  const auto read_until =
      std::max(deadline, std::chrono::steady_clock::now() + kReadAfterExitLimit);
  auto output = util::read_to_end(out.get(), limits.max_output, read_until);
  if (!output) return std::nullopt;
  return parse_capabilities(*output);
}

RunnerLocation locate_runner(window_shell::App& app, std::string_view version) {
  const auto base = runner_config_dir(app);
  RunnerLocation location{.binary = {}, .runner_dir = base / "runner"};
  if (auto path = runner_binary_override()) {
    location.binary = *path;
    return location;
  }
  const auto source = sidecar_binary(app);
  if (auto staged = stage_binary(source, base, version)) {
    location.binary = *staged;
  } else {
    diagnostic("sidecar staging failed (" + source.string() + "): " + staged.error());
    location.binary = source;
  }
  cleanup_old_versions(base, version);
  return location;
}

}  // namespace staging
