#pragma once
// What the desktop tests need of D-Bus on their side: a private session bus of their own,
// connections to it, and a reading of a dbusmenu layout as a tray host sees it.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace test_dbus {

// The standard session configuration would start dunst or the accessibility bus on demand;
// on this one every answer comes from the test alone.
inline constexpr const char* kPrivateBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A new connection of its own to the bus at `address`; null with *error set when it fails.
inline GDBusConnection* connect_to_bus(const std::string& address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// The value of a Properties.Get reply when it is a string or an object path; takes the reply.
inline std::optional<std::string> string_property(GVariant* reply) {
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

struct MenuLayoutEntry {
  int id = 0;
  std::string label;  // dbusmenu form: "_" doubled
  bool enabled = true;
  bool separator = false;
};

// The top-level entries of a reply to GetLayout; takes the reply.
inline std::vector<MenuLayoutEntry> menu_layout(GVariant* reply) {
  std::vector<MenuLayoutEntry> out;
  if (!reply) return out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuLayoutEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    const char* type = nullptr;
    e.separator = g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator";
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

}  // namespace test_dbus
