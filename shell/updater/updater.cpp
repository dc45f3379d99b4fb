#include "shell/updater/updater.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "appconfig/app_context.hpp"
#include "appconfig/hosts.hpp"
#include "shell/core/program_file.hpp"
#include "shell/updater/delivery.hpp"

namespace pontra::updater {

UpdaterOptions UpdaterOptions::from_context(const appconfig::AppContext& context) {
  UpdaterOptions o;
  o.endpoints = context.updater_endpoints();
  o.pubkey = context.updater_pubkey();
  // The same two addresses as the configured endpoints, built in rather than read from the configuration.
  o.notes_urls = {fmt::format("https://{}/download/latest.json", appconfig::product_host()),
                  fmt::format("https://{}/remote/download/latest.json", appconfig::maker_host())};
  o.install = install_release;
  o.restart = restart_program;
  // The AppImage runtime announces the file it runs from; read once, here.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage == '/') o.appimage = appimage;
  o.program = app::program_file();
  return o;
}

UpdaterOptions UpdaterOptions::off() {
  UpdaterOptions o;
  o.schedule = false;
  return o;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

}  // namespace pontra::updater
