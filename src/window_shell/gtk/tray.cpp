// The tray icon as a StatusNotifierItem (libayatana-appindicator3). Its GtkMenu is exported
// over D-Bus by the indicator (com.canonical.dbusmenu), so a tray host, or a test playing one,
// reads the labels and activates items there.
//
// Two things are the host's to decide, not ours: ayatana's item has no Activate method, so
// what a primary click does is up to the host (most open the menu, the rest do nothing); and
// the item has no ToolTip property, so the tooltip is the item's Title, which hosts show in
// its place.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "util/fs.hpp"
#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

using Post = std::function<Status(std::function<void()>)>;

// The way to the main thread, shared by the service and every handle it gave out. Handles can
// outlive the service (the runner supervisor keeps its status item until the very end), so the
// service closes the channel when it goes and later posts fail quietly.
class MainChannel {
 public:
  explicit MainChannel(Post post) : post_(std::move(post)) {}
  Status post(std::function<void()> task) {
    std::lock_guard lock(m_);
    if (!post_) return std::unexpected("tray: the event loop is gone");
    return post_(std::move(task));
  }
  void close() {
    std::lock_guard lock(m_);
    post_ = nullptr;
  }

 private:
  std::mutex m_;
  Post post_;
};
using ChannelPtr = std::shared_ptr<MainChannel>;

// Releases a GObject reference on the main thread; after the loop has gone it is left to the
// process's end.
void unref_on_main(const ChannelPtr& channel, gpointer object) {
  if (object) (void)channel->post([object] { g_object_unref(object); });
}

class TrayMenuItem : public MenuItem {
 public:
  TrayMenuItem(ChannelPtr channel, std::string id, std::string text, bool enabled,
               GtkWidget* widget)
      : channel_(std::move(channel)),
        id_(std::move(id)),
        text_(std::move(text)),
        enabled_(enabled),
        widget_(GTK_WIDGET(g_object_ref(widget))) {}
  ~TrayMenuItem() override { unref_on_main(channel_, widget_); }

  std::string id() const override { return id_; }

  // Always posted, also from the main thread, so that changes land in the order they were
  // made; the cached text answers text() at once.
  Status set_text(const std::string& text) override {
    {
      std::lock_guard lock(m_);
      text_ = text;
    }
    return channel_->post(
        [widget = widget_, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str()); });
  }
  Result<std::string> text() override {
    std::lock_guard lock(m_);
    return text_;
  }
  Result<bool> is_enabled() override { return enabled_; }

 private:
  ChannelPtr channel_;
  std::string id_;
  std::mutex m_;
  std::string text_;
  bool enabled_;
  GtkWidget* widget_;
};

class Indicator : public TrayIcon {
 public:
  Indicator(ChannelPtr channel, std::string id, AppIndicator* indicator, GtkWidget* menu)
      : channel_(std::move(channel)), id_(std::move(id)), indicator_(indicator), menu_(menu) {}
  ~Indicator() override {
    unref_on_main(channel_, indicator_);
    unref_on_main(channel_, menu_);
  }

  std::string id() const override { return id_; }
  Status set_tooltip(const std::string& tooltip) override {
    return channel_->post(
        [indicator = indicator_, tooltip] { app_indicator_set_title(indicator, tooltip.c_str()); });
  }

 private:
  ChannelPtr channel_;
  std::string id_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
};

// What an activated menu item needs: its id and the tray's handler.
struct Activation {
  std::shared_ptr<std::function<void(const std::string&)>> on_menu;
  std::string id;
};

void on_activate(GtkMenuItem* widget, gpointer data) {
  // The exported menu passes a host's click on to the item even when it is disabled.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(widget))) return;
  auto* activation = static_cast<Activation*>(data);
  if (*activation->on_menu) (*activation->on_menu)(activation->id);
}

std::string program_name() {
  const char* name = g_get_prgname();
  return name && *name ? name : "velmora";
}

