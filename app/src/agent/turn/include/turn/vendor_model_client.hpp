#pragma once
// The model seam over the vendor's streaming chat-completions client.

#include <optional>
#include <string>

#include "llm/client.hpp"
#include "turn/model_client.hpp"

namespace orv::turn {

class VendorModelClient final : public ModelClient {
 public:
  // Without an origin the client uses the vendor origin in force (QV_VENDOR_ORIGIN or the build's).
  explicit VendorModelClient(std::optional<std::string> origin = std::nullopt, llm::ClientLimits limits = {})
      : origin_(std::move(origin)), limits_(limits) {}

  orv::Result<std::unique_ptr<ModelStream>> send(const llm::ChatRequest& request, std::string_view user_token,
                                                 const agent::CancelToken& cancel) override;

 private:
  std::optional<std::string> origin_;
  llm::ClientLimits limits_;
};

}  // namespace orv::turn
