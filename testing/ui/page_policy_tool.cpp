// Prints the content security policy the shell sends with a page of the embedded interface
// (the packer's hashes, the configuration's policy), so the browser tests serve the build under
// exactly that header.   orv_ui_policy </index.html>
#include "host/app_config.hpp"
#include "host/assets.hpp"

#include <iostream>

namespace orv::host {
EmbeddedAssetSet embedded_ui_assets();
}

int main(int argc, char** argv) {
  using namespace orv::host;
  const std::string page = argc > 1 ? argv[1] : "/index.html";
  const auto assets = embedded_ui_assets();
  const auto& config = app_config();
  const auto* asset = find_asset(assets, page);
  if (!asset) {
    std::cerr << "no page " << page << "\n";
    return 1;
  }
  const bool html = asset->mime == "text/html";
  std::cout << (html ? page_policy(config.content_security_policy, assets, asset->path) : config.content_security_policy)
            << "\n";
  return 0;
}