// The icon goes to a PNG file in a private folder of the runtime directory: a StatusNotifierItem
// names its icon (a theme path and a name), hosts read the file. One file per application and
// tray, replaced as a whole at every start: a shell that ends without cleaning up (a kill, a
// crash) leaves nothing that piles up, and a host never reads a half-written icon.
Result<std::string> write_icon(const std::string& app_id, const std::string& tray_id,
                               const Rgba& icon) {
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected)
    return std::unexpected("tray icon: " + std::to_string(icon.width) + "x" +
                           std::to_string(icon.height) + " RGBA needs " + std::to_string(expected) +
                           " bytes, got " + std::to_string(icon.pixels.size()));
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" + app_id + "-tray";
  if (auto made = util::make_private_dir(dir); !made)
    return std::unexpected("tray icon: " + made.error());
  std::string file = dir + "/" + app_id + "-" + tray_id + ".png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("tray icon: cannot write " + file + ": " + why);
  }
  auto written = util::replace_file(file, std::string_view(png, png_size));
  g_free(png);
  if (!written) return std::unexpected("tray icon: cannot write " + file + ": " + written.error());
  return file;
}

class AyatanaTrayService : public TrayService {
 public:
  AyatanaTrayService(Post post, std::string app_id)
      : channel_(std::make_shared<MainChannel>(std::move(post))), app_id_(std::move(app_id)) {}
  // The App is going away around us: nothing may be posted to it any more. What the handles
  // still hold is left to the end of the process.
  ~AyatanaTrayService() override {
    channel_->close();
    std::lock_guard lock(m_);
    items_.clear();
    trays_.clear();
  }

  Status build(const TraySpec& spec) override {
    {
      std::lock_guard lock(m_);
      if (trays_.contains(spec.id)) return std::unexpected("tray id already in use: " + spec.id);
      std::set<std::string> ids;
      for (const auto& entry : spec.menu) {
        if (entry.kind != MenuEntry::Kind::Item && entry.kind != MenuEntry::Kind::Separator)
          return std::unexpected(std::string("tray menus hold items and separators only"));
        if (entry.kind == MenuEntry::Kind::Item &&
            (items_.contains(entry.id) || !ids.insert(entry.id).second))
          return std::unexpected("menu item id already in use: " + entry.id);
      }
    }
    std::string icon_file;
    if (spec.icon) {
      auto written = write_icon(app_id_, spec.id, *spec.icon);
      if (!written) return std::unexpected(written.error());
      icon_file = *written;
    }

    auto on_menu = std::make_shared<std::function<void(const std::string&)>>(spec.on_menu);
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    std::map<std::string, std::shared_ptr<TrayMenuItem>> made;
    for (const auto& entry : spec.menu) {
      GtkWidget* widget = nullptr;
      if (entry.kind == MenuEntry::Kind::Separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        // A plain label: the text is shown as given, an underscore included.
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(widget, entry.enabled);
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), new Activation{on_menu, entry.id},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
            GConnectFlags{});
        made.emplace(entry.id, std::make_shared<TrayMenuItem>(channel_, entry.id, entry.text,
                                                              entry.enabled, widget));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);

    std::string indicator_id = program_name() + "-" + spec.id;
    AppIndicator* indicator =
        app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_file.empty()) {
      gchar* dir = g_path_get_dirname(icon_file.c_str());
      gchar* base = g_path_get_basename(icon_file.c_str());
      base[strlen(base) - 4] = '\0';  // without ".png": a themed icon name
      app_indicator_set_icon_theme_path(indicator, dir);
      app_indicator_set_icon_full(indicator, base, spec.tooltip.c_str());
      g_free(dir);
      g_free(base);
    }
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    std::lock_guard lock(m_);
    for (auto& [id, item] : made) items_.emplace(id, std::move(item));
    trays_.emplace(spec.id, std::make_shared<Indicator>(channel_, spec.id, indicator, menu));
    return {};
  }

  MenuItemPtr item(const std::string& id) override {
    std::lock_guard lock(m_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  TrayIconPtr tray(const std::string& id) override {
    std::lock_guard lock(m_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }

 private:
  ChannelPtr channel_;
  std::string app_id_;
  std::mutex m_;
  std::map<std::string, MenuItemPtr> items_;
  std::map<std::string, TrayIconPtr> trays_;
};

}  // namespace

std::unique_ptr<TrayService> make_tray_service(std::function<Status(std::function<void()>)> post,
                                               std::string app_id) {
  return std::make_unique<AyatanaTrayService>(std::move(post), std::move(app_id));
}

}  // namespace window_shell::gtk
