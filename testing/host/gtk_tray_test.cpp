// The tray menu's real GTK items drive the program through their handler (a virtual display has
// no tray host, so the items are activated directly).
#include "host/window_rules.hpp"
#include "host_fakes.hpp"
#include "tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace orv::host {
namespace {

class GtkTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)"; }
};

TEST_F(GtkTray, MenuItemsReachTheirHandler) {
  testing::TempDir dir;
  const auto icon = dir.path / "orvanta-tray.png";
  testing::FakeShell shell;
  gtk::Tray tray;
  ASSERT_TRUE(tray.build("main-tray-test", icon, std::string(tray_tooltip), tray_menu(false),
                         [&](const std::string& id) { on_tray_menu_event(shell, id); })
                  .has_value());

  GtkMenuItem* status = tray.find_item("status");
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(gtk_menu_item_get_label(status), "远程设备：离线");
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(status)));

  gtk_menu_item_activate(tray.find_item("show"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_FALSE(shell.quit_code.has_value());

  // The rebuilt menu keeps the ids, so the same handler serves it.
  ASSERT_TRUE(tray.set_menu(tray_menu(true)).has_value());
  EXPECT_STREQ(gtk_menu_item_get_label(tray.find_item("status")), "远程设备：已连接");
  gtk_menu_item_activate(tray.find_item("quit"));
  EXPECT_EQ(shell.quit_code, 0);
}

TEST_F(GtkTray, ReplacingTheMenuOfAMissingTrayIsAnError) {
  gtk::Tray tray;
  EXPECT_FALSE(tray.set_menu(tray_menu(true)).has_value());
}

}  // namespace
}  // namespace orv::host
