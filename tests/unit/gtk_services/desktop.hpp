#pragma once
// Test desktop for the GTK services: a private session bus of this test process (no service
// activation, so nothing but what a test starts answers on it), the X display when there is
// one, and helpers that turn the main loop until something has happened.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "window_shell/window_shell.hpp"

namespace gtk_services_test {

namespace fs = std::filesystem;

// The address of the private bus; started once per test program.
const std::string& bus_address();

// GTK is initialised once the display is known to work; tests that need it skip otherwise.
bool have_display();
#define REQUIRE_DISPLAY() \
  if (!::gtk_services_test::have_display()) GTEST_SKIP() << "no X display"

// Turns the default main context until `done` holds; false after `limit`.
bool iterate_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh connection to the private bus, separate from the one the code under test shares.
GDBusConnection* new_connection();

// Calls a method and waits for the reply while the main loop turns (the code under test
// answers from this same loop). Null on error, with the error text in `error`.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const std::string& iface, const std::string& method, GVariant* args,
               std::string* error = nullptr);

// The unique bus name of the shared session connection of this process.
std::string own_unique_name();

// Posts to the default main context, as App::post_to_main does.
window_shell::Status post_to_main(std::function<void()> task);

// A temporary folder, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  fs::path path;
};

}  // namespace gtk_services_test
